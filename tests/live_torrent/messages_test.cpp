// The live torrent's handling of one peer's messages, and the matching of received chunks with
// our requests.

#include <gtest/gtest.h>

#include "peer_messages.hpp"
#include "storage_writes.hpp"
#include "upload.hpp"
#include "libpeerweave-peer-protocol/limits.hpp"
#include "live_fixture.hpp"
#include "support/log_capture.hpp"

namespace libpeerweave::test {
namespace {

struct Live : World {
  LiveHandle live;
  Live(std::uint32_t pieces = 10) : World(std::uint64_t{pieces} * 65536, 65536) {
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    live = start_live_torrent(paused(), view(), std::move(tx), rt::CancellationToken()).value();
  }
  ~Live() {
    (void)live->pause();
    runtime->run_until_idle();
  }
};

// Storage whose files read as 0xAB wherever they are.
class PatternStorage final : public TorrentStorage {
 public:
  EvStatus init(const StorageParams&, const TorrentMetadata&) override { return {}; }
  EvStatus read_exact_at(std::size_t file, std::uint64_t, MutByteSpan buf) override {
    reads.push_back(file);
    std::fill(buf.begin(), buf.end(), std::uint8_t{0xAB});
    return {};
  }
  EvStatus write_all_at(std::size_t, std::uint64_t, ByteSpan) override { return {}; }
  EvResult<std::size_t> write_two_parts_at(std::size_t, std::uint64_t, ByteSpan a, ByteSpan b) override {
    return a.size() + b.size();
  }
  EvStatus remove_file(std::size_t, const std::string&) override { return {}; }
  EvStatus remove_directory_if_empty(const std::string&) override { return {}; }
  EvStatus ensure_file_length(std::size_t, std::uint64_t) override { return {}; }
  EvResult<std::unique_ptr<TorrentStorage>> take() override { return std::unique_ptr<TorrentStorage>(); }
  EvStatus on_piece_completed(PieceIndex) override { return {}; }
  std::vector<std::size_t> reads;
};

// A served block that crosses a padding file: the padding reads as zeros whatever the buffer held,
// the files around it come from storage; the read's trace names each file it reaches, the
// padding file too.
TEST(PeerMessages, ServedBlocksReadPaddingAsZeros) {
  struct Case {
    std::uint64_t before, pad;
    std::vector<std::size_t> reads;
    std::size_t files_reached;
  } cases[] = {{4000, 2000, {0, 2}, 3}, {10000, 6384, {0}, 2}};
  for (const auto& c : cases) {
    World w(4 * 65536, 65536);
    w.t.files = files_of(w.t.lengths, {c.before, c.pad, 4 * 65536 - c.before - c.pad});
    w.t.files[1].padding = true;
    auto paused = w.paused();
    auto storage = std::make_unique<PatternStorage>();
    auto* st = storage.get();
    paused.storage = std::move(storage);
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    auto live = start_live_torrent(std::move(paused), w.view(), std::move(tx), rt::CancellationToken()).value();
    std::vector<std::uint8_t> out(16384 + 8, 0xCD);
    auto chunk = live->lengths.chunk_info_from_received(0, 0, 16384);
    ASSERT_TRUE(chunk);
    test_support::LogCapture log(rt::log::Level::trace);
    ASSERT_TRUE(read_chunk(*live, peer(1), *chunk, out));
    EXPECT_EQ(log.count("To read chunk"), c.files_reached) << log.text();
    std::vector<std::uint8_t> want(16384, 0xAB);
    std::fill(want.begin() + static_cast<std::ptrdiff_t>(c.before),
              want.begin() + static_cast<std::ptrdiff_t>(c.before + c.pad), std::uint8_t{0});
    want.resize(out.size(), 0xCD);  // nothing past the block is touched
    EXPECT_EQ(out, want) << c.before;
    EXPECT_EQ(st->reads, c.reads);
    (void)live->pause();
    w.runtime->run_until_idle();
  }
}

// Our answers waiting for a peer's writer stay within the request queue length we announce, with
// an upload limit to wait for or without: past it a fast-extension peer gets rejects, at most as
// many again and at most 64, and then nothing, another peer nothing; metadata requests count
// alike. An answer the writer has taken frees its place.
TEST(Upload, AnswersWaitingForAPeerStayWithinOurRequestQueueLength) {
  struct Case {
    bool fast, limited;
    std::uint64_t reqq = 4, asked = 10;
    std::size_t chunks = 4, rejects = 4;  // rejects for a fast-extension peer
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}, {true, false, 100, 300, 100, 64}};
  for (const auto c : cases) {
    World w(10 * 65536, 65536);
    auto paused = w.paused([&](TorrentShared& s, TorrentMetadata& m) {
      s.options.peer_options.max_requests_per_peer = c.reqq;
      m.info_bytes.assign(40000, 'i');
    });
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    auto live = start_live_torrent(std::move(paused), w.view(), std::move(tx), rt::CancellationToken()).value();
    (void)live->with_bookkeeping([](DownloadBookkeeping& b, LiveLockedState&) {
      for (std::uint32_t i = 0; i < 10; ++i) b.chunk_tracker.mark_piece_have(PieceIndex(i));
      return 0;
    });
    if (c.limited) live->limits->upload.replace(1 << 20, w.clock->now());
    LivePeer p(live, 1);
    p.ctx->peer_fast = c.fast;
    // A limited request reaches the writer through the scheduler, still counted.
    for (std::uint32_t i = 0; i < c.asked; ++i) {
      ASSERT_TRUE(on_download_request(*p.ctx, Request{i % 10, 0, 16384}));
      w.runtime->run_until_idle();
    }
    ASSERT_TRUE(on_ut_metadata_request(*p.ctx, 0));
    std::size_t chunks = 0, rejects = 0, other = 0;
    while (auto r = p.writes.try_recv()) {
      if (std::holds_alternative<WriterRequest::ReadChunkRequest>(r->v)) ++chunks;
      else if (const auto* m = std::get_if<WriterRequest::Message>(&r->v);
               m && std::holds_alternative<msg::RejectRequest>(m->msg->get().v))
        ++rejects;
      else ++other;
    }
    EXPECT_EQ(chunks, c.chunks) << c.fast << c.limited << c.reqq;
    EXPECT_EQ(rejects, c.fast ? c.rejects : 0u) << c.fast << c.limited << c.reqq;
    EXPECT_EQ(other, 0u) << c.fast << c.limited;
    ASSERT_TRUE(on_ut_metadata_request(*p.ctx, 2));
    auto m = p.writes.try_recv();
    EXPECT_TRUE(m && std::holds_alternative<WriterRequest::UtMetadataMsg>(m->v)) << c.fast << c.limited;
    (void)live->pause();
    w.runtime->run_until_idle();
  }
}

// Uploads wait on the torrent's limit, then on the session's, in the order the requests came
// across peers. A request whose peer leaves while it waits, at either level, is dropped without
// taking tokens and the next one goes on; with the session gone its limit is no longer waited on.
TEST(Upload, LimitedRequestsOfADepartedPeerAreDroppedAndTheNextGoesOn) {
  struct Case {
    const char* level;
    bool torrent, session;
  } cases[] = {{"torrent", true, false}, {"session", false, true}};
  for (const auto& c : cases) {
    World w(10 * 65536, 65536);
    SessionView view = w.view();
    if (c.session) view.rate_limits = new_rate_limits(std::nullopt, 16384, *w.clock);
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    auto live = start_live_torrent(w.paused(), view, std::move(tx), rt::CancellationToken()).value();
    (void)live->with_bookkeeping([](DownloadBookkeeping& b, LiveLockedState&) {
      for (std::uint32_t i = 0; i < 10; ++i) b.chunk_tracker.mark_piece_have(PieceIndex(i));
      return 0;
    });
    if (c.torrent) live->limits->upload.replace(16384, w.clock->now());
    LivePeer a(live, 1), b(live, 2);
    const rt::Instant start = w.clock->now();
    ASSERT_TRUE(on_download_request(*a.ctx, Request{0, 0, 16384}));  // the bucket's first 16 KiB
    ASSERT_TRUE(on_download_request(*a.ctx, Request{1, 0, 16384}));  // due in 1 s
    ASSERT_TRUE(on_download_request(*b.ctx, Request{2, 0, 16384}));  // behind it
    w.runtime->run_until_idle();
    EXPECT_TRUE(a.writes.try_recv()) << c.level;
    w.runtime->advance(900ms);
    a.writes = {};  // a's connection ends while its second request waits
    w.runtime->advance(200ms);
    auto served = b.writes.try_recv();
    ASSERT_TRUE(served) << c.level << ": b's request still waits at 1.1 s";
    EXPECT_TRUE(std::holds_alternative<WriterRequest::ReadChunkRequest>(served->v)) << c.level;
    EXPECT_LT(w.clock->now() - start, 1200ms) << c.level;
    if (c.session) {
      // The session gone: only the torrent's limit (none here) is waited on.
      w.session.reset();
      ASSERT_TRUE(on_download_request(*b.ctx, Request{3, 0, 16384}));
      w.runtime->run_until_idle();
      EXPECT_TRUE(b.writes.try_recv()) << "a request waited on the limit of a session that is gone";
    }
    (void)live->pause();
    w.runtime->run_until_idle();
  }
}

TEST(PeerMessages, BitfieldSizeSeederAndHaves) {
  Live w;
  LivePeer p(w.live, 1);
  for (std::size_t n : {1u, 3u}) {
    std::vector<std::uint8_t> b(n, 0xFF);
    auto r = on_bitfield(*p.ctx, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().plain(), fmt::format("dropping peer as its bitfield has unexpected size. Got {}, expected 2", n));
  }
  const std::vector<std::uint8_t> all{0xFF, 0xC5};  // ten pieces and arbitrary spare bits
  ASSERT_TRUE(on_bitfield(*p.ctx, all));
  EXPECT_TRUE(p.with_live([](LivePeerState& l) { return l.seeder; }));
  EXPECT_EQ(w.live->peers.counts().live_seeders.load(), 1u);
  on_have_none(*p.ctx);
  EXPECT_EQ(w.live->peers.counts().live_seeders.load(), 0u);
  on_have(*p.ctx, 12);  // a spare bit: kept, not reported
  EXPECT_TRUE(p.with_live([](LivePeerState& l) { return l.bitfield.get(12); }));
  on_have(*p.ctx, 16);  // out of range: nothing
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.bitfield.size(); }), 16u);
  on_have_all(*p.ctx);
  EXPECT_TRUE(p.with_live([](LivePeerState& l) { return l.seeder && !l.bitfield.get(12); }));
}

