#include "platform/power_mode.hpp"

#include <atomic>

namespace velmora_anime::platform {
namespace {
std::atomic<bool> g_on{false};
}  // namespace

void vp_set_power_mode(bool on) { g_on.exchange(on); }
bool playback_power_mode() { return g_on.load(); }

}  // namespace velmora_anime::platform
