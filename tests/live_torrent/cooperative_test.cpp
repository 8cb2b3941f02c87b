// Cooperative chunk scheduling of large pieces: urgent passes, slow peers kept off the player's
// next pieces, the in-flight limit, endgame, and a failed piece fetched by one peer.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "cooperative_scheduler.hpp"

namespace libpeerweave::test {
namespace {

constexpr std::uint32_t kCooperativePiece = 256 * 1024;  // 16 chunks

CoopRequest request(std::vector<PieceRange> windows = {}, std::vector<std::uint32_t> urgent = {}) {
  CoopRequest r;
  r.peer = peer(1);
  r.choked = false;
  r.peer_rate = 1e6;
  r.peer_rtt = 0.05;
  r.chunk_budget = 8;
  r.urgent_chunk_budget = 8;
  r.max_coop_pieces = 48;
  r.windows = std::move(windows);
  r.urgent = std::move(urgent);
  r.piece_length = kCooperativePiece;
  return r;
}

std::optional<CoopGrant> acquire(Torrent& t, ChunkAssignmentTable& table, const Peer& p, const CoopRequest& r,
                                 rt::Instant now, bool confine = false) {
  std::vector<StreamWindowView> streams;
  for (const auto& w : r.windows) streams.push_back(stream(w.start, w.end));
  auto c = t.ctx(streams, now, confine);
  return acquire_cooperative_chunks_locked(c, table, p.view(), r);
}

// Gives every chunk of `piece` to `who`.
void hold_all(ChunkAssignmentTable& table, std::uint32_t piece, int who, rt::Instant at) {
  AssignContext c;
  c.peer = peer(who);
  c.queued = 1000;  // far deadlines
  c.now = at;
  table.assign_chunks(PieceIndex(piece), 16, c, 16, AssignMode::FreeOnly, [] { return std::optional<PieceChunkSet>{}; });
}

TEST(Cooperative, AnUrgentPieceOwnedByAnotherStillGivesFreeChunks) {
  Torrent t(16 * kCooperativePiece, kCooperativePiece);
  ChunkAssignmentTable table;
  Peer p(16);
  t.own(0, 2, t0);
  auto g = acquire(t, table, p, request({{0, 4}}, {0, 1, 2, 3}), t0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->piece, 0u);
  EXPECT_EQ(g->chunks.size(), 8u);
  EXPECT_EQ(t.b.inflight_pieces.at(0).owner, peer(2));  // the reservation failed, the assignment did not
  EXPECT_FALSE(g->endgame);
}

TEST(Cooperative, ASlowPeerLeavesUrgentAndLookaheadPiecesAlone) {
  Torrent t(16 * kCooperativePiece, kCooperativePiece);
  ChunkAssignmentTable table;
  Peer p(16);
  auto r = request({{0, 10}}, {0, 1, 2, 3});
  r.slow = true;
  r.lookahead = 2;
  auto g = acquire(t, table, p, r, t0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->piece, 4u);
  EXPECT_EQ(t.b.inflight_pieces.at(4).owner, peer(1));
  // Once an urgent piece is in flight, a slow peer may still take its free chunks (pass 3).
  Torrent t2(16 * kCooperativePiece, kCooperativePiece);
  ChunkAssignmentTable table2;
  t2.own(0, 2, t0);
  for (std::uint32_t q = 1; q < 16; ++q) t2.have(q);
  auto g2 = acquire(t2, table2, p, r, t0);
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->piece, 0u);
  // A peer that is not slow starts on the first urgent piece.
  r.slow = false;
  Torrent t3(16 * kCooperativePiece, kCooperativePiece);
  ChunkAssignmentTable table3;
  EXPECT_EQ(acquire(t3, table3, p, r, t0)->piece, 0u);
}

TEST(Cooperative, NoNewPieceAtTheInflightLimitOnceInflightPiecesWereTried) {
  for (auto [limit, want] : {std::pair{1u, false}, {2u, true}}) {
    Torrent t(16 * kCooperativePiece, kCooperativePiece);
    ChunkAssignmentTable table;
    Peer p(16);
    t.own(5, 2, t0);
    hold_all(table, 5, 2, t0);
    auto r = request();
    r.max_coop_pieces = limit;
    auto g = acquire(t, table, p, r, t0 + 100ms);
    EXPECT_EQ(g.has_value(), want) << limit;
    if (g) {
      EXPECT_EQ(g->piece, 0u);
    }
  }
}

TEST(Cooperative, EndgameOnlyWhenLittleIsLeft) {
  for (auto [pieces_left, want] : {std::pair{2u, true}, {3u, false}}) {
    Torrent t(16 * kCooperativePiece, kCooperativePiece);
    ChunkAssignmentTable table;
    Peer p(16);
    for (std::uint32_t q = 0; q < 16 - pieces_left; ++q) t.have(q);
    for (std::uint32_t q = 16 - pieces_left; q < 16; ++q) {
      t.own(q, 2, t0);
      hold_all(table, q, 2, t0);
    }
    auto g = acquire(t, table, p, request(), t0 + 300ms);
    ASSERT_EQ(g.has_value(), want) << pieces_left;
    if (g) {
      EXPECT_TRUE(g->endgame);
      EXPECT_EQ(g->chunks.size(), 8u);
      EXPECT_EQ(table.get(PieceIndex(g->piece))->reissue_peers.size(), 2u);
    }
  }
}

TEST(Cooperative, StreamPiecesInFlightComeBeforeNewOnes) {
  Torrent t(16 * kCooperativePiece, kCooperativePiece);
  ChunkAssignmentTable table;
  Peer p(16);
  t.own(9, 2, t0);
  t.own(2, 3, t0);
  auto g = acquire(t, table, p, request({{8, 12}}), t0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->piece, 9u);
  // With confinement, nothing outside the windows is touched.
  for (std::uint32_t q = 8; q < 12; ++q)
    if (q != 9) t.have(q);
  hold_all(table, 9, 2, t0);
  EXPECT_FALSE(acquire(t, table, p, request({{8, 12}}), t0 + 10ms, true));
}

// A piece that failed with chunks from several peers goes to the first peer that asks; the others
// get no chunk of it while that peer keeps the deadlines of its chunks, and take it over once it
// lets them pass or is gone.
TEST(Cooperative, APieceThatFailedWithSeveralSuppliersGoesToOnePeer) {
  Torrent t(2 * kCooperativePiece, kCooperativePiece);
  t.have(1);
  ChunkAssignmentTable table;
  Peer p(2);
  t.own(0, 1, t0);
  t.b.suspect_pieces[0];
  auto first = acquire(t, table, p, request(), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->piece, 0u);
  EXPECT_EQ(t.b.suspect_pieces.at(0).fetcher, peer(1));
  auto other = request();
  other.peer = peer(2);
  EXPECT_FALSE(acquire(t, table, p, other, t0 + 1ms)) << "a second peer was given chunks of the piece";
  // Every chunk the fetcher holds is overdue: the piece goes on to the next peer.
  auto taken = acquire(t, table, p, other, t0 + 60s);
  ASSERT_TRUE(taken) << "the piece stayed with a fetcher that let every deadline pass";
  EXPECT_EQ(taken->piece, 0u);
  EXPECT_EQ(t.b.suspect_pieces.at(0).fetcher, peer(2));
  t.b.suspect_pieces.at(0).fetcher.reset();  // that one died
  table.release_peer(peer(2));
  auto third = request();
  third.peer = peer(3);
  auto next = acquire(t, table, p, third, t0 + 61s);
  ASSERT_TRUE(next);
  EXPECT_EQ(t.b.suspect_pieces.at(0).fetcher, peer(3));
}

}  // namespace
}  // namespace libpeerweave::test
