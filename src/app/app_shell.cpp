/*
 * Builds the application and runs it once per window frame. AppShell owns the run time, the App,
 * the AppHost through which the shell's drawing calls back into the App, and the page drawers.
 * create_app either builds all of these at once or starts the bootstrap worker; in the second case
 * update draws the bootstrap card until the shared status reaches Launching, then builds the App
 * and runs it in that same frame. A normal frame goes through update_frame, run_app_frame and the
 * passing on of repaint requests, and AppHost::closing cuts it short once a restart into an update
 * has begun.
 */
#include "app/app_shell.hpp"

#include "anilist/client.hpp"
#include "app/app.hpp"
#include "app/app_adapters.hpp"
#include "app/browse_pages.hpp"
#include "app/settings_player_pages.hpp"
#include "app/track_languages.hpp"
#include "app/worker_threads.hpp"
#include "net/http_clients.hpp"
#include "platform/env_switches.hpp"
#include "platform/extra_windows.hpp"
#include "platform/local_pipe.hpp"
#include "player/aniskip.hpp"
#include "player/mpv_controller.hpp"
#include "records/paths.hpp"
#include "records/version.hpp"
#include "rt/text.hpp"
#include "torrent/debrid/discovery_hook.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "ui/theme.hpp"
#include "ui/widget_memory.hpp"
#include "ui/window_readers.hpp"
#include "updater/auto_updater.hpp"
#include "updater/bootstrap_card.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/subtitles/sub_font.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <SDL.h>
#include <imgui.h>
#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

namespace velmora_anime {

// Each value is the argument right after its flag, and the first occurrence of a flag wins. With
// the arguments app, --test-player, a.mkv, --shots, out, the flag is found at index 1, so the
// media is a.mkv and the shots folder is out. A flag standing last has no value, and its field
// keeps the default.
std::optional<TestPlayerArgs> scan_test_player_args(const std::vector<std::string>& args) {
  auto find = [&](std::string_view what) -> std::optional<size_t> {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == what) return i;
    }
    return std::nullopt;
  };
  auto j = find("--test-player");
  if (!j) return std::nullopt;
  TestPlayerArgs out;
  if (*j + 1 < args.size()) out.media_path = args[*j + 1];
  out.script = find("--script").has_value();
  if (auto s = find("--shots"); s && *s + 1 < args.size()) out.shots_dir = args[*s + 1];
  return out;
}

platform::WindowOptions window_options(const AppConfig& saved, bool hidden_window) {
  platform::WindowOptions o;
  o.title = kProductName;
  o.width = kDefaultWindowWidth;
  o.height = kDefaultWindowHeight;
  // NaN fails every comparison and so falls back to the default.
  if (const auto& s = saved.window_size;
      s && (*s)[0] >= 360.0f && (*s)[0] <= 7680.0f && (*s)[1] >= 560.0f && (*s)[1] <= 4320.0f) {
    // Width and height stand or fall together: a saved 300 by 900 fails on the width, so the
    // height falls back to its default too. Rounding is to the nearest pixel, so 1279.6 becomes
    // 1280.
    o.width = static_cast<int>(std::lround((*s)[0]));
    o.height = static_cast<int>(std::lround((*s)[1]));
  }
  o.min_width = kMinWindowWidth;
  o.min_height = kMinWindowHeight;
  // A hidden window returns early, so the saved position and maximised state never reach it; only
  // the saved size still applies.
  if (hidden_window) {
    o.position = {{-6000, -5000}};
    o.maximized = false;
    o.focus_on_create = false;
    o.skip_taskbar = true;
    o.vsync = false;
    return o;
  }
  if (const auto& p = saved.window_pos; p && std::isfinite((*p)[0]) && std::isfinite((*p)[1]) &&
                                        (*p)[0] >= -3840.0f && (*p)[0] <= 7680.0f &&
                                        (*p)[1] >= -100.0f && (*p)[1] <= 4320.0f) {
    // Negative coordinates are valid within the bounds: (-1920, 0) is kept, while (-1920, -200) is
    // dropped because y lies below -100, and the position then keeps its default.
    o.position = {{static_cast<int>(std::lround((*p)[0])), static_cast<int>(std::lround((*p)[1]))}};
  }
  o.maximized = saved.window_maximized;
  o.vsync = true;
  return o;
}

