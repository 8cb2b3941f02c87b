#include "platform/gui_shell.hpp"
#include "app/worker_threads.hpp"
#include "platform/keep_awake.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <sys/resource.h>

#include <barrier>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

CapturedFrame numbered_frame(uint32_t w, uint32_t h) {
  CapturedFrame f{std::vector<uint8_t>(static_cast<size_t>(w) * h * 4), w, h};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &f.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(y);  // row number in red
      p[1] = static_cast<uint8_t>(x);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return f;
}

TEST(Screenshot, FlipKeepsTheMiddleRowOfAnOddHeight) {
  auto f = numbered_frame(3, 5);
  ASSERT_TRUE(flip_rows(f));
  for (uint32_t y = 0; y < 5; ++y) EXPECT_EQ(f.rgba[y * 3 * 4], 4 - y) << "row " << y;
  CapturedFrame bad{std::vector<uint8_t>(10), 3, 5};
  EXPECT_FALSE(flip_rows(bad));
}

// Runs with PATH emptied so no clipboard program can start: the image must still be written
// (upright, parent folders created) and the outcome must say that copying failed.
class ScreenshotWithoutClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  test_support::TempDir dir_{"velmora-shot"};
  const fs::path root_ = dir_.path;
  std::string old_path_;
};

TEST_F(ScreenshotWithoutClipboard, WritesUprightPngAndReportsTheCopyFailure) {
  fs::path dest = root_ / "a" / "b" / "shot.png";
  std::promise<ScreenshotOutcome> done;
  screenshot_clipboard_thread(numbered_frame(4, 3), dest,
                              [&](const ScreenshotOutcome& o) { done.set_value(o); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto outcome = fut.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.message.starts_with("Screenshot failed: saved " + dest.string()))
      << outcome.message;
  EXPECT_EQ(outcome.osd, outcome.message);

  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(dest.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
  // Rows arrive bottom-up: the file's top row is the last captured one.
  EXPECT_EQ(px[0], 2);
  EXPECT_EQ(px[2 * 4 * 4], 0);
  EXPECT_EQ(px[1 * 4 + 1], 1);  // x in green, second pixel
  stbi_image_free(px);
}

TEST_F(ScreenshotWithoutClipboard, UnwritableDestinationFails) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  auto st = save_screenshot_and_copy(numbered_frame(2, 2), root_ / "file" / "shot.png");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "could not write " + (root_ / "file" / "shot.png").string());
  EXPECT_FALSE(save_screenshot_and_copy(numbered_frame(2, 2), root_ / "shot.gif"));
  EXPECT_FALSE(save_screenshot_and_copy(CapturedFrame{{1, 2, 3}, 2, 2}, root_ / "x.png"));
}

class RecordingWaker final : public platform::GuiWaker {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void close() override { closed.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id> closed;
};

TEST(WorkerThreads, AutotestCloseRunsOffTheCallingThread) {
  auto waker = std::make_shared<RecordingWaker>();
  auto closed = waker->closed.get_future();
  autotest_close_after_delay(waker, 0ms);
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_NE(closed.get(), std::this_thread::get_id());
}

TEST(WorkerThreads, FontIndexWarmUpRunsTheBuilder) {
  std::promise<void> built;
  warm_font_index_thread([&] { built.set_value(); });
  EXPECT_EQ(built.get_future().wait_for(30s), std::future_status::ready);
}

// The system refuses the thread (no address space left for its stack): the process ends with the
// message, and nothing after it.
TEST(WorkerThreads, ARefusedThreadEndsTheProcessWithTheMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test takes away";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test takes away";
#endif
#endif
  auto refuse_threads = [] {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    const rlim_t in_use = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{in_use + (1u << 20), in_use + (1u << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
  };
  // A process of its own: a thread that ended earlier leaves its stack to the next one, which then
  // needs no new address space.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refuse_threads();
        warm_font_index_thread([] {});
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "^failed to spawn thread: .*Resource temporarily unavailable\n$");
  GTEST_FLAG_SET(death_test_style, style);
}

// A stop while the old session's threads still run: the caller goes on at once; the session is
// freed on the teardown thread only after every worker ended.
TEST(WorkerThreads, TeardownJoinsThenFreesOffTheCaller) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([go, &finished] {
      go.wait();
      finished.fetch_add(1);
    });
  }
  struct Freed {
    int workers_done;
    std::thread::id on;
  };
  std::promise<Freed> freed;
  auto session = std::shared_ptr<void>(new int(5), [&](void* p) {
    delete static_cast<int*>(p);
    freed.set_value({finished.load(), std::this_thread::get_id()});
  });
  auto freed_future = freed.get_future();

  player_teardown_thread(std::move(workers), std::move(session));
  EXPECT_EQ(freed_future.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(freed_future.wait_for(30s), std::future_status::ready);
  auto f = freed_future.get();
  EXPECT_EQ(f.workers_done, 3);
  EXPECT_NE(f.on, std::this_thread::get_id());
}

std::vector<bool> g_switch_calls;
void record_switch(bool inhibit) { g_switch_calls.push_back(inhibit); }

TEST(KeepAwake, OnlyChangesReachTheSystemAndWishesArePerThread) {
  auto previous = platform::set_screen_saver_switch(&record_switch);
  g_switch_calls.clear();
  set_keep_awake(true);
  set_keep_awake(true);
  EXPECT_EQ(g_switch_calls, std::vector<bool>{true});

  // Another thread's wish neither undoes this one nor calls the system again.
  std::thread([] {
    set_keep_awake(true);
    set_keep_awake(false);
  }).join();
  EXPECT_EQ(g_switch_calls, std::vector<bool>{true});

  set_keep_awake(false);
  set_keep_awake(false);
  EXPECT_EQ(g_switch_calls, (std::vector<bool>{true, false}));

  // A thread that ends while asking drops its wish.
  std::thread([] { set_keep_awake(true); }).join();
  EXPECT_EQ(g_switch_calls, (std::vector<bool>{true, false, true, false}));
  platform::set_screen_saver_switch(previous);
}

}  // namespace
}  // namespace velmora_anime
