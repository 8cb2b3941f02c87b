/*
 * Splits a ranked list into rows to promote and the rest in a single stable pass, and gathers the
 * hashes to ask about beforehand.
 */
#include "torrent/provider/debrid_promotion.hpp"

#include "torrent/provider/quality.hpp"

namespace velmora_anime::torrent::provider {

std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> debrid_cached_first(
    std::vector<TorrentSource> ranked, const std::optional<std::string>& top_language, uint16_t top_height,
    bool size_guard, const std::set<std::string>& cached, const InfoHashOf& info_hash_of) {
  constexpr uint64_t kSizeLimit = 10737418240ull;  // 10 GiB: what the free plan accepts
  std::pair<std::vector<TorrentSource>, std::vector<TorrentSource>> out;
  for (auto& row : ranked) {
    // Under a 1080 top row, a 720 row stays behind and a 2160 row may move up.
    bool promote = row.language == top_language && quality_height(row.quality, row.title) >= top_height;
    if (promote && size_guard) {
      auto size = parse_size_bytes(row.size);
      // An unreadable size does not hold a row back, nor does exactly 10 GiB.
      promote = !(size && *size > kSizeLimit);
    }
    if (promote) {
      auto hash = info_hash_of(row);
      promote = hash && cached.count(*hash);
    }
    (promote ? out.first : out.second).push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> source_info_hashes(const std::vector<TorrentSource>& sources, size_t n,
                                            const InfoHashOf& info_hash_of) {
  std::vector<std::string> out;
  // `n` counts rows, not hashes: 40 rows of which 5 have no hash give 35.
  for (size_t i = 0; i < sources.size() && i < n; ++i)
    if (auto hash = info_hash_of(sources[i])) out.push_back(std::move(*hash));
  return out;
}

}  // namespace velmora_anime::torrent::provider
