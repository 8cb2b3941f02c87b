// The live torrent in the situations a player meets: streaming with a seek, a seeder serving a
// corrupted piece, a libtorrent leecher downloading from us, a seeder that goes away.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "harness.hpp"
#include "incoming_check.hpp"
#include "peer_tasks.hpp"

namespace live_test {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

// Reads `len` bytes at the stream's position, in 64 KiB reads; fails once `limit` has passed.
rt::Task<EvResult<std::string>> read_n(FileStream& s, std::size_t len, rt::Duration limit = 120s) {
  const rt::Instant start = co_await rt::now();
  const rt::Instant deadline = start + limit;
  std::string out;
  std::vector<std::uint8_t> buf(64 * KiB);
  while (out.size() < len) {
    auto want = MutByteSpan(buf).first(std::min(buf.size(), len - out.size()));
    auto read = s.read(want);
    auto timed = co_await rt::timeout_at(deadline, std::move(read));
    if (!timed) co_return fail_msg(fmt::format("read {} of {} bytes before the time limit", out.size(), len));
    auto& n = *timed;
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

std::size_t pieces_had(const LiveHandle& live, std::uint32_t from, std::uint32_t to) {
  auto n = live->read_bookkeeping([&](const DownloadBookkeeping& b) {
    std::size_t k = 0;
    for (std::uint32_t p = from; p < to; ++p) k += b.has(p);
    return k;
  });
  return n.value();
}

TEST(Streaming, ReadsInPlaybackOrderAndServesASeekBeforeThePiecesInBetween) {
  const std::size_t size = 12 * MiB;
  const std::uint32_t piece = 256 * KiB;
  Swarm swarm(size, piece, 1536 * KiB);
  swarm.add_seeder(1536 * KiB);
  Engine engine;
  AddTorrentOptions o;
  o.confine_to_stream_windows = true;  // as the stream service runs torrents
  auto t = engine.add(swarm, swarm.addrs(), o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);

  {
    auto stream = engine.runtime->block_on(session_create_stream(t, 0, {})).value();
    auto head = engine.runtime->block_on(read_n(*stream, MiB));
    ASSERT_TRUE(head) << head.error().one_line();
    EXPECT_EQ(diff_at(*head, swarm.data.substr(0, MiB)), "");
  }
  // The player seeks to 70 %: the old stream goes, a new one opens there and pre-empts.
  const std::uint64_t at = size * 7 / 10;
  CreateStreamOptions seek;
  seek.start = at;
  seek.preempt = true;
  auto stream = engine.runtime->block_on(session_create_stream(t, 0, seek)).value();
  auto first = engine.runtime->block_on(read_n(*stream, 64 * KiB));
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(diff_at(*first, swarm.data.substr(at, 64 * KiB)), "");
  const auto seek_piece = static_cast<std::uint32_t>(at / piece);
  const std::uint32_t between_from = 2 * MiB / piece;
  EXPECT_LT(pieces_had(live, between_from, seek_piece), seek_piece - between_from)
      << "the seek waited for every piece before it";
  // The rest of the file from the seek on, while it still downloads.
  auto rest = engine.runtime->block_on(read_n(*stream, size - at - 64 * KiB));
  ASSERT_TRUE(rest) << rest.error().one_line();
  EXPECT_EQ(diff_at(*rest, swarm.data.substr(at + 64 * KiB)), "");
  EXPECT_EQ(stream->position(), size);

  // A stream of the file, now complete, passed over instead of read (its bytes go out from the
  // disk): the stream's record moves as with reads, piece by piece.
  CreateStreamOptions from;
  from.start = MiB;
  auto passing = engine.runtime->block_on(session_create_stream(t, 0, from)).value();
  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    // Limited: the pieces come only while the record tells the schedulers where the stream is.
    const auto more = engine.runtime->block_on(rt::timeout(30s, passing->pass(size)));
    ASSERT_TRUE(more) << "a pass waited 30 s at " << passing->position();
    ASSERT_TRUE(*more) << more->error().one_line();
    if (first) EXPECT_EQ(**more, piece) << "a pass stops at the piece's end, as a read does";
    if (**more == 0) break;
    total += **more;
  }
  EXPECT_EQ(total, size - MiB);
  EXPECT_EQ(passing->position(), size);
  StreamState record;
  live->streams->with_mut(passing->stream_id(), [&](StreamState& st) { record = st; });
  EXPECT_EQ(record.position, size);
  EXPECT_EQ(record.bytes_read, size - MiB);
}

// A read waiting for a piece of a torrent that an error stops ends with an error at once, instead
// of waiting for a piece nobody fetches any more.
TEST(Streaming, AReadWaitingOnATorrentAnErrorStopsEnds) {
  Swarm swarm(1 * MiB, 64 * KiB);
  swarm.peers.clear();  // nobody sends the piece: the read waits
  Engine engine;
  auto t = engine.add(swarm, {});
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  auto stream = engine.runtime->block_on(session_create_stream(t, 0, {})).value();
  std::optional<EvResult<std::string>> got;
  std::atomic<bool> done{false};
  auto reader = [](FileStream& s, std::optional<EvResult<std::string>>& out, std::atomic<bool>& done) -> rt::Task<void> {
    out = co_await read_n(s, 16 * KiB, 60s);
    done.store(true);
  };
  engine.runtime->spawn_detached(reader(*stream, got, done));
  auto parked = [&] {
    bool waits = false;
    live->streams->with_mut(stream->stream_id(), [&](StreamState& st) { waits = st.waker != nullptr; });
    return waits;
  };
  ASSERT_TRUE(test_support::wait_until(parked, 10s, "the read to wait for the first piece"));
  EXPECT_FALSE(done.load()) << "the read ended before the error";
  (void)live->on_fatal_error(ErrorValue::msg("disk on fire"));
  ASSERT_TRUE(test_support::wait_until([&] { return done.load(); }, 10s, "the waiting read to end"));
  ASSERT_FALSE(*got) << "the read gave data";
  EXPECT_NE(got->error().one_line().find("torrent neither paused nor live"), std::string::npos) << got->error().one_line();
}

// A crawling seeder reserved the pieces a player waits for; a fast seeder that comes in later
// (refused at first, dialled again) takes them over instead of waiting behind it.
TEST(Streaming, AFastSeederTakesOverThePiecesASlowOneHolds) {
  const std::size_t size = 4 * MiB;
  const std::uint32_t piece = 64 * KiB;
  Swarm swarm(size, piece, 16 * KiB);
  auto& fast = swarm.add_seeder(0, {}, 0, true);
  LogCapture log(rt::log::Level::trace);
  Engine engine;
  AddTorrentOptions o;
  o.confine_to_stream_windows = true;
  auto t = engine.add(swarm, swarm.addrs(), o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  auto stream = engine.runtime->block_on(session_create_stream(t, 0, {})).value();
  // The slow seeder holds the stream's first piece well past the urgent steal threshold.
  const auto held_long = [&] {
    auto r = live->read_bookkeeping([&](const DownloadBookkeeping& b) {
      const auto it = b.inflight_pieces.find(0);
      return it != b.inflight_pieces.end() && live->now() - it->second.started >= 1200ms;
    });
    return r.ok() && *r;
  };
  ASSERT_TRUE(test_support::wait_until(held_long, 30s, "the slow seeder to hold the first piece for 1.2 s"));
  fast.command("resume");
  const auto start = std::chrono::steady_clock::now();
  auto head = engine.runtime->block_on(read_n(*stream, MiB));
  ASSERT_TRUE(head) << head.error().one_line();
  EXPECT_EQ(diff_at(*head, swarm.data.substr(0, MiB)), "");
  // The slow seeder alone would need about a minute for this MiB.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The slow seeder held every piece of the window: the fast one got its share by stealing
  // pieces or by helping with them (which of the two depends on timing).
  const auto steals = live->steals.load(), helps = log.count("help piece");
  EXPECT_GE(steals + helps, 1u);
}

// A seeder of corrupted data beside an honest one. Alone on a piece that fails, the corrupting
// seeder is banned at once; sharing failed pieces with the honest one (large pieces are fetched by
// several peers), each such piece is fetched again by one peer and the corrupting seeder is found
// by its chunks. Either way it is never dialled again, and the honest seeder is never dropped.
TEST(CorruptedSeeder, TheCorruptingPeerIsBannedAndTheHonestOneKept) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t piece;
    bool honest_waits;  // the honest seeder refuses peers until a piece has failed
    std::uint32_t honest_limit;  // bytes a second; slowed, it cannot serve every piece before the other seeder has a part
  };
  const Case cases[] = {
      {"alone on a piece", 4 * MiB, 64 * KiB, true, 0},
      {"sharing pieces", 6 * MiB, 256 * KiB, false, 1 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm swarm(c.size, c.piece, c.honest_limit, c.honest_waits);
    swarm.add_corrupt_seeder();
    const SocketAddr honest = loopback(swarm.peers[0]->port());
    const SocketAddr corrupt = swarm.addrs()[1];
    LogCapture log(rt::log::Level::debug);
    Engine engine;
    auto t = engine.add(swarm, swarm.addrs());
    auto live = engine.live(t);
    ASSERT_TRUE(live);
    if (c.honest_waits) {
      ASSERT_TRUE(log.wait_for("did not validate", 1, 60s)) << "no piece failed";
      swarm.peers[0]->command("resume");
    }
    ASSERT_TRUE(engine.wait_complete(live, 120s));
    EXPECT_EQ(diff_at(engine.downloaded(swarm), swarm.data), "");
    EXPECT_EQ(log.count(fmt::format("banning peer id={} info_hash={} addr={}", live->id(), live->info_hash(), corrupt)), 1u)
        << log.text();
    std::map<std::string, PeerStats> peers;
    live->peers.peer_stats_snapshot(false, peers);
    const auto& bad = peers.at(to_string(corrupt));
    EXPECT_EQ(bad.outgoing_connection_attempts, 1u) << "the banned seeder was dialled again";
    EXPECT_EQ(bad.state, "not needed");
    // Connected once, and never dropped to be dialled again (a waiting seeder refuses dials first).
    const auto& good = peers.at(to_string(honest));
    EXPECT_EQ(good.outgoing_connections, 1u) << "the honest seeder was dropped";
    if (!c.honest_waits) {
      EXPECT_EQ(good.errors, 0u);
    }
  }
}

TEST(Upload, ALibtorrentLeecherDownloadsTheWholeTorrentFromUs) {
  const std::size_t size = 5 * MiB + 4321;
  Swarm swarm(size, 128 * KiB);
  Engine engine;
  // We already hold the data: the initial check finds every piece.
  write_file(engine.out.path / swarm.name, swarm.data);
  auto& leecher = swarm.add_leecher();
  AddTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(swarm, {loopback(leecher.port())}, o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->chunk_tracker_progress_snapshot()->needed_bytes, 0u);
  auto status = nlohmann::json::parse(leecher.command("wait_seeding 25"));
  EXPECT_TRUE(status.at("is_seeding").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("hash_failures").get<int>(), 0) << "a piece we sent failed its hash";
  EXPECT_GE(live->stats().uploaded_bytes, size);
  EXPECT_EQ(diff_at(read_file(swarm.dir.path / "leech1" / swarm.name), swarm.data), "");
}

TEST(PeerDeath, WorkGoesBackAndTheDeadPeerIsDialledAgainByTheRules) {
  const std::size_t size = 4 * MiB;
  Swarm swarm(size, 256 * KiB, 1 * MiB);
  swarm.add_seeder(512 * KiB);  // the survivor needs seconds for the rest
  Engine engine;
  auto t = engine.add(swarm, swarm.addrs());
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  const SocketAddr gone = loopback(swarm.peers[0]->port());
  // Let the first seeder deliver some data, then kill it: an orderly end of the process would let it
  // serve what we asked of it for a while, and under load the torrent could finish first.
  const bool delivered = engine.runtime->block_on([](LiveHandle l) -> rt::Task<bool> {
    const rt::Instant deadline = l->now() + 60s;
    while (l->counters.downloaded_and_checked_pieces.load() < 4) {
      if (l->now() >= deadline) co_return false;
      auto armed = l->new_pieces_notify.arm();
      if (l->counters.downloaded_and_checked_pieces.load() >= 4) break;
      auto w = armed.wait();
      co_await rt::timeout_at(deadline, std::move(w));
    }
    co_return true;
  }(live));
  ASSERT_TRUE(delivered) << "fewer than 4 pieces in 60 s";
  swarm.peers[0]->kill();
  ASSERT_TRUE(engine.wait_complete(live, 120s));
  EXPECT_EQ(diff_at(engine.downloaded(swarm), swarm.data), "");
  std::map<std::string, PeerStats> peers;
  live->peers.peer_stats_snapshot(false, peers);
  const auto& dead = peers.at(to_string(gone));
  EXPECT_GE(dead.errors, 1u);
  // It had delivered data: it is dialled again after 400 ms, not dropped.
  EXPECT_GE(dead.outgoing_connection_attempts, 2u);
  EXPECT_NE(dead.state, "live");
}

}  // namespace
}  // namespace live_test

