#include "vplayer/subtitles/sub_worker.hpp"

#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora_anime::vplayer {
namespace {

using namespace std::chrono_literals;

const char* const kWorkerFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::shared_ptr<SubCueStore> store_with(const std::vector<std::pair<double, std::string>>& lines) {
  auto store = std::make_shared<SubCueStore>();
  std::string font = test_support::read_file(kWorkerFontPath);
  subs_add_attached_fonts(*store, {FontAttachment{"dejavusans.ttf",
                                                  std::make_shared<const std::vector<uint8_t>>(font.begin(), font.end())}});
  AssHeader header;
  header.play_res_x = 320;
  header.play_res_y = 180;
  header.default_style.font_name = "DejaVu Sans";
  subs_set_track_header(*store, 3, header, false);
  uint64_t key = 1;
  for (const auto& [start, text] : lines) {
    auto line = parse_ass_event_line("0,0,Default,,0,0,0,," + text);
    subs_add_event(*store, 3, start, start + 2, key++, std::make_shared<const AssEventLine>(*line));
  }
  return store;
}

SubRasterJob job_at(const std::shared_ptr<SubCueStore>& store, double time, int32_t w, int32_t h, uint64_t gen) {
  SubRasterJob job;
  auto active = subs_active_events(*store, 3, time, w, h, 100, 0);
  if (auto* a = std::get_if<SubActive>(&active)) {
    job.events = a->events;
    job.header = a->header;
  }
  job.store = store;
  job.generation = gen;
  job.time = time;
  job.width = w;
  job.height = h;
  return job;
}

bool any_ink(const SubRaster& r, uint32_t x0, uint32_t x1) {
  for (uint32_t y = 0; y < r.height; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) {
      if (r.x + x >= x0 && r.x + x < x1 && r.pixels[(y * r.width + x) * 4 + 3] != 0) return true;
    }
  }
  return false;
}

TEST(SubCanvas, CappedAtFullHdKeepingAspect) {
  struct Case {
    int32_t w, h, cw, ch;
  } cases[] = {{3840, 2160, 1920, 1080}, {1280, 720, 1280, 720}, {1000, 2000, 540, 1080},
               {4000, 1000, 1920, 480},  {0, 0, 1, 1},          {-5, 3, 1, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(sub_canvas_size(c.w, c.h), std::make_pair(c.cw, c.ch)) << c.w << "x" << c.h;
  }
}

TEST(SubRasterJob, CropsToInkAndClearsThePreviousBand) {
  auto store = store_with({{0, "{\\an7\\pos(10,10)}Left"}, {5, "{\\an9\\pos(310,150)}Right"}, {10, "{\\pos(900,900)}Off"}});
  SubWorkerState st;
  SubRaster left = sub_raster_job(st, job_at(store, 1, 640, 360, 1));
  ASSERT_FALSE(left.empty);
  EXPECT_EQ(left.canvas_width, 640u);
  EXPECT_EQ(left.canvas_height, 360u);
  EXPECT_LT(left.x + left.width, 320u);
  EXPECT_EQ(left.pixels.size(), size_t{left.width} * left.height * 4);
  // The crop keeps one clear pixel on every side.
  for (uint32_t x = 0; x < left.width; ++x) EXPECT_EQ(left.pixels[x * 4 + 3], 0);
  EXPECT_TRUE(any_ink(left, 0, 640));

  SubRaster right = sub_raster_job(st, job_at(store, 6, 640, 360, 2));
  ASSERT_FALSE(right.empty);
  EXPECT_GT(right.x, 320u);
  EXPECT_FALSE(any_ink(right, 0, 320));

  // A drawing that lands outside the canvas publishes an empty picture, and so does a job with
  // nothing active; the canvas holds nothing of the earlier lines afterwards.
  SubRaster off = sub_raster_job(st, job_at(store, 11, 640, 360, 3));
  EXPECT_TRUE(off.empty);
  EXPECT_EQ(off.width, 0u);
  for (uint8_t b : st.canvas.px) ASSERT_EQ(b, 0);

  // A 4K output draws on a 1080p canvas.
  SubRaster big = sub_raster_job(st, job_at(store, 1, 3840, 2160, 4));
  EXPECT_EQ(big.canvas_width, 1920u);
  EXPECT_EQ(big.canvas_height, 1080u);
}

TEST(SubRasterJob, BitmapsScaledAndShortBuffersSkipped) {
  auto bitmap = std::make_shared<SubBitmap>();
  bitmap->canvas_width = 720;
  bitmap->canvas_height = 480;
  SubBitmapRect good;
  good.x = 100;
  good.y = 200;
  good.width = 10;
  good.height = 4;
  good.pixels.assign(10 * 4 * 4, 255);
  SubBitmapRect short_buffer = good;
  short_buffer.x = 500;
  short_buffer.pixels.resize(10 * 4 * 4 - 1);
  bitmap->images = {short_buffer, good};
  SubRasterJob job;
  SubEvent ev;
  ev.bitmap = bitmap;
  ev.end = 10;
  job.events = {ev};
  job.width = 1440;
  job.height = 960;
  SubWorkerState st;
  SubRaster r = sub_raster_job(st, job);
  ASSERT_FALSE(r.empty);
  // Twice the reference canvas: 20 x 8 pixels at (200, 400), plus the one-pixel margin.
  EXPECT_EQ(r.x, 199u);
  EXPECT_EQ(r.y, 399u);
  EXPECT_EQ(r.width, 22u);
  EXPECT_EQ(r.height, 10u);
  EXPECT_EQ(r.pixels[(5 * r.width + 10) * 4 + 3], 255);
}

TEST(SubRenderWorker, OnlyTheNewestQueuedJobIsDrawn) {
  auto store = store_with({{0, "{\\an7\\pos(10,10)}Left"}, {5, "{\\an9\\pos(310,150)}Right"}});
  auto shared = std::make_shared<SubRenderShared>();
  shared->channel.queue.push_back(job_at(store, 1, 640, 360, 1));
  shared->channel.queue.push_back(std::nullopt);
  shared->channel.queue.push_back(job_at(store, 6, 640, 360, 2));
  shared->channel.closed = true;
  vp_sub_render_loop(shared);  // drains everything, draws once, returns on the closed channel
  ASSERT_TRUE(shared->slot);
  EXPECT_EQ(shared->slot->first, 2u);
  EXPECT_GT(shared->slot->second.x, 320u);
}

// The system refused the thread: a job goes nowhere, so none is kept (each holds its events and the
// store), while the clears still come at once.
TEST(SubRenderWorker, WithoutItsThreadJobsAreDroppedNotQueued) {
  auto store = store_with({{0, "Shown line"}});
  auto refused = [](std::function<void()>) -> std::thread { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
  auto r = vp_start_sub_render_worker(refused);
  std::shared_ptr<const SubCueStore> cstore = store;
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(subs_request_render_for(*r, cstore, 3, true, 1.0, 1.0, 640 + i, 360));
    r->last_hash = 2;  // as after a size change: every request sends a job
  }
  {
    std::lock_guard lock(r->shared->channel.mu);
    EXPECT_TRUE(r->shared->channel.queue.empty());
  }
  auto cleared = subs_request_render_for(*r, cstore, 3, false, 1.0, 1.0, 640, 360);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty);
}

