/*
 * Keeps one hook for the process and runs it under the lock, so set_repaint_hook returns only once
 * no call of the old hook is running.
 */
#include "vplayer/core/repaint.hpp"

#include <mutex>

namespace velmora_anime::vplayer {
namespace {
std::mutex g_repaint_mu;
std::function<void()> g_repaint;  // guarded by g_repaint_mu
}  // namespace

void vp_request_repaint() {
  std::unique_lock lock(g_repaint_mu, std::try_to_lock);
  if (lock.owns_lock() && g_repaint) g_repaint();
}

void set_repaint_hook(std::function<void()> hook) {
  std::lock_guard lock(g_repaint_mu);
  g_repaint = std::move(hook);
}

}  // namespace velmora_anime::vplayer
