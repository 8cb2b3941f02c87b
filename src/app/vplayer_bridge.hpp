#pragma once
// The built-in player as the player front and the App see it: the player's facade behind the
// view the front drives (open, status, commands, tracks), and the App's playback state read from
// the player's status.

#include <functional>

#include "player/builtin_player.hpp"
#include "player/status_monitor.hpp"

namespace velmora_anime {

// A new built-in player (its facade is created here and lives as long as the view). `repaint`
// asks the interface for a frame; it may be empty.
player::PlayerViewHandle make_builtin_player_view(std::function<void()> repaint);

}  // namespace velmora_anime
