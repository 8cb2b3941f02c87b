#pragma once
// How well a release serves the wanted subtitle language, and the identity tests of sources that
// the episode start and the source choice share.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "records/types.hpp"

namespace velmora_anime::torrent::provider {

// The values release_subtitle_class needs besides the source.
struct SubtitleWant {
  std::string_view language;  // first word, lower-cased, decides; empty means "english"
  bool unaired = false;       // the episode has not aired yet
  int64_t airing_time = 0;    // Unix seconds, read only when unaired
};

// 0: subtitled in the wanted language; 1: burnt-in subtitles; 2: an early leak dated before the
// airing time; 3: a raw release or another language. Lower is better.
uint8_t release_subtitle_class(const TorrentSource& source, const SubtitleWant& want);

// The title marks burnt-in subtitles, or the row is an Internet Archive direct file.
bool is_hardsub_title(const TorrentSource& source);

// Same file choice and the same info hash (ASCII case ignored) or the same magnet text.
bool same_source(const TorrentSource& a, const TorrentSource& b);

// The index to play: a source at least as high as the first one that matches, in this order, the
// given hash, the series' preferred hash, the history source, the series' preferred group; else 0.
size_t find_equivalent_source(const std::vector<TorrentSource>& sources,
                              const std::optional<SeriesPrefs>& prefs,
                              const std::optional<TorrentSource>& history_source,
                              std::optional<std::string_view> preferred_hash);

}  // namespace velmora_anime::torrent::provider
