// AniZip reply bodies on arbitrary bytes: the reader must refuse or accept without crashing, and
// the episode maps built from what it accepts must answer lookups of any episode, the first, one
// past the last mapped and the largest number included.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "rt/runtime.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/anizip_records.hpp"

using namespace velmora_anime::torrent::provider;

namespace {

rt::Runtime& runtime() {
  static std::unique_ptr<rt::Runtime> rt = [] {
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::current_thread;
    return std::move(rt::Runtime::create(options)).value();
  }();
  return *rt;
}

rt::Task<void> look_up(AniZipEpisodes episodes, AniZipState& state) {
  constexpr uint32_t kId = 1;
  uint32_t last_key = 0;
  for (const auto& [key, e] : episodes) {
    // A key that reads as a number is that number written in decimal, maybe with zeros or a "+".
    if (auto n = anizip_episode_key(key)) {
      if (anizip_episode_key(std::to_string(*n)) != n) std::abort();
      last_key = std::max(last_key, *n);
    }
  }
  co_await anizip_cache_access(std::move(episodes), kId, state);
  for (uint32_t episode : {0u, 1u, last_key, last_key + 1, UINT32_MAX}) {
    auto candidates = co_await anizip_episode_candidates(kId, episode, state);
    if (candidates.empty() || candidates.front() != episode || candidates.size() > 2) std::abort();
    auto [season, within] = co_await anizip_season_episode(kId, episode, state);
    if (season == 0) std::abort();
    (void)within;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = decode_anizip_response(text);
  if (!reply) return 0;
  AniZipState state;
  runtime().block_on(look_up(std::move(reply->episodes), state));
  return 0;
}
