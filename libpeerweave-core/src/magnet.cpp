/*
 * Reads magnet links into a Magnet and writes them back as text. parse_magnet splits the query on
 * its raw separators, decodes each value, and passes it to parse_xt for hashes or
 * parse_select_only for file indexes. A malformed value fails the whole link, while unknown keys
 * are ignored if their encoding is valid. Magnet::to_string produces a form that parse_magnet can
 * read back when a hash is present.
 */
#include "libpeerweave-core/magnet.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace libpeerweave {

namespace {

// Limits the indexes of one whole list, so a short text such as "0-99999999999" can't demand a
// huge allocation.
constexpr std::size_t kMaxSelectOnly = 65536;

// Decodes escapes and reads a plus sign as a space: "my+file%21" becomes "my file!". A broken
// escape is an error.
rt::Result<std::string> percent_decode(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return rt::fail(fmt::format("invalid percent-encoding in \"{}\"", s));
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  pct->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

// Stores a v1 or v2 hash in m; a later one of the same kind replaces the earlier. Other urn types
// are accepted and ignored, so parse_magnet decides at the end whether a hash was found.
rt::Status parse_xt(std::string_view v, Magnet& m) {
  if (v.starts_with("urn:btih:")) {
    auto digits = v.substr(9);
    // 40 characters are read as hex; any other length goes to the base32 reader, which accepts
    // only 32.
    auto h = digits.size() == 40 ? InfoHash::from_hex(digits) : info_hash_from_base32(digits);
    if (!h) return rt::fail(fmt::format("invalid info hash \"{}\"", digits));
    m.info_hash = *h;
  } else if (v.starts_with("urn:btmh:")) {
    auto digits = v.substr(9);
    // A multihash: 0x12 (SHA-256) and 0x20 (32 bytes) before the digest.
    if (digits.size() != 68 || !digits.starts_with("1220")) return rt::fail(fmt::format("invalid v2 info hash \"{}\"", digits));
    auto h = Id32::from_hex(digits.substr(4));
    if (!h) return rt::fail(fmt::format("invalid v2 info hash \"{}\"", digits));
    m.info_hash_v2 = *h;
  }
  return {};
}

// Expands a list of indexes and inclusive ranges: "0,2,4-6" gives 0, 2, 4, 5, 6. Empty items are
// skipped, and order and duplicates are kept. An open range such as "4-" fails because its missing
// end is not a number.
rt::Result<std::vector<std::size_t>> parse_select_only(std::string_view v) {
  std::vector<std::size_t> out;
  auto number = [](std::string_view s) -> std::optional<std::size_t> {
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
  };
  while (!v.empty()) {
    auto comma = v.find(',');
    auto item = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    if (item.empty()) continue;
    auto dash = item.find('-');
    auto first = number(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    if (!first || !last || *last < *first) return rt::fail(fmt::format("invalid select-only item \"{}\"", item));
    // A range holds one more index than this difference. With room for 2 left, "5-6" has
    // difference 1 and passes, while "5-7" has 2 and fails. Adding 1 instead could overflow for
    // the widest range, and out never exceeds the limit, so the subtraction can't wrap.
    if (*last - *first >= kMaxSelectOnly - out.size()) return rt::fail("select-only list is too long");
    // Counted, not compared: a range ending at the largest index would wrap around and never end.
    for (std::size_t k = 0; k <= *last - *first; ++k) out.push_back(*first + k);
  }
  return out;
}

}  // namespace

// Takes either letter case. 32 characters of 5 bits make 160 bits, exactly the 20 bytes of the
// hash, so no bits remain and no padding is needed.
std::optional<InfoHash> info_hash_from_base32(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  InfoHash h;
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Emits the oldest 8 pending bits. For "MF" the values 12 and 5 make 389, and shifting by
      // the 2 spare bits gives 0x61. Bits already emitted stay higher up in acc and are dropped by
      // the cast.
      h.bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return h;
}

rt::Result<Magnet> parse_magnet(std::string_view link) {
  Magnet m;
  // A bare 40-digit hex hash is accepted too; 40 characters that aren't hex go on to the normal
  // checks.
  if (link.size() == 40) {
    if (auto h = InfoHash::from_hex(link)) {
      m.info_hash = *h;
      return m;
    }
  }
  if (!link.starts_with("magnet:")) return rt::fail("not a magnet link");
  auto q = link.find('?');
  if (q == std::string_view::npos) return rt::fail("magnet link without parameters");
  std::string_view rest = link.substr(q + 1);
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    auto raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoded after splitting, so an escaped "&" or "=" stays part of its value. This comes before
    // the key is examined, so a bad escape under an unknown key also fails the link.
    auto value = percent_decode(raw);
    if (!value) return std::move(value).error();
    // Numbered forms such as "xt.1" and "tr.2" count as the plain key.
    auto base = key.substr(0, key.find('.'));
    if (base == "xt") {
      if (auto st = parse_xt(*value, m); !st) return st.error();
    } else if (base == "tr") {
      // Repeated trackers collapse to the first occurrence, keeping link order.
      if (!value->empty() && std::find(m.trackers.begin(), m.trackers.end(), *value) == m.trackers.end())
        m.trackers.push_back(*value);
    } else if (base == "dn") {
      m.name = *value;
    } else if (base == "so") {
      auto so = parse_select_only(*value);
      if (!so) return std::move(so).error();
      m.select_only = std::move(*so);
    }
  }
  if (!m.info_hash && !m.info_hash_v2) return rt::fail("magnet link has no info hash");
  return m;
}

// Hashes are written in hex, even if they were read as base32, and ranges come out as single
// indexes, so "4-6" becomes "4,5,6".
std::string Magnet::to_string() const {
  // Everything outside the unreserved set is escaped, so "&" or "#" in a name can't end the value,
  // and a literal plus returns as a plus through percent_decode.
  auto enc = [](std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); };
  std::string out = "magnet:?";
  bool first = true;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!first) out += '&';
    first = false;
    out += key;
    out += '=';
    out += value;
  };
  if (info_hash) add("xt", "urn:btih:" + info_hash->to_hex());
  if (info_hash_v2) add("xt", "urn:btmh:1220" + info_hash_v2->to_hex());
  if (name) add("dn", enc(*name));
  for (const auto& t : trackers) add("tr", enc(t));
  if (select_only) {
    std::string so;
    for (auto i : *select_only) so += (so.empty() ? "" : ",") + std::to_string(i);
    add("so", so);
  }
  return out;
}

}  // namespace libpeerweave