TEST(PeerMessages, AHaveBeforeAnyBitfieldMakesOne) {
  Live w;
  LivePeer p(w.live, 1);
  on_have(*p.ctx, 3);
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.bitfield.size(); }), 16u);
  EXPECT_TRUE(w.live->peers.peer_has_bitfield(p.addr));
}

TEST(PeerMessages, ChokeAndUnchokeResizeTheWindowAndCountUnchokers) {
  Live w;
  LivePeer p(w.live, 1);
  on_unchoked(*p.ctx);
  EXPECT_EQ(w.live->counters.unchoking_peers.load(), 1u);
  {
    std::lock_guard l(p.ctx->window_lock);
    p.ctx->request_window.throughput = 1e6;
    p.ctx->request_window.srtt_ms = 100;
    p.ctx->request_window.window = 700;
  }
  on_choked(*p.ctx);
  on_choked(*p.ctx);
  EXPECT_EQ(w.live->counters.unchoking_peers.load(), 0u);
  EXPECT_EQ(p.ctx->window().window, 256u);
  on_unchoked(*p.ctx);
  EXPECT_EQ(p.ctx->window().window, 256u);  // restored: bdp 23, at least 256
  EXPECT_EQ(p.ctx->window().throughput, 5e5);
}

TEST(PeerMessages, ChokeReturnsThePeersWorkUnlessAnotherPeerHoldsChunks) {
  Live w(4);
  LivePeer p(w.live, 1);
  on_unchoked(*p.ctx);
  const auto now = w.live->now();
  (void)w.live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
    reserve_piece_for_peer(b, 0, p.addr, now);
    reserve_piece_for_peer(b, 1, p.addr, now);
  });
  AssignContext other;
  other.peer = peer(2);
  other.now = now;
  w.live->chunk_table.assign_chunks(PieceIndex(1), 4, other, 1, AssignMode::FreeOnly, [] { return std::optional<PieceChunkSet>{}; });
  p.with_live([&](LivePeerState& l) { return l.inflight_requests.insert({0, 0}, now); });
  on_choked(*p.ctx);
  EXPECT_EQ(w.live->peers.peer_inflight_count(p.addr).second, 0u);
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.late_cancelled_request_tolerance; }), 1u);
  (void)w.live->read_bookkeeping([&](const DownloadBookkeeping& b) {
    EXPECT_FALSE(b.inflight(0));
    EXPECT_TRUE(b.chunk_tracker.needed_pieces().get(0));
    EXPECT_EQ(b.inflight_pieces.at(1).owner, peer(2));
  });
}

