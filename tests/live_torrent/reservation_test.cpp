// Whole-piece reservation: urgent help and steal, stealing from slow owners, stalled owners, the
// stream windows, file order, endgame help, window confinement and allowed-fast pieces.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace libpeerweave::test {
namespace {

constexpr std::uint32_t kReservationPiece = 64 * 1024;  // 4 chunks: whole pieces

Reservation reserve(Torrent& t, const Peer& p, rt::Instant now, const std::vector<StreamWindowView>& streams,
                    std::optional<Victim>& victim, bool confine = false,
                    std::function<bool(std::uint32_t)> lock_free = {}) {
  auto c = t.ctx(streams, now, confine, std::move(lock_free));
  return reserve_next_piece_locked(c, peer(1), p.view(), victim);
}

TEST(Reservation, UrgentHelpAfter350msUnlessAlreadyRequested) {
  Torrent t(20 * kReservationPiece, kReservationPiece);
  Peer p(20);
  t.own(3, 2, t0);
  const std::vector<StreamWindowView> s{stream(3, 10)};
  std::optional<Victim> v;
  auto r = reserve(t, p, t0 + 300ms, s, v);
  EXPECT_EQ(r.kind, ReservationKind::Own);
  EXPECT_EQ(r.piece, 4u);
  r = reserve(t, p, t0 + 350ms, s, v);
  EXPECT_EQ(r.kind, ReservationKind::Help);
  EXPECT_EQ(r.piece, 3u);
  EXPECT_EQ(t.b.inflight_pieces.at(3).owner, peer(2));
  p.inflight.insert({3, 0}, t0);
  r = reserve(t, p, t0 + 350ms, s, v);
  EXPECT_NE(r.piece, 3u);
  EXPECT_FALSE(v);
}

TEST(Reservation, UrgentStealThresholds) {
  struct Case {
    std::optional<rt::Duration> average;
    rt::Duration not_yet, steal;
  } cases[] = {
      {100ms, 399ms, 400ms},
      {600ms, 1199ms, 1200ms},  // both 2A and 1.5A
      {2s, 2999ms, 3s},         // 1.8 s cap, then 1.5A decides
      {std::nullopt, 799ms, 800ms},
  };
  for (const auto& c : cases) {
    for (auto [held, want] : {std::pair{c.not_yet, false}, {c.steal, true}}) {
      Torrent t(20 * kReservationPiece, kReservationPiece);
      Peer p(20);
      p.average = c.average;
      p.inflight.insert({3, 0}, t0);  // keeps urgent help out of the way
      t.own(3, 2, t0);
      std::optional<Victim> v;
      auto r = reserve(t, p, t0 + held, {stream(3, 10)}, v);
      EXPECT_EQ(v.has_value(), want) << held.count();
      if (want) {
        EXPECT_EQ(r.kind, ReservationKind::Own);
        EXPECT_EQ(r.piece, 3u);
        EXPECT_EQ(v->addr, peer(2));
        EXPECT_EQ(t.b.inflight_pieces.at(3).owner, peer(1));
        EXPECT_EQ(t.b.inflight_pieces.at(3).started, t0 + held);
      }
    }
  }
}

TEST(Reservation, StealsFromSlowOwnersOnlyWithAnAverage) {
  struct Case {
    std::optional<rt::Duration> average;
    rt::Duration not_yet, steal;
  } cases[] = {{1s, 4999ms, 5s}, {400ms, 2999ms, 3s}};
  for (const auto& c : cases) {
    for (auto [held, want] : {std::pair{c.not_yet, false}, {c.steal, true}}) {
      Torrent t(20 * kReservationPiece, kReservationPiece);
      Peer p(20);
      p.average = c.average;
      t.own(0, 2, t0, t0 + held);  // progress just now: not a stalled owner
      std::optional<Victim> v;
      auto r = reserve(t, p, t0 + held, {}, v);
      EXPECT_EQ(v.has_value(), want) << held.count();
      EXPECT_EQ(r.piece == 0, want);
    }
  }
  // Without an average nothing is stolen; a new piece is reserved instead.
  Torrent t(20 * kReservationPiece, kReservationPiece);
  Peer p(20);
  t.own(0, 2, t0, t0 + 100s);
  std::optional<Victim> v;
  auto r = reserve(t, p, t0 + 100s, {}, v);
  EXPECT_FALSE(v);
  EXPECT_EQ(r.kind, ReservationKind::Own);
  EXPECT_NE(r.piece, 0u);
}

TEST(Reservation, ALockedPieceIsNeverTakenOver) {
  Torrent t(2 * kReservationPiece, kReservationPiece);
  Peer p(2);
  p.average = 100ms;
  t.own(0, 2, t0, t0 + 10s);
  t.own(1, 3, t0 + 5s, t0 + 10s);
  std::optional<Victim> v;
  // Piece 0 (held longest) is being written: pass 3 gives up, pass 7 too; endgame help remains.
  auto r = reserve(t, p, t0 + 10s, {}, v, false, [](std::uint32_t q) { return q != 0; });
  EXPECT_FALSE(v);
  EXPECT_EQ(r.kind, ReservationKind::Help);
  EXPECT_EQ(r.piece, 0u);
}

// A piece that failed with chunks from several peers is fetched by one peer at a time: nobody
// helps its owner with it, but an owner that holds it long without progress loses it, whole, to
// another peer as any owner would (it kept it for as long as it stayed connected).
TEST(Reservation, APieceThatFailedWithSeveralSuppliersIsTakenOverButNeverHelped) {
  for (const bool suspect : {false, true}) {
    Torrent t(2 * kReservationPiece, kReservationPiece);
    Peer p(2);
    p.average = 100ms;
    t.own(0, 2, t0, t0);  // held long, no progress: every steal pass would take it
    t.own(1, 3, t0, t0);
    if (suspect) {
      t.b.suspect_pieces[0];
      t.b.suspect_pieces[1];
    }
    std::optional<Victim> v;
    auto r = reserve(t, p, t0 + 10s, {}, v);
    EXPECT_TRUE(v.has_value()) << suspect;
    EXPECT_EQ(r.kind, ReservationKind::Own) << suspect;
  }
  for (const bool suspect : {false, true}) {
    Torrent t(2 * kReservationPiece, kReservationPiece);
    Peer p(2);
    p.average = 100ms;
    p.average = 200ms;  // nothing is held long enough for a steal
    t.own(0, 2, t0, t0);  // just reserved: only help is left
    t.own(1, 3, t0, t0);
    if (suspect) {
      t.b.suspect_pieces[0];
      t.b.suspect_pieces[1];
    }
    std::optional<Victim> v;
    // Neither in endgame nor for a stream that needs it now.
    EXPECT_EQ(reserve(t, p, t0 + 10ms, {}, v).kind, suspect ? ReservationKind::Nothing : ReservationKind::Help) << suspect;
    EXPECT_EQ(reserve(t, p, t0 + 360ms, {stream(0, 2)}, v).kind, suspect ? ReservationKind::Nothing : ReservationKind::Help)
        << suspect;
    EXPECT_FALSE(v);
  }
}

TEST(Reservation, TakesOverAnOwnerStalledForFiveSeconds) {
  Torrent t(20 * kReservationPiece, kReservationPiece);
  Peer p(20);
  t.own(0, 2, t0, t0);
  t.own(1, 2, t0, t0 + 1s);
  std::optional<Victim> v;
  auto r = reserve(t, p, t0 + 5999ms, {}, v);  // the owner's latest progress is not 5 s old yet
  EXPECT_FALSE(v);
  r = reserve(t, p, t0 + 6s, {}, v);
  ASSERT_TRUE(v);
  EXPECT_EQ(r.piece, 0u);  // the older progress of the two
  // An owner with progress on any other piece is not stalled.
  Torrent t2(20 * kReservationPiece, kReservationPiece);
  t2.own(0, 2, t0, t0);
  t2.own(1, 2, t0, t0 + 5s);
  std::optional<Victim> v2;
  reserve(t2, p, t0 + 6s, {}, v2);
  EXPECT_FALSE(v2);
}

// The picker reads the in-flight pieces through orders kept beside the table; each change to an
// entry must move it in those orders, or a later pick sees a stale instant or owner.
TEST(Reservation, PicksFollowTakeOversProgressAndRemovals) {
  const std::vector<StreamWindowView> none;
  auto reserve_as = [&none](Torrent& t, int who, const Peer& p, rt::Instant now) {
    auto c = t.ctx(none, now);
    std::optional<Victim> v;
    reserve_next_piece_locked(c, peer(who), p.view(), v);
    return v;
  };
  Peer p(20);
  p.average = 100ms;  // steals what is held 3 s or more
  {
    // Longest held first, each a piece another peer has held that long.
    Torrent t(20 * kReservationPiece, kReservationPiece);
    const rt::Instant now = t0 + 10s;
    t.own(0, 2, t0 + 1s, now);
    t.own(1, 3, t0, now);
    t.own(2, 4, t0 + 2s, now);
    t.own(3, 4, t0 + 8s, now);
    std::vector<std::pair<int, std::uint32_t>> got;
    for (int who : {1, 5, 6, 7}) {
      auto v = reserve_as(t, who, p, now);
      got.emplace_back(who, v ? v->piece : 99);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::uint32_t>>{{1, 1}, {5, 0}, {6, 2}, {7, 99}}));
    EXPECT_EQ(t.b.inflight_pieces.at(1).owner, peer(1));
    EXPECT_EQ(t.b.inflight_pieces.at(1).started, now);
    // A taken piece is held from the take-over: 3 s later the pieces go again, longest held first,
    // equal holds by the lower index.
    got.clear();
    for (int who : {8, 9, 10, 11}) {
      auto v = reserve_as(t, who, p, now + 3s);
      got.emplace_back(v ? static_cast<int>(v->piece) : 99, v ? v->addr.address().to_v4().to_bytes()[3] : 0);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::uint32_t>>{{3, 4}, {0, 5}, {1, 1}, {2, 6}}));
  }
  {
    // An owner stays live while any of its pieces moved in the last 5 s; once that piece is gone, or
    // progress moves off a piece, the owner's oldest piece is taken.
    Torrent t(20 * kReservationPiece, kReservationPiece);
    Peer q(20);  // no average: only stalled owners lose pieces
    t.own(0, 2, t0, t0);
    t.own(1, 2, t0, t0 + 4s);
    t.own(5, 3, t0, t0 + 2s);
    t.own(6, 3, t0, t0 + 2s);
    t.b.inflight_pieces.set_progress(5, t0 + 4s);
    EXPECT_FALSE(reserve_as(t, 1, q, t0 + 8999ms));
    t.b.inflight_pieces.erase(1);
    auto v = reserve_as(t, 1, q, t0 + 8999ms);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->piece, 0u);
    EXPECT_EQ(v->addr, peer(2));
    // Owner 3's newest progress is 4 s: stalled at 9 s, its pieces taken by their oldest progress.
    for (std::uint32_t want : {6u, 5u}) {
      v = reserve_as(t, 1, q, t0 + 9s);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->piece, want);
    }
    EXPECT_FALSE(reserve_as(t, 1, q, t0 + 9s));
  }
}

