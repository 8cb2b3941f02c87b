#include "app/app_adapters.hpp"

#include <SDL.h>
#include <epoxy/gl.h>

#include "anilist/account.hpp"
#include "anilist/catalogue.hpp"
#include "anilist/home_cache.hpp"
#include "platform/keep_awake.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "records/paths.hpp"
#include "records/user_data.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "ui/cover_decode.hpp"

namespace velmora_anime {
namespace {

class GuiShellPort final : public ShellPort {
 public:
  explicit GuiShellPort(platform::GuiContext& ctx) : window_(ctx.window()), waker_(ctx.waker()) {}
  void request_repaint() override { waker_->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds d) override { waker_->request_repaint_after(d); }
  void close_window() override { waker_->close(); }
  void set_keep_awake(bool on) override { velmora_anime::set_keep_awake(on); }
  bool app_is_foreground() override {
    return window_ != nullptr && (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
  }
  std::function<void()> repainter() override {
    return [w = waker_] { w->request_repaint(); };
  }

 private:
  SDL_Window* window_;
  std::shared_ptr<platform::GuiWaker> waker_;
};

// Player failures are the player's own to report; these commands drop them.
rt::Task<void> ignore(rt::Task<rt::Status> t) { (void)co_await std::move(t); }

rt::Task<void> report_failure(rt::Task<rt::Status> t, std::string what, UiSender ui) {
  auto r = co_await std::move(t);
  if (!r) ui.send(msg::Error{fmt::format("{}: {}", what, r.error().message)});
}

class FrontPlayerPort final : public PlayerPort {
 public:
  explicit FrontPlayerPort(player::MpvFront front) : front_(std::move(front)) {}
  rt::Task<void> set_volume(double v) override { return ignore(player::mpv_set_volume(front_, v)); }
  rt::Task<void> set_mute(bool m) override { return ignore(player::mpv_set_mute(front_, m)); }
  rt::Task<void> set_speed(double s) override { return ignore(player::mpv_set_speed(front_, s)); }
  rt::Task<void> set_ontop(bool on) override { return ignore(player::mpv_set_ontop(front_, on)); }
  rt::Task<void> set_sub_delay(double s) override { return ignore(player::mpv_set_sub_delay(front_, s)); }
  rt::Task<void> set_pause(bool paused, UiSender ui) override {
    return report_failure(player::mpv_set_pause(front_, paused), "mpv set_pause failed", std::move(ui));
  }
  rt::Task<void> toggle_pause(UiSender ui) override { return toggle(front_, std::move(ui)); }
  rt::Task<void> seek_absolute(double s) override { return ignore(player::mpv_seek_absolute(front_, s)); }
  rt::Task<void> seek_relative(double s) override { return seek_by(front_, s); }
  rt::Task<void> show_text(std::string text) override { return player::mpv_show_text(front_, std::move(text), 2000); }
  bool uses_builtin() override { return front_->uses_builtin_player(); }
  bool builtin_has_session() override {
    auto v = front_->builtin_player_handle();
    return v && v->with([](player::BuiltinPlayerView& p) { return p.has_session(); });
  }
  bool builtin_paused() override {
    auto v = front_->builtin_player_handle();
    return v && v->with([](player::BuiltinPlayerView& p) { return p.has_session() && p.session_opened() && p.session_paused(); });
  }
  void set_power_mode(bool) override {}
  std::optional<std::array<float, 4>> mini_rect() override { return std::nullopt; }
  rt::Task<void> close_builtin() override { co_return; }
  rt::Task<void> quit() override { return player::mpv_quit(front_); }

