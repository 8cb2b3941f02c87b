// The peer table: counted state changes, admission, entry operations; the reconnect back-off, what
// an ending error names and the reconnect rule.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "fixture.hpp"
#include "live_fixture.hpp"
#include "peer_tasks.hpp"
#include "peer_reconnect.hpp"
#include "peer_table.hpp"
#include "peer_handshake.hpp"
#include "libpeerweave/detail/socks5.hpp"

namespace libpeerweave::test {
namespace {

// Runs a PeerTable alone, with no torrent or runtime. The test keeps what would otherwise belong
// to others: the session's count block, which the table updates next to its own, and the receiving
// end of the queue that newly admitted addresses are sent to.
struct Table {
  std::shared_ptr<PeerStateCounts> session = std::make_shared<PeerStateCounts>();
  rt::mpsc::UnboundedReceiver<SocketAddr> queue;
  std::unique_ptr<PeerTable> t;
  Table() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<SocketAddr>();
    // The receiver has to outlive the constructor: once it is gone the channel is closed and
    // admitting a new address fails, which the admission test brings about on purpose.
    queue = std::move(rx);
    t = std::make_unique<PeerTable>(session, std::move(tx));
  }
};

// Checks that the table's own counts and the session's agree, then returns the table's. They can
// be compared for equality because this one table is the only one feeding the session block; with
// two tables the session would hold the sum.
PeerStateSnapshot both(const Table& x) {
  auto a = snapshot(x.t->counts());
  EXPECT_EQ(a, snapshot(*x.session));
  return a;
}

TEST(PeerTable, AdmissionCountsOnceAndDoesNotRevive) {
  Table x;
  // The result has two layers: the outer one fails when the address cannot be queued, the inner
  // bool says whether the address was new. A repeat is therefore a success holding false, and it
  // neither counts nor queues the address again.
  EXPECT_TRUE(*x.t->add_peer_if_not_seen(peer(1)));
  EXPECT_FALSE(*x.t->add_peer_if_not_seen(peer(1)));
  auto c = both(x);
  EXPECT_EQ(c.seen, 1u);
  EXPECT_EQ(c.queued, 1u);
  EXPECT_EQ(x.queue.try_recv(), peer(1));
  EXPECT_FALSE(x.queue.try_recv());
  // The state is changed through transition rather than by assigning to the entry, so that both
  // count blocks move with it: one less queued, one more dead.
  x.t->with_entry(peer(1), [&](PeerEntry& e) { return x.t->transition(e, PeerDead{}).index(); });
  EXPECT_FALSE(*x.t->add_peer_if_not_seen(peer(1)));  // a dead peer heard of again stays dead
  EXPECT_EQ(both(x).dead, 1u);
  // Replacing the receiver closes the queue, as when the torrent has stopped. Admission of a new
  // address now reports an error, yet the entry stays in the table: a caller must not take the
  // error to mean that the address is unknown.
  x.queue = {};
  auto closed = x.t->add_peer_if_not_seen(peer(2));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineError::Kind::TorrentIsNotLive);
  EXPECT_TRUE(x.t->states().contains(peer(2)));
}

// A peer that handshakes with our own id is us: its address, loopback ones too, joins our own
// addresses so that the peer adder never dials it again.
TEST(PeerTable, AHandshakeWithOurOwnIdMarksTheAddressAsOurs) {
  World w;
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  // Loopback in both families and a private address: none of these kinds is exempt from being
  // recorded as ours.
  for (const char* ip : {"127.0.0.1", "::1", "10.0.0.9"}) {
    SCOPED_TRACE(ip);
    const SocketAddr addr(boost::asio::ip::make_address(ip), 6881);
    auto [tx, rx] = rt::mpsc::unbounded_channel<WriterRequest>();
    // The context is built by hand and the address is never put in the table, so the handshake
    // check has to work from the context and the peer id alone.
    PeerContext ctx(live, addr, tx, std::make_shared<PeerCounters>(), false, rt::CancellationToken());
    const auto r = on_peer_handshake(ctx, Handshake::make(live->info_hash(), live->shared->peer_id), ConnectionKind::Tcp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "connected to self");
    // The set holds IP addresses without ports, so one such handshake covers every port of that
    // address.
    EXPECT_TRUE(live->session.own_addresses->contains(addr.address()));
  }
  // Cancel first, then let the runtime drain, so that the torrent's tasks can end while the World
  // they run in still exists.
  live->token.cancel();
  w.runtime->run_until_idle();
}

