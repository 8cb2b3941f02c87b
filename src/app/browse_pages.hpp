#pragma once
// The browse pages drawn from the application object's state: what each page reads, the cover
// lookups it makes, and the view state that lasts for the run. GUI thread only.

#include "rt/clock.hpp"
#include "ui/page.hpp"
#include "ui/shell.hpp"
#include "ui/pages/calendar.hpp"
#include "ui/pages/details.hpp"
#include "ui/pages/discover.hpp"
#include "ui/pages/my_list.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <unordered_map>

namespace velmora_anime {

class App;

// The view state of one show's Details page.
struct DetailsPageState {
  ui::DetailsViewState view;
  uint32_t selected = 1;
};

// The pages' own state, kept by the application for the run and never saved.
struct PageViews {
  size_t hero_index = 0;
  ui::DiscoverView discover;
  ui::CalendarView calendar;
  ui::MyListView my_list;
  // The Details view state (with the App's selected episode) belongs to `details_for`; shows that
  // are still reachable through the page history keep theirs in `details_kept`.
  std::optional<uint32_t> details_for;
  ui::DetailsViewState details;
  std::unordered_map<uint32_t, DetailsPageState> details_kept;
};

// An index below `n` taken from the nanoseconds within the current second (0 when `n` < 2 or the
// clock reads before 1970). Not a random generator: a surprise pick needs none.
size_t random_index(size_t n, int64_t unix_nanos);

// Deletes `file` when it is a regular file strictly inside `folder` once links are resolved;
// anything else stays. True when the file was removed.
bool remove_offline_file(const std::filesystem::path& file, const std::filesystem::path& folder);

// What the shell's player deck shows of the loaded show; none while no show is loaded. The cover
// comes through the cover cache (a miss asks for it) and holds for this frame only.
std::optional<ui::DeckState> now_playing_deck(App& app, rt::Instant now);

struct CoverTexture;
// A cover in the cache as the widget kit's texture.
ui::Texture toolkit_texture(const CoverTexture& t);

class BrowsePages {
 public:
  explicit BrowsePages(App& app) : app_(app) {}

  // Draws `page` when it is a browse page and returns true with its action in `action`; false
  // for the other pages, which the caller draws. `now` is the run time's clock.
  bool draw(const ui::Page& page, int64_t unix_now, rt::Instant now, std::optional<ui::PageAction>& action);

 private:
  ui::CoverLookup covers();

  App& app_;
  rt::Instant now_{};
  std::deque<ui::Texture> frame_textures_;  // handed out for this frame only
};

}  // namespace velmora_anime
