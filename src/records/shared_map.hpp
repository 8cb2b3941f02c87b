#pragma once
// Process-wide maps under one mutex, hashed with a per-map random seed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velmora_anime {

// A fresh random seed per call, for the hashers of the shared maps.
uint64_t fresh_hash_seed();

// Hashes with a per-map random seed, so a peer or a file cannot aim at one bucket across runs.
template <class K>
struct SeededHash {
  uint64_t seed = fresh_hash_seed();
  size_t operator()(const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      std::string_view s = key;
      // libstdc++'s murmur hash, which takes a seed.
      return std::_Hash_bytes(s.data(), s.size(), static_cast<size_t>(seed));
    } else {
      // splitmix64 finaliser over the standard hash mixed with the seed.
      uint64_t z = static_cast<uint64_t>(std::hash<K>{}(key)) ^ seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return static_cast<size_t>(z ^ (z >> 31));
    }
  }
};

// A process-wide map under one mutex; the owner of each cache declares its accessor as a
// function-local static of this type.
template <class K, class V>
class SharedMap {
 public:
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void insert(K key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  bool erase(const K& key) {
    std::lock_guard lock(mu_);
    return map_.erase(key) > 0;
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  // Runs `f` on the map under the lock; `f` must not call back into this map.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V, SeededHash<K>> map_;  // guarded by mu_
};

}  // namespace velmora_anime