std::optional<platform::WindowIcon> decode_window_icon() {
  int w = 0;
  int h = 0;
  int channels = 0;
  // The last argument forces four channels, so the pixels come back as RGBA whatever the image
  // stores; `channels` only receives the image's own count.
  stbi_uc* px = stbi_load_from_memory(kIconPng, static_cast<int>(kIconPngSize), &w, &h, &channels, 4);
  if (px == nullptr) return std::nullopt;
  platform::WindowIcon icon;
  icon.width = static_cast<uint32_t>(w);
  icon.height = static_cast<uint32_t>(h);
  // Copies the pixels before stb's buffer is freed. A 32 by 32 icon takes 32 * 32 * 4 = 4096
  // bytes; the sizes are widened first so the product is not computed in int.
  icon.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return icon;
}

AppShell::AppShell(AppConfig config)
    : bootstrap_(std::make_shared<SharedBootstrap>()), pending_config_(std::move(config)) {
  // Launching means there is nothing to wait for: unless start_bootstrap replaces this state, the
  // first update goes straight past the card.
  bootstrap_->status = bootstrap_status::Launching{};
}

AppShell::~AppShell() {
  // The order matters: the host and the browse pages were built on a reference to the App, and the
  // App was given a raw pointer to the run time, so each goes before what it refers to.
  host_.reset();
  pages_.reset();
  app_.reset();
  runtime_.reset();
}

namespace {

// The test switch of the auto-test run: the variable "1" or "true" (any case), or "--test-stream".
bool auto_test_mode() {
  if (const char* v = std::getenv("VELMORA_AUTO_TEST_EP1")) {
    std::string_view t(v);
    if (t == "1" || rt::text::ascii_iequals(t, "true")) return true;
  }
  // The kernel separates the arguments in this file with NUL bytes, so splitting on them yields
  // one whole argument at a time. If the file cannot be opened, the loop does not run and the
  // answer is false.
  std::ifstream cmdline("/proc/self/cmdline");
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) {
    if (arg == "--test-stream") return true;
  }
  return false;
}

}  // namespace

void AppShell::build_app(platform::GuiContext& ctx) {
  AppConfig config = pending_config_ ? std::move(*pending_config_) : load_config();
  // Moving out of an optional leaves it engaged with a moved-from value, so it is emptied
  // explicitly.
  pending_config_.reset();
  // The style again (the fonts are made once per context).
  ui::apply_theme();
  auto runtime = rt::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "failed to create the async run time: %s\n", runtime.error().message.c_str());
    std::abort();
  }
  runtime_ = std::move(*runtime);

  rt::http::Client http_client = client_or_plain(app_client_config());

  // Source discovery reads the Debrid settings the App installs.
  torrent::debrid::install_discovery_debrid_hook();
  AppDeps deps;
  deps.runtime = runtime_.get();
  deps.shell = make_shell_port(ctx, runtime_->executor());
  auto front = player::mpv_controller_new(platform::mpv_ipc_socket_path(getpid()).string());
  auto streams = make_program_stream_server();
  // The front and the stream server are passed on here and to the stream port while still intact;
  // the playback port below takes them by move, so it has to come after both.
  deps.player = make_player_port(front, streams);
  deps.player->attach_gui(ctx);
  deps.streams = make_stream_port(streams);
  // One AniSkip client: the look-ups and the re-queries share its connections.
  const player::AniSkipClient aniskip = player::aniskip_client_new();
  deps.playback = make_playback_port(std::move(front), std::move(streams), aniskip);
  deps.tasks = make_app_tasks(anilist::anilist_client_new(std::string(anilist::kAniListEndpoint), anilist::kReplyCacheTtl),
                              std::move(http_client), aniskip);
  deps.storage = make_file_storage();
  // Reads `config` before it is moved into the App further down.
  deps.presence = make_presence_port(config.discord_rpc);
  deps.textures = make_gl_texture_store();
  if (auto cache = cache_dir()) {
    deps.covers_dir = *cache / "covers1";
    // The error code keeps a failure from throwing; the covers folder stays set even when it could
    // not be created.
    std::error_code ec;
    std::filesystem::create_directories(*deps.covers_dir, ec);
  }
  deps.offline_dir = offline_dir();
  deps.auto_test = auto_test_mode();
  deps.autotest_file = vp_autotest();
  // Only the variable's presence counts, so an empty value turns this on as well.
  deps.autotest_hold_pause = std::getenv("VP_AUTOTEST_HOLD_PAUSE") != nullptr;
  deps.choose_backend_later = true;
  app_ = std::make_unique<App>(std::move(deps), std::move(config), load_start_data());
  host_ = std::make_unique<AppHost>(*app_);
  pages_ = std::make_unique<BrowsePages>(*app_);
  host_->browse_pages = [this](const ui::Page& page, std::optional<ui::PageAction>& action) {
    const rt::Clock& clock = runtime_->clock();
    const int64_t unix_now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    return pages_->draw(page, unix_now, clock.now(), action);
  };
  // Holds the waker instead of the context. When no restart begins, it returns false and the waker
  // stays open, so the application carries on.
  host_->restart_now = [waker = ctx.waker()] {
    if (!restart_into_update([waker] { waker->request_repaint(); }, false, true)) return false;
    waker->close();
    return true;
  };
  own_pages_ = std::make_unique<SettingsPlayerPages>(*app_);
  host_->settings_player_pages = [this](const ui::Page& page, std::optional<ui::PageAction>& action) {
    return own_pages_->draw(page, runtime_->clock().now(), action);
  };
}

