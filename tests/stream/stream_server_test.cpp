// The local stream server as a player meets it, through curl and raw sockets: the gate, ranges,
// HEAD, the replies of a failed or odd stream, seeks that supersede older requests, and stops.

#include "stream_harness.hpp"

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace stream_test {
namespace {

constexpr uint64_t kSmall = 1000;

rt::Task<bool> is_prefetch(StreamServer handles, std::string key) {
  auto lock = co_await handles.registry->lock.read();
  co_return handles.registry->value.at(key).prefetch->load();
}

struct ServerTest : ::testing::Test {
  test_support::TempDir dir;
  StreamHarness harness;
  std::shared_ptr<FakeTorrentFiles> files;
  LocalStream stream;

  // A torrent stream of a file of `size` pattern bytes, ready to serve (all of it readable).
  void serve_file(uint64_t size, std::string_view content_type = "video/x-matroska") {
    files = std::make_shared<FakeTorrentFiles>(make_pattern_file(dir.path, size));
    files->release_all();
    stream = harness.start(StreamHarness::torrent_source());
    harness.publish(stream.key, StreamTorrentReady{std::string(content_type), files, 0});
  }
};

TEST_F(ServerTest, GateRefusesForeignOriginsHostsAndMethods) {
  serve_file(kSmall);
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"plain GET", {}, 200},
      {"Origin null", {"-H", "Origin: null"}, 200},
      {"empty Origin", {"-H", "Origin;"}, 200},
      {"a loopback page's Origin", {"-H", "Origin: http://127.0.0.1:8080"}, 403},
      {"a web page's Origin", {"-H", "Origin: https://example.com"}, 403},
      {"LOCALHOST with a port", {"-H", "Host: LOCALHOST:9999"}, 200},
      {"[::1] with a port", {"-H", "Host: [::1]:9999"}, 200},
      {"127.0.0.1 alone", {"-H", "Host: 127.0.0.1"}, 200},
      {"no Host at all", {"-H", "Host:"}, 200},
      {"a private network host", {"-H", "Host: 192.168.1.10:8080"}, 403},
      {"a rebinding name", {"-H", "Host: localhost.attacker.example"}, 403},
      {"lower-case method", {"-X", "get"}, 403},
      {"POST", {"-X", "POST", "-d", "x"}, 403},
  };
  for (const auto& c : cases) {
    const auto reply = curl(stream.url, c.args);
    EXPECT_EQ(reply.status, c.status) << c.name;
  }
  // The refusal is one fixed reply, and the entry keeps serving others afterwards.
  EXPECT_EQ(raw_exchange(port_of(stream.url), "DELETE /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(curl(stream.url).body, pattern_bytes(0, kSmall));
}

TEST_F(ServerTest, RangesOfASmallFile) {
  serve_file(kSmall);
  struct Case {
    std::string_view range;  // the Range header's value; empty: none
    int status;
    std::string_view content_range;
    uint64_t begin = 0, end = 0;  // body, end exclusive
  } cases[] = {
      {"", 200, "", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-200", 206, "bytes 800-999/1000", 800, 1000},
      {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 1000},
      {"bytes=1000-", 416, "bytes */1000"},
      {"bytes=-0", 416, "bytes */1000"},
      {"bytes=0-1,5-6", 206, "bytes 0-1/1000", 0, 2},
      {"items=0-5", 416, "bytes */1000"},
      {"bytes=+5-+9", 206, "bytes 5-9/1000", 5, 10},
      {"bytes=abc-", 416, "bytes */1000"},
      {"bytes=99999999999999999999-", 416, "bytes */1000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (!c.range.empty()) args = {"-H", "Range: " + std::string(c.range)};
    const auto reply = curl(stream.url, args);
    EXPECT_EQ(reply.status, c.status) << c.range;
    if (!c.content_range.empty()) {
      EXPECT_EQ(reply.header("Content-Range").value_or(""), c.content_range) << c.range;
    }
    if (c.status == 416) {
      EXPECT_EQ(reply.header("Content-Length").value_or(""), "0") << c.range;
      continue;
    }
    EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(c.end - c.begin)) << c.range;
    EXPECT_EQ(reply.header("Accept-Ranges").value_or(""), "bytes") << c.range;
    EXPECT_EQ(reply.body, pattern_bytes(c.begin, c.end)) << c.range;
  }
  // Two Range lines: an unsatisfiable first one is passed over.
  const std::string both =
      raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\nRange: bytes=5000-\r\nrange: bytes=10-19\r\n\r\n");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 206 Partial Content\r\n")) << both;
  EXPECT_NE(both.find("Content-Range: bytes 10-19/1000\r\n"), std::string::npos);
  EXPECT_TRUE(both.ends_with("\r\n\r\n" + pattern_bytes(10, 20)));
}

TEST_F(ServerTest, HeadGivesTheHeadAlone) {
  serve_file(kSmall, "video/mp4");
  const std::string reply = raw_exchange(port_of(stream.url), "HEAD /stream HTTP/1.1\r\nRange: bytes=100-\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes 100-999/1000\r\nContent-Length: 900\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(files->opens().empty()) << "a HEAD opens no file stream";
}

TEST_F(ServerTest, HeadsWithoutAnEndAreServedAtTheLimit) {
  serve_file(kSmall);
  // 16 KiB of one never-ending header line: processed as it stands, a GET with no Range.
  std::string head = "GET /stream HTTP/1.1\r\nX-Filler: ";
  head.resize(16 * 1024, 'a');
  const std::string reply = raw_exchange(port_of(stream.url), head);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 64);
  EXPECT_TRUE(reply.ends_with(pattern_bytes(0, kSmall)));
  // Junk that is no request at all gets the refusal, never a crash.
  EXPECT_TRUE(
      raw_exchange(port_of(stream.url), std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9)).starts_with("HTTP/1.1 403"));
}