 private:
  static rt::Task<void> seek_by(player::MpvFront front, double s) {
    if (auto v = front->builtin_player_handle()) {
      v->with([s](player::BuiltinPlayerView& p) { p.vp_seek(p.vp_position() + s); });
      co_return;
    }
    player::MpvArgs args{std::string("seek"), s, std::string("relative")};
    (void)co_await player::mpv_command(front, std::move(args));
  }
  static rt::Task<void> toggle(player::MpvFront front, UiSender ui) {
    if (auto v = front->builtin_player_handle()) {
      v->with([](player::BuiltinPlayerView& p) { p.set_pause(!p.session_paused()); });
      co_return;
    }
    player::MpvArgs args{std::string("cycle"), std::string("pause")};
    auto r = co_await player::mpv_command(front, std::move(args));
    if (!r) ui.send(msg::Error{fmt::format("mpv play/pause failed: {}", r.error().message)});
  }
  player::MpvFront front_;
};

class NoStreamPort final : public StreamPort {
 public:
  rt::Task<void> stop_all_streams(bool) override { co_return; }
};

rt::Task<void> send_progress(anilist::AniListClient client, std::string token, uint32_t id, uint32_t episode,
                             std::optional<uint32_t> count, UiSender ui) {
  auto r = co_await anilist::save_media_list_progress(std::move(client), std::move(token), id, episode, count);
  msg::ProgressSynced m{id, episode, std::nullopt};
  if (!r) m.error = r.error().message;
  ui.send(std::move(m));
}

rt::Task<void> search_task(anilist::AniListClient client, anilist::BrowseFilters filters, uint64_t generation, UiSender ui) {
  anilist::Reporter<anilist::SearchMessage> reporter{
      [ui](anilist::SearchMessage m) {
        if (auto* r = std::get_if<anilist::SearchResults>(&m)) {
          ui.tx.send(msg::SearchResults{std::move(r->results), r->generation, r->has_next_page});
        } else {
          ui.tx.send(msg::Error{std::get<anilist::SearchFailed>(m).text});
        }
      },
      ui.repaint};
  co_await anilist::anilist_search_task(std::move(client), std::move(filters), generation, std::move(reporter));
}

rt::Task<void> cover_task(rt::http::Client http, std::shared_ptr<rt::Semaphore> permits, std::string url,
                          std::optional<std::filesystem::path> file, uint32_t width, UiSender ui) {
  std::optional<std::string> bytes;
  bool from_cache = false;
  if (file) {
    auto read_job = [f = *file] { return read_whole_file(f); };
    auto read = co_await rt::spawn_blocking(std::move(read_job));
    if (read.bytes) {
      bytes = std::move(read.bytes);
      from_cache = true;
    }
  }
  if (!bytes) {
    auto permit = co_await permits->acquire();
    auto request = rt::http::Request::get(url);
    auto reply = co_await http.send(std::move(request));
    if (reply && reply->is_success()) bytes = std::move(reply->body);
  }
  if (!bytes) {
    ui.send(msg::CoverFailed{url});
    co_return;
  }
  // A file read back from the cache is already scaled; a download is stored as it is scaled.
  std::optional<std::filesystem::path> store = from_cache ? std::optional<std::filesystem::path>{} : file;
  // The box keeps the 240 x 340 shape of a cover at either width.
  auto decode = [b = std::move(*bytes), f = std::move(store), width]() mutable {
    return decode_cover_image(std::move(b), std::move(f), width, 340 * width / 240, true);
  };
  auto image = co_await rt::spawn_blocking(std::move(decode));
  if (!image) {
    ui.send(msg::CoverFailed{url});
    co_return;
  }
  ui.send(msg::CoverDecoded{url, std::move(*image)});
}

class AniListTasks final : public AppTasks {
 public:
  AniListTasks(anilist::AniListClient client, rt::http::Client http)
      : client_(std::move(client)), http_(std::move(http)), cover_permits_(std::make_shared<rt::Semaphore>(6)) {}
  rt::Task<void> refresh_feeds(UiSender ui) override { return refresh_feeds_task(client_, std::move(ui)); }
  rt::Task<void> save_progress(std::string token, uint32_t id, uint32_t ep, std::optional<uint32_t> count, UiSender ui) override {
    return send_progress(client_, std::move(token), id, ep, count, std::move(ui));
  }
  rt::Task<void> search(anilist::BrowseFilters f, uint64_t generation, UiSender ui) override {
    return search_task(client_, std::move(f), generation, std::move(ui));
  }
  // The section, calendar and details bodies are the interface tasks' own, not in this build yet.
  rt::Task<void> section_page(HomeSection, uint32_t, uint64_t, UiSender) override { co_return; }
  rt::Task<void> calendar(UiSender) override { co_return; }
  rt::Task<void> refresh_details(uint32_t, bool, UiSender) override { co_return; }
  rt::Task<void> fetch_cover(std::string url, std::optional<std::filesystem::path> file, uint32_t width, UiSender ui) override {
    return cover_task(http_, cover_permits_, std::move(url), std::move(file), width, std::move(ui));
  }

