// One peer's chunk requester on the virtual clock, with the connection's writer queue in the test's
// hands: interest, batched requests up to the window, reaping of unanswered requests and asking
// again, and the goodbye to an uninterested seeder once the torrent is complete.

#include <gtest/gtest.h>

#include <algorithm>

#include "chunk_requester.hpp"
#include "peer_messages.hpp"
#include "live_fixture.hpp"

namespace libpeerweave::test {
namespace {

struct Sent {
  int interested = 0, not_interested = 0, cancels = 0, disconnects = 0, batches = 0;
  std::vector<Request> requests;
};

Sent drain(WriterQueue& q) {
  Sent s;
  while (auto r = q.try_recv()) {
    if (auto* b = std::get_if<WriterRequest::RequestBatch>(&r->v)) {
      ++s.batches;
      s.requests.insert(s.requests.end(), b->requests.begin(), b->requests.end());
    } else if (auto* m = std::get_if<WriterRequest::Message>(&r->v)) {
      const auto& v = m->msg->get().v;
      s.interested += std::holds_alternative<msg::Interested>(v);
      s.not_interested += std::holds_alternative<msg::NotInterested>(v);
      s.cancels += std::holds_alternative<msg::Cancel>(v);
      if (auto* rq = std::get_if<msg::RequestMsg>(&v)) s.requests.push_back(rq->r);
    } else if (std::holds_alternative<WriterRequest::Disconnect>(r->v)) {
      ++s.disconnects;
    }
  }
  return s;
}

struct Requester : World {
  LiveHandle live;
  std::unique_ptr<LivePeer> p;
  rt::JoinHandle<EngineResult<Ok>> task;

  explicit Requester(std::uint32_t piece = 65536, std::uint32_t pieces = 8) : World(std::uint64_t{pieces} * piece, piece) {
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    live = start_live_torrent(paused(), view(), std::move(tx), rt::CancellationToken()).value();
    p = std::make_unique<LivePeer>(live, 1);
    on_unchoked(*p->ctx);
    on_have_all(*p->ctx);
    task = runtime->spawn(chunk_request_loop(p->ctx));
    runtime->run_until_idle();
  }
  ~Requester() {
    task.abort();
    (void)live->pause();
    runtime->run_until_idle();
  }
};

TEST(Requester, AsksForEveryChunkThenGivesUpStaleRequestsAndAsksAgain) {
  Requester r;
  auto first = drain(r.p->writes);
  EXPECT_EQ(first.interested, 1);
  EXPECT_EQ(first.requests.size(), 32u);  // 8 pieces of 4 chunks: within the window
  EXPECT_EQ(r.live->peers.peer_inflight_count(r.p->addr).second, 32u);
  // The peer stays silent: after 8 s without a chunk every request is stale.
  r.runtime->advance(7s);
  EXPECT_EQ(drain(r.p->writes).cancels, 0);
  r.runtime->advance(3s);
  auto again = drain(r.p->writes);
  EXPECT_EQ(again.cancels, 32);
  EXPECT_EQ(again.requests.size(), 32u);  // the pieces are still ours: asked for again
  EXPECT_EQ(r.p->with_live([](LivePeerState& l) { return l.late_cancelled_request_tolerance; }), 32u);
}

// Pieces of one chunk: the free slots are filled with whole pieces, in the order the picker gives
// one reservation at a time (first piece, last, then the rest), and leave as one batch.
TEST(Requester, FillsTheWindowWithSmallPiecesInOneBatch) {
  Requester r(16384, 64);
  auto first = drain(r.p->writes);
  EXPECT_EQ(first.batches, 1);
  const auto inflight = r.live->peers.peer_inflight_count(r.p->addr).second;
  ASSERT_EQ(first.requests.size(), inflight);
  ASSERT_GE(inflight, 4u);
  std::vector<std::uint32_t> pieces;
  for (const auto& q : first.requests) pieces.push_back(q.index);
  EXPECT_EQ(std::vector<std::uint32_t>(pieces.begin(), pieces.begin() + 4), (std::vector<std::uint32_t>{0, 63, 1, 2}));
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(std::adjacent_find(pieces.begin(), pieces.end()), pieces.end());
}

TEST(Requester, SaysGoodbyeToAnUninterestedSeederWhenComplete) {
  Requester r;
  drain(r.p->writes);
  (void)r.live->with_bookkeeping([](DownloadBookkeeping& b, LiveLockedState&) {
    for (std::uint32_t q = 0; q < 8; ++q) {
      b.inflight_pieces.erase(q);
      b.chunk_tracker.mark_piece_have(PieceIndex(q));
    }
  });
  r.p->with_live([](LivePeerState& l) {
    l.inflight_requests = {};
    return 0;
  });
  r.live->new_pieces_notify.notify_waiters();
  r.runtime->advance(6s);
  auto bye = drain(r.p->writes);
  EXPECT_EQ(bye.not_interested, 1);
  EXPECT_EQ(bye.disconnects, 1);
  r.runtime->advance(1s);
  ASSERT_TRUE(r.task.is_finished());
  EXPECT_TRUE(r.runtime->block_on(r.task.join()).ok());
}

}  // namespace
}  // namespace libpeerweave::test
