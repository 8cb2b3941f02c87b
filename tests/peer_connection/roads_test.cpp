// Connection set-up: the outgoing road with its one retry under encryption, and the incoming road.
// Peers are scripted over in-memory pipes on a virtual clock.

#include "harness.hpp"
#include <random>

#include "libpeerweave-peer-protocol/mse.hpp"
#include "libpeerweave-peer-protocol/mse_crypto.hpp"
#include "recording_handler.hpp"
#include "rt/spawn.hpp"

namespace peer_test {
namespace {

// One torrent shared by both ends, the engine's own peer id and the scripted peer's id. A peer
// that answers with the engine's own id plays the case of a connection to ourselves.
const InfoHash kRoadsIh = info_hash_of("roads");
const PeerId kRoadsMe = peer_id_of("-pW9100-me");
const PeerId kRoadsThem = peer_id_of("-lt2080-them");

// One outgoing connection with its dialer, handler and scripted peer. Members are built in the
// order they stand, and the connection is made from the dialer and the handler, so those two must
// stay above it.
struct Road {
  // Declared first: the peer's coroutine runs inside it until the run time below is gone.
  std::function<rt::Task<void>(Road&)> script;
  VirtualRuntime vr;
  std::shared_ptr<PipeDialer> dialer = std::make_shared<PipeDialer>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  PeerConnection conn{handler, v4("10.0.0.2", 6881), kRoadsIh, kRoadsMe, {}, pipe_connector(dialer), BlockingSpawner(1, false),
                      "peerweave 9.1.0"};
  // Filled by run and kept for the life of the Road, so the writer's queue has a live sender
  // during the whole run.
  rt::mpsc::UnboundedSender<WriterRequest> tx;
  rt::JoinHandle<void> peer;