namespace live_test {
namespace {

// What the incoming check needs of our session, for one torrent.
class OneTorrent final : public IncomingSession {
 public:
  OneTorrent(InfoHash ih, PeerId me) : ih_(ih), me_(me) {}
  PeerConnectionOptions peer_options() const override { return {}; }
  bool blocklist_contains(const IpAddr&) const override { return false; }
  std::optional<bool> allowlist_contains(const IpAddr&) const override { return std::nullopt; }
  void count_blocked_incoming() override {}
  PeerId peer_id() const override { return me_; }
  void insert_own_address(const IpAddr&) override {}
  std::optional<InfoHash> lookup_req2(const Id20& req2) const override {
    return find_req2(std::vector<InfoHash>{ih_}, req2);
  }

 private:
  InfoHash ih_;
  PeerId me_;
};

rt::Task<IncomingAdmission> admit_one(boost::asio::ip::tcp::acceptor& acceptor, OneTorrent& session, LiveHandle live) {
  auto sock = co_await acceptor.async_accept(boost::asio::use_awaitable);
  const auto remote = sock.remote_endpoint();
  auto split = split_socket(std::move(sock));
  auto check = check_incoming_handshake(session, remote, ConnectionKind::Tcp, PeerHalves{std::move(split.first), std::move(split.second)});
  auto checked = co_await std::move(check);
  if (!checked) {
    ADD_FAILURE() << checked.error().one_line();
    co_return IncomingAdmission::LimitReached;
  }
  co_return add_incoming_peer(live, std::move(checked).value());
}

TEST(Upload, AnIncomingLibtorrentLeecherIsAdmittedAndServed) {
  const std::size_t size = 3 * MiB + 99;
  Swarm swarm(size, 64 * KiB);
  Engine engine;
  write_file(engine.out.path / swarm.name, swarm.data);
  AddTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(swarm, {}, o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  boost::asio::ip::tcp::acceptor acceptor(engine.runtime->executor(), loopback(0));
  const auto port = acceptor.local_endpoint().port();
  OneTorrent session(live->info_hash(), engine.session->config.peer_id);
  swarm.peers.clear();  // only the leecher below: it must get everything from us
  const auto folder = swarm.dir.path / "incoming";
  fs::create_directories(folder);
  LibtorrentPeer::Options lo;
  lo.save_path = folder;
  lo.torrent = swarm.torrent;
  lo.connect = {fmt::format("127.0.0.1:{}", port)};
  LibtorrentPeer leecher(lo);
  // The accept waits on libtorrent's dial, which may never come.
  auto admitted = engine.runtime->block_on(rt::timeout(60s, admit_one(acceptor, session, live)));
  ASSERT_TRUE(admitted.ok()) << "the libtorrent leecher did not dial us within 60 s";
  EXPECT_EQ(*admitted, IncomingAdmission::Accepted);
  auto status = nlohmann::json::parse(leecher.command("wait_seeding 25"));
  EXPECT_TRUE(status.at("is_seeding").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("hash_failures").get<int>(), 0) << "a piece we sent failed its hash";
  EXPECT_EQ(diff_at(read_file(folder / swarm.name), swarm.data), "");
  std::map<std::string, PeerStats> peers;
  live->peers.peer_stats_snapshot(false, peers);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.begin()->second.incoming_connections, 1u);
  EXPECT_GE(peers.begin()->second.uploaded_bytes, size);
}

}  // namespace
}  // namespace live_test