TEST_F(ServerTest, RepliesOfStreamsThatCannotBeServed) {
  stream = harness.start(StreamHarness::torrent_source());
  // Failed preparation: 502 with the reason, the body left out for HEAD.
  harness.publish(stream.key, StreamFailed{"No playable video files found inside torrent"});
  const std::string body = "Torrent stream failed: No playable video files found inside torrent";
  EXPECT_EQ(raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(raw_exchange(port_of(stream.url), "HEAD /stream HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));

  // An empty file: 404. A length the metadata does not know is learned from a stream; a stream
  // that cannot be opened: 500.
  auto empty = std::make_shared<FakeTorrentFiles>(make_pattern_file(dir.path, 0));
  harness.publish(stream.key, StreamTorrentReady{"video/x-matroska", empty, 0});
  EXPECT_EQ(raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto hidden = std::make_shared<FakeTorrentFiles>(make_pattern_file(dir.path, kSmall));
  hidden->release_all();
  hidden->hide_length(true);
  harness.publish(stream.key, StreamTorrentReady{"video/x-matroska", hidden, 0});
  EXPECT_EQ(curl(stream.url, {"-r", "0-9"}).header("Content-Range").value_or(""), "bytes 0-9/1000");
  hidden->fail_opens(true);
  EXPECT_EQ(raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, RequestsWaitForReadinessAndEndWithTheStop) {
  stream = harness.start(StreamHarness::torrent_source());
  // A child started meanwhile (a player, say) does not inherit the listener.
  test_support::ChildProcess child({"/usr/bin/sleep", "60"});
  // A request waiting for a stream still being prepared, then its stop: closed without a reply.
  RawClient waiting(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n");
  harness.stop(stream.key);
  EXPECT_EQ(waiting.read_all(), "");
  // The listener is gone with the stop.
  EXPECT_TRUE(connection_refused(port_of(stream.url), 5s));
}

TEST_F(ServerTest, PreparationEndingWithoutStatusClosesWaitingRequests) {
  stream = harness.start(StreamHarness::torrent_source());
  RawClient waiting(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n");
  harness.drop_preparation(stream.key);
  EXPECT_EQ(waiting.read_all(), "");
}

TEST_F(ServerTest, ANewerSeekSupersedesTheOlderRequest) {
  StreamLimits limits;
  limits.seek_threshold = 64 * 1024;  // a small file stands in for a long episode
  limits.tail_window = 32 * 1024;
  limits.tail_min_file = 128 * 1024;
  limits.body_buffer = 16 * 1024;
  StreamHarness h(limits);
  files = std::make_shared<FakeTorrentFiles>(make_pattern_file(dir.path, 1 << 20));
  files->release(0, 40 * 1024);  // the first request soon waits for a piece
  stream = h.start(StreamHarness::torrent_source());
  h.publish(stream.key, StreamTorrentReady{"video/x-matroska", files, 0});
  test_support::LogCapture log;

  std::string first;
  std::thread player([&] { first = raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(log.wait_for("HTTP stream first", 1, 10s));

  // The index at the file's end is read meanwhile: not tracked, so the first request goes on.
  files->release((1 << 20) - 32 * 1024, 1 << 20);
  const auto tail = curl(stream.url, {"-r", std::to_string((1 << 20) - 32 * 1024) + "-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(log.count("superseded"), 0u);
  EXPECT_FALSE(h.seek_signalled(stream.key));

  // A seek far into the file: the first request stops while it waits for its piece.
  files->release(512 * 1024, 1 << 20);
  const auto seek = curl(stream.url, {"-r", std::to_string(512 * 1024) + "-"});
  EXPECT_EQ(seek.body, pattern_bytes(512 * 1024, 1 << 20));
  player.join();
  EXPECT_TRUE(log.contains("HTTP stream superseded while waiting for piece (start=0 stopped)"));
  EXPECT_LT(first.size(), (1u << 20) / 2);
  EXPECT_TRUE(h.seek_signalled(stream.key));

  const auto opens = files->opens();
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_FALSE(opens[0].options.seek);
  EXPECT_EQ(opens[1].options.read_ahead, 32u * 1024) << "the tail gets a window of its own size";
  EXPECT_TRUE(opens[2].options.seek);
  EXPECT_FALSE(opens[2].options.read_ahead.has_value()) << "the engine's own read-ahead";
  EXPECT_TRUE(files->wait_for_open_streams_at_most(0, 5s)) << "a superseded request lets its stream go";
}

// A complete file goes out straight from the disk, and its replies still end on a newer seek or
// when the torrent stops. The players read nothing at first, so each reply waits with a full socket.
TEST_F(ServerTest, ACompleteFileIsReadThroughItsStreamAndStopsLikeAnyOther) {
  constexpr uint64_t kSize = 48 * 1024 * 1024;  // more than loopback sockets buffer
  serve_file(kSize);
  test_support::LogCapture log;
  const uint16_t port = port_of(stream.url);

  // Every byte goes through the stream's reads, so the engine sees where the player is.
  const auto first = curl(stream.url, {"-r", "1000-1049575"});
  EXPECT_EQ(first.body, pattern_bytes(1000, 1049576));
  EXPECT_EQ(files->bytes_read(), 1048576u);

  RawClient playing(port, "GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(files->wait_for_opens(2, 10s));
  RawClient downloading(port, "GET /stream HTTP/1.1\r\nX-Velmora-Download-Mode: full\r\n\r\n");
  ASSERT_TRUE(files->wait_for_opens(3, 10s));
  const auto seek = curl(stream.url, {"-r", "16777216-16777315"});
  EXPECT_EQ(seek.body, pattern_bytes(16777216, 16777316));
  const std::string superseded = playing.read_all(30s);
  EXPECT_LT(superseded.size(), kSize) << "the older request went on";
  EXPECT_TRUE(log.contains("HTTP stream superseded by newer seek (start=0 stopped)"));

  files->stop();
  const std::string stopped = downloading.read_all(30s);
  EXPECT_TRUE(stopped.starts_with("HTTP/1.1 200 OK\r\n")) << stopped.substr(0, 200);
  EXPECT_LT(stopped.size(), kSize) << "the download went on after the torrent stopped";
}

TEST_F(ServerTest, WholeFileDownloadsNeitherSupersedeNorGetSuperseded) {
  StreamLimits limits;
  limits.body_buffer = 16 * 1024;
  StreamHarness h(limits);
  files = std::make_shared<FakeTorrentFiles>(make_pattern_file(dir.path, 256 * 1024));
  files->release(0, 64 * 1024);
  stream = h.start(StreamHarness::torrent_source());
  h.publish(stream.key, StreamTorrentReady{"video/x-matroska", files, 0});
  *h.handles().read_ahead_to_end = true;

  std::string download;
  std::thread saver([&] {
    download = raw_exchange(port_of(stream.url), "GET /stream HTTP/1.1\r\nx-velmora-download-mode: FULL\r\n\r\n");
  });
  ASSERT_TRUE(files->wait_for_opens(1, 10s));
  const auto play = curl(stream.url, {"-r", "0-99"});  // a player's request meanwhile
  EXPECT_EQ(play.body, pattern_bytes(0, 100));
  files->release_all();
  saver.join();
  EXPECT_TRUE(download.ends_with(pattern_bytes(0, 256 * 1024))) << "the download was not cut off";
  const auto opens = files->opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].options.read_ahead, kReadAheadToEnd);
  EXPECT_EQ(opens[1].options.read_ahead, kReadAheadToEnd) << "the whole-episode read-ahead switch";
}

TEST(StreamStart, KeysListenersAndReuse) {
  StreamHarness h;
  const auto source = StreamHarness::torrent_source();
  const auto ep1 = h.start(source, 1);
  const auto again = h.start(source, 1);
  const auto ep2 = h.start(source, 2);
  EXPECT_EQ(ep1.key, source.info_hash.value() + ":ep1");
  EXPECT_EQ(again.url, ep1.url);
  EXPECT_NE(ep2.url, ep1.url);
  EXPECT_EQ(h.preparation_count(2), 2u) << "the second start of episode 1 prepared nothing";
  EXPECT_TRUE(ep1.url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(ep1.url.ends_with("/stream"));

  // A prefetch leaves its entry a prefetch until the episode is asked for in earnest.
  const auto next = h.start(source, 3, /*prefetch=*/true);
  auto prefetch_flag = [&](const std::string& key) { return h.runtime().block_on(is_prefetch(h.handles(), key)); };
  EXPECT_TRUE(prefetch_flag(next.key));
  h.start(source, 3, /*prefetch=*/true);
  EXPECT_TRUE(prefetch_flag(next.key));
  h.start(source, 3);
  EXPECT_FALSE(prefetch_flag(next.key));
}

TEST(StreamStart, DirectSourcesAreReadyAtOnce) {
  StreamHarness h;
  TorrentSource source;
  source.title = "Episode 1";
  source.magnet = "  https://cdn.example/video.mp4  ";
  const auto stream = h.start(source, 1);
  EXPECT_EQ(stream.kind, StreamKind::direct);
  EXPECT_EQ(
      stream.key, "stream-" + [&] {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (unsigned char c : source.magnet) hash = (hash ^ c) * 0x100000001b3ull;
        return fmt::format("{:x}", hash);
      }() + ":ep1");
  EXPECT_EQ(h.preparation_count(), 0u) << "a direct stream needs no preparation";
}

}  // namespace
}  // namespace stream_test

namespace stream_test {
namespace {

rt::Task<void> fill_slots(StreamServer handles, std::string key, std::optional<size_t> torrent,
                          std::optional<size_t> file) {
  std::shared_ptr<TorrentIdSlot> id_slot;
  std::shared_ptr<FileIdSlot> file_slot;
  {
    auto lock = co_await handles.registry->lock.read();
    id_slot = handles.registry->value.at(key).torrent_id;
    file_slot = handles.registry->value.at(key).file_id;
  }
  {
    auto lock = co_await id_slot->mutex.lock();
    id_slot->value = torrent;
  }
  auto lock = co_await file_slot->mutex.lock();
  file_slot->value = file;
}

TEST(StreamStart, OtherStreamsOfATorrent) {
  StreamHarness h;
  const auto source = StreamHarness::torrent_source();
  const auto ep1 = h.start(source, 1);
  const auto ep2 = h.start(source, 2);
  const auto ep3 = h.start(source, 3);
  h.runtime().block_on(fill_slots(h.handles(), ep1.key, 7, 0));
  h.runtime().block_on(fill_slots(h.handles(), ep2.key, 7, 1));
  h.runtime().block_on(fill_slots(h.handles(), ep3.key, 9, std::nullopt));
  auto& rt = h.runtime();
  const TorrentIdSlot* own1 = h.slots(ep1.key).torrent_id.get();
  const TorrentIdSlot* own3 = h.slots(ep3.key).torrent_id.get();
  EXPECT_EQ(rt.block_on(other_stream_files(h.handles(), own1, 7)), (std::vector<size_t>{1}));
  EXPECT_EQ(rt.block_on(other_stream_files(h.handles(), nullptr, 7)), (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(rt.block_on(other_stream_files(h.handles(), own3, 9)).empty()) << "its own entry does not count";
  EXPECT_TRUE(rt.block_on(find_stream_torrent(h.handles(), own1, 7)));
  EXPECT_FALSE(rt.block_on(find_stream_torrent(h.handles(), own3, 9)));
  EXPECT_TRUE(rt.block_on(find_stream_torrent(h.handles(), nullptr, 9)));
  EXPECT_FALSE(rt.block_on(find_stream_torrent(h.handles(), nullptr, 8)));
}

}  // namespace
}  // namespace stream_test
