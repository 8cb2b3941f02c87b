/*
 * Counts failures per tracker URL and, after repeated ones, tells callers how long to leave that
 * tracker alone. One table serves the whole process under a shared mutex; a success removes the
 * entry and its count.
 */
#include "libpeerweave-tracker-comms/tracker_cooldown.hpp"

#include <limits>
#include <mutex>

namespace libpeerweave {

void TrackerCooldownTable::record_failure(std::string_view url, rt::Instant now) {
  std::unique_lock lock(m_);
  std::string key(url);
  // Only a new URL can overfill the table. Entries without a running cooldown go first, even those
  // still counting failures; if that frees no room, everything is forgotten.
  if (map_.size() >= kCapacity && !map_.contains(key)) {
    std::erase_if(map_, [&](const auto& kv) { return !kv.second.until || *kv.second.until <= now; });
    if (map_.size() > kCapacity - 1) map_.clear();
  }
  Entry& e = map_[std::move(key)];
  // Stops at the maximum, since wrapping to zero would drop the count below the threshold.
  if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  // Every failure from the third on starts the cooldown afresh.
  if (e.failures >= kFailuresBeforeCooldown) e.until = now + kCooldown;
}

void TrackerCooldownTable::clear(std::string_view url) {
  std::unique_lock lock(m_);
  map_.erase(std::string(url));
}

std::optional<rt::Duration> TrackerCooldownTable::wait_for(std::string_view url, rt::Instant now) const {
  std::shared_lock lock(m_);
  auto it = map_.find(std::string(url));
  if (it == map_.end() || !it->second.until) return std::nullopt;
  if (now < *it->second.until) return *it->second.until - now;
  return std::nullopt;  // expired entries stay until a failure purges or a success clears them
}

std::optional<TrackerCooldownTable::Entry> TrackerCooldownTable::entry(std::string_view url) const {
  std::shared_lock lock(m_);
  auto it = map_.find(std::string(url));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t TrackerCooldownTable::size() const {
  std::shared_lock lock(m_);
  return map_.size();
}

TrackerCooldownTable& tracker_cooldown_table() {
  static TrackerCooldownTable table;
  return table;
}

}  // namespace libpeerweave
