/*
 * Counts the threads that want the screen saver off and calls the switch only when that count
 * leaves or returns to zero. Each thread's wish lives in a thread_local whose destructor withdraws
 * it.
 */
#include "platform/keep_awake.hpp"

#include <SDL.h>

#include <atomic>
#include <mutex>

namespace velmora_anime {
namespace {

void sdl_screen_saver(bool inhibit) {
  if (inhibit) {
    SDL_DisableScreenSaver();
  } else {
    SDL_EnableScreenSaver();
  }
}

std::atomic<platform::ScreenSaverSwitch> g_switch{&sdl_screen_saver};

std::mutex g_mu;
int g_awake_threads = 0;  // guarded by g_mu: threads whose wish is "awake"

void change_count(int delta) {
  std::lock_guard lock(g_mu);
  int before = g_awake_threads;
  g_awake_threads += delta;
  // From 1 to 2 nothing is called; from 1 to 0 the switch gets false. Calling under the lock keeps
  // the calls in the count's order.
  if ((before == 0) != (g_awake_threads == 0)) g_switch.load()(g_awake_threads > 0);
}

struct ThreadWish {
  bool on = false;
  ~ThreadWish() {
    if (on) change_count(-1);
  }
};

thread_local ThreadWish t_wish;

}  // namespace

void set_keep_awake(bool on) {
  if (t_wish.on == on) return;
  t_wish.on = on;
  change_count(on ? 1 : -1);
}

namespace platform {
ScreenSaverSwitch set_screen_saver_switch(ScreenSaverSwitch fn) { return g_switch.exchange(fn); }
}  // namespace platform

}  // namespace velmora_anime