// The two page drawers are tried in turn, each telling by its result whether the page was its own;
// the placeholder appears only when both decline or are unset.
std::optional<ui::PageAction> AppHost::draw_page(const ui::Page& page) {
  std::optional<ui::PageAction> action;
  if (!(browse_pages && browse_pages(page, action)) && !(settings_player_pages && settings_player_pages(page, action)))
    action = ui::draw_placeholder_page(page);
  // As coming from the page drawn, before the palette drawn after it can change the page.
  if (action) app_.route_page_action(std::move(*action), page);
  // The action has been routed and moved from by now, so the caller gets none to handle.
  return std::nullopt;
}

bool AppHost::restart_into_update() {
  // The result is kept because run_app_frame and AppShell::update test `closing` to stop the frame
  // after the shell is drawn. Without a restart callback it is false.
  closing = restart_now && restart_now();
  return closing;
}
void AppHost::dismiss_update() { velmora_anime::dismiss_update(); }

void AppHost::start_search(bool) { app_.start_search(false); }
void AppHost::submit_quick_search(const std::string& query) { app_.submit_quick_search(query); }
void AppHost::on_page_shown(ui::Page::Kind kind, bool from_rail) { app_.show_page(kind, from_rail); }
void AppHost::refresh_feeds() { app_.refresh_feeds_from_rail(); }
void AppHost::mark_changelog_seen() { app_.mark_changelog_seen(); }
void AppHost::toggle_mute() { app_.toggle_mute(); }
void AppHost::toggle_play_pause() { app_.toggle_play_pause(); }
void AppHost::play_next_episode() { app_.play_next_episode(); }
void AppHost::play_previous_episode() { app_.play_previous_episode(); }
void AppHost::seek_by(double seconds) { app_.seek_by(seconds); }
void AppHost::toggle_on_top() { app_.toggle_always_on_top(); }
void AppHost::toggle_fullscreen() { app_.toggle_fullscreen(); }
bool AppHost::fullscreen() const { return app_.player.fullscreen; }
void AppHost::skip_segment() { app_.skip_current_segment(); }
ui::PaletteSources AppHost::palette_sources() { return app_.palette_sources(); }
void AppHost::activate_palette_entry(const ui::PaletteEntry& e) { app_.activate_palette_entry(e); }

namespace {

// Captures the waker, not the context, so the function can be kept and called after this call
// returns, as the bootstrap worker does.
Repaint repaint_of(platform::GuiContext& ctx) {
  return [waker = ctx.waker()] { waker->request_repaint(); };
}

ui::UpdateView update_view(const UpdateState& s) {
  namespace us = update_state;
  return std::visit(
      [](const auto& v) -> ui::UpdateView {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, us::Downloading>) return ui::UpdateDownloading{v.version, v.downloaded, v.total};
        if constexpr (std::is_same_v<T, us::Ready>) return ui::UpdateReady{v.version};
        if constexpr (std::is_same_v<T, us::Restarting>) return ui::UpdateInstalling{v.version, v.message};
        if constexpr (std::is_same_v<T, us::Failed>) return ui::UpdateFailed{v.message};
        // Every state not named above shows as idle, so a state added to the variant needs its own
        // line here to become visible.
        return ui::UpdateIdle{};
      },
      s);
}

}  // namespace

void AppShell::start_bootstrap(platform::GuiContext& ctx) {
  // A fresh state replaces the one the constructor set to Launching; it is shared with the worker,
  // so it lives as long as either side needs it.
  bootstrap_ = std::make_shared<SharedBootstrap>();
  spawn_bootstrap_worker(bootstrap_, repaint_of(ctx));
}

bool AppShell::bootstrap_frame(platform::GuiContext& ctx) {
  // One copy serves both the test and the card, so a change by the worker in between cannot split
  // the frame. False tells update to build the application now.
  const BootstrapStatus status = copy_bootstrap_status(*bootstrap_);
  if (std::holds_alternative<bootstrap_status::Launching>(status)) return false;
  // No zoom here: the card is measured in the window's own pixels; the zoom starts with the
  // application's first frame.
  draw_bootstrap_card(status, bootstrap_actions(bootstrap_, repaint_of(ctx)));
  ui::RepaintRequest r = ui::take_repaint_request();
  if (r.now) ctx.request_repaint();
  // Seconds become whole milliseconds, with the fraction cut off: 0.25 gives 250 and 0.0169 gives
  // 16.
  if (r.after_seconds) ctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(*r.after_seconds * 1000.0)));
  return true;
}

