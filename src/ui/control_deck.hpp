#pragma once
// The Player page's two rows of playback controls for the current playback. Neither acts by
// itself: each writes at most one action into the page's slot, and the application carries it
// out through the player front, so the same controls drive mpv and the built-in player.

#include "ui/page.hpp"
#include "ui/widget_kit.hpp"

#include <optional>
#include <string>

namespace velmora_anime::ui {

struct DeckControlsState {
  bool playing = false;
  bool narrow = false;
  bool muted = false;
  double volume = 100;  // 0..130
  double speed = 1.0;
  std::optional<std::string> sleep_label;
  bool on_top = false;
  bool fullscreen = false;
};

// The round buttons of the shell's player deck, each in its own disabled scope when `enabled`
// is false (greyed, no clicks). The caller tests the response and shows the hover text.
Response deck_mute_button(bool enabled, IconKind icon, bool selected);
Response deck_next_button(bool enabled);
Response deck_play_button(bool enabled, IconKind icon);
Response deck_prev_button(bool enabled);

void mpv_deck_buttons(bool playing, bool narrow, std::optional<PlayerPageAction>& slot);
void mpv_deck_controls(const DeckControlsState& s, std::optional<PlayerPageAction>& slot);
// "1.00x"
std::string speed_label(double speed);

}  // namespace velmora_anime::ui
