#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer lock, so that
// operations on different keys rarely contend (peer tables, per-address maps).
//
// Closures passed to the `with_*` calls run while their shard is locked: they must not block,
// await, or touch the same map again (that would deadlock on the shard).

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace libpeerweave {

template <class K, class V, class Hash = std::hash<K>, std::size_t Shards = 16>
class ShardedMap {
  static_assert(Shards > 0);

 public:
  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  // Inserts when absent; returns true when inserted.
  bool try_insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).second;
  }
  std::optional<V> remove(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }
  // Removes the entry only when pred(const V&) answers true; returns the removed value.
  template <class F>
  std::optional<V> remove_if(const K& key, F&& pred) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }
  [[nodiscard]] std::optional<V> get(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] bool contains(const K& key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.count(key) != 0;
  }
  // Runs f(V&) on the entry under its shard's write lock; nullopt when absent.
  template <class F>
  auto with_mut(const K& key, F&& f) -> std::optional<std::invoke_result_t<F, V&>>
    requires(!std::is_void_v<std::invoke_result_t<F, V&>>)
  {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return f(it->second);
  }
  // As with_mut for closures without a result; returns whether the entry existed.
  template <class F>
  bool with_mut_void(const K& key, F&& f) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }
  // Runs f(const V&) under the shard's read lock; nullopt when absent.
  template <class F>
  auto with(const K& key, F&& f) const -> std::optional<std::invoke_result_t<F, const V&>> {
    auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return f(it->second);
  }
  // Runs f(V&, bool inserted) on the entry, creating it from make() when absent.
  template <class Make, class F>
  auto with_or_insert(const K& key, Make&& make, F&& f) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    bool inserted = false;
    if (it == s.map.end()) {
      it = s.map.emplace(key, make()).first;
      inserted = true;
    }
    return f(it->second, inserted);
  }
  // Visits every entry, one shard at a time under its read lock. Entries added or removed in
  // other shards meanwhile may or may not be seen.
  template <class F>
  void for_each(F&& f) const {
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // Keeps the entries for which keep(key, V&) answers true, shard by shard under write locks.
  template <class F>
  void retain(F&& keep) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(it->first, it->second)) ++it;
        else it = s.map.erase(it);
      }
    }
  }
  [[nodiscard]] std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash{}(key) % Shards]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace libpeerweave
