/*
 * Hands out one process-wide update state behind a mutex: the first function creates it on demand,
 * the second only looks, and both return shared ownership of the same object.
 */
#include "updater/update_state.hpp"

namespace velmora_anime {

namespace {
std::mutex g_update_state_mu;
std::shared_ptr<SharedUpdateState> g_update_state;  // guarded by g_update_state_mu
}  // namespace

std::shared_ptr<SharedUpdateState> shared_update_state() {
  std::lock_guard lock(g_update_state_mu);
  if (!g_update_state) g_update_state = std::make_shared<SharedUpdateState>();
  return g_update_state;
}

std::shared_ptr<SharedUpdateState> shared_update_state_if_created() {
  std::lock_guard lock(g_update_state_mu);
  return g_update_state;
}

}  // namespace velmora_anime