// However addresses come (trackers, the DHT, peer exchange, incoming connections), the table stops
// growing at its cap; addresses it holds are still handled.
SocketAddr nth_addr(std::size_t i) {
  return {boost::asio::ip::make_address("10.1.0." + std::to_string(1 + i / 60000)), static_cast<std::uint16_t>(1000 + i % 60000)};
}

TEST(PeerTable, HeardOfAddressesStopAtTheCap) {
  Table x;
  for (std::size_t i = 0; i < kMaxKnownPeers; ++i) ASSERT_TRUE(*x.t->add_peer_if_not_seen(nth_addr(i))) << i;
  // A refusal at the cap looks just like an address already seen, false without an error, so the
  // next line checks that the address really was left out.
  EXPECT_FALSE(*x.t->add_peer_if_not_seen(nth_addr(kMaxKnownPeers)));
  EXPECT_FALSE(x.t->states().contains(nth_addr(kMaxKnownPeers)));
  EXPECT_EQ(both(x).seen, kMaxKnownPeers);
  x.t->drop_peer(nth_addr(0));
  EXPECT_TRUE(*x.t->add_peer_if_not_seen(nth_addr(kMaxKnownPeers))) << "room again";
}

// A full table takes a new address only in the place of a peer that came to us and left without
// an address to dial (its next connection comes from another port anyway); that peer's records go
// with it. While every entry can still be dialled, new addresses and incoming peers are refused.
TEST(PeerTable, AFullTableMakesRoomOnlyByDroppingADepartedIncomingPeer) {
  World w;
  SessionView view = w.view();
  view.ipv4_only = true;  // so that the peer adder leaves the IPv6 address it is given alone
  const SocketAddr heard(boost::asio::ip::make_address("2001:db8::2"), 6881);
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), view, std::move(fatal_tx), rt::CancellationToken()).value();
  // Fills the table directly instead of through add_peer_if_not_seen, which would also queue each
  // address for the peer adder to dial. Going around admission means the counts must be kept by
  // hand, hence count_new for each entry. Every entry is dead but still has an address to dial, so
  // none may be evicted yet.
  for (std::size_t i = 0; i < kMaxKnownPeers; ++i)
    live->peers.states().with_or_insert(nth_addr(i), [&] {
      PeerEntry e;
      e.addr = nth_addr(i);
      e.outgoing_addr = e.addr;
      e.state = PeerDead{};
      return e;
    }, [&](PeerEntry& e, bool) { live->peers.count_new(e, true); });
  CheckedIncomingConnection incoming;
  incoming.addr = peer(1);
  // peer(1) lies outside the 10.1.0.x range used for filling, so this is a new address and not a
  // known peer coming back.
  EXPECT_EQ(add_incoming_peer(live, std::move(incoming)), IncomingAdmission::LimitReached);
  EXPECT_FALSE(live->peers.states().contains(peer(1)));
  EXPECT_FALSE(*live->add_peer_if_not_seen(heard));

  const SocketAddr departed = nth_addr(5);
  // Turns one entry into the only evictable one: dead, and now without an address to dial. The
  // comma expression is there to give the callback a value to return.
  live->peers.with_entry(departed, [](PeerEntry& e) { return e.outgoing_addr.reset(), 0; });
  live->peer_ids.insert(departed, PeerIdRecord{});
  live->connection_records.insert(departed, ConnectionRecord{});
  // This record is keyed by a pair of addresses, so dropping a peer has to find the pairs it is
  // part of, not just look up its own address.
  live->twin_sightings.insert(AddrPair{departed, nth_addr(6)}, std::uint8_t{1});
  EXPECT_TRUE(*live->add_peer_if_not_seen(heard));
  EXPECT_TRUE(live->peers.states().contains(heard));
  EXPECT_FALSE(live->peers.states().contains(departed));
  EXPECT_FALSE(live->peer_ids.contains(departed));
  EXPECT_FALSE(live->connection_records.contains(departed));
  EXPECT_EQ(live->twin_sightings.size(), 0u);
  // One dead entry was evicted and the newcomer is not dead, so the count is one below the cap
  // although the table is full again.
  EXPECT_EQ(live->peers.counts().dead.load(), kMaxKnownPeers - 1);
  // Thousands of them: each keeps a small entry (a Mersenne Twister for its jitter was 2.5 KB).
  EXPECT_LE(sizeof(PeerEntry), 1024u);
  ASSERT_TRUE(live->pause());
  w.runtime->run_until_idle();
}

