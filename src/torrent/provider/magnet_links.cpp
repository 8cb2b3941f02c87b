/*
 * Builds magnet links, reads and checks info hashes, and rewrites release page links as download
 * links. Reading and checking are separate steps: `magnet_info_hash` returns whatever text stands
 * in the hash's place, and `is_valid_info_hash` judges its form.
 */
#include "torrent/provider/magnet_links.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Seven public trackers, written as announce URLs with ":" and "/" percent-encoded.
constexpr std::string_view kTrackerSuffix =
    "&tr=http%3A%2F%2Fnyaa.tracker.wf%3A7777%2Fannounce"
    "&tr=udp%3A%2F%2Fopen.stealth.si%3A80%2Fannounce"
    "&tr=udp%3A%2F%2Ftracker.opentrackr.org%3A1337%2Fannounce"
    "&tr=udp%3A%2F%2Fopen.demonii.com%3A1337%2Fannounce"
    "&tr=udp%3A%2F%2Fp4p.arenabg.com%3A1337%2Fannounce"
    "&tr=udp%3A%2F%2Fexodus.desync.com%3A6969%2Fannounce"
    "&tr=udp%3A%2F%2Ftracker.torrent.eu.org%3A451%2Fannounce";
// An edit that changes the list's length fails to compile until this number is updated.
static_assert(kTrackerSuffix.size() == 358);

bool is_hex_digit(unsigned char c) {
  // Setting bit 0x20 folds "A" to "F" onto "a" to "f", so one range covers both cases.
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// RFC 4648 base-32 value of one character, either case; -1 outside the alphabet.
int base32_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  // The digits follow the 26 letters: "2" is 26 and "7" is 31.
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string build_magnet(std::string_view info_hash, std::string_view name) {
  std::string out = "magnet:?xt=urn:btih:";
  out += info_hash;
  out += "&dn=";
  out += percent_encode(name);
  // Already percent-encoded; encoding it again would turn each "%" into "%25".
  out += kTrackerSuffix;
  return out;
}

std::optional<std::string> magnet_info_hash(std::string_view magnet) {
  constexpr std::string_view kMarker = "xt=urn:btih:";
  // The search runs on a lower-cased copy of equal length, so the offset also fits the original,
  // from which the hash is cut with its case kept.
  size_t at = rt::text::ascii_lower(magnet).find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = magnet.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find('&'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> nyaa_torrent_url(std::string_view tracker, std::string_view link) {
  if (!rt::text::ascii_iequals(tracker, "nyaa")) return std::nullopt;
  auto parsed = boost::urls::parse_uri(rt::text::trim(link));
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const std::string www = "www." + std::string(kTorrentIndexHost);
  std::string host = url.encoded_host().decode();
  if (!rt::text::ascii_iequals(host, kTorrentIndexHost) && !rt::text::ascii_iequals(host, www)) return std::nullopt;

  std::string_view path = url.encoded_path();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() > 9 && path.starts_with("/download/") && path.ends_with(".torrent")) {
    // `path` points into `url`, so it must not be read after this call changes the buffer.
    url.normalize();
    return std::string(url.buffer());
  }
  if (path.size() < 6) return std::nullopt;
  // Only digits may follow: "/view/123/" has lost its last slash and gives
  // "/download/123.torrent", while "/view/123/x" gives none.
  if (!path.starts_with("/view/") || !all_ascii_digits(path.substr(6))) return std::nullopt;
  return "https://" + std::string(kTorrentIndexHost) + "/download/" + std::string(path.substr(6)) +
         ".torrent";
}

bool is_valid_info_hash(std::string_view text) {
  // Both lengths encode 160 bits: 40 digits of 4 bits or 32 characters of 5.
  if (text.size() == 40) {
    for (char c : text)
      if (!is_hex_digit(static_cast<unsigned char>(c))) return false;
    return true;
  }
  if (text.size() == 32) {
    for (char c : text)
      if (base32_value(static_cast<unsigned char>(c)) < 0) return false;
    return true;
  }
  return false;
}

}  // namespace velmora_anime::torrent::provider
