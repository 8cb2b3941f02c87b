/*
 * Turns the polled up/down state of four media keys into single presses handed to a sink. The loop
 * sleeps on the shared state while the switch is off, then samples the keys at each poll and
 * compares them with the previous sample. The switch and the stop flag sit behind one mutex, so
 * other threads can set them while the loop reads them. Stopping is final: nothing sets the flag
 * back, so a stopped state serves no second run.
 */
#include "player/media_keys.hpp"

#include <pthread.h>

#include <array>
#include <thread>
#include <utility>

#include "platform/global_keys.hpp"
#include "platform/gui_shell.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace velmora_anime::player {
namespace {

constexpr std::string_view kMediaKeysLog = "velmora_anime::player::media_keys";

struct KeyRow {
  MediaKey key;
  uint8_t virtual_key;
};
// Polled in this order: two keys pressed within one poll are reported in it.
constexpr std::array<KeyRow, 4> kKeys{{
    {MediaKey::PlayPause, platform::kVkMediaPlayPause},
    {MediaKey::Next, platform::kVkMediaNextTrack},
    {MediaKey::Prev, platform::kVkMediaPrevTrack},
    {MediaKey::Stop, platform::kVkMediaStop},
}};

}  // namespace

void MediaKeysState::set_active(bool on) {
  {
    std::lock_guard lock(m_);
    if (active_ == on) return;
    active_ = on;
  }
  cv_.notify_all();
}

void MediaKeysState::stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool MediaKeysState::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

bool MediaKeysState::wait_active() {
  std::unique_lock lock(m_);
  // False tells the loop that it did not sleep here, so its last key samples still stand.
  if (active_ || stopped_) return false;
  ++waiting_;
  // Stopping also ends the wait, so true does not mean that the switch is on; the loop checks
  // stopped() before it reads a key.
  cv_.wait(lock, [&] { return active_ || stopped_; });
  --waiting_;
  return true;
}

std::size_t MediaKeysState::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

rt::Task<void> media_keys_loop(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui,
                               std::shared_ptr<MediaKeysState> state, std::shared_ptr<platform::GlobalKeys> keys) {
  std::array<bool, kKeys.size()> was_down{};
  for (;;) {
    const bool waited = state->wait_active();
    if (state->stopped()) co_return;
    if (waited) {
      // A key already held when media keys come on is no press.
      for (std::size_t i = 0; i < kKeys.size(); ++i) was_down[i] = keys->key_down(kKeys[i].virtual_key);
    }
    co_await rt::sleep(kMediaKeysPoll);
    // stop() may have come during the sleep, which it does not cut short; checking here keeps the
    // loop from polling once more.
    if (state->stopped()) co_return;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const bool down = keys->key_down(kKeys[i].virtual_key);
      // A key seen down in three polls in a row calls the sink at the first only; it must be seen
      // up before it counts again.
      if (down && !was_down[i]) {
        if (!sink(kKeys[i].key)) co_return;
        if (gui) gui->request_repaint();
      }
      was_down[i] = down;
    }
  }
}

void media_keys_thread(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui, std::shared_ptr<MediaKeysState> state,
                       std::shared_ptr<platform::GlobalKeys> keys, std::shared_ptr<rt::Clock> clock) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.clock = std::move(clock);
  o.thread_name = "velmora-media-keys";
  auto runtime = rt::Runtime::create(std::move(o));
  if (!runtime) {
    rt::log::warn(kMediaKeysLog, "media keys off: {}", runtime.error().message);
    return;
  }
  (*runtime)->block_on(media_keys_loop(std::move(sink), std::move(gui), std::move(state), std::move(keys)));
}

std::thread start_media_keys_thread(MediaKeySink sink, std::shared_ptr<platform::GuiWaker> gui,
                                    std::shared_ptr<MediaKeysState> state, const platform::ThreadStarter& start) {
  std::shared_ptr<platform::GlobalKeys> keys = platform::open_global_keys();
  if (!keys) {
    rt::log::debug(kMediaKeysLog, "no X display: media keys are not read");
    return {};
  }
  auto thread = platform::try_start_thread(start, [sink = std::move(sink), gui = std::move(gui), state = std::move(state),
                                                   keys = std::move(keys)]() mutable {
    pthread_setname_np(pthread_self(), "velmora-media-keys");
    media_keys_thread(std::move(sink), std::move(gui), std::move(state), std::move(keys), nullptr);
  });
  // Refused by the system: the run goes on without media keys, without a word.
  if (!thread) return {};
  // The thread is not detached: the owner has to stop the state and then join, since destroying a
  // joinable std::thread ends the program.
  return std::move(*thread);
}

}  // namespace velmora_anime::player
