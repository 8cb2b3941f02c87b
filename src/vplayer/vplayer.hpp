#pragma once
// The built-in player's facade: the one object through which the application plays media in the
// process's own player. Created once with `vplayer_new` and kept for the life of the process;
// every call comes from the GUI thread. While a medium is open it holds one playback session and
// the six named worker threads that serve it; stopping hands their joins to a helper thread, so
// the GUI thread never waits for a worker.

#include "vplayer/render/render_seam.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include <rt/result.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_anime::vplayer {

// The shader chains the tick wants, built on a thread of their own (tick.cpp): making one from
// the carried networks takes seconds on a slow machine, and the window must keep drawing meanwhile.
struct ChainBuildSlot {
  struct Request {
    std::string mode;
    int32_t height = 0;
    std::shared_ptr<ChainBuilder> builder;
  };
  struct Built {
    std::string mode;
    int32_t height = 0;
    ShaderChainPtr chain;
    std::vector<ShaderChainPtr> warm;  // the other presets', to compile ahead
  };
  std::mutex mu;
  // All guarded by mu.
  bool running = false;           // a build thread runs, and takes `wanted` before it ends
  std::optional<Request> wanted;  // the latest asked for, not begun yet
  std::optional<Built> built;     // the latest made, until a tick takes it
};

struct OnScreenMessage {
  std::string text;
  Instant expiry;
};

// The facade's state. The per-frame tick (tick.hpp), the commands (commands.hpp), hibernation
// (hibernation.hpp) and the status queries (status.hpp) work on these fields; the renderer record
// and the subtitle slot are shared with the paint callback and the raster worker.
struct VPlayer {
  VPlayer() = default;
  VPlayer(VPlayer&&) = default;
  VPlayer& operator=(VPlayer&&) = delete;
  // Stops an open session (the process normally keeps its player to the end).
  ~VPlayer();

  std::optional<double> ab_loop_start;
  std::optional<double> ab_loop_end;
  std::shared_ptr<SubRenderSlot> sub_slot = std::make_shared<SubRenderSlot>();
  std::vector<std::thread> worker_threads;  // in start order
  std::string title;
  std::string source;
  std::string anime4k_mode = "1";
  std::string chain_mode;
  int32_t chain_source_height = -1;
  bool chain_pending = false;  // the chain of chain_mode and chain_source_height is being built
  std::shared_ptr<ChainBuildSlot> chain_build = std::make_shared<ChainBuildSlot>();
  std::optional<OnScreenMessage> osd;
  std::optional<Instant> last_handoff;
  std::shared_ptr<PlayerShared> shared;
  std::shared_ptr<RendererHandle> renderer = std::make_shared<RendererHandle>();
  std::shared_ptr<ChainBuilder> chain_builder = anime4k_chain_builder();
  std::shared_ptr<PlayerSession> session;
  uint64_t last_serial = 0;
  int32_t last_output_width = 0;
  int32_t last_output_height = 0;
  bool renderer_wants_next_frame = false;
  bool step_requested = false;
  bool end_reached = false;
};

VPlayer vplayer_new();

// A new playback session for `url` with an empty subtitle store.
std::shared_ptr<PlayerSession> player_session_new(std::string url, std::shared_ptr<PlayerShared> shared);

// Opens a URL or a local file: loads FFmpeg (on failure returns its error and leaves a playing
// session alone), stops the previous session, builds the new one and starts its threads in the
// order vp-pump, vp-demux, vp-video, vp-audio-dec, vp-subs, vp-audio-out.
rt::Status vp_open(VPlayer& player, const std::string& source, double start_position, const std::string& title,
                   const std::optional<std::string>& extra_headers, bool start_paused);

// Ends the current session, if any; the threads are joined, in start order, on a helper thread.
void vp_stop(VPlayer& player, bool full);

// Whether the built-in player can run in this process (FFmpeg loads). The first success starts
// the background warm-ups once; a failure is not remembered.
bool builtin_player_available();

// Starts a thread that carries `name` (at most 15 bytes are kept by the system); the process ends
// with "spawn" and the system's error when no thread can be made.
std::thread vp_spawn_named_thread(std::string name, std::function<void()> body);

// The thread names of a session, in start order.
inline constexpr const char* kSessionThreadNames[] = {"vp-pump",      "vp-demux", "vp-video",
                                                      "vp-audio-dec", "vp-subs",  "vp-audio-out"};

}  // namespace velmora_anime::vplayer