TEST(SubRenderWorker, RequestsClearsAndLateResults) {
  auto store = store_with({{0, "Shown line"}});
  auto r = vp_start_sub_render_worker();
  std::shared_ptr<const SubCueStore> cstore = store;
  auto request = [&](bool visible, double time) {
    return subs_request_render_for(*r, cstore, 3, visible, 1.0, time, 640, 360);
  };
  EXPECT_FALSE(request(true, 1));  // a job went out; the old picture stays
  std::optional<SubRaster> got;
  ASSERT_TRUE(test_support::wait_until([&] { return (got = subs_take_rendered(*r)).has_value(); }, 10s, "the picture"));
  EXPECT_FALSE(got->empty);
  EXPECT_FALSE(request(true, 1.5));  // unchanged
  EXPECT_FALSE(subs_take_rendered(*r));

  // Hiding: one empty picture at once, then nothing.
  auto cleared = request(false, 1.5);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty);
  EXPECT_FALSE(request(false, 1.5));

  // A result still on its way when the picture was cleared is dropped.
  EXPECT_FALSE(request(true, 1.6));
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lock(r->shared->slot_mu);
    return r->shared->slot.has_value();
  }, 10s, "the second picture"));
  ASSERT_TRUE(request(true, 5));  // nothing active any more: cleared at once
  EXPECT_FALSE(subs_take_rendered(*r));

  // After a reset the same active lines are drawn again.
  EXPECT_FALSE(request(true, 1));
  ASSERT_TRUE(test_support::wait_until([&] { return subs_take_rendered(*r).has_value(); }, 10s, "the third picture"));
  subs_reset_render_slot(*r);
  EXPECT_FALSE(request(true, 1));
  ASSERT_TRUE(test_support::wait_until([&] { return subs_take_rendered(*r).has_value(); }, 10s, "a fresh picture"));
  EXPECT_GE(r->render_ms(), 0);
}

}  // namespace
}  // namespace velmora_anime::vplayer
