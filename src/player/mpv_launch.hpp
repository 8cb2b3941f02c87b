#pragma once
// Starting and ending the external mpv player: finding the executable, its configuration folder
// (where the user's Anime4K shaders live) and its shader cache, the fixed argument list, the
// record of the running child and its wait task, and the connection to its endpoint.
//
// The child gets an argument vector (no shell): nothing from outside the program's settings goes
// on it, and what plays is loaded later over the IPC socket. Its standard streams are the null
// device. A child that ends without the front asking (the user closed the window, mpv failed)
// announces its generation on the front's exit events; one ended by a quit or a new launch does
// not.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "player/mpv_controller.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::player {

// Connect attempts after a start, with a pause after each failed one, while the child runs: mpv
// makes its socket once it has started, which on a busy machine takes seconds.
inline constexpr int kMpvConnectAttempts = 125;
inline constexpr std::chrono::milliseconds kMpvConnectPause{80};
// How long an old child (a new launch) or a quitting one gets before it is killed, and the wait
// after the kill of a quitting one.
inline constexpr std::chrono::seconds kMpvEndWait{2};
inline constexpr std::chrono::seconds kMpvKillWait{1};

// What the calling task passes from the settings.
struct MpvLaunchInputs {
  std::string mpv_path;        // the configured executable; may be empty
  std::string mpv_config_dir;  // the configured configuration folder; may be empty
  std::string audio_langs;     // mpv's list form ("jpn,eng"); may be empty
  std::string sub_langs;
  std::string anime4k_mode;    // a mode text (anime4k_modes.hpp)
};

// Everything the argument list depends on, found before the start.
struct MpvLaunchPlan {
  std::string executable;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> shader_cache_dir;
  std::string ipc_path;
  bool buffer_whole_episode = false;
  bool conf_sets_audio_device = false;
  std::string audio_langs;
  std::string sub_langs;
};

// The command: the executable, then the options in their fixed order. Language texts go in as
// given; certificate checks of HTTPS streams stay on.
std::vector<std::string> mpv_launch_arguments(const MpvLaunchPlan& plan);

// Drops the options (past the executable) that this mpv does not list, since mpv refuses to start
// on one it does not know (older releases lack some); `known` empty keeps all. "--no-x" counts as
// known when "--x" is.
std::vector<std::string> keep_known_mpv_options(std::vector<std::string> command, const std::set<std::string>& known);
// The option names an mpv executable lists (`--list-options`), remembered per executable path for
// the life of the process; empty when it cannot be asked. On the blocking pool.
rt::Task<std::set<std::string>> mpv_known_options(std::string executable);
// The option names in the text of `--list-options`.
std::set<std::string> parse_mpv_option_list(std::string_view text);

// The executable to start: the configured path trimmed (not checked), else the first of the usual
// install places that exists, else "mpv" in a folder of PATH, else the bare name "mpv".
std::string find_mpv_exe(std::string_view configured);
// mpv's configuration folder: the configured one when it exists; else of $XDG_CONFIG_HOME/mpv (or
// ~/.config/mpv) and the older ~/.mpv the first that holds shaders or mentions Anime4K in its
// mpv.conf, then ~/.mpv when it has an mpv.conf, then the first when it exists.
std::optional<std::filesystem::path> find_mpv_config_dir(std::string_view configured);
// mpv's shader cache folder ($XDG_CACHE_HOME/mpv or ~/.cache/mpv) when it exists; never created.
std::optional<std::filesystem::path> mpv_shader_cache_dir();
// The number of ".glsl" files (any case) directly in `dir`/shaders; 0 when it cannot be listed.
std::size_t mpv_dir_has_glsl_shaders(const std::filesystem::path& dir);

// Starts a fresh mpv (ending a running one first), connects to it and applies the Anime4K mode.
// With the built-in player as the backend it only hands the languages and the mode to it. Fails
// with "Failed to spawn mpv binary '<path>'" or, after every connect attempt failed, the last
// attempt's error (mpv may still be running then).
rt::Task<rt::Status> mpv_launch(MpvFront front, MpvLaunchInputs inputs);

// Ends mpv if it runs: the quit command, up to kMpvEndWait for the child to go, then a kill and up
// to kMpvKillWait more. Drops the connection. Reports nothing.
rt::Task<void> mpv_quit(MpvFront front);

}  // namespace velmora_anime::player
