#pragma once
// The browse pages drawn from the application object's state: what each page reads, the cover
// lookups it makes, and the view state that lasts for the run. GUI thread only.

#include "rt/clock.hpp"
#include "ui/page.hpp"
#include "ui/pages/calendar.hpp"
#include "ui/pages/details.hpp"
#include "ui/pages/discover.hpp"
#include "ui/pages/my_list.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <deque>
#include <optional>

namespace velmora_anime {

class App;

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
  size_t hero_index_ = 0;
  ui::DiscoverView discover_;
  ui::CalendarView calendar_;
  ui::MyListView my_list_;
  ui::DetailsViewState details_;
  std::optional<uint32_t> details_for_;
  std::deque<ui::Texture> frame_textures_;  // handed out for this frame only
};

}  // namespace velmora_anime
