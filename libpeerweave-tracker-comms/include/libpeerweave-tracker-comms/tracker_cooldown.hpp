#pragma once
// The tracker cooldown table: consecutive failed announces per tracker URL. From the third failure
// in a row every monitor of that URL, whatever its torrent, waits 600 s before its next announce
// cycle; a success forgets the URL.
//
// One table lives for the whole process (created on first use) and is shared by every torrent of
// every session. Any thread; the lock is held for the map access only.

#include <rt/clock.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libpeerweave {

class TrackerCooldownTable {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::uint32_t kFailuresBeforeCooldown = 3;
  static constexpr rt::Duration kCooldown = std::chrono::seconds(600);

  struct Entry {
    std::optional<rt::Instant> until;  // no announce before this instant
    std::uint32_t failures = 0;        // consecutive, saturating
  };

  // One failed announce of `url` at `now`. A full table first drops the entries that no longer
  // cool down, and is emptied when that frees nothing.
  void record_failure(std::string_view url, rt::Instant now);
  // A successful announce: the URL's failure count starts again from 0.
  void clear(std::string_view url);
  // How long `url` must still wait at `now`; none when it may be announced to.
  [[nodiscard]] std::optional<rt::Duration> wait_for(std::string_view url, rt::Instant now) const;

  [[nodiscard]] std::optional<Entry> entry(std::string_view url) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::string, Entry> map_;  // guarded by m_; key: the URL's full text
};

// The process-wide table.
TrackerCooldownTable& tracker_cooldown_table();

inline void tracker_cooldown_set(std::string_view url, rt::Instant now) {
  tracker_cooldown_table().record_failure(url, now);
}
inline void tracker_cooldown_clear(std::string_view url) { tracker_cooldown_table().clear(url); }
inline std::optional<rt::Duration> tracker_cooldown_get(std::string_view url, rt::Instant now) {
  return tracker_cooldown_table().wait_for(url, now);
}

}  // namespace libpeerweave