TEST(PeerTable, TransitionsKeepBothCountBlocksRight) {
  Table x;
  ASSERT_TRUE(x.t->add_peer_if_not_seen(peer(1)).ok());
  auto q = x.t->mark_peer_connecting(peer(1));
  ASSERT_TRUE(q);
  EXPECT_EQ(both(x).connecting, 1u);
  // No dial takes place here, so the outgoing connection is counted by hand, before the peer goes
  // live.
  x.t->with_entry(peer(1), [](PeerEntry& e) { return e.counters->outgoing_connections.fetch_add(1); });
  x.t->mark_peer_live(peer(1), PeerId{}, ConnectionKind::Utp, t0);
  x.t->mark_peer_live(peer(1), PeerId{}, ConnectionKind::Tcp, t0);  // already live: nothing
  // The flag and the count must change together. Leaving the live state takes a flagged seeder off
  // the count again, so setting just one of them would leave live_seeders wrong after the
  // transition to dead below.
  x.t->with_live(peer(1), [&](LivePeerState& l, PeerEntry&) {
    l.seeder = true;
    x.t->count_seeder_change(true);
    return 0;
  });
  auto c = both(x);
  EXPECT_EQ(c.live, 1u);
  EXPECT_EQ(c.live_utp, 1u);
  EXPECT_EQ(c.live_tcp, 0u);
  EXPECT_EQ(c.live_seeders, 1u);
  std::size_t outgoing = 0;
  x.t->with_live_outgoing([&](const auto& s) { outgoing = s.size(); });
  EXPECT_EQ(outgoing, 1u);
  x.t->with_entry(peer(1), [&](PeerEntry& e) { return x.t->transition(e, PeerDead{}).index(); });
  c = both(x);
  EXPECT_EQ(c.live + c.live_utp + c.live_seeders + c.queued + c.connecting, 0u);
  EXPECT_EQ(c.dead, 1u);
  EXPECT_EQ(c.seen, 1u);
  x.t->with_live_outgoing([&](const auto& s) { outgoing = s.size(); });
  EXPECT_EQ(outgoing, 0u);
  // Only a dead peer can be requeued: the first call makes it queued, so the second finds nothing
  // to do.
  EXPECT_TRUE(x.t->requeue_if_dead(peer(1)));
  EXPECT_FALSE(x.t->requeue_if_dead(peer(1)));
  EXPECT_FALSE(x.t->mark_peer_connecting(peer(9)));
  x.t->drop_peer(peer(1));
  c = both(x);
  EXPECT_EQ(c.queued, 0u);
  // seen counts admissions rather than present entries, so dropping the peer lowers queued but not
  // seen.
  EXPECT_EQ(c.seen, 1u);
}

TEST(PeerTable, LivePeerOperations) {
  Table x;
  ASSERT_TRUE(x.t->add_peer_if_not_seen(peer(1)).ok());
  // Holds the receiving end of the peer's writer queue; the Cancel messages are read from it
  // further down.
  auto q = x.t->mark_peer_connecting(peer(1));
  x.t->mark_peer_live(peer(1), PeerId{}, ConnectionKind::Tcp, t0);
  // No bitfield yet: it has nothing, so it hears of our pieces.
  EXPECT_FALSE(x.t->peer_has_piece(peer(1), 3));
  x.t->with_live(peer(1), [](LivePeerState& l, PeerEntry&) {
    l.bitfield = BitVec(16);
    l.bitfield.set(3);
    return 0;
  });
  EXPECT_TRUE(x.t->peer_has_piece(peer(1), 3));
  EXPECT_FALSE(x.t->peer_has_piece(peer(1), 4));
  // A piece past the end of the 16-bit bitfield counts as one the peer has, the opposite of the
  // answer when there is no bitfield at all.
  EXPECT_TRUE(x.t->peer_has_piece(peer(1), 99));
  // Pieces 0 to 32 are one more than the 32 kept, so the oldest, 0, falls out. The repeated 20 is
  // ignored: had it been appended, the front would be 2 and the back 20.
  for (std::uint32_t i = 0; i < 33; ++i) x.t->add_suggested_piece(peer(1), i);
  x.t->add_suggested_piece(peer(1), 20);
  auto suggested = x.t->with_live(peer(1), [](LivePeerState& l, PeerEntry&) { return l.suggested_pieces; });
  ASSERT_EQ(suggested->size(), 32u);
  EXPECT_EQ(suggested->front(), 1u);
  EXPECT_EQ(suggested->back(), 32u);
  // Cancelling a piece's requests sends a Cancel each and raises the late-answer tolerance.
  auto lengths = *Lengths::make(4 * 65536, 65536);
  x.t->with_live(peer(1), [](LivePeerState& l, PeerEntry&) {
    l.inflight_requests.insert({2, 0}, t0);
    l.inflight_requests.insert({2, 3}, t0);
    l.inflight_requests.insert({1, 0}, t0);
    return 0;
  });
  // Two of the three requests belong to piece 2, so two are cancelled and the one for piece 1
  // stays in flight.
  EXPECT_EQ(x.t->cancel_piece_requests(peer(1), 2, lengths), 2u);
  EXPECT_EQ(x.t->peer_inflight_count(peer(1)), (std::pair<bool, std::size_t>{true, 1}));
  int cancels = 0;
  while (auto r = q->first.try_recv()) cancels += std::holds_alternative<WriterRequest::Message>(r->v);
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(x.t->with_live(peer(1), [](LivePeerState& l, PeerEntry&) { return l.late_cancelled_request_tolerance; }), 2u);
}