TEST(Reservation, StreamWindowsFirstThenFilesFirstLastMiddle) {
  Torrent t(20 * kReservationPiece, kReservationPiece, {5 * kReservationPiece, 15 * kReservationPiece});
  Peer p(20);
  std::optional<Victim> v;
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(reserve(t, p, t0, {stream(12, 14)}, v).piece);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{12, 13, 0}));
  got.clear();
  for (int i = 0; i < 5; ++i) got.push_back(reserve(t, p, t0, {}, v).piece);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{4, 1, 2, 3, 5}));
  EXPECT_FALSE(t.b.chunk_tracker.needed_pieces().get(5));
}

TEST(Reservation, EndgameHelpsWithTheLongestHeldPiece) {
  Torrent t(3 * kReservationPiece, kReservationPiece);
  Peer p(3);
  t.own(0, 2, t0 + 1s);
  t.own(1, 3, t0);
  t.have(2);
  std::optional<Victim> v;
  auto r = reserve(t, p, t0 + 2s, {}, v);
  EXPECT_EQ(r.kind, ReservationKind::Help);
  EXPECT_EQ(r.piece, 1u);
  p.inflight.insert({1, 3}, t0);
  EXPECT_EQ(reserve(t, p, t0 + 2s, {}, v).piece, 0u);
  p.inflight.insert({0, 0}, t0);
  EXPECT_EQ(reserve(t, p, t0 + 2s, {}, v).kind, ReservationKind::Nothing);
}