// True means a restart has begun and the window is closing, so the caller must not run the frame.
// Otherwise the update state is stored before the shell is drawn from it.
bool AppShell::update_frame(platform::GuiContext& ctx) {
  if (restart_into_update(repaint_of(ctx), app_->player.playing, false)) {
    ctx.close();
    return true;
  }
  app_->shell.update = update_view(take_update_state());
  return false;
}

// Called again before each frame until a backend is chosen. Unless the setting is mpv, the first
// call starts the FFmpeg preload and later ones return until it has reported, so the frame never
// waits for the loading.
void AppShell::choose_backend(platform::GuiContext& ctx) {
  if (app_->config.player_backend != "mpv" && !app_->player_backend_chosen()) {
    if (!ffmpeg_tried_) {
      ffmpeg_tried_ = std::make_shared<std::atomic<bool>>(false);
      preload_ffmpeg_thread([tried = ffmpeg_tried_, waker = ctx.waker()] {
        // The flag is set before the repaint request, so the frame it causes finds the flag on. It
        // says that the attempt is over, not that it succeeded.
        tried->store(true);
        waker->request_repaint();
      });
    }
    if (!ffmpeg_tried_->load()) return;
  }
  app_->ensure_player_backend();
}

void AppShell::before_frame(platform::GuiContext& ctx) {
  // There is no App while the bootstrap card is up, hence the null test.
  if (app_ && !app_->player_backend_chosen()) choose_backend(ctx);
  // The fonts of the window's zoom, at the sizes its text is drawn at.
  (void)zoom_fonts_.update([waker = ctx.waker()] { waker->request_repaint(); });
}

// The App's update comes first because it settles what is drawn. A player filling the window ends
// the frame early, without the deck, the shell or finish_frame.
void run_app_frame(App& app, AppHost& host, const FrameInput& frame, rt::Instant now) {
  app.update(frame);
  if (app.full_window_player()) {
    ui::draw_full_window_player([&app](float x0, float y0, float x1, float y1) { app.builtin_video_surface(x0, y0, x1, y1); });
    return;
  }
  app.shell.deck = now_playing_deck(app, now);
  (void)ui::draw_shell(app.shell, host);
  // Drawing the shell can call the host's restart_into_update; after that the App's closing step
  // for the frame is skipped.
  if (host.closing) return;
  app.finish_frame(frame.minimized);
}

void AppShell::update(platform::GuiContext& ctx) {
  if (!app_) {
    if (bootstrap_frame(ctx)) return;
    // Launching: the application is built in this very frame and runs it.
    build_app(ctx);
  }
  ui::ui_zoom_for_screen();
  if (update_frame(ctx)) return;
  FrameInput frame;
  frame.input = ctx.input();
  frame.minimized = ui::read_window_minimized(frame.input);
  frame.text_field_focused = ImGui::GetIO().WantTextInput;
  run_app_frame(*app_, *host_, frame, runtime_->clock().now());
  if (host_->closing) return;
  ui::RepaintRequest r = ui::take_repaint_request();
  if (r.now) ctx.request_repaint();
  if (r.after_seconds) {
    ctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(*r.after_seconds * 1000.0)));
  }
}

void AppShell::on_exit() {
  // The window can be closed while the bootstrap card is still showing, before an App exists.
  if (app_) app_->on_exit();
}

std::unique_ptr<AppShell> create_app(platform::GuiContext& ctx, AppConfig config) {
  auto shell = std::make_unique<AppShell>(std::move(config));
  ui::apply_theme();
  warm_font_index_thread([] { (void)vplayer::build_font_index(); });
  // Both runtimes must be there to skip the bootstrap. If one is missing and the updater is on,
  // the App is built later by update; with the updater off, it is built below without the hardware
  // prewarm.
  const bool present = ffmpeg_runtime_present() && shader_runtime_present();
  // With the updater switched off nothing is fetched, the runtime included.
  if (!present && !updater_disabled_by(std::getenv("VELMORA_NO_UPDATE"))) {
    shell->start_bootstrap(ctx);
    return shell;
  }
  if (present) vplayer::spawn_hw_prewarm();
  start_auto_updater(repaint_of(ctx));
  shell->build_app(ctx);
  return shell;
}

}  // namespace velmora_anime
