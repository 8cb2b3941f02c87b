#pragma once
// The Player page's two rows of playback controls for the current playback. Neither acts by
// itself: each writes at most one action into the page's slot, and the application carries it
// out through the player front, so the same controls drive mpv and the built-in player.

#include "ui/page.hpp"
#include "ui/widget_kit.hpp"

#include <cstdint>
#include <functional>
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
  std::optional<uint32_t> sleep_timer;  // minutes; 0 = at the end of the episode; none = off
  bool on_top = false;
  bool fullscreen = false;
};

// The round buttons of the shell's player deck, each in its own disabled scope when `enabled`
// is false (greyed, no clicks). The caller tests the response and shows the hover text.
Response deck_mute_button(bool enabled, IconKind icon, bool selected);
Response deck_next_button(bool enabled);
Response deck_play_button(bool enabled, IconKind icon);
Response deck_prev_button(bool enabled);

// Places the next item, `width` × `height` points, `gap` points after the item before it on its
// line (the caller's wrapping row decides the line and centres the item on it).
using DeckPlace = std::function<void(float gap, float width, float height)>;

// Both lay their items out through `place`, 6 points apart; the controls' first item stands
// `lead_gap` points after an item before it. The buttons are greyed and inert while `enabled` is
// false (no player has anything open).
void mpv_deck_buttons(bool playing, bool narrow, bool enabled, const DeckPlace& place,
                      std::optional<PlayerPageAction>& slot);
void mpv_deck_controls(const DeckControlsState& s, const DeckPlace& place, float lead_gap,
                       std::optional<PlayerPageAction>& slot);
// "1.00x"
std::string speed_label(double speed);

}  // namespace velmora_anime::ui
