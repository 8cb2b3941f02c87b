// Program entry: either the built-in player's test window or the application.

#include "app/app_shell.hpp"
#include "app/log_setup.hpp"
#include "platform/env_switches.hpp"
#include "player_view/test_window.hpp"
#include "records/config.hpp"
#include "records/version.hpp"

#include <malloc.h>
#include <rt/processors.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

int exit_status(const rt::Status& result) {
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_anime;
  // No more malloc arenas than processors that can run at once, before any thread starts. The
  // C library's default, eight a processor, gave each decoder, renderer and font thread an arena of
  // its own whose freed memory only that thread's later allocations reuse: tens of megabytes more
  // resident during playback.
  if (const unsigned n = rt::usable_processors(); n > 0) mallopt(M_ARENA_MAX, static_cast<int>(n));
  // Blocks of a megabyte and more (decoded frames, the driver's textures, font files) get mappings
  // of their own, returned whole when freed. By default the threshold rises to the largest block
  // freed so far (up to 32 MB): after the fonts it did, and frames and textures then came from the
  // heap and left holes there (App at 720p in mode Off: 239 MB peak instead of 244-274 MB).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string> args(argv, argv + argc);
  // A player that closes its connection while the stream server sends a file with sendfile (which
  // takes no MSG_NOSIGNAL) must fail that write with EPIPE, not end the program. Children get the
  // default back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto test = scan_test_player_args(args)) {
    install_console_logging();
    std::optional<std::filesystem::path> shots;
    if (test->shots_dir) shots = std::filesystem::path(*test->shots_dir);
    return exit_status(vplayer::run_player_test_window(test->media_path, test->script, shots, decode_window_icon()));
  }

  install_app_logging();
  const bool hidden = hidden_window_mode();
  AppConfig config = load_config();

  platform::WindowOptions options = window_options(config, hidden);
  options.icon = decode_window_icon();

  auto result = platform::run_gui_shell(
      kProductName, options,
      [config = std::move(config)](platform::GuiContext& ctx) mutable
      -> std::unique_ptr<platform::GuiApp> { return create_app(ctx, std::move(config)); });
  return exit_status(result);
}