// The statistics snapshot: keyed by address text, every entry or only the live ones, with the
// live peer's client and transport and the counters.
TEST(PeerTable, StatisticsSnapshot) {
  Table x;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(x.t->add_peer_if_not_seen(peer(i)).ok());
  for (int i = 1; i <= 2; ++i) {
    // From here peers 1 and 2 go live while 3 stays queued; peer 1 dies below, which leaves one
    // peer in each of the three states.
    ASSERT_TRUE(x.t->mark_peer_connecting(peer(i)));
    x.t->mark_peer_live(peer(i), PeerId{}, ConnectionKind::Utp, t0);
  }
  x.t->set_client_name(peer(2), "Client 1.0");
  x.t->with_entry(peer(2), [](PeerEntry& e) { return e.counters->fetched_bytes.fetch_add(16384); });
  x.t->with_entry(peer(1), [&](PeerEntry& e) { return x.t->transition(e, PeerDead{}).index(); });

  std::map<std::string, PeerStats> live;
  x.t->peer_stats_snapshot(true, live);
  ASSERT_EQ(live.size(), 1u);
  const auto& s = live.begin()->second;
  EXPECT_EQ(live.begin()->first, to_string(peer(2)));
  EXPECT_EQ(s.state, "live");
  EXPECT_EQ(s.client_name, "Client 1.0");
  EXPECT_EQ(s.connection_kind, ConnectionKind::Utp);
  EXPECT_EQ(s.fetched_bytes, 16384u);

  std::map<std::string, PeerStats> all;
  x.t->peer_stats_snapshot(false, all);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at(to_string(peer(1))).state, "dead");
  // The transport belongs to the live state, so it is gone once the peer is dead.
  EXPECT_EQ(all.at(to_string(peer(1))).connection_kind, std::nullopt);
  EXPECT_EQ(all.at(to_string(peer(3))).state, "queued");
}

// Record forms of the table's states and of the values recorded with them.
TEST(PeerTable, RecordForms) {
  EXPECT_EQ(peer_state_record_form(PeerState(PeerQueued{})), "Queued");
  EXPECT_EQ(peer_state_record_form(PeerState(PeerNotNeeded{})), "NotNeeded");
  auto [tx, rx] = rt::mpsc::unbounded_channel<WriterRequest>();
  // The form shows whether the channel is open, so rx must still be in scope here.
  EXPECT_EQ(peer_state_record_form(PeerState(PeerConnecting{tx})), "Connecting(UnboundedSender { closed: false })");
  LivePeerState live;
  live.peer_id = *PeerId::from_bytes(as_bytes(std::string_view("-qB4500-abcdefghijkl")));
  live.client_name = "qBittorrent 4.5";
  live.connection_kind = ConnectionKind::Utp;
  // Given out of order on purpose: the form lists the pieces sorted, as [2, 9].
  live.allowed_fast = {9, 2};
  live.tx = tx;
  const auto form = peer_state_record_form(PeerState(std::move(live)));
  EXPECT_EQ(form.rfind("Live(LivePeerState { peer_id: \"-qB4500-abcdefghijkl\", client_name: Some(\"qBittorrent 4.5\"), "
                       "peer_interested: false, ",
                       0),
            0u)
      << form;
  EXPECT_NE(form.find(", allowed_fast: [2, 9], "), std::string::npos) << form;
  // The expected ending is exactly 25 characters long; the substr length has to change with it.
  EXPECT_EQ(form.substr(form.size() - 25), ", connection_kind: Utp })") << form;
  EXPECT_EQ(record_form(ConnectionKind::Utp), "Utp");
  EXPECT_EQ(to_string(ConnectionKind::Utp), "uTP");
  EXPECT_EQ(record_form(ChunkMarkingResult::PreviouslyCompleted), "PreviouslyCompleted");
}