  // Runs the outgoing road while `script` plays the peer on the connections it accepts.
  EngineResult<Ok> run(std::function<rt::Task<void>(Road&)> peer_script) {
    auto [t, queue] = rt::mpsc::unbounded_channel<WriterRequest>();
    tx = std::move(t);
    // Only the receiving half is kept. The sending half dies with the temporary pair, so no piece
    // announcement arrives through this channel.
    auto haves = rt::broadcast::channel<std::uint32_t>(4).second;
    // The closure must sit in the member before it is called. A coroutine lambda reads its
    // captures from the closure object, and the parameter is gone once run returns, while the peer
    // may still be suspended.
    script = std::move(peer_script);
    peer = vr.rt->spawn(script(*this));
    return vr.run(connect_with_mse_fallback(conn, std::move(queue), std::move(haves)));
  }
  // Connections arrive in dial order: the first call in a script gets the plain attempt, the
  // second the first encrypted one.
  rt::Task<Accepted> next() { co_return *co_await dialer->accepted.recv(); }
};

// The rows fit a cap of 2 s for the plain read and 8 s for the fallback, each lowered by a shorter
// read/write limit. A limit of 5 s leaves the plain read at 2 s and cuts the fallback to 5 s, a
// limit of 1 s cuts both, and no limit gives the caps.
TEST(Handshake, TimeoutsDerivedFromTheReadWriteLimit) {
  struct Case {
    std::optional<Duration> rw;
    Duration plain, fallback;
  };
  const Case cases[] = {{std::nullopt, 2s, 8s}, {90s, 2s, 8s}, {1s, 1s, 1s}, {5s, 2s, 5s}, {30s, 2s, 8s}};
  for (const auto& c : cases) {
    PeerConnectionOptions o;
    o.rw_timeout = c.rw;
    EXPECT_EQ(plain_handshake_timeout(o), c.plain);
    EXPECT_EQ(fallback_handshake_timeout(o), c.fallback);
  }
}

TEST(OutgoingRoad, SilentPeerIsRetriedUnderEncryptionAfterTwoSeconds) {
  LogCapture log;
  Road road;
  const rt::Instant t0 = road.vr.clock->now();
  // Holding the accepted ends outside the script keeps both pipes open after the script has
  // finished, so the engine meets silence and not the end of a stream.
  std::vector<Accepted> kept;  // silent: accepts and never answers
  auto r = road.run([&](Road& rd) -> rt::Task<void> {
    kept.push_back(co_await rd.next());
    kept.push_back(co_await rd.next());
  });
  ASSERT_FALSE(r);
  // 2 s for the plain read, then the MSE step's own 8 s limit.
  EXPECT_EQ(r.error().text(true), "timeout reading mse handshake");
  EXPECT_EQ(road.vr.since(t0), 10s);
  ASSERT_EQ(road.dialer->started.size(), 2u);
  // The second dial starts at the moment the plain read gives up, with no pause between the two.
  EXPECT_EQ(road.dialer->started[1] - t0, 2s);
  EXPECT_EQ(log.count("plaintext handshake rejected/timed out, retrying with MSE/PE addr=10.0.0.2:6881 err=timeout reading"), 1u)
      << log.text();
  // Our handshake went out plain first, then only inside the MSE exchange.
  EXPECT_EQ(kept[0].from_engine->take_writes().front(), handshake_bytes(kRoadsIh, kRoadsMe));
}

TEST(OutgoingRoad, AnswersThatEndTheRoadWithoutRetry) {
  struct Case {
    const char* name;
    std::function<rt::Task<void>(Road&)> peer;
    // A row that writes {} here gets the enumerator with value 0 and not this default, so those
    // rows count on connect being that one.
    PipeDialer::Answer connect = PipeDialer::Answer::connect;
    const char* refuse = nullptr;
    std::string expect;
  };
  // Builds a peer that reads our whole handshake and then answers with the given bytes. The bytes
  // are captured by copy and live in the closure that Road keeps, so they outlast this call.
  auto answer_with = [](Bytes hs) {
    return [hs](Road& rd) -> rt::Task<void> {
      auto a = co_await rd.next();
      co_await read_exact(*a.halves.reader, kHandshakeLen);
      co_await send(*a.halves.writer, hs);
      co_await read_exact(*a.halves.reader, 1 << 20);  // hold the connection until the road ends
    };
  };
  const Case cases[] = {
      {"wrong info hash", answer_with(handshake_bytes(info_hash_of("other"), kRoadsThem)), {}, nullptr, "wrong info hash"},
      {"our own peer id", answer_with(handshake_bytes(kRoadsIh, kRoadsMe)), {}, nullptr, "connecting to ourselves"},
      {"refused connect", [](Road&) -> rt::Task<void> { co_return; }, PipeDialer::Answer::refuse, nullptr,
       "error connecting over TCP: Connection refused (os error 111)"},
      {"handler refuses", answer_with(handshake_bytes(kRoadsIh, kRoadsThem)), {}, "duplicate peer", "duplicate peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    // One step for the one dial expected, with no delay before its answer.
    road.dialer->script.push_back({c.connect, {}});
    if (c.refuse) road.handler->refuse_handshake = c.refuse;
    auto r = road.run(c.peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(true), c.expect);
    // A single dial shows that these failures are final. Only the connect outcome differs from a
    // silent peer, which would have brought a second dial under encryption.
    EXPECT_EQ(road.dialer->connects, 1);
  }
}

TEST(OutgoingRoad, FallbackSucceedsAndItsTimeIncludesThePlainAttempt) {
  LogCapture log;
  Road road;
  // The handler records the first message and then fails with this text, which ends the message
  // loop and comes back as the error of the whole road.
  road.handler->stop_on_message = "stop";
  Accepted first;
  auto r = road.run([&](Road& rd) -> rt::Task<void> {
    first = co_await rd.next();  // drops plain text silently
    auto a = co_await rd.next();
    // The plain halves are moved into the exchange, so from here on the peer must use the reader
    // and writer that it returns.
    auto mse = co_await mse_handshake_incoming(std::move(a.halves.reader), std::move(a.halves.writer), {}, 8s,
                                               [](const Id20& req2) -> std::optional<InfoHash> {
                                                 // The dialling side names the torrent only by a hash
                                                 // made from its info hash. The answering side finds
                                                 // it by computing the same hash for the torrents it
                                                 // has, here just one; nullopt means there is no
                                                 // match.
                                                 if (req2 == mse_req2_hash(kRoadsIh)) return kRoadsIh;
                                                 return std::nullopt;
                                               });
    if (!mse) co_return;
    ReadBuf buf;
    auto ours = co_await read_handshake(buf, *mse->reader, 8s);
    if (!ours || ours->peer_id != kRoadsMe) co_return;
    // Our handshake and a Have in one write: the Have is the first thing the loop parses.
    Bytes out = handshake_bytes(kRoadsIh, kRoadsThem);
    Bytes have = message_bytes(PeerMessage{msg::Have{5}});
    out.insert(out.end(), have.begin(), have.end());
    co_await send(*mse->writer, out);
    co_await read_exact(*mse->reader, 1 << 20);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(true), "stop");
  ASSERT_EQ(road.handler->connected.size(), 1u);
  // The virtual clock moves only for timers, so the second dial and its exchange take no time.
  // What remains is the 2 s spent waiting on the plain attempt, which shows that the time is
  // counted from the first dial.
  EXPECT_EQ(road.handler->connected[0], 2s);
  ASSERT_EQ(road.handler->handshakes.size(), 1u);
  EXPECT_EQ(road.handler->handshakes[0].first.peer_id, kRoadsThem);
  EXPECT_EQ(road.handler->messages, std::vector<std::string>{"Have(5)"});
  EXPECT_EQ(log.count("connected via MSE/PE fallback addr=10.0.0.2:6881 is_rc4=true"), 1u) << log.text();
}

// Plays libtorrent 2.0 on one encrypted dial: answers our key with one that makes the shared secret
// start with a zero byte, then drops the connection.
rt::Task<void> drop_after_zero_led_secret(Accepted a, bool drop = true) {
  const Bytes ya_bytes = co_await read_exact(*a.halves.reader, kMseKeyLen);
  if (ya_bytes.size() != kMseKeyLen) co_return;
  MseNumber ya;
  std::copy(ya_bytes.begin(), ya_bytes.end(), ya.begin());
  // The fixed seed gives the same series of candidate keys in each run, but how many are tried
  // depends on the engine's key.
  std::mt19937 gen(7);
  MsePrivateKey xb;
  // Roughly one private key in 256 gives a secret whose first byte is zero, so the loop ends after
  // a few hundred tries as a rule.
  do {
    for (auto& b : xb) b = static_cast<std::uint8_t>(gen());
  } while (mse_dh_modpow(ya, xb)[0] != 0);
  // Both sides of the key exchange reach the same number, so sending the public key of the chosen
  // private key makes the engine's secret start with zero too.
  const auto yb = mse_public_key(xb);
  co_await send(*a.halves.writer, Bytes(yb.begin(), yb.end()));
  if (drop) {
    // Takes one more byte or the end of the stream. Returning then destroys the accepted
    // connection, and that is the drop.
    co_await read_exact(*a.halves.reader, 1);
    co_return;
  }
  // Not the drop: bytes in which no handshake can be found, the connection kept open.
  co_await send(*a.halves.writer, Bytes(600, 0));
  co_await read_exact(*a.halves.reader, 1 << 20);
}

// A zero-led secret ending any other way than the drop is no reason to dial again.
TEST(OutgoingRoad, AZeroLedSecretEndingOtherwiseIsNotDialledAgain) {
  LogCapture log;
  Road road;
  Accepted first;
  auto r = road.run([&](Road& rd) -> rt::Task<void> {
    first = co_await rd.next();  // drops plain text silently
    co_await drop_after_zero_led_secret(co_await rd.next(), false);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(true), "MSE handshake failed: VC sync marker not found within 512 bytes");
  // The plain dial and one encrypted dial, with no third.
  EXPECT_EQ(road.dialer->connects, 2);
  EXPECT_EQ(log.count("dialling once more"), 0u) << log.text();
}

// An encrypted dial that fails after a zero-led shared secret is made once more, never twice.
TEST(OutgoingRoad, AnEncryptedDialLostToAZeroLedSecretIsMadeOnceMore) {
  for (const int drops : {1, 2}) {
    SCOPED_TRACE(drops);
    LogCapture log;
    Road road;
    road.handler->stop_on_message = "stop";
    Accepted first;
    auto r = road.run([&](Road& rd) -> rt::Task<void> {
      first = co_await rd.next();  // drops plain text silently
      // Each round takes a fresh dial. With two drops both encrypted dials are used up, so the
      // script stays suspended at the next() below until the run time is gone.
      for (int i = 0; i < drops; ++i) co_await drop_after_zero_led_secret(co_await rd.next());
      auto a = co_await rd.next();
      auto mse = co_await mse_handshake_incoming(std::move(a.halves.reader), std::move(a.halves.writer), {}, 8s,
                                                 [](const Id20& req2) -> std::optional<InfoHash> {
                                                   if (req2 == mse_req2_hash(kRoadsIh)) return kRoadsIh;
                                                   return std::nullopt;
                                                 });
      if (!mse) co_return;
      ReadBuf buf;
      auto ours = co_await read_handshake(buf, *mse->reader, 8s);
      if (!ours) co_return;
      Bytes out = handshake_bytes(kRoadsIh, kRoadsThem);
      Bytes have = message_bytes(PeerMessage{msg::Have{5}});
      out.insert(out.end(), have.begin(), have.end());
      co_await send(*mse->writer, out);
      co_await read_exact(*mse->reader, 1 << 20);
    });
    ASSERT_FALSE(r);
    // The total is the same in both rounds: one plain dial, one encrypted and one repeat. With one
    // drop the repeat succeeds; with two it is lost as well, and no fourth dial follows.
    EXPECT_EQ(road.dialer->connects, 3);
    EXPECT_EQ(log.count("MSE/PE dial with a zero-led shared secret failed, dialling once more"), 1u) << log.text();
    if (drops == 1) {
      EXPECT_EQ(r.error().text(true), "stop");
      EXPECT_EQ(road.handler->messages, std::vector<std::string>{"Have(5)"});
    } else {
      // No encrypted exchange was completed, so the handler must not have seen a peer handshake.
      EXPECT_TRUE(road.handler->handshakes.empty()) << r.error().text(true);
    }
  }
}

// The info hash and the peer id are checked before our handshake goes out, while the handler is
// asked only after it. A refusal by the handler therefore leaves one write behind, and the other
// two leave none.
TEST(IncomingRoad, ChecksBeforeSendingAnything) {
  struct Case {
    const char* name;
    Handshake peer;
    const char* refuse;
    std::string expect;
    bool we_answered;
  };
  const Case cases[] = {
      {"wrong info hash", {kOurReserved, info_hash_of("other"), kRoadsThem}, nullptr, "wrong info hash", false},
      {"our own id", {kOurReserved, kRoadsIh, kRoadsMe}, nullptr, "connecting to ourselves", false},
      {"handler refuses after our handshake", {kOurReserved, kRoadsIh, kRoadsThem}, "no room", "no room", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRuntime vr;
    auto handler = std::make_shared<RecordingHandler>();
    if (c.refuse) handler->refuse_handshake = c.refuse;
    // The connection already exists on this road, so no connector is given.
    PeerConnection conn{handler, v4("10.0.0.3", 51413), kRoadsIh, kRoadsMe, {}, nullptr, BlockingSpawner(1, false), "pw"};
    Duplex d;
    // The peer's handshake is handed over already parsed and the read buffer is empty, so the far
    // end has nothing to send. The uTP kind is there to be found again in what the handler
    // records.
    CheckedIncomingConnection checked{c.peer, d.near(), ReadBuf(), ConnectionKind::Utp, conn.addr};
    auto [tx, queue] = rt::mpsc::unbounded_channel<WriterRequest>();
    auto r = vr.run(run_incoming_connection(conn, std::move(queue), rt::broadcast::channel<std::uint32_t>(4).second,
                                            std::move(checked)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(true), c.expect);
    auto writes = d.to_far->take_writes();
    if (c.we_answered) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0], handshake_bytes(kRoadsIh, kRoadsMe));  // reserved bytes 00 00 00 00 00 10 00 05
      ASSERT_EQ(handler->handshakes.size(), 1u);
      EXPECT_EQ(handler->handshakes[0].second, ConnectionKind::Utp);
    } else {
      EXPECT_TRUE(writes.empty());
    }
    // No connect time is reported, not even in the case where our handshake was sent.
    EXPECT_TRUE(handler->connected.empty());
  }
}

}  // namespace
}  // namespace peer_test
