// A session over real torrents: the verified-piece bitfield survives a restart so the second start
// skips the full check, damaged stored state falls back to a check, and a magnet link is resolved
// from a libtorrent seeder given as initial peer.
#include "engine_session/lifecycle_support.hpp"
#include "interop_support.hpp"
#include "libpeerweave/session_ops.hpp"
#include "support/libtorrent_peer.hpp"
#include "managed_torrent_access.hpp"
#include "live_torrent.hpp"

#include <numeric>

namespace engine_test {
namespace {

class SessionInterop : public Made {
 protected:
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  fs::path bitv = mine_.path / "bitv";

  // Starts a session over `out`, adds torrent `t` and waits until it is live; returns the torrent,
  // with the session kept in `session`.
  ManagedTorrentHandle run(const MadeTorrent& t, const fs::path& out) {
    session = start_session(*rt, out, quiet_options(bitv));
    EXPECT_TRUE(session);
    if (!session) return nullptr;
    AddTorrentOptions o;
    o.allow_overwrite = true;
    auto r = rt->block_on(session_add_torrent(session, torrent_bytes_input(t.bytes), o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    if (!r.ok()) return nullptr;
    auto h = std::get<Added>(*r).handle;
    const auto checked = [](const ManagedTorrent::Locked& l) { return is_live(l) || is_error(l); };
    EXPECT_TRUE(rt->block_on(rt::timeout(60s, wait_state(h, checked))).ok()) << "the check did not end";
    EXPECT_EQ(managed_torrent_stats(*h).state, TorrentStatsState::Live) << managed_torrent_stats(*h).error.value_or("");
    return h;
  }
  // Ends the session as the program's exit does; its torrents' bitfields are on disk afterwards.
  void stop(ManagedTorrentHandle& h) {
    if (session) rt->block_on(session_stop(session));
    session.reset();
    h.reset();
  }
  fs::path bitv_file(const MadeTorrent& t) { return bitv / (t.info_hash + ".bitv"); }
  static std::string packed(const std::vector<int>& pieces, std::uint32_t count) {
    std::string out((count + 7) / 8, '\0');
    for (int p : pieces) out[p / 8] = static_cast<char>(out[p / 8] | (0x80 >> (p % 8)));
    return out;
  }

  SessionHandle session;
};

TEST_F(SessionInterop, SecondStartTrustsTheStoredBitfield) {
  for (const auto& t : torrents_) {
    SCOPED_TRACE(t.name);
    auto out = copy_data();
    fs::remove(out / t.name / (t.name == "lt" ? "ep02.mkv" : "a.bin"));
    auto expected = libtorrent_pieces(t, out);
    {
      LogCapture log(rt::log::Level::info);
      auto h = run(t, out);
      ASSERT_TRUE(h);
      EXPECT_TRUE(log.contains("Doing initial checksum validation of selected files..."));
      stop(h);
    }
    EXPECT_EQ(read_file(bitv_file(t)), packed(expected, t.pieces));
    LogCapture log(rt::log::Level::info);
    auto h = run(t, out);
    ASSERT_TRUE(h);
    EXPECT_FALSE(log.contains("Doing initial checksum validation"));
    // The missing file's pieces are checked again (one read each), the rest is trusted.
    EXPECT_TRUE(log.contains("checking selected pieces missing from stored bitfield need_count=" +
                             std::to_string(t.pieces - expected.size())));
    stop(h);
    EXPECT_EQ(read_file(bitv_file(t)), packed(expected, t.pieces));
  }
}

TEST_F(SessionInterop, StoredStateThatCannotBeTrustedLeadsToAFullCheck) {
  const auto& t = torrents_.at(0);
  auto out = copy_data();
  auto h = run(t, out);
  ASSERT_TRUE(h);
  stop(h);
  const auto good = read_file(bitv_file(t));

  // A bitfield one byte short.
  std::ofstream(bitv_file(t), std::ios::binary | std::ios::trunc) << good.substr(0, good.size() - 1);
  {
    LogCapture log(rt::log::Level::info);
    h = run(t, out);
    ASSERT_TRUE(h);
    EXPECT_TRUE(log.contains("the bitfield loaded isn't of correct length, ignoring it, will do full check actual=" +
                             std::to_string(good.size() - 1)));
    EXPECT_TRUE(log.contains("Doing initial checksum validation"));
    stop(h);
  }
  EXPECT_EQ(read_file(bitv_file(t)), good);

  // Data that changed behind the bitfield's back: the first piece of each file is always checked.
  {
    std::fstream f(out / t.name / "ep01.mkv", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('\x42');
  }
  auto expected = libtorrent_pieces(t, out);
  LogCapture log(rt::log::Level::info);
  h = run(t, out);
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.contains("data corrupted, ignoring fastresume data"));
  EXPECT_TRUE(log.contains("Doing initial checksum validation"));
  stop(h);
  EXPECT_EQ(read_file(bitv_file(t)), packed(expected, t.pieces));
}

TEST_F(SessionInterop, PiecesFoundOnDiskAreAddedToTheStoredBitfield) {
  const auto& t = torrents_.at(1);
  auto out = copy_data();
  auto first = run(t, out);
  ASSERT_TRUE(first);
  stop(first);
  auto bits = read_file(bitv_file(t));
  bits[0] = static_cast<char>(bits[0] & 0x3f);  // forget pieces 0 and 1
  std::ofstream(bitv_file(t), std::ios::binary | std::ios::trunc) << bits;
  LogCapture log(rt::log::Level::info);
  auto h = run(t, out);
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.contains("checking selected pieces missing from stored bitfield need_count=2"));
  EXPECT_TRUE(managed_torrent_stats(*h).finished);
  // The flush that recorded them reaches the file.
  stop(h);
  EXPECT_EQ(static_cast<unsigned char>(read_file(bitv_file(t))[0]), 0xff);
}

// Pieces verified after the last flush (less than the 16 MiB that trigger one) reach the file when
// the session stops, whether the torrent was paused (as a lingering one is at exit) or live, even
// though the run time shuts down right after.
TEST_F(SessionInterop, PiecesVerifiedSinceTheLastFlushSurviveTheStop) {
  const auto& t = torrents_.at(0);
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "live");
    auto out = copy_data();
    const fs::path file = out / t.name / "ep02.mkv";
    fs::rename(file, mine_.path / "ep02.kept");
    const auto on_disk = libtorrent_pieces(t, out);
    ASSERT_LT(on_disk.size(), t.pieces);
    auto h = run(t, out);
    ASSERT_TRUE(h);
    ASSERT_EQ(read_file(bitv_file(t)), packed(on_disk, t.pieces));

