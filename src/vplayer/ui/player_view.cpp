/*
 * Builds a view around a new player and shares it behind a LockedView; the remaining functions
 * leave the view as it is and return default values.
 */
#include "vplayer/ui/player_view.hpp"

namespace velmora_anime::vplayer {

// Takes over the player by move. Both time marks start at the present, so later comparisons never
// meet an unset time.
PlayerView::PlayerView(VPlayer p) : player(std::move(p)), controls_active_until(vp_now()), last_drag_seek(vp_now()) {}

std::shared_ptr<LockedView> vp_view_new() { return std::make_shared<LockedView>(vplayer_new()); }

std::string debug_string(const PlayerAction&) { return {}; }
rt::Status vp_ui_open_media(PlayerView&, const std::string&, const OpenOptions&) { return {}; }
void vp_ui_close_player(PlayerView&) {}
void vp_close_mini_viewport(const PlayerView&) {}
void vp_set_fullscreen(platform::GuiContext&, PlayerView&, bool) {}
void vp_set_mini_mode(platform::GuiContext&, PlayerView&, bool) {}
void vp_ui_select_anime4k_mode(PlayerView&, const std::string&) {}
void vp_emit_settings_changed(PlayerView&) {}
void vp_emit_track_prefs_changed(PlayerView&) {}
std::optional<SkipMarker> vp_active_skip_segment(const PlayerView&) { return std::nullopt; }
void vp_check_end(PlayerView&) {}
void vp_end_hold_speed(PlayerView&) {}

}  // namespace velmora_anime::vplayer
