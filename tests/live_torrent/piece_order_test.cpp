// Piece order iterators, stream windows and the urgent list.

#include <gtest/gtest.h>

#include "libpeerweave/detail/stream_registry.hpp"

namespace libpeerweave {
namespace {

// Checks how piece indices are chosen for download and for readers of a file. Range iterators are
// drained into vectors so their order can be compared; stream states go straight into the window
// function or through a registry whose window views feed the urgent list and the window set. Piece
// ranges are half-open. Most positions are whole MiB, so with 1 MiB pieces a position in MiB is
// also its piece index.
constexpr std::uint64_t MiB = 1024 * 1024;

// Takes the queue by value: the loop advances a copy, and the caller's queue keeps its place.
std::vector<std::uint32_t> drain_queue(RangeQueue q) {
  std::vector<std::uint32_t> out;
  while (auto p = next_piece_from_range_queue(q)) out.push_back(*p);
  return out;
}
std::vector<std::uint32_t> drain_rr(RoundRobin r) {
  std::vector<std::uint32_t> out;
  while (auto p = next_piece_round_robin(r)) out.push_back(*p);
  return out;
}

TEST(PieceOrder, QueueWalksEachRangeToItsEndRoundRobinAlternates) {
  using V = std::vector<std::uint32_t>;
  // The last field is the highest piece index allowed, not a count: with 9 below, range {8, 14}
  // still yields 8 and 9.
  RangeQueue q{{{0, 2}, {10, 12}}, {}, 100};
  EXPECT_EQ(drain_queue(q), (V{0, 1, 10, 11}));
  RoundRobin r{{{0, 2}, {10, 12}}, {}, 100};
  EXPECT_EQ(drain_rr(r), (V{0, 10, 1, 11}));
  // Past the last piece and empty ranges yield nothing; the second list comes after the first.
  EXPECT_EQ(drain_queue(RangeQueue{{{8, 14}, {3, 3}}, {{1, 2}}, 9}), (V{8, 9, 1}));
  // The empty {3, 3} takes no turn, so 0 follows 8 directly. 5 waits until the first list has run
  // dry, even though {0, 1} ends early.
  EXPECT_EQ(drain_rr(RoundRobin{{{8, 14}, {3, 3}, {0, 1}}, {{5, 7}}, 9}), (V{8, 0, 9, 5, 6}));
  EXPECT_EQ(drain_queue(RangeQueue{{}, {{4, 6}}, 9}), (V{4, 5}));
  EXPECT_TRUE(drain_rr(RoundRobin{{}, {}, 9}).empty());
}

// A 1 GiB file, so its end does not cut the window unless a case moves close to it. Zero
// bytes_read stands for a fresh stream.
StreamState stream_at(std::uint64_t position, std::uint64_t bytes_read = 0) {
  StreamState s;
  s.file_length = 1024 * MiB;
  s.position = position;
  s.bytes_read = bytes_read;
  return s;
}

TEST(StreamWindow, Tiers) {
  struct Case {
    const char* name;
    StreamState s;
    std::uint32_t piece_length;
    PieceRange want;
  };
  auto low = stream_at(8 * MiB, 5 * MiB);
  low.low_priority = true;
  auto explicit_ra = stream_at(0);
  explicit_ra.read_ahead = 100;
  // With 1 MiB pieces the 1 GiB file ends at piece 1024, the exclusive end expected for windows
  // that run to the end.
  auto to_end = stream_at(1000 * MiB, 10 * MiB);
  to_end.read_ahead = kReadAheadToEnd;
  auto narrow = stream_at(3 * MiB);
  narrow.narrow = true;
  // Copied before the waker is set, so narrow itself stays without a waiting read and the two
  // cases differ in that alone.
  auto narrow_parked = narrow;
  narrow_parked.waker = std::make_shared<rt::Notify>();
  auto narrow_eof = stream_at(1024 * MiB);
  narrow_eof.narrow = true;
  narrow_eof.waker = std::make_shared<rt::Notify>();
  // Nothing read yet, but start_offset equals the position: the case expects 64 pieces of 1 MiB,
  // where a fresh stream at the file's start gets 4 MiB.
  auto seek = stream_at(100 * MiB);
  seek.start_offset = 100 * MiB;
  Case cases[] = {
      {"fresh, 16 KiB pieces", stream_at(0), 16384, {0, 256}},
      {"fresh, 8 MiB pieces at a boundary", stream_at(8 * MiB), 8 * MiB, {1, 2}},
      {"fresh, 8 MiB pieces inside", stream_at(9 * MiB), 8 * MiB, {1, 3}},
      {"1 MiB read, 1 MiB pieces", stream_at(MiB, MiB), MiB, {1, 65}},
      {"1 MiB read, 12 MiB pieces", stream_at(0, MiB), 12 * MiB, {0, 6}},
      {"1 MiB read, 32 MiB pieces", stream_at(0, MiB), 32 * MiB, {0, 4}},
      {"opened at 100 MiB", seek, MiB, {100, 164}},
      {"low priority after 4 MiB", low, MiB, {8, 104}},
      {"explicit read-ahead below a piece", explicit_ra, MiB, {0, 1}},
      {"to the end", to_end, MiB, {1000, 1024}},
      {"past 4 MiB: to the end", stream_at(10 * MiB, 5 * MiB), MiB, {10, 1024}},
      {"window stops at the file's end", stream_at(1020 * MiB, MiB), MiB, {1020, 1024}},
      {"narrow, nobody waits", narrow, MiB, {3, 3}},
      {"narrow, a read waits", narrow_parked, MiB, {3, 4}},
      {"narrow at EOF", narrow_eof, MiB, {1024, 1024}},
  };
  // For fresh 8 MiB pieces the window is one piece long, not 4 MiB: from 9 MiB it reaches 17 MiB
  // and touches pieces 1 and 2, hence {1, 3}. After 1 MiB read, 64 MiB rounds up to 6 pieces of 12
  // MiB, while 32 MiB pieces get 4 rather than 2.
  for (const auto& c : cases) EXPECT_EQ(stream_piece_window(c.s, c.piece_length), c.want) << c.name;
}

TEST(StreamWindow, FileOffsetShiftsTheWindow) {
  StreamState s = stream_at(0);
  // The 5 extra bytes push the file's end to 5 MiB + 5, inside piece 5, so the exclusive end is 6
  // although the file is just 2 MiB long.
  s.file_offset = 3 * MiB + 5;
  s.file_length = 2 * MiB;
  EXPECT_EQ(stream_piece_window(s, MiB), (PieceRange{3, 6}));
}

std::vector<StreamWindowView> views(TorrentStreams& reg, std::uint32_t pl) { return reg.windows(pl); }

TEST(UrgentPieces, PerStreamCountByPieceLength) {
  // Small pieces add up to 2 MiB: 4 of 512 KiB or 128 of 16 KiB. Pieces of 3 MiB still get 2,
  // those of 8 MiB get 1.
  for (auto [pl, n] : {std::pair{512 * 1024u, 4u}, {3 * 1024 * 1024u, 2u}, {8 * 1024 * 1024u, 1u}, {16384u, 128u}}) {
    TorrentStreams reg;
    reg.register_stream(stream_at(0));
    auto lengths = *Lengths::make(1024 * MiB, pl);
    EXPECT_EQ(stream_urgent_window_pieces(views(reg, pl), lengths).size(), n) << pl;
  }
}

TEST(UrgentPieces, ForegroundStreamsComeFirst) {
  auto lengths = *Lengths::make(1024 * MiB, MiB);
  TorrentStreams reg;
  reg.register_stream(stream_at(0));
  auto second = stream_at(50 * MiB);
  reg.register_stream(second);
  EXPECT_EQ(stream_urgent_window_pieces(views(reg, MiB), lengths), (std::vector<std::uint32_t>{0, 1, 50, 51}));
  // A low-priority stream adds nothing while a foreground one is open.
  TorrentStreams reg2;
  reg2.register_stream(stream_at(0));
  auto low = stream_at(10 * MiB);
  low.low_priority = true;
  reg2.register_stream(low);
  EXPECT_EQ(stream_urgent_window_pieces(views(reg2, MiB), lengths), (std::vector<std::uint32_t>{0, 1}));
  // A bounded read-ahead opened mid-file adds nothing beside an unbounded foreground stream.
  TorrentStreams reg3;
  reg3.register_stream(stream_at(0));
  auto bounded = stream_at(100 * MiB);
  bounded.start_offset = 100 * MiB;
  // Bounded and opened away from the file's start; alongside the unbounded stream at 0, pieces 100
  // and 101 must stay out.
  bounded.read_ahead = 2 * MiB;
  reg3.register_stream(bounded);
  EXPECT_EQ(stream_urgent_window_pieces(views(reg3, MiB), lengths), (std::vector<std::uint32_t>{0, 1}));
  // Alone, the low-priority stream counts.
  TorrentStreams reg4;
  reg4.register_stream(low);
  EXPECT_EQ(stream_urgent_window_pieces(views(reg4, MiB), lengths), (std::vector<std::uint32_t>{10, 11}));
}

TEST(StreamRegistry, WindowSetAndWakers) {
  auto lengths = *Lengths::make(20 * MiB, MiB);
  TorrentStreams reg;
  auto a = stream_at(18 * MiB);
  // Shortened to the torrent's 20 MiB, so the window from piece 18 ends at 20 and covers 18 and
  // 19.
  a.file_length = 20 * MiB;
  a.waker = std::make_shared<rt::Notify>();
  auto waker = a.waker;
  const auto id = reg.register_stream(a);
  WindowSet set(views(reg, MiB), lengths);
  EXPECT_TRUE(set.contains(18));
  EXPECT_TRUE(set.contains(19));
  EXPECT_FALSE(set.contains(20));
  EXPECT_FALSE(set.contains(17));
  // Piece 19 is in the window but not under the read position, so it wakes nobody. This must run
  // before the next call, which takes the waker and would make a zero here prove nothing.
  EXPECT_EQ(reg.wake_streams_at(19, MiB).size(), 0u);
  EXPECT_EQ(reg.wake_streams_at(18, MiB).size(), 1u);
  EXPECT_EQ(reg.wake_streams_at(18, MiB).size(), 0u);  // taken
  EXPECT_TRUE(reg.remove(id));
  EXPECT_TRUE(WindowSet(views(reg, MiB), lengths).empty());
}

}  // namespace
}  // namespace libpeerweave
