/*
 * Checks the core containers and small codecs: the bit vector, the sharded map, compact socket
 * addresses and generated peer ids. The bit vector is tested twice, once with hand-worked values
 * and once by comparing its common-bit search with a naive loop over seeded random data. The map
 * test lets several threads write disjoint keys, joins them, and only then reads, filters and
 * removes. The last two tests convert values to bytes or text and back.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/peer_id.hpp"
#include "libpeerweave-core/sharded_map.hpp"

namespace libpeerweave {
namespace {

TEST(BitVec, MostSignificantBitFirst) {
  BitVec v(10);
  v.set(0);
  v.set(9);
  EXPECT_EQ(v.bytes()[0], 0x80);
  // Bit 9 is the second bit of byte 1 counted from the top, so it is 0x80 >> 1 = 0x40.
  EXPECT_EQ(v.bytes()[1], 0x40);
  EXPECT_EQ(v.count_ones(), 2u);
  EXPECT_EQ(*v.find_next(true, 1), 9u);
  EXPECT_EQ(*v.find_next(false), 1u);
  EXPECT_FALSE(v.get(10));  // past the end reads as false

  // Spare bits of the last byte never count.
  std::uint8_t raw[] = {0xff, 0xff};
  // Ten bits take two bytes, but only the top two bits of the second belong to the vector. The
  // other six are cleared, which turns 0xff into 0xc0 and lets all() hold.
  auto w = BitVec::from_bytes(raw, 10);
  EXPECT_EQ(w.count_ones(), 10u);
  EXPECT_TRUE(w.all());
  EXPECT_EQ(w.bytes()[1], 0xc0);
  EXPECT_FALSE(w.find_next(false));

  std::vector<std::size_t> ones;
  v.for_each_one([&](std::size_t i) { ones.push_back(i); });
  EXPECT_EQ(ones, (std::vector<std::size_t>{0, 9}));

  // Removing bits 0 and 9 from ten ones leaves bits 1 to 8. Growing to 13 adds ones at 10, 11 and
  // 12, giving 11, and shrinking to 3 keeps only bits 1 and 2.
  BitVec all(10, true);
  all.and_not(v);
  EXPECT_EQ(all.count_ones(), 8u);
  all.resize(13, true);
  EXPECT_EQ(all.count_ones(), 11u);
  all.resize(3);
  EXPECT_EQ(all.count_ones(), 2u);
}

// The word-at-a-time scan against a bit-by-bit one: sparse and dense vectors of sizes around the
// 64-bit steps, the second vector shorter than the first, and every start and end.
TEST(BitVec, FindNextCommonAgreesWithABitByBitScan) {
  // The fixed seed makes a failure repeat with the same vectors.
  std::mt19937 rng(7);
  for (std::size_t bits : {1u, 63u, 64u, 65u, 130u, 200u}) {
    for (int density : {2, 50}) {
      BitVec a(bits), b(bits > 5 ? bits - 5 : bits);
      for (std::size_t i = 0; i < bits; ++i) {
        if (rng() % 100 < static_cast<unsigned>(density)) a.set(i);
        if (i < b.size() && rng() % 100 < 60) b.set(i);
      }
      for (std::size_t from = 0; from <= bits; ++from) {
        // These ends cover an empty range, a single bit, an end that may lie before the start, the
        // exact size and one past it. The naive loop clamps to the size, so the search has to do
        // the same.
        for (std::size_t end : {from, from + 1, bits - bits / 3, bits, bits + 9}) {
          std::optional<std::size_t> alone, both;
          for (std::size_t i = from; i < std::min(end, bits); ++i) {
            if (!alone && a.get(i)) alone = i;
            if (!both && a.get(i) && b.get(i)) both = i;
          }
          const BitSpan bv = b.view();
          ASSERT_EQ(find_next_common(a.view(), nullptr, from, end), alone) << bits << " " << from << " " << end;
          ASSERT_EQ(find_next_common(a.view(), &bv, from, end), both) << bits << " " << from << " " << end;
        }
      }
    }
  }
}

TEST(ShardedMap, ConcurrentWritersSeeTheirOwnKeys) {
  ShardedMap<int, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Keys are t * 1000 + i, so the threads share shards at most and never a key. Each value
      // ends as i + 1.
      for (int i = 0; i < 1000; ++i) m.insert(t * 1000 + i, i);
      for (int i = 0; i < 1000; ++i) m.with_mut_void(t * 1000 + i, [](int& v) { ++v; });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.size(), 4000u);
  // Key 2999 was stored by thread 2 with i = 999 and then raised by one.
  EXPECT_EQ(*m.get(2999), 1000);
  // Key 5 holds 6 after the increment, doubled to 12. An absent key gives an empty result without
  // a value to pass to the callback.
  EXPECT_EQ(m.with(5, [](const int& v) { return v * 2; }), 12);
  EXPECT_FALSE(m.with(9999, [](const int& v) { return v; }));
  m.retain([](int k, int&) { return k % 2 == 0; });
  EXPECT_EQ(m.size(), 2000u);
  EXPECT_EQ(*m.remove(2), 3);
  EXPECT_FALSE(m.contains(2));
}

TEST(Compact, AddressesRoundTrip) {
  auto v4 = socket_addr_from_bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 0x1a, 0xe1});
  ASSERT_TRUE(v4);
  EXPECT_EQ(to_string(*v4), "1.2.3.4:6881");
  std::string out;
  append_compact(out, *v4);
  // The explicit length of 6 fixes the size by count: four address bytes, then the port high byte
  // first, 0x1ae1 = 6881.
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x1a\xe1", 6));
  std::vector<std::uint8_t> v6b(18, 0);
  v6b[15] = 1;
  v6b[17] = 80;
  EXPECT_EQ(to_string(*socket_addr_from_bytes(v6b)), "[::1]:80");
  // Only 6 and 18 bytes appear here as valid sizes; 7 is neither, so nothing is returned.
  EXPECT_FALSE(socket_addr_from_bytes(std::vector<std::uint8_t>(7)));
}

TEST(PeerIds, CarryOurPrefixAndDiffer) {
  auto a = generate_peer_id();
  auto b = generate_peer_id();
  EXPECT_EQ(a.view().substr(0, 8), "-pW9100-");
  EXPECT_NE(a, b);
  auto hex = a.to_hex();
  EXPECT_EQ(Id20::from_hex(hex), a);
}

}  // namespace
}  // namespace libpeerweave
