// The media-key poller on the virtual clock with scripted key states: one report per press,
// presses within one poll in table order, a key held while the keys come on, no reading at all
// while they are off, and the end the program asks for at exit.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/global_keys.hpp"
#include "player/media_keys.hpp"
#include "player_test_support.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
namespace platform = velmora_anime::platform;
using Ms = std::chrono::milliseconds;

// Keys held down over windows of virtual time, counted from the script's start.
class ScriptedKeys final : public platform::GlobalKeys {
 public:
  ScriptedKeys(std::shared_ptr<rt::Clock> clock, std::map<uint8_t, std::vector<std::pair<int, int>>> windows)
      : clock_(std::move(clock)), t0_(clock_->now()), windows_(std::move(windows)) {}

  bool key_down(uint8_t vk) override {
    ++calls;
    const auto t = std::chrono::duration_cast<Ms>(clock_->now() - t0_).count();
    for (auto [from, to] : windows_[vk]) {
      if (t >= from && t < to) return true;
    }
    return false;
  }
  [[nodiscard]] Ms since_start() const { return std::chrono::duration_cast<Ms>(clock_->now() - t0_); }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant t0_;
  std::map<uint8_t, std::vector<std::pair<int, int>>> windows_;
};

struct Press {
  MediaKey key;
  Ms at;
  bool operator==(const Press&) const = default;
};

// Runs the poller until Stop is pressed (the end of each script); returns the other presses.
std::vector<Press> run_script(std::shared_ptr<rt::VirtualClock> clock, std::shared_ptr<ScriptedKeys> keys,
                              std::shared_ptr<MediaKeysState> state) {
  std::vector<Press> presses;
  MediaKeySink sink = [&](MediaKey k) {
    if (k == MediaKey::Stop) return false;
    presses.push_back({k, keys->since_start()});
    return true;
  };
  media_keys_thread(sink, nullptr, std::move(state), keys, std::move(clock));
  return presses;
}

std::shared_ptr<MediaKeysState> switched_on() {
  auto s = std::make_shared<MediaKeysState>();
  s->set_active(true);
  return s;
}

TEST(MediaKeys, HoldingAKeyIsOnePress) {
  auto clock = std::make_shared<rt::VirtualClock>();
  auto keys = std::make_shared<ScriptedKeys>(
      clock, std::map<uint8_t, std::vector<std::pair<int, int>>>{{platform::kVkMediaPlayPause, {{100, 1100}, {1300, 1400}}},
                                                                 {platform::kVkMediaStop, {{2000, 2100}}}});
  EXPECT_EQ(run_script(clock, keys, switched_on()),
            (std::vector<Press>{{MediaKey::PlayPause, Ms(160)}, {MediaKey::PlayPause, Ms(1360)}}));
}

TEST(MediaKeys, TwoPressesInOnePollInTableOrder) {
  auto clock = std::make_shared<rt::VirtualClock>();
  auto keys = std::make_shared<ScriptedKeys>(clock, std::map<uint8_t, std::vector<std::pair<int, int>>>{
                                                        {platform::kVkMediaPrevTrack, {{100, 300}}},
                                                        {platform::kVkMediaNextTrack, {{130, 300}}},
                                                        {platform::kVkMediaStop, {{1000, 1100}}}});
  EXPECT_EQ(run_script(clock, keys, switched_on()),
            (std::vector<Press>{{MediaKey::Next, Ms(160)}, {MediaKey::Prev, Ms(160)}}));
}

TEST(MediaKeys, KeyHeldWhileSwitchedOnIsNoPress) {
  auto clock = std::make_shared<rt::VirtualClock>();
  auto keys = std::make_shared<ScriptedKeys>(
      clock, std::map<uint8_t, std::vector<std::pair<int, int>>>{{platform::kVkMediaPlayPause, {{0, 500}, {1000, 1200}}},
                                                                 {platform::kVkMediaStop, {{2000, 2100}}}});
  auto state = std::make_shared<MediaKeysState>();  // off
  int calls_while_off = -1;
  std::thread switcher([&] {
    for (int i = 0; i < 5000 && state->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    calls_while_off = keys->calls.load();
    state->set_active(true);
  });
  auto presses = run_script(clock, keys, state);
  switcher.join();
  EXPECT_EQ(calls_while_off, 0) << "keys were read while media keys were off";
  EXPECT_EQ(presses, (std::vector<Press>{{MediaKey::PlayPause, Ms(1040)}}));
}

// At exit the thread ends when asked, whether it polls or sleeps switched off.
TEST(MediaKeys, StopEndsThePollerOnOrOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "polling" : "switched off");
    auto clock = std::make_shared<rt::VirtualClock>();
    auto keys = std::make_shared<ScriptedKeys>(clock, std::map<uint8_t, std::vector<std::pair<int, int>>>{});
    auto state = on ? switched_on() : std::make_shared<MediaKeysState>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread poller([=] {
      media_keys_thread([](MediaKey) { return true; }, nullptr, state, keys, clock);
      ended->store(true);
    });
    for (int i = 0; i < 5000 && (on ? keys->calls.load() == 0 : state->waiting() == 0); ++i)
      std::this_thread::sleep_for(1ms);
    state->stop();
    for (int i = 0; i < 5000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended->load()) << "the poller still runs after stop";
    if (ended->load()) {
      poller.join();
    } else {
      poller.detach();  // it holds only what it shares
    }
  }
}

}  // namespace
}  // namespace player_test
