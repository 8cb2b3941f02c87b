// Real players and servers around the stream service: mpv plays and seeks a torrent stream whose
// pieces arrive over time, and direct and HLS sources through the proxy (python's HTTP server with
// ranges, ffmpeg's HLS output); curl checks what the proxy relays.

#include "stream_harness.hpp"

#include <fmt/format.h>

#include "libpeerweave-core/metainfo.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/log_capture.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/torrent_file_list.hpp"
#include "torrent/provider/playable_file.hpp"

namespace stream_test {
namespace {

namespace fs = std::filesystem;
using test_support::FixtureServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TempDir;
using test_support::read_file;

TorrentSource direct_source(const std::string& url) {
  TorrentSource s;
  s.title = "Episode 1";
  s.magnet = url;
  return s;
}

TEST(Playback, MpvPlaysAndSeeksATorrentStream) {
  TempDir dir;
  const fs::path video = dir.path / "ep.mkv";
  make_test_video(video, 12, 6000);
  StreamHarness h;
  auto files = std::make_shared<FakeTorrentFiles>(video);
  files->release(0, 3 << 20);  // the swarm has delivered the start of the episode so far
  const auto stream = h.start(StreamHarness::torrent_source(), 1);
  h.publish(stream.key, StreamTorrentReady{"video/x-matroska", files, 0});
  test_support::LogCapture log;

  // No read-ahead cache of the player's own, so that its reads follow playback and its seek.
  MpvPlayer mpv(stream.url, dir.path, {"--cache=no"});
  ASSERT_TRUE(mpv.wait_number(
      "playback-time", [](double t) { return t > 1.0; }, 60s))
      << "playback did not start";
  // The rest arrives; a seek ahead lands, and a seek back (nothing the player still holds) goes out
  // as a request of its own. A seek ahead may be served by reading on: the player reads forward
  // when the target is within its socket's buffer. mpv reports the target as its playback time as
  // soon as a seek starts, so a seek has landed only once playback has gone on past the target.
  files->release_all();
  ASSERT_TRUE(mpv.command(R"(["seek", 9, "absolute"])"));
  EXPECT_TRUE(mpv.wait_number(
      "playback-time", [](double t) { return t >= 9.5; }, 60s))
      << "the seek did not land";
  const size_t requests_before = files->opens().size();
  ASSERT_TRUE(mpv.command(R"(["seek", 2, "absolute"])"));
  EXPECT_TRUE(mpv.wait_number(
      "playback-time", [](double t) { return t >= 2.5 && t < 6.0; }, 60s))
      << "the seek back did not land";
  EXPECT_GT(files->opens().size(), requests_before);
  EXPECT_GE(log.count("HTTP stream request: start="), 2u);
  EXPECT_NEAR(mpv.number("duration").value_or(0), 12.0, 0.5);
}

TEST(Proxy, DirectFileIsRelayedWholeRangedAndInChunks) {
  TempDir dir;
  constexpr uint64_t kSize = 20 << 20;
  make_pattern_file(dir.path, kSize);
  RangeHttpServer upstream(dir.path);
  StreamHarness h;
  const auto stream = h.start(direct_source(upstream.url("/pattern-20971520.bin")), 1);

  const auto whole = curl(stream.url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length").value_or(""), std::to_string(kSize));
  EXPECT_TRUE(whole.body == pattern_bytes(0, kSize)) << "the relayed file differs";
  size_t chunk_requests = 0;
  for (const auto& r : upstream.requests()) chunk_requests += r.find("bytes=") != std::string::npos;
  EXPECT_EQ(chunk_requests, 19u) << "the parallel fetch asks for every megabyte after the first";

  const auto part = curl(stream.url, {"-r", "5000000-5000999"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 5000000-5000999/20971520");
  EXPECT_TRUE(part.body == pattern_bytes(5000000, 5001000));
  EXPECT_EQ(upstream.requests().back(), "GET /pattern-20971520.bin bytes=5000000-5000999");

  const std::string head = raw_exchange(port_of(stream.url), "HEAD /stream HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: 20971520\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(upstream.requests().back(), "HEAD /pattern-20971520.bin -");
}

TEST(Proxy, AnUpstreamThatDoesNotSayItTakesRangesIsProbedOnce) {
  TempDir dir;
  constexpr uint64_t kSize = 9 << 20;
  make_pattern_file(dir.path, kSize);
  RangeHttpServer upstream(dir.path, /*accept_ranges=*/false);
  StreamHarness h;
  const auto stream = h.start(direct_source(upstream.url("/pattern-9437184.bin")), 1);
  EXPECT_TRUE(curl(stream.url).body == pattern_bytes(0, kSize));
  const auto requests = upstream.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1], "GET /pattern-9437184.bin bytes=0-0");
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /pattern-9437184.bin bytes=8388608-9437183"),
            requests.end());
}

TEST(Proxy, MpvPlaysADirectSourceAndSeeks) {
  TempDir dir;
  make_test_video(dir.path / "ep.mkv", 12, 6000);
  RangeHttpServer upstream(dir.path);
  StreamHarness h;
  const auto stream = h.start(direct_source(upstream.url("/ep.mkv")), 1);
  MpvPlayer mpv(stream.url, dir.path);
  ASSERT_TRUE(mpv.wait_number(
      "playback-time", [](double t) { return t > 1.0; }, 60s));
  ASSERT_TRUE(mpv.command(R"(["seek", 8, "absolute"])"));
  EXPECT_TRUE(mpv.wait_number(
      "playback-time", [](double t) { return t >= 8.5; }, 60s));
}

struct HlsCase {
  std::string_view name;
  std::vector<std::string> segment_args;
};

TEST(Proxy, HlsPlaylistsPlayWithEveryUriRewritten) {
  const HlsCase cases[] = {
      {"MPEG-TS segments", {}},
      // fMP4 segments need their init section, named in an #EXT-X-MAP URI attribute: left relative,
      // the player would ask the local server for it and get the playlist again.
      {"fMP4 segments", {"-hls_segment_type", "fmp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.path / "live");
    std::vector<std::string> output{"-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod"};
    output.insert(output.end(), c.segment_args.begin(), c.segment_args.end());
    output.push_back((dir.path / "live" / "index.m3u8").string());
    ASSERT_TRUE(ffmpeg_test_source(6, false, output));
    RangeHttpServer upstream(dir.path);
    StreamHarness h;
    const auto stream = h.start(direct_source(upstream.url("/live/index.m3u8?tok=abc")), 1);

    const auto playlist = curl(stream.url);
    EXPECT_EQ(playlist.header("Content-Type").value_or(""), "application/vnd.apple.mpegurl");
    const std::string base = upstream.url("/live/");
    size_t uris = 0;
    for (auto line : request_lines(playlist.body)) {
      if (line.empty()) continue;
      if (line.find("URI=\"") != std::string_view::npos) {
        EXPECT_NE(line.find("URI=\"" + base), std::string_view::npos) << line;
        ++uris;
      } else if (!line.starts_with("#")) {
        EXPECT_TRUE(line.starts_with(base)) << line;
        EXPECT_EQ(line.find("tok="), std::string_view::npos) << "the playlist's query stays behind";
        ++uris;
      }
    }
    EXPECT_GE(uris, 3u);

    const std::string head = raw_exchange(port_of(stream.url), "HEAD /stream HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(
        head.ends_with("Content-Length: " + std::to_string(playlist.body.size()) + "\r\nConnection: close\r\n\r\n"))
        << head;
    EXPECT_EQ(upstream.requests().back(), "GET /live/index.m3u8?tok=abc -") << "a playlist is fetched whole";

    MpvPlayer mpv(stream.url, dir.path);
    EXPECT_TRUE(mpv.wait_number(
        "playback-time", [](double t) { return t > 4.0; }, 60s))
        << "HLS did not play";
  }
}

// Upstream failures seen by the player, with limits short enough for a test.
struct ProxyFailures : ::testing::Test {
  FixtureServer upstream;
  // Short enough for a test, long enough that a loaded machine still answers within them.
  StreamLimits limits = [] {
    StreamLimits l;
    l.proxy_headers = 3s;
    l.proxy_stall = 2s;
    l.proxy_chunk_retry = {1ms, 1ms, 1ms};
    l.proxy_in_flight = 2;
    return l;
  }();
  StreamHarness h{limits};
  test_support::LogCapture log;

  std::string fetch(const std::string& path) {
    const auto stream = h.start(direct_source(upstream.url(path)), 1);
    return raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n", 60s);
  }
};

TEST_F(ProxyFailures, RefusedSilentAndStalledUpstreams) {
  upstream.route("/404", Reply::with_status(404));
  upstream.route("/500", Reply::with_status(500));
  Reply silent;
  silent.stall = true;
  upstream.route("/silent", silent);
  Reply stalls = Reply::text(std::string(4096, 'v'), "video/mp4");
  stalls.stall_after_body_bytes = 1000;
  upstream.route("/stalls", stalls);

  const std::string bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(fetch("/404"), bad_gateway);
  EXPECT_EQ(fetch("/500"), bad_gateway);
  EXPECT_EQ(fetch("/silent"), "HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(log.contains("Direct stream: upstream headers timed out after 3s"));
  const std::string cut = fetch("/stalls");
  EXPECT_TRUE(
      cut.starts_with("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 4096"));
  EXPECT_TRUE(cut.ends_with(std::string(1000, 'v')));
  EXPECT_TRUE(log.contains("Direct stream: upstream stalled > 2s, closing"));
  // A link that is no web address, or one that would smuggle header lines upstream, is never
  // fetched.
  const size_t asked = upstream.requests().size();
  for (std::string link :
       {std::string("http://"), upstream.url("/404") + "\r\nX-Injected: 1", upstream.url("/\"404\"")}) {
    EXPECT_EQ(raw_exchange(port_of(h.start(direct_source(link), 2).url), "GET /stream HTTP/1.1\r\n\r\n"), bad_gateway)
        << link;
  }
  EXPECT_EQ(upstream.requests().size(), asked);
}

TEST(Proxy, TheRangeGoesUpstreamAsText) {
  FixtureServer upstream;
  upstream.route("/v.mp4", Reply::text("0123456789", "video/mp4").header("Accept-Ranges", "bytes"));
  StreamHarness h;
  const auto stream = h.start(direct_source(upstream.url("/v.mp4")), 1);
  (void)raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\nRange: bytes=0-\xff\xc3\r\n\r\n");
  ASSERT_FALSE(upstream.requests().empty());
  EXPECT_EQ(upstream.requests().front().headers.get("Range").value_or("-"), "bytes=0-\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ProxyChunks, ChunksThatNeverGetTheirRangeFallBackOnce) {
  FixtureServer upstream;
  // Says it takes ranges, then answers every request with the whole file. Owned by the handler:
  // the fixture may still answer a request after the test body ended.
  auto body = std::make_shared<const std::string>(pattern_bytes(0, 9 << 20));
  upstream.route("/ignores-ranges", [body](const RecordedRequest&) {
    return Reply::text(*body, "video/mp4").header("Accept-Ranges", "bytes");
  });
  StreamLimits limits;
  limits.proxy_chunk_retry = {1ms, 1ms, 1ms};
  limits.proxy_in_flight = 2;
  StreamHarness h(limits);
  const auto stream = h.start(direct_source(upstream.url("/ignores-ranges")), 1);
  const std::string reply = raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n", 120s);
  const size_t head_end = reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(reply.size() - head_end, 1u << 20) << "only the first part reached the player";
  auto count = [&](std::string_view range) {
    size_t n = 0;
    for (const auto& r : upstream.requests()) n += r.headers.get("Range").value_or("") == range;
    return n;
  };
  EXPECT_EQ(count("bytes=1048576-2097151"), 4u) << "four attempts at the first chunk";
  EXPECT_EQ(count("bytes=1048576-9437183"), 1u) << "then one request for the rest";
}

TEST(ProxyPlayerLeaves, EveryChunkFetchIsCancelled) {
  FixtureServer upstream;
  auto body = std::make_shared<const std::string>(pattern_bytes(0, 16 << 20));
  upstream.route("/file", [body](const RecordedRequest& r) {
    if (r.headers.get("Range")) {
      Reply held;
      held.stall = true;  // answered never: only our side can end these
      return held;
    }
    return Reply::text(*body, "video/mp4").header("Accept-Ranges", "bytes");
  });
  StreamHarness h;  // the default limits: nothing upstream times out during the test
  const auto stream = h.start(direct_source(upstream.url("/file")), 1);
  {
    RawClient player(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(upstream.wait_for_requests(1 + 12, 10s)) << "the chunk fetches did not start";
  }
  EXPECT_TRUE(upstream.wait_for_closed(upstream.connections_accepted(), 10s))
      << "upstream connections left open after the player left";
}

TEST(BatchTorrent, TheEpisodesFileIsChosenInARealBatch) {
  TempDir dir;
  const fs::path root = dir.path / "[Group] Show (01-12) [1080p]";
  fs::create_directories(root / "Extras");
  for (int n = 1; n <= 12; ++n)
    test_support::write_file(root / fmt::format("[Group] Show - {:02} [1080p][{:08X}].mkv", n, 0xA1B2C3D0u + n),
                              std::string(1000 + n, 'e'));
  test_support::write_file(root / "Extras" / "[Group] Show - NCOP [1080p].mkv", std::string(50000, 'o'));
  test_support::write_file(root / "[Group] Show - 05.5 [1080p].mkv", std::string(900, 'h'));
  test_support::write_file(root / "Show.nfo", "info");
  const fs::path torrent = dir.path / "batch.torrent";
  make_batch_torrent(root, 16384, torrent);
  const std::string bytes = read_file(torrent);
  auto parsed = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(bytes));
  ASSERT_TRUE(parsed.ok());
  const auto entries = torrent_file_entries(parsed->info);
  ASSERT_EQ(entries.size(), 15u);

  for (uint32_t n = 1; n <= 12; ++n) {
    auto pick = velmora_anime::torrent::provider::pick_playable_file(entries, std::nullopt, n);
    ASSERT_TRUE(pick.ok()) << n;
    EXPECT_NE(pick->name.find(fmt::format("Show - {:02} [1080p]", n)), std::string::npos) << n << " " << pick->name;
    EXPECT_EQ(preselect_file_from_bytes(bytes, std::nullopt, n), pick->id);
    EXPECT_TRUE(velmora_anime::torrent::provider::batch_has_episode(n, entries));
  }
  EXPECT_EQ(velmora_anime::torrent::provider::pick_playable_file(entries, std::nullopt, 13).error().message,
            "Episode 13 is not in this torrent");
  EXPECT_FALSE(velmora_anime::torrent::provider::batch_has_episode(13, entries));
  EXPECT_EQ(preselect_file_from_bytes(bytes, std::nullopt, 13), std::nullopt);
  EXPECT_EQ(preselect_file_from_bytes("not a torrent", std::nullopt, 1), std::nullopt);
}

}  // namespace
}  // namespace stream_test