TEST(Backoff, DelaysQuadrupleUpToTenMinutesAndEndAfterADay) {
  // Without jitter the delays are exact. The fourth would be 640 s and is held at 600 s. The first
  // three add up to 210 s, and 143 further delays of 600 s bring the total to 86010 s; one more
  // would pass the day's 86400 s, so the schedule ends there.
  Backoff b(1, false);
  std::vector<long> got;
  double total = 0;
  while (auto d = b.next_delay()) {
    got.push_back(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
    total += std::chrono::duration<double>(*d).count();
  }
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ((std::vector<long>(got.begin(), got.begin() + 5)), (std::vector<long>{10, 40, 160, 600, 600}));
  EXPECT_LE(total, 86400);
  EXPECT_GT(total + 600, 86400);
  // A delivered piece starts the schedule over, even once it has run out.
  b.reset();
  EXPECT_EQ(b.next_delay(), std::optional<rt::Duration>(10s));
  EXPECT_EQ(b.next_delay(), std::optional<rt::Duration>(40s));
  Backoff j(2, true);
  auto first = *j.next_delay();
  // Jitter only lengthens a delay: the first stays at or above its 10 s base and below twice that.
  EXPECT_GE(first, 10s);
  EXPECT_LT(first, 20s);
}

// The reconnect rule decides on what an error is, never on its words: a translated system message
// or a peer's bytes that happen to say "refused" or "timeout" change nothing.
TEST(PeerEnding, ReadsKindsAndCodesNotTexts) {
  // As the dialers make them: from the socket layer's error code.
  auto io = [](boost::system::error_code ec, std::string text) { return IoError{ec, std::move(text)}; };
  // Code and text are set against each other: a refusal with no text, a refusal in another
  // language, and a reset whose text speaks of refusal. Only the codes may decide.
  const IoError refused_io = io(boost::asio::error::connection_refused, {});
  const IoError translated = io(boost::asio::error::connection_refused, "Verbindungsaufbau abgelehnt");
  const IoError reset = io(boost::asio::error::connection_reset, "connection refused, said the peer");
  auto ending = [](bool self, bool ourselves, bool timeout, bool refused, bool duplicate) {
    return PeerEnding{self, ourselves, timeout, refused, duplicate};
  };
  struct Case {
    const char* name;
    EngineError error;
    PeerEnding want;
  };
  const Case cases[] = {
      {"TCP refused", EngineError::tcp_connect(refused_io), ending(false, false, false, true, false)},
      {"TCP refused, translated text", EngineError::tcp_connect(translated), ending(false, false, false, true, false)},
      {"both transports, TCP refused",
       EngineError::connect(ErrorValue::io(translated), ErrorValue::msg("max syn-ack retransmissions reached")),
       ending(false, false, false, true, false)},
      {"a reset that speaks of refusal", EngineError::read(reset), ending(false, false, false, false, false)},
      {"proxy refused the target", EngineError::socks_connect(ErrorValue::from(SocksRefusal{"proxy refused to connect"})),
       ending(false, false, false, true, false)},
      {"proxy unreachable",
       EngineError::socks_connect(ErrorValue::io(refused_io).context("error connecting to proxy")),
       ending(false, false, false, true, false)},
      {"time-out", EngineError::timeout("connecting"), ending(false, false, true, false, false)},
      {"time-out wrapped by a handler",
       EngineError::error_value(EngineError::timeout("reading").into_value().context("on_bitfield")),
       ending(false, false, true, false, false)},
      {"a peer's text", EngineError::msg("timeout refused duplicate connected to self connecting to ourselves"),
       ending(false, false, false, false, false)},
      {"self by peer id", EngineError::error_value(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::ConnectedToSelf, {}})),
       ending(true, false, false, false, false)},
      {"self by the connection", EngineError(EngineError::Kind::ConnectingToOurselves), ending(false, true, false, false, false)},
      {"duplicate client",
       EngineError::error_value(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::DuplicateClient, peer(2)})),
       ending(false, false, false, false, true)},
      {"peer disconnected", EngineError(EngineError::Kind::PeerDisconnected), ending(false, false, false, false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_ending(c.error), c.want) << c.name << ": " << c.error.text(true);
  // The texts the logs show stay as they were.
  EXPECT_EQ(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::ConnectedToSelf, {}}).one_line(), "connected to self");
  EXPECT_EQ(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::DuplicateClient, peer(2)}).one_line(),
            "duplicate peer id (alias of 10.0.0.2:6881)");
}