TEST(PeerMessages, FastExtensionMessages) {
  Live w;
  LivePeer p(w.live, 1);
  on_allowed_fast(*p.ctx, 3);
  on_allowed_fast(*p.ctx, 3);
  on_allowed_fast(*p.ctx, 10);  // not a piece
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.allowed_fast.size(); }), 1u);
  for (std::uint32_t i = 0; i < 10; ++i) on_suggest_piece(*p.ctx, i);
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.suggested_pieces.size(); }), 10u);
  // A reject with 16 requests out caps the window at 32; with 15 it does not.
  on_unchoked(*p.ctx);
  for (auto [out_, want] : {std::pair{15u, 256u}, {16u, 32u}}) {
    const auto out = out_;  // clang 14 cannot capture a binding
    {
      std::lock_guard l(p.ctx->window_lock);
      p.ctx->request_window.window = 256;
      p.ctx->request_window.reap_cap.reset();
    }
    p.with_live([&](LivePeerState& l) {
      l.inflight_requests = {};
      for (std::uint32_t i = 0; i <= out; ++i) l.inflight_requests.insert({i / 4, i % 4}, t0);
      return 0;
    });
    on_reject_request(*p.ctx, Request{0, 0, 16384});
    EXPECT_EQ(p.ctx->window().window, want) << out;
  }
  const auto before = w.live->peers.peer_inflight_count(p.addr).second;
  on_reject_request(*p.ctx, Request{0, 100, 16384});  // names no chunk
  on_reject_request(*p.ctx, Request{9, 0, 16384});    // not requested
  EXPECT_EQ(w.live->peers.peer_inflight_count(p.addr).second, before);
}

