#pragma once
// The built-in player as the player front and the App see it: the player's facade behind the
// view the front drives (open, status, commands, tracks), and the App's playback state read from
// the player's status.

#include <functional>

#include "player/builtin_player.hpp"
#include "player/status_monitor.hpp"
#include "player_view/player_view.hpp"

namespace velmora_anime {

// The built-in player over the page's view `page` (whose facade it drives), sharing the page's
// lock. `repaint` asks the interface for a frame; it may be empty.
player::PlayerViewHandle make_builtin_player_view(std::shared_ptr<vplayer::LockedView> page,
                                                  std::function<void()> repaint);
// The same over a new page view.
player::PlayerViewHandle make_builtin_player_view(std::function<void()> repaint);

struct PlayerStartSettings;
// The saved settings the built-in player starts with: volume, mute, speed, subtitle scale, night
// mode, whole-episode buffering, output device, upscaling mode and the mini window's rectangle
// (clamped where the player's own ranges end). The caller holds the view's lock.
void apply_builtin_start_settings(vplayer::PlayerView& view, const PlayerStartSettings& settings);

}  // namespace velmora_anime