 private:
  anilist::AniListClient client_;
  rt::http::Client http_;
  std::shared_ptr<rt::Semaphore> cover_permits_;
};

class FileStorage final : public StoragePort {
 public:
  void save_config(const AppConfig& c, SaveTicket t) override { (void)velmora_anime::save_config(c, t); }
  void save_watch_history(const std::vector<WatchProgress>& h, SaveTicket t) override { (void)velmora_anime::save_watch_history(h, t); }
  void save_watchlist(const std::vector<Anime>& l, SaveTicket t) override { (void)velmora_anime::save_watchlist(l, t); }
  void save_offline_library(const std::vector<OfflineEpisode>& l, SaveTicket t) override {
    (void)velmora_anime::save_offline_library(l, t);
  }
  void save_early_releases(const std::vector<PersistedEarlyRelease>& r, SaveTicket t) override {
    anilist::save_early_releases(r, t);
  }
};

class DiscordPort final : public PresencePort {
 public:
  explicit DiscordPort(bool enabled) : tx_(player::start_discord_worker(enabled)) {}
  void send(player::DiscordCommand c) override { tx_.send(std::move(c)); }

 private:
  player::DiscordSender tx_;
};

class GlTextures final : public TextureStore {
 public:
  Id upload(const CoverImage& image) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    return tex;
  }
  void release(Id id) override {
    GLuint tex = static_cast<GLuint>(id);
    glDeleteTextures(1, &tex);
  }
};

}  // namespace

rt::Task<void> refresh_feeds_task(anilist::AniListClient client, UiSender ui) {
  const auto season = anilist::current_media_season();
  // Named tasks: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  auto trending_page = anilist::anilist_trending_page(client, 1, 18, true);
  auto seasonal_page = anilist::anilist_seasonal_page(client, season.season, season.year, 1, 18, true);
  auto airing_page = anilist::anilist_airing_page(client, 1, 18, true);
  auto all = rt::join_all(std::move(trending_page), std::move(seasonal_page), std::move(airing_page));
  auto pages = co_await std::move(all);
  auto& [trending, seasonal, airing] = pages;
  if (!trending && !seasonal && !airing) {
    ui.send(msg::Error{fmt::format("Failed to load AniList feeds: {}; {}; {}", trending.error().message,
                                   seasonal.error().message, airing.error().message)});
    co_return;
  }
  msg::HomeFeeds m;
  if (trending) m.trending = std::move(*trending);
  if (seasonal) m.seasonal = std::move(*seasonal);
  if (airing) m.airing = std::move(*airing);
  auto write = [t = m.trending, s = m.seasonal, a = m.airing, ticket = take_save_ticket()] {
    anilist::save_home_feed_cache(t, s, a, ticket);
  };
  co_await rt::spawn_blocking(std::move(write));
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Loaded fresh AniList feeds: trending={}, seasonal={}, airing={}",
               m.trending.size(), m.seasonal.size(), m.airing.size());
  ui.send(std::move(m));
}

std::shared_ptr<ShellPort> make_shell_port(platform::GuiContext& ctx) { return std::make_shared<GuiShellPort>(ctx); }
std::shared_ptr<PlayerPort> make_player_port(player::MpvFront front) { return std::make_shared<FrontPlayerPort>(std::move(front)); }
std::shared_ptr<StreamPort> make_stream_port() { return std::make_shared<NoStreamPort>(); }
std::shared_ptr<AppTasks> make_app_tasks(anilist::AniListClient anilist, rt::http::Client http) {
  return std::make_shared<AniListTasks>(std::move(anilist), std::move(http));
}
std::shared_ptr<StoragePort> make_file_storage() { return std::make_shared<FileStorage>(); }
std::shared_ptr<PresencePort> make_presence_port(bool enabled) { return std::make_shared<DiscordPort>(enabled); }
std::shared_ptr<TextureStore> make_gl_texture_store() { return std::make_shared<GlTextures>(); }

AppStartData load_start_data() {
  AppStartData d;
  d.history = load_watch_history();
  d.my_list = load_watchlist();
  d.offline_library = load_offline_library();
  d.home_feeds = anilist::load_home_feed_cache();
  if (auto cache = cache_dir()) d.early_releases = anilist::load_early_releases_in(*cache);
  return d;
}

}  // namespace velmora_anime