TEST(PeerMessages, ExtendedHandshake) {
  Live w;
  LivePeer p(w.live, 1, true);
  ExtendedHandshake h;
  h.reqq = 500;
  const std::string v = "  libtorrent/2.0.8.0 \n";
  h.v = as_bytes(v);
  h.p = 51413;
  h.yourip = boost::asio::ip::make_address("203.0.114.1");
  on_extended_handshake(*p.ctx, h);
  EXPECT_EQ(p.ctx->window().window, 384u);
  EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.client_name.value_or(""); }), "libtorrent/2.0.8.0");
  EXPECT_TRUE(w.live->is_yourip(boost::asio::ip::make_address("203.0.114.1")));
  // It is the session's: another torrent of the session knows it too.
  {
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    auto other = start_live_torrent(w.paused(), w.live->session, std::move(tx), rt::CancellationToken()).value();
    EXPECT_TRUE(other->is_yourip(boost::asio::ip::make_address("203.0.114.1")));
    (void)other->pause();
  }
  auto out = w.live->peers.states().with(p.addr, [](const PeerEntry& e) { return e.outgoing_addr; });
  EXPECT_EQ(**out, SocketAddr(p.addr.address(), 51413));
  for (const char* ip : {"10.1.2.3", "172.20.0.1", "192.168.1.1", "169.254.0.1", "127.0.0.1", "fe80::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(acceptable_yourip(boost::asio::ip::make_address(ip))) << ip;
  for (const char* ip : {"203.0.114.1", "2001:db8::1", "::ffff:8.8.8.8"})
    EXPECT_TRUE(acceptable_yourip(boost::asio::ip::make_address(ip))) << ip;
  ExtendedHandshake ours;
  build_extended_handshake(*w.live, ours);
  EXPECT_EQ(ours.reqq, 2048u);
  // Peers that each name another address keep only the latest few.
  for (int i = 0; i < 100; ++i) {
    h.yourip = boost::asio::ip::make_address(fmt::format("203.0.114.{}", i + 2));
    on_extended_handshake(*p.ctx, h);
  }
  EXPECT_FALSE(w.live->is_yourip(boost::asio::ip::make_address("203.0.114.1")));
  EXPECT_FALSE(w.live->is_yourip(boost::asio::ip::make_address("203.0.114.2")));
  EXPECT_TRUE(w.live->is_yourip(boost::asio::ip::make_address("203.0.114.101")));
}

// One peer-exchange sender per connection, however often the peer repeats its extended handshake:
// one message at 4 s, naming the other live outgoing peer.
TEST(PeerMessages, OnePexSenderPerConnection) {
  Live w;
  const SocketAddr other(boost::asio::ip::make_address("203.0.114.7"), 6881);
  auto channel = rt::mpsc::unbounded_channel<WriterRequest>();  // clang 14 cannot capture a binding
  auto& tx = channel.first;
  w.live->peers.states().with_or_insert(
      other,
      [&] {
        PeerEntry e;
        e.addr = other;
        e.outgoing_addr = other;
        e.counters->outgoing_connections.store(1);
        e.state = PeerConnecting{tx};
        return e;
      },
      [&](PeerEntry& e, bool) { w.live->peers.count_new(e, true); });
  w.live->peers.mark_peer_live(other, PeerId{}, ConnectionKind::Tcp, w.clock->now());
  LivePeer p(w.live, 1);
  ExtendedHandshake h;
  h.m.ut_pex = 1;
  for (int i = 0; i < 3; ++i) on_extended_handshake(*p.ctx, h);
  w.runtime->advance(5s);
  w.runtime->run_until_idle();
  std::size_t pex = 0;
  while (auto r = p.writes.try_recv()) pex += std::holds_alternative<WriterRequest::UtPexMsg>(r->v);
  EXPECT_EQ(pex, 1u);
}

TEST(PeerMessages, AnIncomingPeerIsRedialledAtItsOwnAddressAndAdvertisedPort) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> p;
    std::optional<std::uint16_t> dialled;  // none: no address to dial
  };
  const Case cases[] = {
      {"advertised port", 51413, 51413},
      {"port 0", 0, std::nullopt},
      {"port out of range", 70000, std::nullopt},
      {"no port", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live w;
    LivePeer p(w.live, 1, true);
    ExtendedHandshake h;
    h.p = c.p;
    h.ipv4 = boost::asio::ip::make_address_v4("198.18.0.9");  // claims are never dialled
    h.ipv6 = boost::asio::ip::make_address_v6("2001:db8::9");
    on_extended_handshake(*p.ctx, h);
    auto out = w.live->peers.states().with(p.addr, [](const PeerEntry& e) { return e.outgoing_addr; });
    ASSERT_TRUE(out);
    if (c.dialled) EXPECT_EQ(*out, SocketAddr(p.addr.address(), *c.dialled));
    else EXPECT_FALSE(*out);
  }
}

