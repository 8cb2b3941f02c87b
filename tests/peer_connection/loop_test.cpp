// The message loop: initial frames, batching, keep-alives, read time-outs, Have announcements and
// the ways a connection ends. Over in-memory pipes on a virtual clock.

#include "harness.hpp"
#include "recording_handler.hpp"
#include "rt/select.hpp"

namespace peer_test {
namespace {

// Each test builds a Loop, prepares its handler, options and queue, and then lets run() drive the
// engine's run_peer_connection on the near end of a pipe. The test holds the far end, where it can
// act as the peer. Results are read from the separate writes that reached the far end, from the
// way the loop ended and from what the handler recorded. A script passed to run() can act while
// the loop is going, by sleeping on the virtual clock between its steps.
const InfoHash kLoopIh = info_hash_of("loop");
const PeerId kLoopMe = peer_id_of("-pW9100-me");

struct Loop {
  VirtualRuntime vr;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  PeerConnectionOptions options;
  Duplex pipe;
  // Optional so that a test can destroy the only sender it holds with reset() and close the queue
  // under the loop. have_tx is optional for the same reason.
  std::optional<WriterQueueSender> tx;
  WriterQueue queue;
  std::optional<rt::broadcast::Sender<std::uint32_t>> have_tx;
  HaveBroadcast haves;
  // Members are built in the order they are declared, so this has to stay below pipe.
  PeerHalves peer = pipe.far();

  Loop() {
    auto [t, q] = rt::mpsc::unbounded_channel<WriterRequest>();
    tx = std::move(t);
    queue = std::move(q);
    auto [ht, hr] = rt::broadcast::channel<std::uint32_t>(2);
    have_tx = std::move(ht);
    haves = std::move(hr);
  }

  // run() calls this as its first step, so a test has to set its options before run().
  PeerConnection conn() {
    return {handler, v4("10.0.0.4", 6881), kLoopIh, kLoopMe, options, nullptr, BlockingSpawner(1, false), "peerweave 9.1.0"};
  }

  // Runs the loop until it ends or `limit` of virtual time has passed (nullopt then).
  std::optional<EngineResult<Ok>> run(bool ext, bool fast, Duration limit, std::function<rt::Task<void>()> script = {}) {
    auto c = conn();
    auto body = [&]() -> rt::Task<std::optional<EngineResult<Ok>>> {
      // queue and haves are moved into the loop, so a Loop can be run only once. tx, have_tx and
      // peer stay behind for scripts to use.
      auto loop = run_peer_connection(c, pipe.near(), ReadBuf(), WriteBuf(kWriteBufLen), ext, fast, std::move(queue),
                                      std::move(haves));
      // limit starts counting when the script has ended: a script that sleeps 2 s under a limit of
      // 10 s gives the loop 12 s in all.
      auto side = [&]() -> rt::Task<void> {
        if (script) co_await script();
        co_await rt::sleep(limit);
      };
      auto won = co_await rt::select(std::move(loop), side());
      // Index 0 means the loop ended by itself. The outer optional tells whether it ended and the
      // inner result tells how, so the tests' check `r && !*r` reads as "ended, with an error".
      if (won.index() == 0) co_return std::move(std::get<0>(won));
      co_return std::nullopt;
    };
    // The lambdas and c are captured by reference. That holds because they stay in scope until
    // vr.run() has returned the value of body().
    return vr.run(body());
  }

