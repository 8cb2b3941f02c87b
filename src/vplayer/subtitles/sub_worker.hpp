#pragma once
// The subtitle raster worker "vp-subs-render" and its requester. Each frame the GUI thread asks
// the requester whether the subtitles on screen must change; when they must, a job goes to the
// worker and the old picture stays up. The worker draws only the newest queued job into a
// transparent canvas (at most 1920 x 1080, the output's aspect), crops it to what was drawn and
// publishes it in a one-place slot that a later frame takes. Generations order the results: a late
// result never replaces a newer picture or an immediate clear.

#include "platform/thread_start.hpp"
#include "vplayer/subtitles/sub_layout.hpp"
#include "vplayer/subtitles/sub_store.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora_anime::vplayer {

class PlayerSession;

struct SubRasterJob {
  std::vector<SubEvent> events;  // active, in store order
  std::shared_ptr<const AssHeader> header;
  std::shared_ptr<const SubCueStore> store;
  uint64_t generation = 0;
  double time = 0;  // seconds
  int32_t width = 0, height = 0;
  float scale = 1;
};

// One subtitle picture, premultiplied RGBA, placed at (x, y) in a canvas that stands for the whole
// video output rectangle.
struct SubRaster {
  std::vector<uint8_t> pixels;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t canvas_width = 0, canvas_height = 0;
  bool empty = true;
};

// What the worker keeps between jobs.
struct SubWorkerState {
  RgbaCanvas canvas;
  uint32_t dirty_first = 0, dirty_end = 0;  // rows drawn last time
  bool dirty_known = false;
  std::unique_ptr<AssRenderer> renderer;
  // The renderer's fonts are those of this store at this generation. Every store counts its
  // generations from 0, so the next file's store must be told apart by identity; a weak handle
  // keeps its control block, so a later store never takes the same identity.
  std::weak_ptr<const SubCueStore> font_store;
  uint64_t font_generation = 0;
};

// The canvas for an output size: at most 1920 x 1080, the output's aspect, never larger.
std::pair<int32_t, int32_t> sub_canvas_size(int32_t width, int32_t height);
// Draws one job and crops the result (the worker's steps after draining its queue).
SubRaster sub_raster_job(SubWorkerState& state, const SubRasterJob& job);
// Forgets the renderer (and its fonts), the canvas and the dirty band.
void sub_worker_reset(SubWorkerState& state);

// The channel between requester and worker: an absent job asks for a reset.
struct SubRenderChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<SubRasterJob>> queue;
  bool closed = false;
};

struct SubRenderShared {
  std::mutex slot_mu;
  std::optional<std::pair<uint64_t, SubRaster>> slot;  // guarded by slot_mu
  std::mutex time_mu;
  double render_ms = 0;  // guarded by time_mu
  SubRenderChannel channel;
};

// Owned by the player facade, used on the GUI thread only. Closing the channel on destruction
// ends the worker, which is then joined.
class SubRenderRequester {
 public:
  SubRenderRequester();
  ~SubRenderRequester();
  SubRenderRequester(const SubRenderRequester&) = delete;
  SubRenderRequester& operator=(const SubRenderRequester&) = delete;

  std::shared_ptr<SubRenderShared> shared = std::make_shared<SubRenderShared>();
  uint64_t sequence = 0;
  uint64_t shown = 0;
  uint64_t last_hash = 0;  // 0: nothing shown; 2: stale, the next request always sends a job
  std::thread worker;

  bool send(std::optional<SubRasterJob> job);
  double render_ms() const;
};

// Creates the requester and starts "vp-subs-render" through `start`. When the system refuses the
// thread, no subtitle is drawn and every job is dropped at its send.
std::unique_ptr<SubRenderRequester> vp_start_sub_render_worker(
    const platform::ThreadStarter& start = platform::start_std_thread);

// The request of one frame, from the session's state: the selected subtitle stream, the user's
// visibility switch and scale. Nothing (keep the picture) or an empty picture to show at once.
std::optional<SubRaster> subs_request_render(SubRenderRequester& r, PlayerSession& session, double time,
                                             int32_t width, int32_t height);
// The same with the session's state spelled out.
std::optional<SubRaster> subs_request_render_for(SubRenderRequester& r, const std::shared_ptr<const SubCueStore>& store,
                                                 int32_t stream, bool visible, double scale, double time,
                                                 int32_t width, int32_t height);
// The newest published picture when it is newer than the one shown.
std::optional<SubRaster> subs_take_rendered(SubRenderRequester& r);
// Drops an unread result, asks the worker for a reset and marks the request stale, so that the
// same active events are drawn again afterwards.
void subs_reset_render_slot(SubRenderRequester& r);

// The worker's loop; returns when the channel closes.
void vp_sub_render_loop(std::shared_ptr<SubRenderShared> shared);

}  // namespace velmora_anime::vplayer
