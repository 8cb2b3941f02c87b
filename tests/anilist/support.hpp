#pragma once
// Shared by the AniList tests: a single-threaded run time on a virtual clock (HTTP still runs in
// real time on the client's own thread), scratch folders and a sample show.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "records/types.hpp"
#include "rt/runtime.hpp"
#include "support/anilist_fixture.hpp"
#include "support/files.hpp"

namespace anilist_test {

using namespace std::chrono_literals;

// Loopback requests must not go to a proxy named in the environment.
inline const bool kNoProxy = [] {
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

struct Env {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>(
      rt::Instant{} + 1000h, rt::SystemTime{} + std::chrono::seconds(1'763'000'000));
  std::unique_ptr<rt::Runtime> runtime = [this] {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    o.shutdown_grace = 500ms;
    auto r = rt::Runtime::create(std::move(o));
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(r).value();
  }();

  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }
  void advance(rt::Duration d) { runtime->advance(d); }
};

using test_support::TempDir;

inline velmora_anime::Anime sample_show(uint32_t id, std::string romaji = "Sample") {
  velmora_anime::Anime a;
  a.id = id;
  a.title.romaji = std::move(romaji);
  a.genres = {"Drama"};
  return a;
}

}  // namespace anilist_test
