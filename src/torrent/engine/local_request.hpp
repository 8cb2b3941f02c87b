#pragma once
// Reading a player's request to the local stream server: the gate that keeps web pages and other
// hosts out, the byte range asked for, the whole-file download mark, and the content type of a
// file. Pure; the request head is examined as bytes (every rule compares ASCII).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora_anime::torrent::engine {

// The request's lines: split at line feeds, a carriage return before one dropped, the request line
// first.
std::vector<std::string_view> request_lines(std::string_view request);

// Passes a GET or HEAD request (exact upper-case method) whose every Origin header is empty or
// "null" and whose every Host header names the loopback host ("::1", "127.0.0.1", "localhost"
// in any case, with or without a port). A request without either passes: players send no Origin,
// browsers always do.
bool check_local_request(std::string_view request);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
};
// Some line (the request line included) is named "range" in any ASCII case.
bool request_has_range(std::string_view request);
// The first satisfiable "bytes=" range of the Range lines, in order; only the first range of a list
// counts. Suffix ("-N") and open ("N-") forms. None for a total of 0.
std::optional<ByteRange> parse_range_header(std::string_view request, uint64_t total);

// An unsigned 64-bit decimal with an optional leading "+" and nothing else; none on overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// Some line is exactly "X-Velmora-Download-Mode: full" in any ASCII case.
bool request_wants_full_download(std::string_view request);

// By the name's ending: "video/mp4" (.mp4, .m4v), "video/webm", "video/x-msvideo" (.avi), else
// "video/x-matroska".
std::string_view stream_content_type(std::string_view file_name);

}  // namespace velmora_anime::torrent::engine
