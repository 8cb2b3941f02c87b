#include "platform/power_mode.hpp"

#include <atomic>
#include <mutex>

namespace velmora_anime::platform {
namespace {
std::atomic<bool> g_on{false};
std::mutex g_switch_mu;
std::function<void(bool)> g_switch;  // guarded by g_switch_mu
}  // namespace

void vp_set_power_mode(bool on) {
  if (g_on.load() == on) return;  // every frame of a playing video asks again
  // The swap under the lock decides who switches, so the system sees begin and end in pairs.
  std::lock_guard lock(g_switch_mu);
  if (g_on.exchange(on) == on) return;
  if (g_switch) g_switch(on);
}

void set_power_mode_switch(std::function<void(bool on)> on_change) {
  std::lock_guard lock(g_switch_mu);
  g_switch = std::move(on_change);
}

}  // namespace velmora_anime::platform
