// Media keys pressed on a private Xvfb with xdotool reach the poller as one report each, whatever
// window has the focus.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/global_keys.hpp"
#include "player/media_keys.hpp"
#include "player_test_support.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;

// Hands presses from the poller's thread to the test's thread, in the order they were reported.
struct Presses {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MediaKey> keys;

  // Returning true keeps the poller running; a sink that returns false ends it.
  bool push(MediaKey k) {
    {
      std::lock_guard lock(m);
      keys.push_back(k);
    }
    cv.notify_all();
    return true;
  }
  // Gives nullopt when nothing arrives in time. A limit of zero just looks at what is already
  // queued.
  std::optional<MediaKey> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return !keys.empty(); })) return std::nullopt;
    auto k = keys.front();
    keys.pop_front();
    return k;
  }
};

// A private Xvfb; its display name from its first line.
std::unique_ptr<test_support::ChildProcess> private_xvfb(std::string& display) {
  auto xvfb = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"});
  // With -displayfd Xvfb chooses a free display and writes its number once it is ready, so 99
  // becomes ":99". If no line comes within 20 s, display stays empty, which the callers check. The
  // returned process has to be kept for as long as the display is used.
  auto number = xvfb->read_line(std::chrono::seconds(20));
  if (number) display = ":" + *number;
  return xvfb;
}

TEST(MediaKeysOnX, PressesFromXdotool) {
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xdotool")) {
    GTEST_SKIP() << "Xvfb or xdotool missing";
  }
  std::string display;
  auto xvfb = private_xvfb(display);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  auto xdotool = [&](std::vector<std::string> args) {
    // env sets DISPLAY for the child alone; the test's own environment stays as it was.
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display, "/usr/bin/xdotool"});
    test_support::ChildProcess c(std::move(args));
    while (c.read_line(std::chrono::seconds(10))) {
    }
    return c.terminate() == 0;
  };

  std::shared_ptr<velmora_anime::platform::GlobalKeys> keys = velmora_anime::platform::open_global_keys(display.c_str());
  ASSERT_TRUE(keys);
  auto state = std::make_shared<MediaKeysState>();
  state->set_active(true);
  auto presses = std::make_shared<Presses>();
  // On every way out the poller is switched off and left asleep before the display goes: a read
  // of a display that is gone would end the process.
  struct Poller {
    std::shared_ptr<MediaKeysState> state;
    std::thread thread;
    ~Poller() {
      // Locals go in reverse order, so this runs before xvfb is destroyed. The wait lasts about 5
      // s at most. The thread is then detached because destroying a joinable std::thread ends the
      // program; it lives on, which is why its lambda holds shared pointers by value and no
      // references to locals.
      state->set_active(false);
      for (int i = 0; i < 5000 && state->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
      thread.detach();
    }
  } poller{state, std::thread([presses, state, keys] {
             media_keys_thread([presses](MediaKey k) { return presses->push(k); }, nullptr, state, keys, nullptr);
           })};

  // Press and release are separate commands so that the key stays down until the poller has
  // reported it. A quick tap could fall between two polls.
  ASSERT_TRUE(xdotool({"keydown", "XF86AudioPlay"}));
  EXPECT_EQ(presses->next(), MediaKey::PlayPause);
  ASSERT_TRUE(xdotool({"keyup", "XF86AudioPlay"}));
  ASSERT_TRUE(xdotool({"keydown", "XF86AudioNext"}));
  EXPECT_EQ(presses->next(), MediaKey::Next);
  ASSERT_TRUE(xdotool({"keyup", "XF86AudioNext"}));
  EXPECT_EQ(presses->next(std::chrono::milliseconds(0)), std::nullopt) << "a held key was reported twice";
}

// The system refused the thread: the program goes on without media keys, without a word.
TEST(MediaKeysOnX, WithoutTheirThreadMediaKeysAreOff) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb missing";
  std::string display;
  auto xvfb = private_xvfb(display);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const char* was = std::getenv("DISPLAY");
  // Copied into a string because the setenv below may invalidate the pointer from getenv. An unset
  // variable is kept apart from an empty one, so that it can be unset again at the end.
  const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("DISPLAY", display.c_str(), 1);
  auto refused = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  test_support::LogCapture log(rt::log::Level::info);
  std::thread t = start_media_keys_thread([](MediaKey) { return true; }, nullptr, std::make_shared<MediaKeysState>(), refused);
  // A thread object that is not joinable can be destroyed without a join, so the caller needs no
  // special case.
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(log.lines().empty()) << log.text();
  if (before) {
    ::setenv("DISPLAY", before->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace player_test
