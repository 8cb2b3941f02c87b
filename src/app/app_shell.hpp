#pragma once
// Start-up pieces of the program: the command-line scan, the window options drawn from the saved
// geometry, and `AppShell`, the object the GUI shell drives every frame.

#include "platform/gui_shell.hpp"
#include "records/config.hpp"
#include "rt/runtime.hpp"
#include "ui/shell.hpp"
#include "ui/zoom_fonts.hpp"
#include "updater/bootstrap.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora_anime {

// The window icon, a PNG stored in the program.
extern const unsigned char kIconPng[];
extern const size_t kIconPngSize;

// What the player test window is started with.
struct TestPlayerArgs {
  std::string media_path;                // the argument after "--test-player", else empty
  bool script = false;                   // "--script" anywhere
  std::optional<std::string> shots_dir;  // the argument after the first "--shots"
  friend bool operator==(const TestPlayerArgs&, const TestPlayerArgs&) = default;
};

// Scans all arguments (the program path first); none when "--test-player" is not among them.
// Switches are whole, case-sensitive arguments at any position.
std::optional<TestPlayerArgs> scan_test_player_args(const std::vector<std::string>& args);

inline constexpr int kDefaultWindowWidth = 1340;
inline constexpr int kDefaultWindowHeight = 860;
inline constexpr int kMinWindowWidth = 360;
inline constexpr int kMinWindowHeight = 560;

// The main window's options from the saved geometry. A saved size outside 360..7680 x 560..4320
// is replaced whole by 1340 x 860, not clamped; a saved position is used only when finite and
// within -3840..7680 x -100..4320. Hidden-window mode puts the window at (-6000, -5000), never
// maximized, without focus, taskbar entry or vsync. No icon: see decode_window_icon.
platform::WindowOptions window_options(const AppConfig& saved, bool hidden_window);

// The embedded icon as 8-bit RGBA; none when it cannot be decoded.
std::optional<platform::WindowIcon> decode_window_icon();

class App;
class BrowsePages;
class SettingsPlayerPages;
class PlayerPort;
struct FrameInput;

// The shell's operations, carried out by the application object. Pages stay placeholders until
// their views join it.
class AppHost final : public ui::ShellHost {
 public:
  explicit AppHost(App& app) : app_(app) {}
  void start_search(bool remember) override;
  void submit_quick_search(const std::string& query) override;
  void on_page_shown(ui::Page::Kind kind, bool from_rail) override;
  void refresh_feeds() override;
  void toggle_mute() override;
  void toggle_play_pause() override;
  void play_next_episode() override;
  void play_previous_episode() override;
  void seek_by(double seconds) override;
  void toggle_on_top() override;
  void toggle_fullscreen() override;
  bool fullscreen() const override;
  void skip_segment() override;
  void mark_changelog_seen() override;
  // Draws the page and carries out the action it returned, there in the central panel, as coming
  // from that page; gives no action back.
  std::optional<ui::PageAction> draw_page(const ui::Page& page) override;
  bool restart_into_update() override;
  void dismiss_update() override;
  ui::PaletteSources palette_sources() override;
  void activate_palette_entry(const ui::PaletteEntry& e) override;
  // Draws the browse pages from the application object; false for the other pages.
  std::function<bool(const ui::Page&, std::optional<ui::PageAction>&)> browse_pages;
  // Draws the Settings and Player pages; false for the other pages.
  std::function<bool(const ui::Page&, std::optional<ui::PageAction>&)> settings_player_pages;
  // "Restart Now": applies the ready update at once; true when the program is being replaced
  // (the window is then closing).
  std::function<bool()> restart_now;
  // Set once "Restart Now" replaced the program: the frame ends after the top bar.
  bool closing = false;

 private:
  App& app_;
};

// The application's part of a frame once the shell zoomed and offered the update: the App's frame
// (messages, supervision, timers, keys, the built-in player's bridge, the repaint), then the
// built-in player over the whole window, or the shell's panels with the page and its action, and
// the covers the pages asked for. Nothing after the top bar runs once "Restart Now" restarted.
void run_app_frame(App& app, AppHost& host, const FrameInput& frame, rt::Instant now);

// The top-level object of the interface: it owns the run time and the application object and
// hands the application every frame, with its input, and the exit hook; the shell draws the
// application's shell state. It keeps the loaded settings until the application object takes them.
class AppShell final : public platform::GuiApp {
 public:
  explicit AppShell(AppConfig config);
  ~AppShell() override;

  void before_frame(platform::GuiContext& ctx) override;
  void update(platform::GuiContext& ctx) override;
  void on_exit() override;
  std::array<float, 4> clear_color() const override { return {0.0f, 0.0f, 0.0f, 1.0f}; }

  const std::optional<AppConfig>& pending_config() const { return pending_config_; }
  App* app() const { return app_.get(); }

  // Builds the application object from the pending settings, else from the settings file again
  // (the Main state). The player backend follows once FFmpeg has loaded.
  void build_app(platform::GuiContext& ctx);
  // Shows the bootstrap card instead of the application until the video runtime is installed
  // (or the user continues without it).
  void start_bootstrap(platform::GuiContext& ctx);

 private:
  // Draws the bootstrap card; false once the flow let the application start.
  bool bootstrap_frame(platform::GuiContext& ctx);
  // Picks the player backend once the built-in player's libraries had their chance to load.
  void choose_backend(platform::GuiContext& ctx);
  // The background updater's hooks of each frame; true when the program is being replaced.
  bool update_frame(platform::GuiContext& ctx);

  std::shared_ptr<std::atomic<bool>> ffmpeg_tried_;  // set by the FFmpeg loader when it is done
  // The bootstrap worker's status; a fresh Launching one that nothing reads when the application
  // was built at start.
  std::shared_ptr<SharedBootstrap> bootstrap_;
  std::optional<AppConfig> pending_config_;
  std::unique_ptr<rt::Runtime> runtime_;  // outlives the application object
  std::unique_ptr<App> app_;
  std::unique_ptr<BrowsePages> pages_;
  std::unique_ptr<SettingsPlayerPages> own_pages_;
  std::unique_ptr<AppHost> host_;
  ui::ZoomFonts zoom_fonts_;
};

// The application creator the shell calls once its window and GL context exist: the theme, the
// font index warmed on a thread of its own, then the application at once when the video runtime
// is present, else the bootstrap card. Never fails.
std::unique_ptr<AppShell> create_app(platform::GuiContext& ctx, AppConfig config);

}  // namespace velmora_anime
