#pragma once
// The Settings page's column of section cards: the same card frame for each section, in a fixed
// order with fixed gaps; each card's inside is the page's own drawing.

#include <array>
#include <functional>
#include <string_view>

namespace velmora_anime::ui {

struct SettingsSections {
  std::function<void()> language, playback, debrid, integrations, shortcuts, debug_logs;
};

// The card's inner margin in points for a page of this width.
float settings_card_margin(float page_width);
// The identifiers of the six cards, top to bottom.
const std::array<std::string_view, 6>& settings_card_ids();
void settings_section_cards(float page_width, const SettingsSections& sections);

}  // namespace velmora_anime::ui
