#pragma once
// Start-up pieces of the program: the command-line scan, the window options drawn from the saved
// geometry, and `AppShell`, the object the GUI shell drives every frame.

#include "platform/gui_shell.hpp"
#include "records/config.hpp"
#include "rt/runtime.hpp"
#include "ui/shell.hpp"
#include "ui/theme.hpp"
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
  std::optional<ui::PageAction> draw_page(const ui::Page& page) override;
  void restart_into_update() override;
  void dismiss_update() override;
  ui::PaletteSources palette_sources() override;
  void activate_palette_entry(const ui::PaletteEntry& e) override;
  // Draws the browse pages from the application object; false for the other pages.
  std::function<bool(const ui::Page&, std::optional<ui::PageAction>&)> browse_pages;
  // Draws the Settings and Player pages; false for the other pages.
  std::function<bool(const ui::Page&, std::optional<ui::PageAction>&)> settings_player_pages;
  // "Restart Now": applies the ready update at once.
  std::function<void()> restart_now;
  // The page drawn in this frame: its action is carried out as coming from it, even when the
  // palette drawn after it changed the page.
  ui::Page drawn_page;

 private:
  App& app_;
};

// The top-level object of the interface: it owns the run time and the application object and
// hands the application every frame, with its input, and the exit hook; the shell draws the
// application's shell state. It keeps the loaded settings until the application object takes them.
class AppShell final : public platform::GuiApp {
 public:
  AppShell(AppConfig config, std::shared_ptr<ui::DeferredFonts> fonts);
  ~AppShell() override;

  void before_frame(platform::GuiContext& ctx) override;
  void update(platform::GuiContext& ctx) override;
  void on_exit() override;
  std::array<float, 4> clear_color() const override { return {0.0f, 0.0f, 0.0f, 1.0f}; }

  const std::optional<AppConfig>& pending_config() const { return pending_config_; }
  App* app() const { return app_.get(); }

  // Applies the theme with the fonts the first frames need; the rest follow behind them.
  void apply_theme(platform::GuiContext& ctx);
  // Builds the application object from the pending settings (the Main state).
  void build_app(platform::GuiContext& ctx);
  // Shows the bootstrap card instead of the application until the video runtime is installed
  // (or the user continues without it).
  void start_bootstrap(platform::GuiContext& ctx);
  // With the runtime present: the first frame paints the shell around an empty Home, and the
  // application and the background updater are built behind it; the player backend and the
  // hardware decoder's warm-up follow once FFmpeg has loaded.
  void start_main(platform::GuiContext& ctx);

 private:
  // Draws the bootstrap card; false once the flow let the application start.
  bool bootstrap_frame(platform::GuiContext& ctx);
  // The first frame before the application exists: the rail and top bar around an empty Home.
  void loading_frame(platform::GuiContext& ctx);
  // Picks the player backend once the built-in player's libraries had their chance to load.
  void choose_backend(platform::GuiContext& ctx);
  // The background updater's hooks of each frame; true when the program is being replaced.
  bool update_frame(platform::GuiContext& ctx);

  // The fonts, made behind the first frames; gone once complete.
  std::shared_ptr<ui::DeferredFonts> fonts_;
  uint64_t frames_ = 0;             // frames drawn
  bool backend_chosen_ = false;     // the application's player backend is picked (after frame one)
  bool font_index_warmed_ = false;  // the font index is built behind the first frame
  bool prewarm_ = false;            // started with the runtime present: warm the hardware decoder too
  bool main_pending_ = false;       // the application is built behind the first frame
  std::shared_ptr<std::atomic<bool>> ffmpeg_tried_;  // set by the FFmpeg loader when it is done
  std::shared_ptr<SharedBootstrap> bootstrap_;  // set in the bootstrap mode only
  std::optional<AppConfig> pending_config_;
  std::unique_ptr<rt::Runtime> runtime_;  // outlives the application object
  std::unique_ptr<App> app_;
  std::unique_ptr<BrowsePages> pages_;
  std::unique_ptr<SettingsPlayerPages> own_pages_;
  std::unique_ptr<AppHost> host_;
};

// The application creator the shell calls once its window and GL context exist, with the fonts
// started before the window opened. Never fails.
std::unique_ptr<AppShell> create_app(platform::GuiContext& ctx, AppConfig config,
                                     std::shared_ptr<ui::DeferredFonts> fonts);

}  // namespace velmora_anime
