#pragma once
// The page shown in the central panel and its back and forward history, like a browser's. The
// shell's page router draws `current()`; the application changes it only through these calls.
// GUI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime {

// A Home section by the Home page's numbering: 0 latest releases, 1 trending, 2 seasonal, 3 airing.
using HomeSection = uint8_t;

struct Page {
  enum class Kind : uint8_t { Home, SectionAll, Discover, Calendar, MyList, Details, Player, Settings };
  Kind kind = Kind::Home;
  HomeSection section = 0;             // SectionAll only
  std::shared_ptr<const Anime> anime;  // Details only

  static Page home() { return {}; }
  static Page of(Kind k) { return Page{k, 0, nullptr}; }
  static Page section_all(HomeSection s) { return Page{Kind::SectionAll, s, nullptr}; }
  static Page details(Anime a) { return Page{Kind::Details, 0, std::make_shared<const Anime>(std::move(a))}; }

  // The AniList id of a Details page; none for other pages.
  [[nodiscard]] std::optional<uint32_t> details_id() const {
    if (kind != Kind::Details || !anime) return std::nullopt;
    return anime->id;
  }
};

// Same page for navigation: equal kinds, and for Details the same AniList id (two section lists
// are the same page whatever their sections).
bool same_page(const Page& a, const Page& b);

class Navigation {
 public:
  static constexpr size_t kBackLimit = 40;

  [[nodiscard]] const Page& current() const { return current_; }
  [[nodiscard]] const std::vector<Page>& back_stack() const { return back_; }
  [[nodiscard]] const std::vector<Page>& forward_stack() const { return forward_; }
  [[nodiscard]] const std::optional<Page>& return_page() const { return return_page_; }

  // To the same page: another section list replaces the current one, the same Details show changes
  // nothing, neither records history. Otherwise the current page goes onto the back list (the
  // oldest dropped beyond 40) and the forward list is emptied.
  void navigate_to(Page page);
  // The last page of the back list, else the return page once; false when neither exists.
  bool navigate_back();
  // The last page of the forward list, the current one going onto the back list. Nothing when the
  // forward list is empty.
  void navigate_forward();
  // Opens the Details page of `anime` from `origin`, which also becomes the return page.
  void open_anime_details(Anime anime, Page origin);
  // navigate_back, else Home without touching either list.
  void back_or_home();
  // Replaces the current page without a history entry.
  void replace_current(Page page) { current_ = std::move(page); }

 private:
  void push_back_trimmed(Page p);

  Page current_;
  std::vector<Page> back_;     // newest last
  std::vector<Page> forward_;  // newest last, no limit
  std::optional<Page> return_page_;
};

}  // namespace velmora_anime
