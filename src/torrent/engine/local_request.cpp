/*
 * Reads the few things the local stream server needs from a request's raw text: whether it is
 * acceptable, which bytes it asks for and whether it wants the full download. The header checks
 * share one line splitter and work on views into the request, so nothing is copied and the text
 * must outlive them. The content type is derived separately, from a file name.
 */
#include "torrent/engine/local_request.hpp"

#include <algorithm>
#include <limits>

#include "rt/text.hpp"

namespace velmora_anime::torrent::engine {

namespace {

using rt::text::ascii_iequals;
using rt::text::trim;

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// Name and value around the first colon, both trimmed; none for a line without a colon.
std::optional<HeaderLine> split_header(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderLine{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// Strips the port before comparing: "[::1]:8080" is reduced to "::1" and "localhost:8080" to
// "localhost".
bool loopback_host(std::string_view value) {
  std::string_view host;
  if (value.starts_with('[')) {
    host = value.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = value.substr(0, value.rfind(':'));  // npos: the whole value
  }
  return host == "::1" || host == "127.0.0.1" || ascii_iequals(host, "localhost");
}

}  // namespace

// The list is never empty: the text after the last line feed is added even when it is empty, so
// "a\r\nb" gives two lines and "" gives one.
std::vector<std::string_view> request_lines(std::string_view request) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = request.find('\n');
    std::string_view line = request.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    request.remove_prefix(nl + 1);
  }
  return lines;
}

bool check_local_request(std::string_view request) {
  if (!request.starts_with("GET ") && !request.starts_with("HEAD ")) return false;
  const auto lines = request_lines(request);
  // Starts after the request line, whose target may contain a colon and would then be split like a
  // header. One failing Host or Origin line refuses the request, even if another one passes.
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto header = split_header(lines[i]);
    if (!header) continue;
    if (ascii_iequals(header->name, "origin") && !header->value.empty() && header->value != "null") return false;
    if (ascii_iequals(header->name, "host") && !loopback_host(header->value)) return false;
  }
  return true;
}

// Tells only that a Range line is present; parse_range_header can still return none for the same
// request.
bool request_has_range(std::string_view request) {
  for (auto line : request_lines(request)) {
    const auto header = split_header(line);
    if (header && ascii_iequals(header->name, "range")) return true;
  }
  return false;
}

// Both ends of the result are inclusive and below total. Of a list such as "bytes=0-99,200-299"
// only the first range counts.
std::optional<ByteRange> parse_range_header(std::string_view request, uint64_t total) {
  // An empty file has no last byte, and total - 1 would wrap around.
  if (total == 0) return std::nullopt;
  for (auto line : request_lines(request)) {
    const auto header = split_header(line);
    if (!header || !ascii_iequals(header->name, "range")) continue;
    const size_t eq = header->value.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(trim(header->value.substr(0, eq)), "bytes")) continue;
    std::string_view range = header->value.substr(eq + 1);
    range = trim(range.substr(0, range.find(',')));
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    const std::string_view first = trim(range.substr(0, dash));
    const std::string_view last = trim(range.substr(dash + 1));
    if (first.empty()) {
      const auto n = parse_decimal_u64(last);
      if (!n || *n == 0) return std::nullopt;
      // A suffix counts from the end: with a total of 1000, "-200" gives 800 to 999, and "-5000"
      // gives the whole file.
      return ByteRange{*n >= total ? 0 : total - *n, total - 1};
    }
    const auto start = parse_decimal_u64(first);
    if (!start) return std::nullopt;
    uint64_t end = total - 1;
    if (!last.empty()) {
      const auto l = parse_decimal_u64(last);
      if (!l) return std::nullopt;
      // A reversed range, like a start past the end, moves on to a later Range line, whereas an
      // unreadable number ends the search.
      if (*l < *start) continue;
      // With a total of 1000, "900-5000" is cut to 900 to 999.
      end = std::min(*l, total - 1);
    }
    if (*start >= total) continue;
    return ByteRange{*start, end};
  }
  return std::nullopt;
}

// Accepts one leading plus; empty text, any other character or a value beyond 64 bits gives none.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since the product could wrap unnoticed. After 1844674407370955161
    // a final 5 still fits and a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The entire line must match apart from letter case, including the single space after the colon.
bool request_wants_full_download(std::string_view request) {
  constexpr std::string_view kMark = "X-Velmora-Download-Mode: full";
  for (auto line : request_lines(request))
    if (line.size() == kMark.size() && ascii_iequals(line, kMark)) return true;
  return false;
}

std::string_view stream_content_type(std::string_view file_name) {
  const std::string lower = rt::text::unicode_lower(file_name);
  const std::string_view name = lower;
  if (name.ends_with(".mp4") || name.ends_with(".m4v")) return "video/mp4";
  if (name.ends_with(".webm")) return "video/webm";
  if (name.ends_with(".avi")) return "video/x-msvideo";
  // Also the answer for names with an unknown ending or none. The returned views are literals, so
  // they outlive the lowered copy.
  return "video/x-matroska";
}

}  // namespace velmora_anime::torrent::engine
