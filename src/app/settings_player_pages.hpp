#pragma once
// The Settings and Player pages drawn from the application object: what each reads, and running
// the actions they return. GUI thread only.

#include "rt/clock.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"
#include "ui/pages/player_page_view.hpp"

#include <deque>
#include <optional>

namespace velmora_anime {

class App;

class SettingsPlayerPages {
 public:
  explicit SettingsPlayerPages(App& app) : app_(app) {}

  // Draws `page` when it is the Settings or the Player page and returns true with its action in
  // `action`; false for the other pages.
  bool draw(const ui::Page& page, rt::Instant now, std::optional<ui::PageAction>& action);

  // The source list's filter, kept for the run.
  ui::SourceFilter source_filter;

 private:
  App& app_;
  std::deque<ui::Texture> frame_textures_;
};

}  // namespace velmora_anime