    // The missing file arrives and its pieces verify, as downloads would.
    fs::rename(mine_.path / "ep02.kept", file);
    const auto mark_all = [&](ChunkTracker& tracker) {
      for (std::uint32_t p = 0; p < t.pieces; ++p) tracker.mark_piece_have(PieceIndex(p));
    };
    if (paused) {
      ASSERT_TRUE(rt->block_on(pause_torrent(h)).ok());
      std::unique_lock l(torrent_lock(*h));
      mark_all(std::get<PausedTorrentState>(torrent_locked(*h).state).chunk_tracker);
    } else {
      auto live = std::dynamic_pointer_cast<LiveTorrentState>(managed_torrent_live(*h));
      ASSERT_TRUE(live);
      ASSERT_TRUE(live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) { mark_all(b.chunk_tracker); }).ok());
    }
    // As at the program's exit, handles of the torrent outlive the run time's shutdown.
    rt->block_on(session_stop(session));
    session.reset();
    rt = make_runtime();
    h.reset();

    std::vector<int> all(t.pieces);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(read_file(bitv_file(t)), packed(all, t.pieces));
    LogCapture log(rt::log::Level::info);
    h = run(t, out);
    ASSERT_TRUE(h);
    EXPECT_FALSE(log.contains("Doing initial checksum validation"));
    EXPECT_TRUE(managed_torrent_stats(*h).finished);
    stop(h);
  }
}

TEST_F(SessionInterop, MagnetResolvedFromALibtorrentSeeder) {
  auto seed_dir = copy_data();
  test_support::LibtorrentPeer::Options po;
  po.save_path = seed_dir;
  po.create = "lt";
  po.torrent_out = mine_.path / "seed.torrent";
  po.piece_size = 32768;
  test_support::LibtorrentPeer seeder(po);

  session = start_session(*rt, mine_.path / "downloads", quiet_options(bitv));
  ASSERT_TRUE(session);
  AddTorrentOptions o;
  o.initial_peers = std::vector<SocketAddr>{SocketAddr(boost::asio::ip::make_address("127.0.0.1"), seeder.port())};
  o.allow_overwrite = true;
  o.output_folder = (seed_dir / "lt").string();  // the data is there: the check finds it
  const std::string magnet = "magnet:?xt=urn:btih:" + seeder.info_hash_hex() + "&dn=lt&so=0";
  ManagedTorrentHandle h;
  {
    auto r = rt->block_on(rt::timeout(60s, session_add_torrent(session, magnet, o)));
    ASSERT_TRUE(r.ok()) << "add timed out";
    ASSERT_TRUE(r->ok()) << r->error().one_line();
    h = std::get<Added>(**r).handle;
  }
  EXPECT_EQ(h->info_hash().to_hex(), seeder.info_hash_hex());
  EXPECT_EQ(managed_torrent_only_files(*h), (std::vector<std::size_t>{0}));
  auto meta = h->metadata();
  EXPECT_EQ(meta->torrent_bytes.substr(0, 11), "d8:announce");
  EXPECT_EQ(managed_torrent_name(*h), "lt");
  const auto checked = [](const ManagedTorrent::Locked& l) { return is_live(l) || is_error(l); };
  ASSERT_TRUE(rt->block_on(rt::timeout(60s, wait_state(h, checked))).ok()) << "the check did not end";
  {
    // The bare info hash resolves the same metadata and finds the torrent already managed. It asks a
    // second seeder: the first one closes a second connection that carries our peer id.
    test_support::LibtorrentPeer::Options po2;
    po2.save_path = seed_dir;
    po2.torrent = mine_.path / "seed.torrent";
    test_support::LibtorrentPeer second(po2);
    auto o2 = o;
    o2.initial_peers = std::vector<SocketAddr>{SocketAddr(boost::asio::ip::make_address("127.0.0.1"), second.port())};
    auto again = rt->block_on(rt::timeout(60s, session_add_torrent(session, seeder.info_hash_hex(), o2)));
    ASSERT_TRUE(again.ok()) << "add timed out";
    ASSERT_TRUE(again->ok()) << again->error().one_line();
    ASSERT_TRUE(std::holds_alternative<AlreadyManaged>(**again));
    EXPECT_EQ(std::get<AlreadyManaged>(**again).handle, h);
    EXPECT_EQ(session_torrent_list(*session).size(), 1u);
  }
  auto s = managed_torrent_stats(*h);
  EXPECT_EQ(s.state, TorrentStatsState::Live);
  EXPECT_TRUE(s.finished);  // file 0 is complete on disk
  EXPECT_GT(s.total_bytes, 300000u);
  stop(h);
}

}  // namespace
}  // namespace engine_test