  // One string per write, with the kinds inside a write joined by commas: "Request,Request" is one
  // write of two messages, while two strings are two writes.
  std::vector<std::string> write_kinds() {
    std::vector<std::string> out;
    for (const auto& w : pipe.to_far->take_writes()) out.push_back(kinds_in(w));
    return out;
  }
};

using Kinds = std::vector<std::string>;

TEST(Loop, InitialFramesGoOutInAsFewWritesAsFit) {
  struct Case {
    const char* name;
    bool ext, fast;
    std::optional<std::size_t> bitfield;
    Kinds writes;
    std::string ends_with;  // empty: still running
  };
  // Without the fast extension, and with no bitfield to send, nothing takes the place of HaveNone.
  // A bitfield of 100 shares the write with its neighbours, one of 16450 pushes both of them into
  // writes of their own, and one of 40005 still goes out whole as a single write.
  const Case cases[] = {
      {"everything, nothing to announce", true, true, std::nullopt, {"Extended,HaveNone,Unchoke"}, ""},
      {"no extension protocol", false, true, std::nullopt, {"HaveNone,Unchoke"}, ""},
      {"no fast extension", true, false, std::nullopt, {"Extended,Unchoke"}, ""},
      {"neither", false, false, std::nullopt, {"Unchoke"}, ""},
      {"bitfield instead of HaveNone", true, true, 100, {"Extended,Bitfield,Unchoke"}, ""},
      {"bitfield that fits only alone", true, true, 16450, {"Extended", "Bitfield", "Unchoke"}, ""},
      {"bitfield longer than the write buffer", true, true, 40005, {"Extended", "Bitfield", "Unchoke"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    l.handler->bitfield_len = c.bitfield;
    auto r = l.run(c.ext, c.fast, 1s);
    EXPECT_EQ(l.write_kinds(), c.writes);
    if (c.ends_with.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error().text(true), c.ends_with);
    }
  }
}

TEST(Loop, QueuedRequestsArePackedIntoFewWrites) {
  Loop l;
  // All 300 Haves and the batch are queued before the loop starts, so the packing depends on the
  // writer's limits and not on timing.
  for (std::uint32_t i = 0; i < 300; ++i) l.tx->send(WriterRequest::message(PeerMessage{msg::Have{i}}));
  std::vector<Request> batch;
  for (std::uint32_t i = 0; i < 1000; ++i) batch.push_back({i, 0, kChunkSize});
  l.tx->send(WriterRequest{WriterRequest::RequestBatch{batch}});
  l.run(false, false, 1s);
  std::vector<std::size_t> sizes;
  for (const auto& w : l.pipe.to_far->take_writes()) sizes.push_back(w.size());
  // Unchoke; 257 Haves; the other 43; 969 Requests until fewer than 32 bytes are free; 31 more.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 2313, 387, 16473, 527}));
}

TEST(Loop, KeepAliveAfterEachIdleInterval) {
  // None may be sent within 119 s and exactly two within 250 s, which holds the default interval
  // above 119 s and at no more than 125 s.
  for (auto [limit, expect] : {std::pair{119s, 0}, std::pair{250s, 2}}) {
    Loop l;
    l.options.rw_timeout = 300s;  // a silent peer must not end the connection first
    l.run(false, false, limit);
    auto writes = l.write_kinds();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "KeepAlive"), expect) << limit.count();
  }
}

TEST(Loop, ReadTimeoutDependsOnWhetherDataIsAwaited) {
  struct Case {
    bool busy;
    std::optional<Duration> rw;
    Duration ends_after;
  };
  // With no rw_timeout set, the handler's busy flag picks 10 s or 135 s. A set value wins over
  // both, whether it is longer (200 s while idle) or shorter than the idle default (90 s while
  // busy).
  const Case cases[] = {{true, std::nullopt, 10s}, {false, std::nullopt, 135s}, {false, 200s, 200s}, {true, 90s, 90s}};
  for (const auto& c : cases) {
    Loop l;
    l.handler->busy = c.busy;
    l.options.rw_timeout = c.rw;
    // Longer than the longest case, so no keep-alive falls into the measured time.
    l.options.keepalive_interval = 1000s;
    const rt::Instant t0 = l.vr.clock->now();
    auto r = l.run(false, false, 1000s);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text(true), "timeout reading");
    EXPECT_EQ(l.vr.since(t0), c.ends_after);
  }
}

