#include "vplayer/vplayer.hpp"

#include "platform/adapters.hpp"
#include "platform/detached_threads.hpp"
#include "platform/keep_awake.hpp"
#include "platform/power_mode.hpp"
#include "vplayer/audio/audio_decode.hpp"
#include "vplayer/audio/audio_output.hpp"
#include "vplayer/demux/demux_thread.hpp"
#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/pump.hpp"
#include "vplayer/subtitles/sub_decoder.hpp"
#include "vplayer/subtitles/sub_font.hpp"
#include "vplayer/subtitles/sub_store.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/decode/video_thread.hpp"

#include <rt/log.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kVplayerLog = "velmora_anime::vplayer";

std::atomic<bool> g_available{false};
std::atomic<bool> g_warmups_started{false};

}  // namespace

VPlayer::~VPlayer() {
  if (session) vp_stop(*this, true);
}

VPlayer vplayer_new() {
  VPlayer p;
  p.shared = PlayerPrefsDefault();
  p.shared->anime4k_mode.set("1");
  return p;
}

std::shared_ptr<PlayerSession> player_session_new(std::string url, std::shared_ptr<PlayerShared> shared) {
  return std::make_shared<PlayerSession>(std::move(url), std::move(shared), std::make_shared<SubCueStore>());
}

std::thread vp_spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      // The system keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // A worker that fails ends alone: the others and the process go on, and the stop helper's
      // join does not care how it ended. Allocation failures end the process.
      try {
        body();
      } catch (const std::bad_alloc&) {
        // Out of memory is no failure of one worker: the others would wait for it for good.
        std::fprintf(stderr, "%s: out of memory\n", name.c_str());
        std::abort();
      } catch (const std::exception& e) {
        rt::log::warn(kVplayerLog, "{} ended by a failure: {}", name, e.what());
      } catch (...) {
        rt::log::warn(kVplayerLog, "{} ended by a failure", name);
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn: %s\n", e.what());
    std::abort();
  }
}

rt::Status vp_open(VPlayer& player, const std::string& source, double start_position, const std::string& title,
                   const std::optional<std::string>& extra_headers, bool start_paused) {
  if (auto loaded = ffmpeg_load(); !loaded) return loaded;
  vp_stop(player, false);

  auto session = player_session_new(source, player.shared);
  if (start_paused) session->paused.store(true);
  {
    std::lock_guard lock(session->extra_headers_mu);
    session->extra_headers = extra_headers;
  }
  session->clock.set_pts(start_position > 0.0 ? start_position : 0.0);  // NaN starts at 0 too

  player.source = source;
  player.title = title;
  player.ab_loop_start.reset();
  player.ab_loop_end.reset();
  player.last_serial = std::numeric_limits<uint64_t>::max();  // the first frame counts as new
  player.step_requested = false;
  player.end_reached = false;
  player.chain_mode.clear();
  player.chain_source_height = -1;
  {
    std::lock_guard lock(player.renderer->mu);
    renderer_reset_for_open(player.renderer->r);
  }
  {
    std::lock_guard lock(player.renderer->mu);
    player.renderer->r.pending_subtitle = SubtitleImage{};  // clears the previous medium's overlay
  }
  sub_slot_mark_stale(*player.sub_slot);

  auto spawn = [&](const char* name, std::function<void()> body) {
    player.worker_threads.push_back(vp_spawn_named_thread(name, std::move(body)));
  };
  spawn(kSessionThreadNames[0], [session] { vp_pump_thread(session); });
  spawn(kSessionThreadNames[1], [session, start_position] { vp_demux_thread_main(session, start_position); });
  spawn(kSessionThreadNames[2], [session] { vp_video_thread_main(session); });
  spawn(kSessionThreadNames[3], [session] { vp_audio_dec_thread(session); });
  spawn(kSessionThreadNames[4], [session] { vp_subs_thread(session); });
  spawn(kSessionThreadNames[5], [session] { vp_audio_out_thread(session); });
  player.session = std::move(session);
  return {};
}

void vp_stop(VPlayer& player, bool full) {
  platform::vp_set_power_mode(false);
  set_keep_awake(false);
  player.ab_loop_start.reset();
  player.ab_loop_end.reset();
  if (auto session = std::move(player.session)) {
    player.session.reset();
    session_stop(*session);
    // Joined in start order off the GUI thread; the last reference frees the session there.
    player_teardown_thread(std::exchange(player.worker_threads, {}), std::move(session));
  }
  if (full) {
    subs_reset_render_slot(*player.sub_slot);
    // The raster worker drops its fonts with the reset; the system font files go with them.
    clear_font_file_cache();
  } else {
    sub_slot_mark_stale(*player.sub_slot);
  }
  {
    std::lock_guard lock(player.renderer->mu);
    renderer_reset_for_open(player.renderer->r);
  }
  player.end_reached = false;
}

bool builtin_player_available() {
  if (g_available.load()) return true;
  auto loaded = ffmpeg_load();
  if (!loaded) {
    rt::log::warn(kVplayerLog, "built-in player unavailable: {}", loaded.error().message);
    return false;
  }
  if (g_available.exchange(true)) return true;
  if (!g_warmups_started.exchange(true)) {
    // The adapter list is ready before the first open; the hardware decoder warm-up joins it
    // with the video decoder.
    spawn_detached([] { static_cast<void>(dxgi_adapters()); });
    spawn_hw_prewarm();
  }
  return true;
}

}  // namespace velmora_anime::vplayer
