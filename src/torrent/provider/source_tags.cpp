#include "torrent/provider/source_tags.hpp"

#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

bool is_direct_row(const TorrentSource& source) {
  std::string_view m = trim_unicode(source.magnet);
  return m.starts_with("http://") || (m.size() >= 8 && m.starts_with("https://"));
}

}  // namespace velmora_anime::torrent::provider