TEST(ReconnectRule, Table) {
  struct Case {
    const char* name;
    ReconnectInputs in;
    std::uint32_t quick_before;
    std::optional<rt::Duration> want;
    std::uint32_t quick_after;
  };
  // The back-off is fixed at 40 s, a value no other branch yields, so a wanted 40 s shows that the
  // rule fell through to it.
  auto base = [](std::uint64_t fetched, rt::Duration t, std::size_t n, std::uint32_t l, PeerEnding ending = {}) {
    ReconnectInputs in;
    in.backoff = 40s;
    in.fetched_bytes = fetched;
    in.task_time = t;
    in.table_entries = n;
    in.live_peers = l;
    in.ending = ending;
    return in;
  };
  PeerEnding timeout;
  timeout.timeout = true;
  PeerEnding refused;
  refused.refused = true;
  PeerEnding duplicate;
  duplicate.duplicate = true;
  auto alias = base(0, 1s, 100, 100);
  alias.alias = true;
  auto kept = base(0, 1s, 100, 100);
  kept.recently_kept = true;
  auto kept_alias = kept;
  kept_alias.alias = true;
  auto exhausted = base(0, 60s, 100, 100);
  exhausted.backoff.reset();
  auto thin_exhausted = base(0, 60s, 10, 1);
  thin_exhausted.backoff.reset();
  // A swarm is thin when either number is small: 10 entries with 100 live peers, or 100 entries
  // with 3. Pairs of rows mark the limits: an early failure at 19 s but not at 20 s, and a quick
  // reconnect allowed from a count of 0 but not of 8. An alias waits 30 s even if recently kept.
  // No delay at all means the peer is not redialled, which a thin swarm avoids by using 15 s.
  Case cases[] = {
      {"delivered data: quick", base(1, 5s, 100, 100), 0, 400ms, 1},
      {"ninth quick reconnect: back-off", base(1, 5s, 100, 100), 8, 40s, 9},
      {"a long connection resets the count", base(1, 31s, 100, 100), 8, 400ms, 1},
      {"delivered, thin swarm, count used up", base(1, 5s, 10, 100), 8, 5s, 9},
      {"alias", alias, 0, 30s, 0},
      {"recently kept", kept, 0, 100ms, 0},
      {"recently kept alias", kept_alias, 0, 30s, 0},
      {"thin, early failure", base(0, 19s, 10, 100), 0, 2500ms, 1},
      {"thin, early failure, third time", base(0, 19s, 10, 100), 2, 15s, 3},
      {"thin, 20 s", base(0, 20s, 10, 100), 0, 15s, 0},
      {"thin, time-out", base(0, 1s, 100, 3, timeout), 0, 15s, 0},
      {"thin, refused", base(0, 1s, 10, 3, refused), 0, 15s, 0},
      {"thin, duplicate", base(0, 1s, 10, 3, duplicate), 0, 15s, 0},
      {"well populated", base(0, 1s, 100, 100), 0, 40s, 0},
      {"well populated, exhausted", exhausted, 0, std::nullopt, 0},
      {"thin, exhausted", thin_exhausted, 0, 15s, 0},
  };
  for (const auto& c : cases) {
    // The rule both reads and updates this count, so each row starts with its own. After a 31 s
    // connection, 8 is cleared and the new quick reconnect counted, giving 1.
    std::atomic<std::uint32_t> q{c.quick_before};
    EXPECT_EQ(choose_reconnect_delay(c.in, q), c.want) << c.name;
    EXPECT_EQ(q.load(), c.quick_after) << c.name;
  }
}

}  // namespace
}  // namespace libpeerweave::test
