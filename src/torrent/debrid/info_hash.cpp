/*
 * Reduces a source's info hash, or the one inside its magnet, to a single text form, so that
 * torrents can be compared and requested by hash. Both ways through info_hash_hex end in
 * canonical, which picks the decoder by the trimmed text's length and writes hexadecimal.
 */
#include "torrent/debrid/info_hash.hpp"

#include "libpeerweave-core/magnet.hpp"
#include "rt/text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

using rt::text::ascii_lower;
using rt::text::trim;

std::optional<std::string> canonical(std::string_view candidate) {
  candidate = trim(candidate);
  std::optional<libpeerweave::InfoHash> hash;
  if (candidate.size() == 32) hash = libpeerweave::info_hash_from_base32(candidate);
  if (candidate.size() == 40) hash = libpeerweave::InfoHash::from_hex(candidate);
  if (!hash) return std::nullopt;
  return hash->to_hex();
}

}  // namespace

std::optional<std::string> info_hash_hex(const TorrentSource& source) {
  // A hash that is set but malformed gives none; the magnet is not tried as a substitute.
  if (source.info_hash && !trim(*source.info_hash).empty()) return canonical(*source.info_hash);
  // The lower-cased copy has the same byte offsets as the original (ASCII case only).
  const std::string lower = ascii_lower(source.magnet);
  constexpr std::string_view kUrn = "urn:btih:";
  const size_t at = lower.find(kUrn);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(source.magnet).substr(at + kUrn.size());
  // From "urn:btih:ABC&dn=x" this takes "ABC"; without an "&" the whole rest is taken.
  return canonical(rest.substr(0, rest.find('&')));
}

std::string magnet_from_hash(const TorrentSource& source, std::string_view info_hash) {
  if (rt::text::trim_start(source.magnet).starts_with("magnet:"))
    return std::string(trim(source.magnet));
  return "magnet:?xt=urn:btih:" + std::string(info_hash);
}

}  // namespace velmora_anime::torrent::debrid
