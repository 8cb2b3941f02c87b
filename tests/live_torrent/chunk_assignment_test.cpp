// The chunk assignment table: deadlines, the free-chunk walk and the re-issue modes.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "chunk_assignment.hpp"

namespace libpeerweave {
namespace {

using namespace std::chrono_literals;

// `n` becomes the last octet of the address, so it has to stay within 0 to 255; make_address
// throws on anything larger.
SocketAddr chunk_assignment_peer(int n) { return {boost::asio::ip::make_address("10.0.0." + std::to_string(n)), 6881}; }
// An hour past the clock's epoch, so that t0 differs from a default-constructed Instant.
const rt::Instant t0 = rt::Instant{} + 1h;
// The written-chunks callback for a piece with nothing on disk: an empty optional leaves all its
// chunks free to hand out.
auto none = [] { return std::optional<PieceChunkSet>{}; };

// A `rate` of 0 stands for a peer not measured yet. `inflight` and `best_rate` keep their defaults
// here; tests that need them set them on the result.
AssignContext ctx(int who, double rate, std::uint32_t queued, rt::Instant now, double rtt = 0.05) {
  AssignContext c;
  c.peer = chunk_assignment_peer(who);
  c.peer_rate = rate;
  c.peer_rtt = rtt;
  c.queued = queued;
  c.now = now;
  return c;
}

double secs(rt::Duration d) { return to_seconds(d); }

TEST(ChunkAssignment, FreeChunksGetDeadlinesByQueuePosition) {
  ChunkAssignmentTable t;
  auto got = t.assign_chunks(PieceIndex(5), 32, ctx(1, 1e6, 4, t0), 8, AssignMode::FreeOnly, none);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  auto cp = t.get(PieceIndex(5));
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->cursor, 8u);
  for (std::uint32_t k = 0; k < 8; ++k) {
    const auto& slot = *cp->slots[k];
    // A chunk is due after everything queued ahead of it, itself included, has arrived at the
    // peer's rate, plus one round trip. With 4 requests queued, chunk 0 is fifth in line: 5 *
    // 16384 / 1e6 + 0.05 = 0.13192 s; chunk 7 is twelfth and due after 0.246608 s.
    EXPECT_NEAR(secs(slot.deadline - t0), (5 + k) * 16384 / 1e6 + 0.05, 1e-6);
    EXPECT_EQ(slot.queue_position, 5 + k);
  }
  // The next peer continues after the cursor and skips what it already requests.
  InflightRequests mine;
  mine.insert({5, 8}, t0);
  auto c2 = ctx(2, 0, 0, t0);
  // The context keeps only a pointer, so `mine` has to outlive the call. Chunk 8 is where the
  // cursor stands, but this peer already requests it, so the walk yields 9 and 10.
  c2.inflight = &mine;
  EXPECT_EQ(*t.assign_chunks(PieceIndex(5), 32, c2, 2, AssignMode::FreeOnly, none), (std::vector<std::uint32_t>{9, 10}));
}

TEST(ChunkAssignment, RateFloorUnknownRateAndSixtySecondCap) {
  struct Case {
    double rate;
    std::uint32_t queued;
    double want;
  } cases[] = {
      {0, 0, 16384 / 1e6 + 0.05},          // unknown: 1 MB/s
      {1000, 0, 16384 / 32768.0 + 0.05},  // floor 32 KiB/s
      {32768, 200, 60},                   // capped
  };
  for (const auto& c : cases) {
    ChunkAssignmentTable t;
    // One chunk is asked for, so its place in line is queued + 1. The last case works out to 201 *
    // 16384 / 32768 + 0.05 = 100.55 s before the cap cuts it to 60.
    t.assign_chunks(PieceIndex(1), 4, ctx(1, c.rate, c.queued, t0), 1, AssignMode::FreeOnly, none);
    EXPECT_NEAR(secs(t.get(PieceIndex(1))->slots[0]->deadline - t0), c.want, 1e-6) << c.rate;
  }
}

TEST(ChunkAssignment, WrittenChunksCountAsReceived) {
  ChunkAssignmentTable t;
  auto written = [] {
    PieceChunkSet s(4);
    s.insert(0);
    s.insert(2);
    return std::optional(s);
  };
  // Eight chunks are asked for but only two are free: 0 and 2 are on disk already and count
  // towards the progress without ever being marked.
  EXPECT_EQ(*t.assign_chunks(PieceIndex(1), 4, ctx(1, 0, 0, t0), 8, AssignMode::FreeOnly, written),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(t.piece_progress(PieceIndex(1))->first, 2u);
  // With 0 and 2 written and 1 and 3 held by peer 1, nothing is free, and the result is an empty
  // optional, not an empty list.
  EXPECT_FALSE(t.assign_chunks(PieceIndex(1), 4, ctx(2, 0, 0, t0), 8, AssignMode::FreeOnly, written));
}

// A slow holder (peer 1, 50,000 B/s measured, long queue) keeps a chunk for 5 s.
TEST(ChunkAssignment, OverdueModeTakesFromAMuchSlowerPeer) {
  // Five times the holder's rate is enough to take the chunk; three times is not.
  for (auto [rate, want] : {std::pair{250000.0, true}, {150000.0, false}}) {
    ChunkAssignmentTable t;
    // Place 101 in the queue at 50,000 B/s puts the deadline about 33.1 s out. At 5 s the chunk is
    // therefore not past it, and the takeover rests on the difference in speed.
    t.assign_chunks(PieceIndex(2), 1, ctx(1, 50000, 100, t0), 1, AssignMode::FreeOnly, none);
    const rt::Instant now = t0 + 5s;
    t.set_peer_rate(chunk_assignment_peer(1), {50000, 0.15, now});
    auto got = t.assign_chunks(PieceIndex(2), 1, ctx(2, rate, 0, now), 4, AssignMode::Overdue, none);
    EXPECT_EQ(got.has_value(), want) << rate;
    if (want) {
      EXPECT_EQ(t.get(PieceIndex(2))->slots[0]->assignee, chunk_assignment_peer(2));
      // The list starts with the holder that lost the chunk, followed by the peer that took it.
      EXPECT_EQ(t.get(PieceIndex(2))->reissue_peers, (std::vector<SocketAddr>{chunk_assignment_peer(1), chunk_assignment_peer(2)}));
    }
  }
}

TEST(ChunkAssignment, EndgameReissuesAfter300msAndAtMostTwice) {
  ChunkAssignmentTable t;
  // 1000 queued requests push the deadline to about 16.5 s, so the re-issues below come from the
  // chunk's age and not from a missed deadline.
  t.assign_chunks(PieceIndex(3), 1, ctx(1, 0, 1000, t0), 1, AssignMode::FreeOnly, none);
  EXPECT_FALSE(t.assign_chunks(PieceIndex(3), 1, ctx(2, 0, 0, t0 + 299ms), 1, AssignMode::Endgame, none));
  EXPECT_TRUE(t.assign_chunks(PieceIndex(3), 1, ctx(2, 0, 1000, t0 + 300ms), 1, AssignMode::Endgame, none));
  // The age counts from the latest assignment: 600 ms is 300 ms after peer 2 took the chunk.
  EXPECT_TRUE(t.assign_chunks(PieceIndex(3), 1, ctx(3, 0, 1000, t0 + 600ms), 1, AssignMode::Endgame, none));
  EXPECT_EQ(t.get(PieceIndex(3))->slots[0]->reissues, 2);
  // The chunk is old enough by far; the two re-issues already made are what refuses it.
  EXPECT_FALSE(t.assign_chunks(PieceIndex(3), 1, ctx(4, 0, 1000, t0 + 10s), 1, AssignMode::Endgame, none));
  // Free-only never re-issues.
  EXPECT_FALSE(t.assign_chunks(PieceIndex(3), 1, ctx(5, 0, 0, t0 + 100s), 1, AssignMode::FreeOnly, none));
}

TEST(ChunkAssignment, AnIdleHolderWithoutRecordIsDueAtItsCappedDeadline) {
  ChunkAssignmentTable t;
  t.assign_chunks(PieceIndex(4), 1, ctx(1, 32768, 500, t0), 1, AssignMode::FreeOnly, none);  // due t0 + 60 s
  // Overdue mode: B = 2.5 s past E1 = the deadline.
  EXPECT_FALSE(t.assign_chunks(PieceIndex(4), 1, ctx(2, 0, 0, t0 + 62s), 1, AssignMode::Overdue, none));
  // The bound is inclusive: 60 s of capped deadline plus 2.5 s is exactly 62.5 s.
  EXPECT_TRUE(t.assign_chunks(PieceIndex(4), 1, ctx(2, 0, 0, t0 + 62s + 500ms), 1, AssignMode::Overdue, none));
}

TEST(ChunkAssignment, UrgentModeMovesChunksFromAStaleHolderToAStrongPeer) {
  ChunkAssignmentTable t;
  // At the assumed 1 MB/s the last of the 32 chunks is due after about 0.57 s, so the whole piece
  // is overdue by t0 + 3 s.
  t.assign_chunks(PieceIndex(6), 32, ctx(1, 0, 0, t0), 32, AssignMode::FreeOnly, none);
  // Peer 1's record is 3 s old (E1 = when it was asked); a fast peer with a fresh record re-issues
  // overdue chunks once they are older than A.
  t.set_peer_rate(chunk_assignment_peer(1), {40000, 0.1, t0});
  auto c = ctx(2, 2e6, 0, t0 + 3s);
  c.best_rate = 2e6;
  auto got = t.assign_chunks(PieceIndex(6), 32, c, 4, AssignMode::Urgent, none);
  ASSERT_TRUE(got);
  // All 32 chunks are overdue, yet the call hands over no more than the 4 asked for.
  EXPECT_EQ(got->size(), 4u);
}

TEST(ChunkAssignment, ReissuePeersStopAtSixteen) {
  ChunkAssignmentTable t;
  t.assign_chunks(PieceIndex(7), 20, ctx(100, 0, 5000, t0), 20, AssignMode::FreeOnly, none);
  // Each call takes one chunk and there are 20, so no chunk has to reach its limit of two
  // re-issues. Without the cap the list could grow to 21 peers: the first holder and 20 takers.
  for (int i = 0; i < 20; ++i)
    t.assign_chunks(PieceIndex(7), 20, ctx(i, 0, 5000, t0 + 1s), 1, AssignMode::Endgame, none);
  EXPECT_EQ(t.get(PieceIndex(7))->reissue_peers.size(), ChunkAssignmentTable::kMaxReissuePeers);
}

TEST(ChunkAssignment, MarkUnassignReleaseAndTake) {
  ChunkAssignmentTable t;
  t.assign_chunks(PieceIndex(8), 4, ctx(1, 0, 0, t0), 2, AssignMode::FreeOnly, none);
  // Peer 1 holds chunks 0 and 1, so the walk gives peer 2 chunks 2 and 3.
  t.assign_chunks(PieceIndex(8), 4, ctx(2, 0, 0, t0), 2, AssignMode::FreeOnly, none);
  EXPECT_EQ(t.other_assignee(PieceIndex(8), chunk_assignment_peer(1)), chunk_assignment_peer(2));
  t.unassign_chunk(PieceIndex(8), 2, chunk_assignment_peer(1));  // held by peer 2: untouched
  EXPECT_TRUE(t.get(PieceIndex(8))->slots[2]);
  t.mark_chunk(PieceIndex(8), 2);
  t.mark_chunk(PieceIndex(8), 2);
  t.mark_chunk(PieceIndex(8), 99);
  // Marking is idempotent and ignores an index past the piece's 4 chunks, so the three calls count
  // as one received chunk.
  EXPECT_EQ(t.piece_progress(PieceIndex(8))->first, 1u);
  t.set_peer_rate(chunk_assignment_peer(2), {1e6, 0.1, t0});
  // Releasing a peer drops its rate record as well as its hold on chunks, which leaves peer 1 as
  // the only assignee.
  t.release_peer(chunk_assignment_peer(2));
  EXPECT_FALSE(t.peer_rate(chunk_assignment_peer(2)));
  EXPECT_FALSE(t.other_assignee(PieceIndex(8), chunk_assignment_peer(1)));
  EXPECT_EQ(t.remove_piece_assignees(PieceIndex(8)), (std::vector<SocketAddr>{chunk_assignment_peer(1)}));
  EXPECT_FALSE(t.get(PieceIndex(8)));
}

TEST(ChunkAssignment, BestFreshRateCountsRecordsUpToTwoSecondsOld) {
  ChunkAssignmentTable t;
  t.set_peer_rate(chunk_assignment_peer(1), {5e6, 0.1, t0});
  t.set_peer_rate(chunk_assignment_peer(2), {1e6, 0.1, t0 + 1s});
  EXPECT_EQ(t.best_fresh_peer_rate(t0 + 2s), 5e6);
  // One nanosecond past two seconds, peer 1's faster record no longer counts and peer 2's takes
  // over. At t0 + 4 s that one is 3 s old too, and 0 means no fresh record.
  EXPECT_EQ(t.best_fresh_peer_rate(t0 + 2s + 1ns), 1e6);
  EXPECT_EQ(t.best_fresh_peer_rate(t0 + 4s), 0);
}

}  // namespace
}  // namespace libpeerweave
