#pragma once
// The stream service on a real-time run time for tests: start_stream with a preparation the test
// drives (it keeps each new torrent stream's status sender, so the test publishes the status), a
// fake torrent to serve, and small HTTP clients (curl, a raw socket) for the player's side.

#include <gtest/gtest.h>

#include <rt/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_clients.hpp"
#include "support/stream/fake_torrent_files.hpp"
#include "support/stream/processes.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "torrent/engine/stream_start.hpp"

namespace stream_test {

using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::engine;

// The preparations start_stream began, by stream key.
struct Preparations {
  std::mutex m;
  std::condition_variable added;
  std::map<std::string, PrepareInputs> by_key;  // guarded by m
};

inline rt::Task<void> keep_preparation(std::shared_ptr<Preparations> store, PrepareInputs in) {
  {
    std::lock_guard lock(store->m);
    store->by_key.insert_or_assign(in.key, std::move(in));
  }
  store->added.notify_all();
  co_return;
}

// The program's engine side, kept on loopback: no DHT, UPnP, local discovery or outside trackers,
// listeners on 127.0.0.1, the tracker list from a port nobody listens on.
std::shared_ptr<const StreamEngineSide> loopback_engine_side();

class StreamHarness {
 public:
  explicit StreamHarness(StreamLimits limits = {}) : StreamHarness(make_runtime(), std::move(limits), nullptr) {}
  // On the given run time; `base` supplies every step of the engine side but the preparation
  // (none: an empty side).
  StreamHarness(std::unique_ptr<rt::Runtime> runtime, StreamLimits limits,
                std::shared_ptr<const StreamEngineSide> base)
      : runtime_(std::move(runtime)),
        handles_(make_stream_server(default_client(), std::move(limits), side(preparations_, std::move(base)))) {}

  rt::Runtime& runtime() { return *runtime_; }
  StreamServer& handles() { return handles_; }

  LocalStream start(const TorrentSource& source, std::optional<uint32_t> episode = std::nullopt,
                    bool prefetch = false) {
    auto r = runtime_->block_on(start_stream(handles_, source, episode, std::nullopt, prefetch));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : LocalStream{};
  }

  // Publishes the status of a torrent stream (its preparation must have been started).
  void publish(const std::string& key, StreamStatus status) {
    std::unique_lock lock(preparations_->m);
    auto it = prepared(lock, key);
    ASSERT_NE(it, preparations_->by_key.end()) << "no preparation for " << key;
    it->second.status.send(std::move(status));
  }
  // Ends the preparation without a status (its sender goes).
  void drop_preparation(const std::string& key) {
    std::unique_lock lock(preparations_->m);
    auto it = prepared(lock, key);
    ASSERT_NE(it, preparations_->by_key.end()) << "no preparation for " << key;
    preparations_->by_key.erase(it);
  }
  bool preparing(const std::string& key) {
    std::lock_guard lock(preparations_->m);
    return preparations_->by_key.count(key) > 0;
  }
  // How many preparations started, once `at_least` have (or 10 s passed).
  std::size_t preparation_count(std::size_t at_least = 0) {
    std::unique_lock lock(preparations_->m);
    preparations_->added.wait_for(lock, 10s, [&] { return preparations_->by_key.size() >= at_least; });
    return preparations_->by_key.size();
  }
  // The seek signal a preparation would read.
  bool seek_signalled(const std::string& key) {
    std::unique_lock lock(preparations_->m);
    prepared(lock, key);
    return preparations_->by_key.at(key).seek.borrow();
  }
  // The entry's slots the preparation fills.
  NewEntrySlots slots(const std::string& key) {
    std::unique_lock lock(preparations_->m);
    prepared(lock, key);
    const auto& in = preparations_->by_key.at(key);
    return NewEntrySlots{in.torrent_id, in.torrent, in.file_id};
  }
  // The present torrent start_stream handed the preparation, if any.
  std::optional<std::size_t> resolved_torrent(const std::string& key) {
    std::unique_lock lock(preparations_->m);
    prepared(lock, key);
    const auto& resolved = preparations_->by_key.at(key).resolved;
    return resolved ? std::optional<std::size_t>(resolved->torrent_id) : std::nullopt;
  }

  // Sets the entry's stop signal, as releasing the stream does.
  void stop(const std::string& key) { runtime_->block_on(stop_entry(handles_, key)); }

  // A torrent source whose stream the test serves from `files` once published.
  static TorrentSource torrent_source(std::string hash = "0123456789abcdef0123456789abcdef01234567") {
    TorrentSource s;
    s.title = "[Group] Show - 01 [1080p].mkv";
    s.magnet = "magnet:?xt=urn:btih:" + hash;
    s.info_hash = hash;
    return s;
  }

 private:
  // The preparation of `key` under `lock`, waited for: start_stream spawns it and returns before
  // it runs on a worker. end() when none came within 10 s.
  std::map<std::string, PrepareInputs>::iterator prepared(std::unique_lock<std::mutex>& lock, const std::string& key) {
    preparations_->added.wait_for(lock, 10s, [&] { return preparations_->by_key.count(key) > 0; });
    return preparations_->by_key.find(key);
  }
  static std::unique_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(rt::Runtime::create(o)).value();
  }
  static std::shared_ptr<const StreamEngineSide> side(std::shared_ptr<Preparations> store,
                                                      std::shared_ptr<const StreamEngineSide> base) {
    auto s = base ? std::make_shared<StreamEngineSide>(*base) : std::make_shared<StreamEngineSide>();
    s->prepare = [store](StreamServer, PrepareInputs in) { return keep_preparation(store, std::move(in)); };
    return s;
  }
  static rt::Task<void> stop_entry(StreamServer handles, std::string key) {
    auto lock = co_await handles.registry->lock.read();
    auto it = handles.registry->value.find(key);
    if (it != handles.registry->value.end()) it->second.stop.send(true);
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<Preparations> preparations_ = std::make_shared<Preparations>();
  StreamServer handles_;
};

// What curl received.
struct CurlReply {
  int status = 0;
  std::string head;  // the status line and header lines as received
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};
// `curl` against `url` with the extra arguments (e.g. "-r", "0-99", "-H", "Origin: null").
CurlReply curl(const std::string& url, std::vector<std::string> args = {});

// A connection that sends `request` as raw bytes at once and then reads the reply.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& request);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // Everything until the server closes; fails the test when `limit` passes first.
  std::string read_all(std::chrono::milliseconds limit = 10s);

 private:
  int fd_ = -1;
};
inline std::string raw_exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit = 10s) {
  return RawClient(port, request).read_all(limit);
}
uint16_t port_of(const std::string& url);
// Connecting to `port` is refused within `limit` (a listener that just closed may take a moment).
bool connection_refused(uint16_t port, std::chrono::milliseconds limit);

// A file of `size` bytes whose byte i is (i * 7 + i / 251) & 0xff, for checking offsets.
std::filesystem::path make_pattern_file(const std::filesystem::path& dir, uint64_t size);
std::string pattern_bytes(uint64_t begin, uint64_t end);

}  // namespace stream_test
