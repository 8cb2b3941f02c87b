// The verdicts a piece's check gives on the peers that supplied it: the judging rules, and pieces
// written straight to storage chunk by chunk.

#include <gtest/gtest.h>

#include <cstring>

#include "live_fixture.hpp"
#include "piece_verdicts.hpp"
#include "storage_writes.hpp"

namespace libpeerweave::test {
namespace {

Id20 digest_of(int n) { return sha1(as_bytes(std::string_view(std::to_string(n)))); }

PieceSuppliers supplied(const std::vector<int>& who) {
  PieceSuppliers s;
  for (std::uint32_t c = 0; c < who.size(); ++c)
    if (who[c] != 0) s.add(c, peer(who[c]), static_cast<std::uint32_t>(who.size()));
  return s;
}

// Failed attempts of one piece (chunk suppliers, 0 = unrecorded; chunk contents), then the good
// piece's contents: who is banned at each step.
TEST(PieceVerdicts, SoleSuppliersAreBannedSharedPiecesNameTheirCulprits) {
  struct Attempt {
    std::vector<int> suppliers;
    std::vector<int> contents;
    std::vector<int> banned;
  };
  struct Case {
    const char* name;
    std::vector<Attempt> failed;
    std::vector<int> good;
    std::vector<int> banned_when_good;
  };
  const Case cases[] = {
      {"one peer alone", {{{2, 2, 2, 2}, {1, 2, 3, 9}, {2}}}, {1, 2, 3, 4}, {}},
      {"two peers, one wrong chunk", {{{2, 3, 2, 3}, {1, 2, 3, 9}, {}}}, {1, 2, 3, 4}, {3}},
      {"two peers, both wrong", {{{2, 3, 2, 3}, {9, 2, 3, 9}, {}}}, {1, 2, 3, 4}, {2, 3}},
      {"an unrecorded chunk is no proof", {{{2, 0, 2, 2}, {1, 2, 3, 9}, {}}}, {1, 2, 3, 4}, {2}},
      {"then alone", {{{2, 3, 2, 3}, {1, 2, 3, 9}, {}}, {{3, 3, 3, 3}, {1, 2, 3, 9}, {3}}}, {1, 2, 3, 4}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Torrent t(4 * 16384, 4 * 16384);
    for (const auto& a : c.failed) {
      std::vector<Id20> digests;
      for (int n : a.contents) digests.push_back(digest_of(n));
      std::vector<SocketAddr> want;
      for (int w : a.banned) want.push_back(peer(w));
      EXPECT_EQ(judge_failed_piece(t.b, 0, supplied(a.suppliers), digests), want);
    }
    std::vector<Id20> good;
    for (int n : c.good) good.push_back(digest_of(n));
    std::vector<SocketAddr> want;
    for (int w : c.banned_when_good) want.push_back(peer(w));
    EXPECT_EQ(judge_passed_piece(t.b, 0, good), want);
    EXPECT_FALSE(fetched_alone(t.b, 0));
  }
}

// A peer that keeps a piece failing alongside others is recorded a bounded number of times.
TEST(PieceVerdicts, FailedAttemptsKeptPerPieceAreBounded) {
  Torrent t(2 * 16384, 2 * 16384);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(judge_failed_piece(t.b, 0, supplied({2, 3}), {digest_of(i), digest_of(0)}).empty());
  const auto& s = t.b.suspect_pieces.at(0);
  EXPECT_EQ(s.attempts, kMaxRecordedAttempts);
  EXPECT_EQ(s.chunks.at(0).size(), kMaxRecordedAttempts);
}

// One file kept in memory.
class BytesStorage final : public TorrentStorage {
 public:
  explicit BytesStorage(std::size_t size) : bytes_(std::make_shared<std::vector<std::uint8_t>>(size)) {}
  EvStatus init(const StorageParams&, const TorrentMetadata&) override { return {}; }
  EvStatus read_exact_at(std::size_t, std::uint64_t at, MutByteSpan out) override {
    std::memcpy(out.data(), bytes_->data() + at, out.size());
    return {};
  }
  EvStatus write_all_at(std::size_t, std::uint64_t at, ByteSpan in) override {
    std::memcpy(bytes_->data() + at, in.data(), in.size());
    return {};
  }
  EvResult<std::size_t> write_two_parts_at(std::size_t f, std::uint64_t at, ByteSpan a, ByteSpan b) override {
    (void)write_all_at(f, at, a);
    (void)write_all_at(f, at + a.size(), b);
    return a.size() + b.size();
  }
  EvStatus remove_file(std::size_t, const std::string&) override { return {}; }
  EvStatus remove_directory_if_empty(const std::string&) override { return {}; }
  EvStatus ensure_file_length(std::size_t, std::uint64_t) override { return {}; }
  EvResult<std::unique_ptr<TorrentStorage>> take() override { return std::unique_ptr<TorrentStorage>(); }
  EvStatus on_piece_completed(PieceIndex) override { return {}; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// Pieces written chunk by chunk to storage (too large to assemble in memory) keep who wrote each
// chunk: a shared failed piece bans nobody until its good copy names the culprit; a piece one peer
// spoilt alone bans that peer; the honest peer's connection is never told to end.
TEST(PieceVerdicts, PiecesWrittenStraightToStorageAreJudgedByTheirChunks) {
  constexpr std::uint32_t kPiece = 4 * 16384;
  World w(2 * kPiece, kPiece);
  std::vector<std::uint8_t> data(2 * kPiece);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto paused = w.paused();
  auto meta = std::make_shared<TorrentMetadata>(*paused.metadata);
  for (std::uint32_t p = 0; p < 2; ++p) {
    const auto h = sha1(ByteSpan(data).subspan(p * kPiece, kPiece));
    meta->info.pieces.append(reinterpret_cast<const char*>(h.bytes.data()), 20);
  }
  paused.metadata = meta;
  paused.storage = std::make_unique<BytesStorage>(data.size());
  auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(std::move(paused), w.view(), std::move(tx), rt::CancellationToken()).value();
  LivePeer honest(live, 1), corrupt(live, 2);
  auto reserve = [&](std::uint32_t p) {
    ASSERT_TRUE(live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { reserve_piece_for_peer(b, p, honest.addr, t0); }));
  };
  // Chunk `c` of piece `p` from `from`, its bytes changed when `spoilt`.
  auto deliver = [&](LivePeer& from, std::uint32_t p, std::uint32_t c, bool spoilt) {
    std::vector<std::uint8_t> block(data.begin() + p * kPiece + c * 16384, data.begin() + p * kPiece + (c + 1) * 16384);
    if (spoilt) block[100] ^= 0x5A;
    const Piece msg{p, c * 16384, ByteSpan(block), {}};
    EXPECT_TRUE(process_received_chunk(*live, from.addr, *from.ctx->counters, msg, *live->lengths.chunk_info(PieceIndex(p), c)));
  };
  auto told_to_end = [](LivePeer& p) {
    while (auto r = p.writes.try_recv())
      if (std::holds_alternative<WriterRequest::Disconnect>(r->v)) return true;
    return false;
  };
  auto had = [&](std::uint32_t p) { return *live->read_bookkeeping([&](const DownloadBookkeeping& b) { return b.has(p); }); };

  test_support::LogCapture log(rt::log::Level::warn);
  reserve(0);
  for (std::uint32_t c = 0; c < 4; ++c) deliver(c == 2 ? corrupt : honest, 0, c, c == 2);
  EXPECT_FALSE(had(0));
  EXPECT_EQ(log.count("checksum for piece=0 did not validate. requeuing piece."), 1u) << log.text();
  EXPECT_FALSE(live->is_banned(corrupt.addr));
  EXPECT_FALSE(told_to_end(honest) || told_to_end(corrupt));
  // Fetched again by the honest peer alone: it passes, and chunk 2 names the culprit.
  reserve(0);
  for (std::uint32_t c = 0; c < 4; ++c) deliver(honest, 0, c, false);
  EXPECT_TRUE(had(0));
  EXPECT_TRUE(live->is_banned(corrupt.addr));
  // The ban is the host's: coming back from another port (as every new connection does) it stays out.
  EXPECT_TRUE(live->is_banned(SocketAddr(corrupt.addr.address(), 40000)));
  EXPECT_TRUE(live->is_banned(SocketAddr(boost::asio::ip::make_address("::ffff:" + corrupt.addr.address().to_string()), 40001)));
  EXPECT_TRUE(told_to_end(corrupt));
  EXPECT_FALSE(live->is_banned(honest.addr));
  EXPECT_FALSE(told_to_end(honest));
  // A piece one peer spoilt alone: that peer is banned at once.
  reserve(1);
  for (std::uint32_t c = 0; c < 4; ++c) deliver(honest, 1, c, c == 3);
  EXPECT_TRUE(live->is_banned(honest.addr));
  EXPECT_EQ(log.count("checksum for piece=1 did not validate. disconnecting peer."), 1u) << log.text();
  (void)live->pause();
  w.runtime->run_until_idle();
}

// A disk that fails: the error that stops the torrent names what was being done, and the file.
TEST(PieceVerdicts, FailedWritesAndChecksNameWhatFailed) {
  struct FailingStorage final : public MemStorage {
    bool fail_writes = false;
    EvStatus read_exact_at(std::size_t, std::uint64_t, MutByteSpan) override { return fail_msg("input/output error"); }
    EvStatus write_all_at(std::size_t, std::uint64_t, ByteSpan) override {
      if (fail_writes) return fail_msg("no space left on device");
      return {};
    }
  };
  constexpr std::uint32_t kPiece = 16384;
  for (const bool writes_fail : {true, false}) {
    SCOPED_TRACE(writes_fail ? "write" : "check");
    World w(kPiece, kPiece);
    auto paused = w.paused();
    auto meta = std::make_shared<TorrentMetadata>(*paused.metadata);
    meta->info.pieces.assign(20, '\0');
    paused.metadata = meta;
    auto storage = std::make_unique<FailingStorage>();
    storage->fail_writes = writes_fail;
    paused.storage = std::move(storage);
    const std::string path = libpeerweave::quoted(meta->files[0].relative_path);
    auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
    auto live = start_live_torrent(std::move(paused), w.view(), std::move(tx), rt::CancellationToken()).value();
    LivePeer from(live, 1);
    ASSERT_TRUE(live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { reserve_piece_for_peer(b, 0, from.addr, t0); }));
    std::vector<std::uint8_t> block(kPiece, 1);
    const Piece msg{0, 0, ByteSpan(block), {}};
    auto r = process_received_chunk(*live, from.addr, *from.ctx->counters, msg, *live->lengths.chunk_info(PieceIndex(0), 0));
    ASSERT_FALSE(r.ok());
    if (writes_fail) {
      EXPECT_EQ(r.error().one_line(), "fatal error: error writing to file 0 (\"" + path + "\"): no space left on device");
    } else {
      EXPECT_EQ(r.error().plain(), "error checking piece=0");
      EXPECT_NE(r.error().one_line().find("file_id: 0 (\"" + path + "\"): failed reading chunk"), std::string::npos)
          << r.error().one_line();
    }
    (void)live->pause();
    w.runtime->run_until_idle();
  }
}

}  // namespace
}  // namespace libpeerweave::test