TEST(Loop, HavesFromTheBroadcast) {
  LogCapture log;
  Loop l;
  // Refuses piece 7, so of the two Haves that survive the overflow only 8 may reach the peer.
  l.handler->announce = [](std::uint32_t p) { return p != 7; };
  // Capacity 2: of four sent before the writer looks, the first two are lost.
  for (std::uint32_t p : {1, 2, 7, 8}) l.have_tx->send(p);
  auto r = l.run(false, false, 10s, [&]() -> rt::Task<void> {
    co_await rt::sleep(1s);
    l.have_tx.reset();  // closed: the writer goes on with its queue alone
    co_await rt::sleep(1s);
    l.tx->send(WriterRequest::message(PeerMessage{msg::Interested{}}));
  });
  EXPECT_FALSE(r);
  std::vector<std::string> sent;
  for (const auto& w : l.pipe.to_far->take_writes()) {
    auto m = deserialize_peer_message(TwoPartBuffer(ByteSpan(w)));
    sent.push_back(m->first.record_form());
  }
  // Interested was queued a second after the broadcast closed, so its arrival shows that neither
  // the lost Haves nor the closed channel stopped the writer.
  EXPECT_EQ(sent, (std::vector<std::string>{"Unchoke", "Have(8)", "Interested"}));
  EXPECT_EQ(log.count("broadcast channel closed, will not poll it anymore"), 1u);
}

TEST(Loop, WaysTheConnectionEnds) {
  struct Case {
    const char* name;
    std::function<void(Loop&)> act;
    std::string expect;
  };
  // Each act runs before the loop starts, so its cause is already in place, or already spawned,
  // when run() begins.
  const Case cases[] = {
      {"every queue sender gone", [](Loop& l) { l.tx.reset(); }, "torrent is not live"},
      {"disconnect", [](Loop& l) { l.tx->send({WriterRequest::Disconnect{}}); }, "disconnect requested"},
      {"disconnect with a reason",
       [](Loop& l) { l.tx->send({WriterRequest::Disconnect{ErrorValue::msg("too slow")}}); },
       "disconnecting peer, reason: too slow"},
      {"chunk that cannot be read",
       [](Loop& l) {
         l.handler->chunk_error = "file is gone";
         l.tx->send({WriterRequest::ReadChunkRequest{ChunkInfo{PieceIndex(0), 0, 0, kChunkSize, 0}}});
       },
       "error reading chunk: file is gone"},
      {"pex to a peer that announced no ut_pex id", [](Loop& l) { l.tx->send({WriterRequest::UtPexMsg{UtPex{}, {}}}); },
       "need peer's handshake to serialize ut_pex, or peer does't support ut_pex"},
      {"peer closes", [](Loop& l) { l.peer.writer.reset(); }, "peer disconnected"},
      {"peer sends an unknown message",
       [](Loop& l) {
         // A length of 1, then the id 99 with no body. act is a plain function and cannot await,
         // so the send is spawned on the runtime.
         const Bytes junk{0, 0, 0, 1, 99};
         auto& w = *l.peer.writer;
         l.vr.rt->spawn(send(w, junk)).detach();
       },
       "error deserializing message: unsupported message id 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    c.act(l);
    auto r = l.run(false, false, 10s);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text(true), c.expect);
  }
}

TEST(Loop, ReadsAChunkIntoThePieceMessageAndCountsIt) {
  Loop l;
  // Chunk 2 of piece 3, at offset 2 * 16384 = 32768 in the piece, which has to come back as begin.
  l.tx->send({WriterRequest::ReadChunkRequest{ChunkInfo{PieceIndex(3), 2, 14, 100, 2 * kChunkSize}}});
  l.run(false, false, 1s);
  auto writes = l.pipe.to_far->take_writes();
  ASSERT_EQ(writes.size(), 2u);
  auto m = deserialize_peer_message(TwoPartBuffer(ByteSpan(writes[1])));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.record_form(), "Piece(Piece { index: 3, begin: 32768, len: 100, len_0: 100, len_1: 0 })");
  EXPECT_EQ(writes[1].back(), 2);  // the handler's bytes
  // Only the 100 bytes of the block count as uploaded, not the message's header.
  EXPECT_EQ(l.handler->uploaded, 100u);
}

