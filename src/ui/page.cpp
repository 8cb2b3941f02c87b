#include "ui/page.hpp"

namespace velmora_anime::ui {

bool same_page(const Page& a, const Page& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Page::Kind::Details) {
    return a.anime && b.anime ? a.anime->id == b.anime->id : a.anime == b.anime;
  }
  return true;
}

void Navigation::push_back_trimmed(Page p) {
  back_.push_back(std::move(p));
  if (back_.size() > kBackLimit) back_.erase(back_.begin());
}

void Navigation::navigate_to(Page page) {
  if (same_page(page, current_)) {
    // Details of the same show keep the current value; a section page takes the new section.
    if (current_.kind != Page::Kind::Details) current_ = std::move(page);
    return;
  }
  push_back_trimmed(std::exchange(current_, std::move(page)));
  forward_.clear();
}

bool Navigation::navigate_back() {
  if (!back_.empty()) {
    Page p = std::move(back_.back());
    back_.pop_back();
    forward_.push_back(std::exchange(current_, std::move(p)));
    return true;
  }
  if (return_page_) {
    forward_.push_back(std::exchange(current_, std::move(*return_page_)));
    return_page_.reset();
    return true;
  }
  return false;
}

void Navigation::navigate_forward() {
  if (forward_.empty()) return;
  Page p = std::move(forward_.back());
  forward_.pop_back();
  // Going forward does not trim the back stack.
  back_.push_back(std::exchange(current_, std::move(p)));
}

void Navigation::open_anime_details(Anime anime, Page origin) {
  // The show already on screen: opening it again must not record it (or its origin) twice.
  if (current_.details_id() == anime.id) return;
  return_page_ = origin;
  push_back_trimmed(std::move(origin));
  forward_.clear();
  current_ = Page::details(std::move(anime));
}

void Navigation::back_or_home() {
  if (!navigate_back()) current_ = Page::home();
}

// Read, not taken: opening the related show makes it the return page again, and opening the show
// already shown changes nothing.
Page related_origin(const Navigation& nav) { return nav.return_page().value_or(Page::home()); }

}  // namespace velmora_anime::ui
