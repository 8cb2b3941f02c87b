#pragma once
// Shared by the player tests: a run time for the test thread, scratch folders, and a recording
// double of the built-in player's view.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mpv_ipc_fixture.hpp"
#include "player/builtin_player.hpp"
#include "player/mpv_controller.hpp"
#include "rt/runtime.hpp"

namespace player_test {

using namespace std::chrono_literals;

// A single-threaded run time driven by the test thread. With a virtual clock, time moves only when
// the test advances it (never by itself: the tests talk to sockets whose answers come in real
// time).
struct Env {
  std::shared_ptr<rt::Clock> clock;
  std::unique_ptr<rt::Runtime> runtime;

  explicit Env(bool virtual_time = true) {
    if (virtual_time) clock = std::make_shared<rt::VirtualClock>();
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    o.auto_advance = false;
    o.shutdown_grace = 500ms;
    auto r = rt::Runtime::create(std::move(o));
    if (!r) throw std::runtime_error(r.error().message);
    runtime = std::move(r).value();
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }
  void advance(rt::Duration d) { runtime->advance(d); }
};

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device rd;
    // Short: socket names must fit 108 bytes.
    path = std::filesystem::path("/tmp") / fmt::format("vlm-pl-{:x}", rd());
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A front whose mpv endpoint is a scripted one, on the test thread's run time.
struct MpvRig {
  Env env;  // first: the front's socket must go before the run time it belongs to
  ScratchDir dir;
  std::filesystem::path socket = dir.path / "mpv.sock";
  FakeMpv mpv{socket};
  velmora_anime::player::MpvFront front = velmora_anime::player::mpv_controller_new(socket.string());

  bool connect(velmora_anime::player::MpvConnectFor purpose = velmora_anime::player::MpvConnectFor::running) {
    return env.run(velmora_anime::player::mpv_connect_pipe(front, purpose)).ok();
  }
};

// Records every call as text ("vp_seek(0)") and answers from its fields.
class FakeView final : public velmora_anime::player::BuiltinPlayerView {
 public:
  struct Data {
    bool session = true;
    bool opened = true;
    bool paused = false;
    double position = 0;
    double duration = 0;
    bool at_end = false;
    std::vector<velmora_anime::vplayer::TrackInfo> audio;
    std::vector<velmora_anime::vplayer::TrackInfo> subs;
    std::vector<velmora_anime::player::MpvTrack> menu;
    double sub_delay = 0;
    bool muted = false;
    bool subs_visible = true;
    std::optional<velmora_anime::player::DialogueCoverage> coverage;
    std::optional<std::string> open_error;
    std::string anime4k_mode = "1";
    std::vector<std::string> calls;
  };

  explicit FakeView(std::shared_ptr<Data> d) : d_(std::move(d)) {}

  bool has_session() const override { return d_->session; }
  bool session_opened() const override { return d_->opened; }
  bool session_paused() const override { return d_->paused; }
  std::optional<velmora_anime::player::DialogueCoverage> sub_dialogue_coverage(double s, double e) const override {
    d_->calls.push_back(fmt::format("sub_dialogue_coverage({}, {})", s, e));
    if (!d_->session) return std::nullopt;
    return d_->coverage.value_or(velmora_anime::player::DialogueCoverage{});
  }
  double vp_position() const override { return d_->position; }
  double vp_duration() const override { return d_->duration; }
  bool vp_at_end() const override { return d_->at_end; }
  std::vector<velmora_anime::vplayer::TrackInfo> vp_track_list(velmora_anime::player::TrackKind k) const override {
    return k == velmora_anime::player::TrackKind::audio ? d_->audio : d_->subs;
  }
  std::vector<velmora_anime::player::MpvTrack> vp_track_menu_items() const override { return d_->menu; }
  double sub_delay() const override { return d_->sub_delay; }
  bool muted() const override { return d_->muted; }
  void set_muted(bool m) override {
    d_->muted = m;
    d_->calls.push_back(fmt::format("set_muted({})", m));
  }
  bool subtitles_visible() const override { return d_->subs_visible; }
  void vp_set_volume(double v) override { log("vp_set_volume({})", v); }
  void vp_set_speed_osd(double v) override { log("vp_set_speed_osd({})", v); }
  void vp_adjust_sub_delay(double v) override { log("vp_adjust_sub_delay({})", v); }
  void set_pause(bool p) override { log("set_pause({})", p); }
  void vp_seek(double v) override { log("vp_seek({})", v); }
  void vp_seek_relative(double v) override { log("vp_seek_relative({})", v); }
  void vp_select_audio_track(int32_t i) override { log("vp_select_audio_track({})", i); }
  void vp_select_subtitle_track(int32_t i) override { log("vp_select_subtitle_track({})", i); }
  void vp_toggle_subtitles() override {
    d_->subs_visible = !d_->subs_visible;
    log("vp_toggle_subtitles()");
  }
  void vp_show_osd(const std::string& t) override { log("vp_show_osd({})", t); }
  void vp_set_audio_langs(const std::string& t) override { log("vp_set_audio_langs({})", t); }
  void vp_set_sub_langs(const std::string& t) override { log("vp_set_sub_langs({})", t); }
  void vp_set_anime4k_mode_osd(const std::string& t) override {
    d_->anime4k_mode = t;
    log("vp_set_anime4k_mode_osd({})", t);
  }
  std::string vp_anime4k_mode() const override { return d_->anime4k_mode; }
  void set_title(const std::string& t) override { log("set_title({})", t); }
  void set_episode_label(const std::string& t) override { log("set_episode_label({})", t); }
  void set_auto_next(bool on) override { log("set_auto_next({})", on); }
  void request_repaint() override { log("request_repaint()"); }
  std::optional<std::string> vp_ui_open_media(const std::string& url, double start, bool paused) override {
    log("vp_ui_open_media({}, {}, {})", url, start, paused);
    return d_->open_error;
  }

 private:
  template <class... A>
  void log(fmt::format_string<A...> f, A&&... a) {
    d_->calls.push_back(fmt::format(f, std::forward<A>(a)...));
  }
  std::shared_ptr<Data> d_;
};

// A view handle around a fresh FakeView; `data` shows what it was asked.
inline velmora_anime::player::PlayerViewHandle fake_view(std::shared_ptr<FakeView::Data> data) {
  return std::make_shared<velmora_anime::player::LockedPlayerView>(std::make_unique<FakeView>(std::move(data)));
}

}  // namespace player_test