TEST(Reservation, ConfinementAndAllowedFast) {
  Torrent t(20 * kReservationPiece, kReservationPiece);
  Peer p(20);
  std::optional<Victim> v;
  EXPECT_EQ(reserve(t, p, t0, {}, v, true).kind, ReservationKind::Nothing);
  auto r = reserve(t, p, t0, {stream(7, 9)}, v, true);
  EXPECT_EQ(r.piece, 7u);
  p.choked = true;
  EXPECT_EQ(reserve(t, p, t0, {}, v).kind, ReservationKind::Nothing);
  p.fast = {11};
  r = reserve(t, p, t0, {}, v);
  EXPECT_EQ(r.kind, ReservationKind::Own);
  EXPECT_EQ(r.piece, 11u);
}

TEST(Reservation, AnswersCarryTheWrittenChunks) {
  Torrent t(4 * kReservationPiece, kReservationPiece);
  Peer p(4);
  ASSERT_EQ(t.b.chunk_tracker.mark_chunk_written(0, 16384, 16384), ChunkMarkingResult::NotCompleted);
  std::optional<Victim> v;
  auto r = reserve(t, p, t0, {}, v);
  ASSERT_EQ(r.piece, 0u);
  ASSERT_TRUE(r.written);
  EXPECT_TRUE(r.written->contains(1));
  EXPECT_EQ(r.written->count(), 1u);
}

