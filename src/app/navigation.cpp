/*
 * Keeps the current page between a back and a forward stack. Opening a page pushes the old one
 * back and clears the forward stack, while going back or forward moves the current page across. A
 * return page serves once when the back stack is empty.
 */
#include "app/navigation.hpp"

namespace velmora_anime {

bool same_page(const Page& a, const Page& b) {
  // Details pages are equal only for the same show; other kinds are equal by kind alone.
  if (a.kind != b.kind) return false;
  if (a.kind != Page::Kind::Details) return true;
  return a.details_id() == b.details_id();
}

void Navigation::push_back_trimmed(Page p) {
  back_.push_back(std::move(p));
  if (back_.size() > kBackLimit) back_.erase(back_.begin());
}

void Navigation::navigate_to(Page page) {
  if (same_page(current_, page)) {
    // The new page replaces the current one without a history step; a details page of the same
    // show stays as it is.
    if (page.kind != Page::Kind::Details) current_ = std::move(page);
    return;
  }
  push_back_trimmed(std::exchange(current_, std::move(page)));
  forward_.clear();
}

bool Navigation::navigate_back() {
  if (!back_.empty()) {
    Page prev = std::move(back_.back());
    back_.pop_back();
    forward_.push_back(std::exchange(current_, std::move(prev)));
    return true;
  }
  if (return_page_) {
    Page prev = std::move(*return_page_);
    return_page_.reset();
    forward_.push_back(std::exchange(current_, std::move(prev)));
    return true;
  }
  return false;
}

void Navigation::navigate_forward() {
  if (forward_.empty()) return;
  Page next = std::move(forward_.back());
  forward_.pop_back();
  back_.push_back(std::exchange(current_, std::move(next)));
}

void Navigation::open_anime_details(Anime anime, Page origin) {
  // Copied first, because the next line moves `origin` away.
  return_page_ = origin;
  push_back_trimmed(std::move(origin));
  forward_.clear();
  current_ = Page::details(std::move(anime));
}

void Navigation::back_or_home() {
  if (!navigate_back()) current_ = Page::home();
}

}  // namespace velmora_anime
