#pragma once
// Shared by the discovery tests: a single-threaded run time on a virtual clock (HTTP still runs in
// real time on the client's own thread), the provider endpoints pointed at fixtures, sample shows
// and rows.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "records/types.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"

namespace velmora_anime::torrent::provider {}

namespace provider_test {

using namespace std::chrono_literals;
namespace provider = velmora_anime::torrent::provider;
using velmora_anime::Anime;
using velmora_anime::TorrentSource;

// Loopback requests must not go to a proxy named in the environment.
inline const bool kNoProxy = [] {
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

// `auto_advance`: time jumps to the next timer whenever every task waits (for tests whose waits
// are all on the clock). Without it time moves only by advance_after/advance, so replies that
// come in real time are never cut off by a jump.
struct Env {
  explicit Env(bool auto_advance = false) : runtime(make(clock, auto_advance)) {}
  ~Env() {
    if (helper.joinable()) helper.join();
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }

  // From a helper thread: once `ready()` returns (it blocks until an outside event, such as a
  // fixture seeing a request), moves the clock by `d`. Joined before the next call and at the end.
  void advance_after(std::function<bool()> ready, rt::Duration d) {
    if (helper.joinable()) helper.join();
    helper = std::thread([this, ready = std::move(ready), d] {
      if (ready()) clock->advance(d);
    });
  }

  rt::Duration elapsed() const { return clock->now() - start; }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>(
      rt::Instant{} + 1000h, rt::SystemTime{} + std::chrono::seconds(1'763'000'000));
  const rt::Instant start = clock->now();
  std::unique_ptr<rt::Runtime> runtime;
  std::thread helper;

 private:
  static std::unique_ptr<rt::Runtime> make(std::shared_ptr<rt::VirtualClock> clock, bool auto_advance) {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = std::move(clock);
    o.auto_advance = auto_advance;
    o.shutdown_grace = 500ms;
    auto r = rt::Runtime::create(std::move(o));
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(r).value();
  }
};

// Every https request of this binary lands on a local fixture (route_https_to picks which); this
// must happen before the first request of the process, whichever test sends it.
inline const bool kHttpsToFixtures = [] {
  static auto* idle = new test_support::FixtureServer();
  test_support::route_https_to(*idle);
  return true;
}();

// An id no other test of this process uses, so that the process-wide caches (AniZip, Jikan) start
// empty for it, also when tests repeat.
inline uint32_t unique_id() {
  static std::atomic<uint32_t> next{100'000};
  return next++;
}

inline Anime show(uint32_t id, std::string english, std::optional<uint32_t> episodes = 12,
                  std::optional<int32_t> year = 2023) {
  Anime a;
  a.id = id;
  a.title.english = std::move(english);
  a.episodes = episodes;
  a.season_year = year;
  a.status = "RELEASING";
  a.format = "TV";
  return a;
}

inline TorrentSource row(std::string title, uint32_t seeders, std::string hash = {}) {
  TorrentSource s;
  s.title = std::move(title);
  s.seeders = seeders;
  s.size = "1.4 GiB";
  if (!hash.empty()) {
    s.info_hash = hash;
    s.magnet = "magnet:?xt=urn:btih:" + hash;
  } else {
    s.magnet = "magnet:?xt=urn:btih:" + s.title;
  }
  return s;
}

// A 40-digit hexadecimal hash made from a small number.
inline std::string hash_of(unsigned n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", n);
  return buf;
}

}  // namespace provider_test
