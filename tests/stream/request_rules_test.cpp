// Pure rules of the stream service: info hashes and magnets, stream keys, the request gate and
// ranges, content types, the HLS rewrite.

#include <gtest/gtest.h>

#include "torrent/debrid/info_hash.hpp"
#include "torrent/engine/hls_playlist.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/stream_start.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::torrent;

// An absent info_hash is nullopt, which differs from a field that is present but blank; the cases
// below use both.
TorrentSource source(std::string magnet, std::optional<std::string> info_hash = std::nullopt) {
  TorrentSource s;
  s.magnet = std::move(magnet);
  s.info_hash = std::move(info_hash);
  return s;
}

// The info hash field outranks the magnet. Blanks around it are trimmed and its letters lowered,
// and a field with 39 digits gives no hash at all instead of falling back to the magnet. Only a
// blank field lets the magnet decide. There, 40 hex digits or 32 base 32 characters are accepted,
// since 32 × 5 bits and 40 × 4 bits both make 160.
TEST(InfoHash, CanonicalForms) {
  // The base 32 cases encode this same hash: their leading GBRY is 00110 00001 10001 11000, which
  // regroups in fours to 30638.
  const std::string hex = "30638fadda33e71e4cbc526bf501fc76eaee7776";
  struct Case {
    std::string_view name;
    TorrentSource source;
    std::optional<std::string> hash;
  } cases[] = {
      {"upper-case field with blanks", source("", "  30638FADDA33E71E4CBC526BF501FC76EAEE7776 "), hex},
      {"39 digits in the field win over a good magnet", source("magnet:?xt=urn:btih:" + hex, hex.substr(1)),
       std::nullopt},
      {"blank field: the magnet", source("magnet:?xt=urn:btih:" + hex + "&dn=x", " "), hex},
      {"base 32 in an upper-case xt", source("magnet:?XT=URN:BTIH:GBRY7LO2GPTR4TF4KJV7KAP4O3VO453W&tr=udp%3A%2F%2Fa"),
       hex},
      {"lower-case base 32", source("magnet:?xt=urn:btih:gbry7lo2gptr4tf4kjv7kap4o3vo453w"), hex},
      {"a 0, 1, 8 or 9 is no base 32", source("magnet:?xt=urn:btih:GBRY7LO2GPTR4TF4KJV7KAP4O3VO4530"), std::nullopt},
      {"no hash anywhere", source("https://example.com/a.mkv"), std::nullopt},
      {"non-hex 40 characters", source("magnet:?xt=urn:btih:" + std::string(40, 'g')), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(debrid::info_hash_hex(c.source), c.hash) << c.name;
}

// A link that starts with lower-case "magnet:" once trimmed is returned with its trackers and the
// hash argument is ignored. Anything else, even "MAGNET:", is replaced by a bare magnet built from
// the hash.
TEST(InfoHash, MagnetFromHash) {
  EXPECT_EQ(debrid::magnet_from_hash(source("  magnet:?xt=urn:btih:abc&tr=x \n"), "h"), "magnet:?xt=urn:btih:abc&tr=x");
  EXPECT_EQ(debrid::magnet_from_hash(source("https://cdn.example/a.mkv"), "ab12"), "magnet:?xt=urn:btih:ab12");
  EXPECT_EQ(debrid::magnet_from_hash(source("MAGNET:?xt=urn:btih:abc"), "ab12"), "magnet:?xt=urn:btih:ab12");
}

// A given info hash goes into the key with its letter case unchanged, and the episode adds ":ep"
// and its number. Without a hash the key is derived from the magnet text, so two different links
// for one torrent get different keys.
TEST(StreamKey, BaseAndEpisode) {
  EXPECT_EQ(engine::stream_key(source("magnet:?x", "AbC"), 3), "AbC:ep3");
  EXPECT_EQ(engine::stream_key(source("magnet:?x", "AbC"), std::nullopt), "AbC");
  // FNV-1a 64 of the magnet text as it stands, without leading zeros.
  EXPECT_EQ(engine::stream_key(source(""), std::nullopt), "stream-cbf29ce484222325");
  EXPECT_EQ(engine::stream_key(source("a"), 1), "stream-af63dc4c8601ec8c:ep1");
}

// Methods match by exact case and need a space after them. Origin may be missing, empty or exactly
// "null"; a web origin is refused even when it names localhost. Host may be missing, or a loopback
// name in any letter case, with or without a port, but an IPv6 address needs its bracket. A
// foreign second Host refuses the request although the first is localhost, and a line without a
// colon is skipped.
TEST(LocalRequest, Gate) {
  struct Case {
    std::string_view request;
    bool pass;
  } cases[] = {
      {"GET /stream HTTP/1.1\r\n\r\n", true},
      {"HEAD /stream HTTP/1.1\r\n\r\n", true},
      {"get /stream HTTP/1.1\r\n\r\n", false},
      {"POST /stream HTTP/1.1\r\n\r\n", false},
      {"GET\t/stream HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nOrigin: null\r\n\r\n", true},
      {"GET / HTTP/1.1\r\norigin:\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nOrigin: NULL\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nOrigin: http://localhost:8000\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: LocalHost:1234\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: [::1]:1234\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.2:80\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", false},
      {"GET / HTTP/1.1\nHost: localhost\nHost: evil.example\n\n", false},
      {"GET / HTTP/1.1\r\nno colon line\r\n\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::check_local_request(c.request), c.pass) << c.request;
}

TEST(LocalRequest, Ranges) {
  // Only one line end follows the given lines, so the parser has to cope with headers that no
  // blank line closes.
  auto range = [](std::string_view lines, uint64_t total) {
    return engine::parse_range_header("GET / HTTP/1.1\r\n" + std::string(lines) + "\r\n", total);
  };
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  // Pairs inside an optional let one EXPECT_EQ cover start, end and "no range" together. Both ends
  // are inclusive.
  auto pair = [](std::optional<engine::ByteRange> r) -> R {
    if (!r) return std::nullopt;
    return std::pair{r->start, r->end};
  };
  // With 1000 bytes, "-200" means 1000 - 200 = 800 to 999, and an end past the file is cut to 999.
  // A start at 1000 has no byte to give. In a list only the first range counts. A well-formed
  // range that cannot be met lets the next Range header decide, while one that is not a number
  // ends the search with no range. 18446744073709551616 is 2^64, one more than uint64_t holds, so
  // it is refused as a start; one less still fits as an end and is cut.
  struct Case {
    std::string_view lines;
    uint64_t total;
    R want;
  } cases[] = {
      {"Range: bytes=0-", 1000, std::pair{0, 999}},
      {"Range: bytes=-200", 1000, std::pair{800, 999}},
      {"Range: bytes=-2000", 1000, std::pair{0, 999}},
      {"Range: bytes=900-5000", 1000, std::pair{900, 999}},
      {"Range: bytes=1000-", 1000, std::nullopt},
      {"Range: bytes=-0", 1000, std::nullopt},
      {"Range: bytes=0-1,5-6", 1000, std::pair{0, 1}},
      {"Range: items=0-1", 1000, std::nullopt},
      {"Range: bytes=5000-\r\nRange: bytes=1-2", 1000, std::pair{1, 2}},
      {"Range: bytes=5-4\r\nRange: bytes=1-2", 1000, std::pair{1, 2}},
      {"Range: bytes=x-\r\nRange: bytes=1-2", 1000, std::nullopt},
      {"RANGE:  BYTES = 7 - 8 ", 1000, std::pair{7, 8}},
      {"Range: bytes=18446744073709551616-", 1000, std::nullopt},
      {"Range: bytes=0-18446744073709551615", 1000, std::pair{0, 999}},
      {"Range: bytes=0-", 0, std::nullopt},
      {"Range: bytes", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pair(range(c.lines, c.total)), c.want) << c.lines;
  // Only the presence of the header counts here, not whether its value parses, and the name has to
  // match as a whole.
  EXPECT_TRUE(engine::request_has_range("GET / HTTP/1.1\r\nrange: none\r\n\r\n"));
  EXPECT_FALSE(engine::request_has_range("GET / HTTP/1.1\r\nX-Range: 1\r\n\r\n"));
}

TEST(LocalRequest, FullDownloadMarkAndContentTypes) {
  // Letter case is ignored in both name and value, but blanks are not: the mark needs one space
  // after the colon and nothing after the word, as the next two checks show.
  EXPECT_TRUE(engine::request_wants_full_download("GET / HTTP/1.1\r\nx-VELMORA-download-mode: FULL\r\n\r\n"));
  EXPECT_FALSE(engine::request_wants_full_download("GET / HTTP/1.1\r\nX-Velmora-Download-Mode:full\r\n\r\n"));
  EXPECT_FALSE(engine::request_wants_full_download("GET / HTTP/1.1\r\nX-Velmora-Download-Mode: full \r\n\r\n"));
  // The extension is compared without letter case. A name without a dot, such as "mp4", has no
  // extension and gets the Matroska default.
  EXPECT_EQ(engine::stream_content_type("A.MP4"), "video/mp4");
  EXPECT_EQ(engine::stream_content_type("a.m4v"), "video/mp4");
  EXPECT_EQ(engine::stream_content_type("a.webm"), "video/webm");
  EXPECT_EQ(engine::stream_content_type("a.avi"), "video/x-msvideo");
  EXPECT_EQ(engine::stream_content_type("a.mkv"), "video/x-matroska");
  EXPECT_EQ(engine::stream_content_type("mp4"), "video/x-matroska");
}

TEST(HlsPlaylist, EveryUriBecomesAbsolute) {
  // Relative names resolve against the folder of this URL, up to and including "/live/", and
  // rooted ones against its origin with the port. The query and fragment must not reach any
  // rewritten URI.
  const std::string final_url = "https://cdn.example:8443/live/index.m3u8?token=secret#x";
  const std::string playlist =
      "#EXTM3U\r\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\r\n"
      "#EXT-X-MAP:URI=\"/init/init.mp4\",BYTERANGE=\"100@0\"\n"
      "#EXT-X-SESSION-DATA:DATA-ID=\"x\",URI=\"data:text/plain,hi\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"https://other.example/a.m3u8\"\n"
      "# a comment URI=\"keep.me\"\n"
      "#EXTINF:4.0,\n"
      "seg1.ts\n"
      "  /abs/seg2.ts  \n"
      "https://mirror.example/seg3.ts\n"
      "\n"
      "file:///etc/passwd\n"
      "//evil.example/x.ts\n";
  // "key.bin" joins the folder, while "/init/init.mp4" joins the origin. URI attributes are
  // rewritten in tags but not in plain comments, and data: and https: values stay. On a line of
  // its own, a file: address is treated as a relative name and "//evil.example" is put behind the
  // origin, so both still lead to the playlist's own host. Carriage returns and outer blanks go,
  // and empty lines stay.
  EXPECT_EQ(engine::rewrite_hls_playlist(playlist, final_url),
            "#EXTM3U\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example:8443/live/key.bin\",IV=0x1\n"
            "#EXT-X-MAP:URI=\"https://cdn.example:8443/init/init.mp4\",BYTERANGE=\"100@0\"\n"
            "#EXT-X-SESSION-DATA:DATA-ID=\"x\",URI=\"data:text/plain,hi\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"https://other.example/a.m3u8\"\n"
            "# a comment URI=\"keep.me\"\n"
            "#EXTINF:4.0,\n"
            "https://cdn.example:8443/live/seg1.ts\n"
            "https://cdn.example:8443/abs/seg2.ts\n"
            "https://mirror.example/seg3.ts\n"
            "\n"
            "https://cdn.example:8443/live/file:///etc/passwd\n"
            "https://cdn.example:8443//evil.example/x.ts\n");
  // The last line gets its line feed too; a URL without "://" has no origin.
  EXPECT_EQ(engine::rewrite_hls_playlist("a.ts", "dir/list.m3u8"), "dir/a.ts\n");
  EXPECT_EQ(engine::rewrite_hls_playlist("/a.ts", "list.m3u8"), "list.m3u8//a.ts\n");
}

}  // namespace
