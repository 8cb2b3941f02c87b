#pragma once
// A bounded map whose entries live for a time: the reply caches of source discovery. Not locked:
// each owner guards its cache with its own asynchronous lock.

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "rt/clock.hpp"

namespace velmora_anime::torrent::provider {

template <class K, class V>
class TtlCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    V value;
    rt::Instant stored_at;
    rt::Duration ttl;
    [[nodiscard]] bool fresh(rt::Instant now) const { return now - stored_at < ttl; }
  };

  // The value while its entry is fresh; stale entries read as absent.
  [[nodiscard]] const V* fresh(const K& key, rt::Instant now) const {
    auto it = map_.find(key);
    return it != map_.end() && it->second.fresh(now) ? &it->second.value : nullptr;
  }

  // At capacity, stale entries go first, then the oldest one; then `key` is stored (replacing an
  // entry of the same key). `now` is read by the caller after taking its lock.
  void insert(K key, V value, rt::Duration ttl, rt::Instant now) {
    if (map_.size() >= kCapacity) {
      std::erase_if(map_, [&](const auto& kv) { return !kv.second.fresh(now); });
    }
    if (map_.size() >= kCapacity) {
      auto oldest = map_.begin();
      for (auto it = map_.begin(); it != map_.end(); ++it)
        if (it->second.stored_at < oldest->second.stored_at) oldest = it;
      map_.erase(oldest);
    }
    map_.insert_or_assign(std::move(key), Entry{std::move(value), now, ttl});
  }

  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool contains(const K& key) const { return map_.count(key) != 0; }

 private:
  std::unordered_map<K, Entry> map_;
};

}  // namespace velmora_anime::torrent::provider