TEST(PeerMessages, ClientNameIsWellFormedText) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string v;
    std::string name;  // empty: none stored
  };
  const Case cases[] = {
      {"\u00A0qBittorrent 4.6\u3000", "qBittorrent 4.6"},
      {"a\xED\xA0\x80z", "a" + R + R + R + "z"},        // surrogate
      {"a\xC0\xAFz", "a" + R + R + "z"},                // overlong "/"
      {"a\xF4\x90\x80\x80z", "a" + R + R + R + R + "z"},  // past U+10FFFF
      {"a\xF0\x9F\x98", "a" + R},                       // cut off
      {" \t\u3000 ", ""},
  };
  for (const auto& c : cases) {
    Live w;
    LivePeer p(w.live, 1, true);
    ExtendedHandshake h;
    h.v = as_bytes(c.v);
    on_extended_handshake(*p.ctx, h);
    EXPECT_EQ(p.with_live([](LivePeerState& l) { return l.client_name.value_or(""); }), c.name) << c.v;
  }
}

TEST(ChunkReceipt, RequestsAnsweredLateAndUnrequested) {
  Live w;
  LivePeer p(w.live, 1);
  const auto chunk = *w.live->lengths.chunk_info(PieceIndex(2), 1);
  p.with_live([&](LivePeerState& l) {
    l.inflight_requests.insert({2, 1}, t0);
    l.late_cancelled_request_tolerance = 1;
    return 0;
  });
  auto a = take_inflight_chunk_request(w.live->peers, p.addr, chunk, t0 + 30ms);
  EXPECT_EQ(a.kind, TakenRequest::Kind::Answered);
  EXPECT_EQ(a.rtt, 30ms);
  EXPECT_EQ(take_inflight_chunk_request(w.live->peers, p.addr, chunk, t0).kind, TakenRequest::Kind::Late);
  auto u = take_inflight_chunk_request(w.live->peers, p.addr, chunk, t0);
  EXPECT_EQ(u.kind, TakenRequest::Kind::Unrequested);
  EXPECT_EQ(u.error.rfind("peer sent us a piece we did not ask. Inflight requests: {}. Got: ChunkInfo", 0), 0u) << u.error;
  EXPECT_EQ(take_inflight_chunk_request(w.live->peers, peer(9), chunk, t0).kind, TakenRequest::Kind::NotFound);
}

}  // namespace
}  // namespace libpeerweave::test
