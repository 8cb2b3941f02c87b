/*
 * Splits subtitle drawing between a requester, which decides whether the picture must change, and
 * a worker thread, which rasterises. Jobs travel through a queue under one mutex, finished
 * pictures return through a slot under another, and a repaint request brings the frame that
 * collects them. The canvas, renderer and cleared band belong to the worker's loop alone and need
 * no lock. The requester's hash and counters are unlocked too, so its functions must all run on
 * one thread.
 */
#include "vplayer/subtitles/sub_worker.hpp"

#include "vplayer/core/repaint.hpp"
#include "vplayer/core/session.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmora_anime::vplayer {
namespace {

// A default box is empty. Empty boxes are skipped in a union, because their zero corners would
// otherwise stretch the result to the canvas origin.
struct Dirty {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1)
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  void add(const Dirty& o) {
    if (o.empty()) return;
    if (empty()) {
      *this = o;
      return;
    }
    x0 = std::min(x0, o.x0);
    y0 = std::min(y0, o.y0);
    x1 = std::max(x1, o.x1);
    y1 = std::max(y1, o.y1);
  }
};

// A scale of 1.5 gives 150. NaN is handled first and the rest clamped before the cast, since
// converting a double outside the int32_t range is undefined.
int32_t saturating_percent(double scale) {
  double p = scale * 100;
  if (std::isnan(p)) return 0;
  return static_cast<int32_t>(std::clamp(p, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

std::pair<int32_t, int32_t> sub_canvas_size(int32_t width, int32_t height) {
  const double w = std::max(width, 1), h = std::max(height, 1);
  // The tightest limit wins: 1080 x 1920 gives a factor of 0.5625 and a canvas of 608 x 1080. The
  // outer maximum keeps a very thin output at least one pixel wide and high.
  const double s = std::min({1080.0 / h, 1920.0 / w, 1.0});
  return {std::max<int32_t>(static_cast<int32_t>(std::lround(w * s)), 1),
          std::max<int32_t>(static_cast<int32_t>(std::lround(h * s)), 1)};
}

// The font store and generation fields may stay, because a missing renderer alone makes the next
// text job build a new one.
void sub_worker_reset(SubWorkerState& state) {
  if (state.renderer) state.renderer.reset();
  state.canvas = RgbaCanvas{};
  state.dirty_known = false;
  state.dirty_first = state.dirty_end = 0;
}

SubRaster sub_raster_job(SubWorkerState& st, const SubRasterJob& job) {
  auto [cw, ch] = sub_canvas_size(job.width, job.height);
  if (st.canvas.width != cw || st.canvas.height != ch || st.canvas.px.empty()) {
    st.canvas.reset(cw, ch);
    st.dirty_known = false;
  } else if (st.dirty_known) {
    const size_t row = static_cast<size_t>(cw) * 4;
    const uint32_t end = std::min<uint32_t>(st.dirty_end, static_cast<uint32_t>(ch));
    for (uint32_t y = st.dirty_first; y < end; ++y) std::memset(st.canvas.px.data() + y * row, 0, row);
  } else {
    std::fill(st.canvas.px.begin(), st.canvas.px.end(), 0);
  }
  Dirty dirty;
  std::vector<TimedAssEvent> texts;
  // Bitmaps are drawn inside this loop and texts only collected, so text lands on top of every
  // bitmap whatever the event order.
  for (const SubEvent& e : job.events) {
    if (e.text) texts.push_back({e.text, e.start, e.end});
    if (!e.bitmap) continue;
    const SubBitmap& bm = *e.bitmap;
    const double sx = cw / static_cast<double>(std::max(bm.canvas_width, 1));
    const double sy = ch / static_cast<double>(std::max(bm.canvas_height, 1));
    for (const SubBitmapRect& rc : bm.images) {
      if (rc.width < 1 || rc.width > 536870911u || rc.height == 0) continue;
      // The drawing call receives a bare pointer, so a short buffer must be caught here. Dividing
      // avoids an overflowing product: 19999 bytes for 100 x 50 pixels hold 49 full rows, and the
      // image is skipped.
      if (rc.pixels.size() / 4 / rc.width < rc.height) continue;
      draw_image_scaled(st.canvas, rc.pixels.data(), rc.width, rc.height, rc.x, rc.y, sx, sy);
      // Rounded outwards with a pixel to spare for scaling: x 10, width 20 at scale 1.5 covers 14
      // to 46. Clamping happens in double, before the narrowing cast.
      Dirty d{static_cast<int32_t>(std::clamp(std::floor(rc.x * sx) - 1, 0.0, static_cast<double>(cw))),
              static_cast<int32_t>(std::clamp(std::floor(rc.y * sy) - 1, 0.0, static_cast<double>(ch))),
              static_cast<int32_t>(std::clamp(std::ceil((rc.x + static_cast<double>(rc.width)) * sx) + 1, 0.0,
                                              static_cast<double>(cw))),
              static_cast<int32_t>(std::clamp(std::ceil((rc.y + static_cast<double>(rc.height)) * sy) + 1, 0.0,
                                              static_cast<double>(ch)))};
      dirty.add(d);
    }
  }
  if (!texts.empty() && job.header && job.store) {
    // Read before the fonts are gathered: if the generation moves on meanwhile, the older number
    // is kept and the next text job rebuilds the renderer.
    const uint64_t generation = job.store->font_generation.load();
    // Neither handle ordering before the other means one shared control block. This works even
    // when the remembered store has already been destroyed.
    const bool same_store = !st.font_store.owner_before(job.store) && !job.store.owner_before(st.font_store);
    if (!st.renderer || st.font_generation != generation || !same_store) {
      st.renderer = sub_raster_caches_new(font_table_from_attachments(subs_attached_fonts(*job.store)));
      st.font_store = job.store;
      st.font_generation = generation;
    }
    if (auto drawn = ass_render_frame(*st.renderer, *job.header, texts, job.time, st.canvas, job.scale)) {
      dirty.add(Dirty{static_cast<int32_t>(std::min<uint32_t>(drawn->left, cw)),
                      static_cast<int32_t>(std::min<uint32_t>(drawn->top, ch)),
                      static_cast<int32_t>(std::min<uint32_t>(drawn->right, cw)),
                      static_cast<int32_t>(std::min<uint32_t>(drawn->bottom, ch))});
    }
  }
  SubRaster out;
  // An early return keeps the previous band. Clearing those rows again next time is redundant but
  // correct.
  if (dirty.empty()) return out;
  // The band comes from the full dirty box, not the tighter crop below, so the next clear reaches
  // everything that may have been touched.
  st.dirty_first = static_cast<uint32_t>(dirty.y0);
  st.dirty_end = static_cast<uint32_t>(dirty.y1);
  st.dirty_known = true;
  // The smallest box of visible pixels inside the dirty box, widened by one pixel.
  int32_t top = -1, bottom = -1, left = dirty.x1, right = dirty.x0 - 1;
  for (int32_t y = dirty.y0; y < dirty.y1; ++y) {
    const uint8_t* row = st.canvas.row(y);
    bool any = false;
    for (int32_t x = dirty.x0; x < dirty.x1; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      // Any nonzero byte keeps a row, but only alpha widens the columns. A box with colour and no
      // alpha therefore ends with right below left and counts as empty.
      if ((p[0] | p[1] | p[2] | p[3]) != 0) any = true;
      if (p[3] != 0) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (any) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  if (top < 0 || right < left) return out;
  const int32_t x0 = std::max(left - 1, 0), y0 = std::max(top - 1, 0);
  // The right and bottom values are inclusive, so adding 2 makes them exclusive and adds the
  // margin: visible columns 10 to 19 become 9 to 21, a width of 12.
  const int32_t x1 = std::min(right + 2, cw), y1 = std::min(bottom + 2, ch);
  out.x = static_cast<uint32_t>(x0);
  out.y = static_cast<uint32_t>(y0);
  out.width = static_cast<uint32_t>(x1 - x0);
  out.height = static_cast<uint32_t>(y1 - y0);
  out.canvas_width = static_cast<uint32_t>(cw);
  out.canvas_height = static_cast<uint32_t>(ch);
  out.empty = false;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y) {
    std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.width * 4, st.canvas.row(y0 + y) + x0 * 4,
                static_cast<size_t>(out.width) * 4);
  }
  return out;
}

void vp_sub_render_loop(std::shared_ptr<SubRenderShared> shared) {
  SubWorkerState state;
  SubRenderChannel& ch = shared->channel;
  while (true) {
    std::optional<SubRasterJob> job;
    bool reset = false;
    {
      std::unique_lock lock(ch.mu);
      // The predicate covers spurious wakeups. Closing does not discard queued work: the loop
      // returns only once the queue is empty, so a last job is still drawn.
      ch.cv.wait(lock, [&] { return ch.closed || !ch.queue.empty(); });
      if (ch.queue.empty()) return;  // closed
      while (!ch.queue.empty()) {
        if (ch.queue.front()) {
          job = std::move(ch.queue.front());  // a later job replaces an earlier one undrawn
        } else {
          reset = true;
        }
        ch.queue.pop_front();
      }
    }
    // A reset drained together with a job runs first, whichever was queued earlier. Both run
    // without the channel lock, so a sender never waits for drawing.
    if (reset) sub_worker_reset(state);
    if (!job) continue;
    const auto started = std::chrono::steady_clock::now();
    SubRaster result = sub_raster_job(state, *job);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    {
      std::lock_guard lock(shared->time_mu);
      shared->render_ms = ms;
    }
    {
      std::lock_guard lock(shared->slot_mu);
      shared->slot = std::make_pair(job->generation, std::move(result));
    }
    // Must follow the slot update, or the requested frame could look before the picture is there.
    vp_request_repaint();
  }
}

SubRenderRequester::SubRenderRequester() = default;

// The flag is set under the mutex so that the worker cannot miss it between its check and its
// wait. The join lasts until a drawing in progress ends.
SubRenderRequester::~SubRenderRequester() {
  {
    std::lock_guard lock(shared->channel.mu);
    shared->channel.closed = true;
  }
  shared->channel.cv.notify_all();
  if (worker.joinable()) worker.join();
}

bool SubRenderRequester::send(std::optional<SubRasterJob> job) {
  {
    std::lock_guard lock(shared->channel.mu);
    if (shared->channel.closed) return false;
    shared->channel.queue.push_back(std::move(job));
  }
  shared->channel.cv.notify_one();
  return true;
}

double SubRenderRequester::render_ms() const {
  std::lock_guard lock(shared->time_mu);
  return shared->render_ms;
}

std::unique_ptr<SubRenderRequester> vp_start_sub_render_worker(const platform::ThreadStarter& start) {
  auto r = std::make_unique<SubRenderRequester>();
  // The thread holds its own reference to the shared state, not to the requester.
  auto worker = platform::try_start_thread(start, [shared = r->shared] {
    pthread_setname_np(pthread_self(), "vp-subs-render");
    vp_sub_render_loop(shared);
  });
  if (worker) {
    r->worker = std::move(*worker);
  } else {
    // Without the thread no subtitle is drawn: jobs are dropped at the send, not queued for
    // nobody (each holds its events and the store).
    std::lock_guard lock(r->shared->channel.mu);
    r->shared->channel.closed = true;
  }
  return r;
}

std::optional<SubRaster> subs_request_render_for(SubRenderRequester& r, const std::shared_ptr<const SubCueStore>& store,
                                                 int32_t stream, bool visible, double scale, double time,
                                                 int32_t width, int32_t height) {
  if (width > 0 && height > 0 && stream >= 0 && visible && store) {
    SubActiveResult active = subs_active_events(*store, stream, time, static_cast<uint32_t>(width),
                                                static_cast<uint32_t>(height), saturating_percent(scale), r.last_hash);
    if (auto* a = std::get_if<SubActive>(&active)) {
      r.last_hash = a->hash;
      ++r.sequence;
      SubRasterJob job;
      job.events = std::move(a->events);
      job.header = a->header;
      job.store = store;
      job.generation = r.sequence;
      job.time = time;
      job.width = width;
      job.height = height;
      job.scale = static_cast<float>(scale);
      r.send(std::move(job));
      return std::nullopt;
    }
    if (std::holds_alternative<SubActiveUnchanged>(active)) return std::nullopt;
  }
  // Reached when nothing is to be shown. A zero hash means the clear was already handed out, so it
  // is issued only once.
  if (r.last_hash == 0) return std::nullopt;
  r.last_hash = 0;
  ++r.sequence;
  // Marks the clear as shown so that pending drawings lose: with job 7 under way, the clear takes
  // 8 and result 7 is later refused.
  r.shown = r.sequence;
  return SubRaster{};
}

std::optional<SubRaster> subs_request_render(SubRenderRequester& r, PlayerSession& s, double time, int32_t width,
                                             int32_t height) {
  const int32_t stream = s.subtitle_track.load();
  return subs_request_render_for(r, s.subtitle_store, stream, s.shared->subtitles_visible.load(),
                                 s.shared->subtitle_scale.load(), time, width, height);
}

std::optional<SubRaster> subs_take_rendered(SubRenderRequester& r) {
  std::optional<std::pair<uint64_t, SubRaster>> got;
  {
    std::lock_guard lock(r.shared->slot_mu);
    // Swapping empties the slot under a brief lock; a refused picture is freed after the lock is
    // released.
    got.swap(r.shared->slot);
  }
  if (!got || got->first <= r.shown) return std::nullopt;
  r.shown = got->first;
  return std::move(got->second);
}

void subs_reset_render_slot(SubRenderRequester& r) {
  {
    std::lock_guard lock(r.shared->slot_mu);
    r.shared->slot.reset();
  }
  r.send(std::nullopt);
  // Being nonzero, this value also lets the next request issue a clear when no event is active.
  r.last_hash = 2;
}

}  // namespace velmora_anime::vplayer