// Each queued chunk read goes out as its own Piece message in a write of its own, in queue order,
// each counted once written.
TEST(Loop, QueuedChunkReadsAreServedOneByOneInOrder) {
  Loop l;
  auto chunk = [](std::uint32_t i, std::uint32_t size) {
    return WriterRequest{WriterRequest::ReadChunkRequest{ChunkInfo{PieceIndex(1), i, 4 + i, size, i * kChunkSize}}};
  };
  l.tx->send(chunk(0, kChunkSize));
  l.tx->send(chunk(1, kChunkSize));
  l.tx->send(chunk(2, 100));
  l.tx->send(WriterRequest::message(PeerMessage{msg::Have{5}}));
  l.tx->send(chunk(3, 7));
  l.run(false, false, 1s);
  auto writes = l.pipe.to_far->take_writes();
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_EQ(kinds_in(writes[4]), "Have");
  for (std::uint32_t i : {0u, 1u, 2u, 3u}) {
    // Write 0 is the Unchoke and write 4 the Have, so chunks 0 to 2 are in writes 1 to 3 and chunk
    // 3 is in write 5.
    const Bytes& w = writes[i < 3 ? i + 1 : 5];
    auto m = deserialize_peer_message(TwoPartBuffer(ByteSpan(w)));
    ASSERT_TRUE(m);
    // The second value is the number of bytes the message took up. If it equals the size of the
    // write, nothing follows the Piece.
    ASSERT_EQ(m->second, w.size()) << "one Piece per write";
    const auto* p = std::get_if<Piece>(&m->first.v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->begin, i * kChunkSize);
    const ByteSpan data = p->block_0;
    EXPECT_EQ(data.size(), i < 2 ? kChunkSize : i == 2 ? 100u : 7u);
    // The handler fills a block with its chunk number, so a block sent under another chunk's
    // header would show here. The size is checked first because all_of is true for an empty range.
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [i](std::uint8_t b) { return b == i; })) << i;
  }
  EXPECT_EQ(l.handler->uploaded, 2 * kChunkSize + 100 + 7);
}

// Only plain messages from the queue join a write: nothing joins a request batch's last write, and
// a Have waiting on the broadcast goes out on a pass of its own.
TEST(Loop, OnlyQueuedPlainMessagesJoinAWrite) {
  Loop l;
  l.tx->send(WriterRequest{WriterRequest::RequestBatch{{Request{0, 0, kChunkSize}, Request{0, kChunkSize, kChunkSize}}}});
  l.tx->send(WriterRequest::message(PeerMessage{msg::Interested{}}));
  l.tx->send(WriterRequest::message(PeerMessage{msg::NotInterested{}}));
  l.run(false, false, 1s, [&]() -> rt::Task<void> {
    // Lets the writes for the first three queue entries go out. The Interested and the Have that
    // follow are then sent with no pause between them, yet must not share a write.
    co_await rt::sleep(100ms);
    l.tx->send(WriterRequest::message(PeerMessage{msg::Interested{}}));
    l.have_tx->send(9);
  });
  EXPECT_EQ(l.write_kinds(), (Kinds{"Unchoke", "Request,Request", "Interested,NotInterested", "Interested", "Have"}));
}

TEST(Loop, ASecondExtendedHandshakeReplacesThePeersIds) {
  Loop l;
  auto ext_handshake = [](std::uint8_t id) { return ext_handshake_bytes(id, std::nullopt); };
  auto request = [] { return WriterRequest::ut_metadata(UtMetadata{UtMetadata::Request{0}}); };
  l.run(true, false, 1s, [&]() -> rt::Task<void> {
    co_await send(*l.peer.writer, ext_handshake(2));
    // The request must not be queued before the handshake has been handled, because its id byte
    // comes from that handshake.
    co_await l.handler->wait_messages(1);
    l.tx->send(request());
    // Gives the writer time to send the first request under id 2. Without the pause the second
    // handshake could arrive first and the request would carry 7.
    co_await rt::sleep(1ms);
    co_await send(*l.peer.writer, ext_handshake(7));
    co_await l.handler->wait_messages(2);
    l.tx->send(request());
  });
  auto writes = l.pipe.to_far->take_writes();
  ASSERT_EQ(writes.size(), 3u);
  // Length, id 20, then the peer's ut_metadata id.
  EXPECT_EQ(writes[1][5], 2);
  EXPECT_EQ(writes[2][5], 7);
}

}  // namespace
}  // namespace peer_test