TEST(ChunkTrackerMarking, ChunkStatesAndFileOrder) {
  Torrent t(5 * kReservationPiece - 1000, kReservationPiece);
  auto& ct = t.b.chunk_tracker;
  EXPECT_FALSE(ct.mark_chunk_written(0, 100, 16384));     // not on a chunk
  EXPECT_FALSE(ct.mark_chunk_written(0, 0, 1000));        // wrong length
  EXPECT_FALSE(ct.mark_chunk_written(5, 0, 16384));       // no such piece
  const std::uint32_t last_chunk = (kReservationPiece - 1000) - 3 * 16384;
  EXPECT_EQ(ct.mark_chunk_written(4, 3 * 16384, last_chunk), ChunkMarkingResult::NotCompleted);
  for (std::uint32_t c = 0; c < 3; ++c) ct.mark_chunk_written(4, c * 16384, 16384);
  EXPECT_EQ(ct.mark_chunk_written(4, 0, 16384), ChunkMarkingResult::PreviouslyCompleted);
  EXPECT_TRUE(piece_has_written_chunks(ct, PieceIndex(4)));
  EXPECT_FALSE(piece_written_chunks(ct, PieceIndex(3)));
  // A file of pieces 10..14 is offered 10, 14, 11, 12, 13.
  Torrent big(15 * kReservationPiece, kReservationPiece, {10 * kReservationPiece, 5 * kReservationPiece});
  std::vector<std::uint32_t> seen;
  iter_needed_pieces(big.b.chunk_tracker, {1}, big.files, [&](std::uint32_t p) {
    seen.push_back(p);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 14, 11, 12, 13}));
  // take and requeue
  big.b.chunk_tracker.take_needed_piece(PieceIndex(10));
  EXPECT_FALSE(big.b.chunk_tracker.needed_pieces().get(10));
  EXPECT_FALSE(big.b.chunk_tracker.requeue_piece_if_missing(PieceIndex(10)));
  EXPECT_TRUE(big.b.chunk_tracker.needed_pieces().get(10));
  big.have(10);
  EXPECT_TRUE(big.b.chunk_tracker.requeue_piece_if_missing(PieceIndex(10)));
  EXPECT_FALSE(big.b.chunk_tracker.needed_pieces().get(10));
}

// The pickers start at the needed floor, so it must never pass a needed piece: takes, requeues,
// broken and had pieces and selection changes in random order, checked after each against a walk.
TEST(ChunkTrackerMarking, NeededFloorIsTheFirstNeededPiece) {
  constexpr std::uint64_t kFile = 100 * kReservationPiece;
  Torrent t(3 * kFile, kReservationPiece, {kFile, kFile, kFile});
  auto& ct = t.b.chunk_tracker;
  std::mt19937 rng(11);
  for (int step = 0; step < 4000; ++step) {
    const PieceIndex p(static_cast<std::uint32_t>(rng() % 300));
    switch (rng() % 10) {
      case 0: ct.mark_piece_broken(p); break;
      case 1: ct.requeue_piece_if_missing(p); break;
      case 2: ct.mark_piece_have(p); break;
      case 3: chunk_tracker_update_selection(ct, t.files, {rng() % 3, 2}); break;
      default: ct.take_needed_piece(p); break;
    }
    const auto first = ct.needed_pieces().find_next(true, 0).value_or(ct.needed_pieces().size());
    ASSERT_EQ(ct.needed_floor(), first) << "after step " << step;
  }
}

TEST(Bookkeeping, TryReserveRefusesVerifyingHadAndInflightPieces) {
  Torrent t(4 * kReservationPiece, kReservationPiece);
  t.b.verifying_pieces.insert(1);
  t.have(2);
  t.own(3, 2, t0);
  EXPECT_FALSE(try_reserve_piece(t.b, 1, peer(1), t0));
  EXPECT_FALSE(try_reserve_piece(t.b, 2, peer(1), t0));
  EXPECT_FALSE(try_reserve_piece(t.b, 3, peer(1), t0));
  EXPECT_EQ(try_reserve_piece(t.b, 0, peer(1), t0), 0u);
  EXPECT_EQ(*inflight_piece_elapsed(t.b, 3, t0 + 5s), 5s);
  auto cands = inflight_candidates(t.b);
  EXPECT_EQ(cands.size(), 2u);
  on_piece_hash_failed(t.b, 1);
  EXPECT_FALSE(t.b.verifying(1));
  EXPECT_TRUE(t.b.chunk_tracker.needed_pieces().get(1));
}

}  // namespace
}  // namespace libpeerweave::test
