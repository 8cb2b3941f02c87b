// Peer connections against real peers: python3-libtorrent seeders and downloaders on loopback, and
// microsocks as a SOCKS5 proxy.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "libpeerweave-core/magnet.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave-core/peer_id.hpp"
#include "incoming_check.hpp"
#include "metadata_fetch.hpp"
#include "peer_connection.hpp"
#include "rt/select.hpp"
#include "support/bound_ports.hpp"
#include "support/child_process.hpp"
#include "support/libtorrent_peer.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace peer_test {
namespace {

namespace fs = std::filesystem;
using test_support::LibtorrentPeer;
using Enc = LibtorrentPeer::Encryption;
using Level = LibtorrentPeer::Options::Level;
using tcp = boost::asio::ip::tcp;
using test_support::read_file;
using test_support::TempDir;

// Runs the metadata fetch, the incoming check and the message loop against real libtorrent
// processes over loopback sockets and real time. A Seeder writes an album to disk and has
// libtorrent create and seed its torrent; the tests fetch that metadata directly or through a
// proxy, or use the album's bytes as the reference for transfers. In the loop tests a handler,
// Uploader or Downloader, feeds the connection's writer queue and counts bytes in a Progress. A
// steps() coroutine waits on those counters while rt::select runs it beside the connection, so
// whichever finishes first shows whether the connection lasted.
constexpr std::string_view kClient = "peerweave 9.1.0";

// 250 files of 1 KiB with long names: the info dictionary spans two 16 KiB metadata pieces.
void make_album(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < 250; ++i) {
    // The names are what make the dictionary big: each has 66 characters, so 250 of them take
    // 16,500 bytes, already more than 16,384. Shortening them or lowering the file count can bring
    // the dictionary back to one piece.
    std::ofstream f(dir / fmt::format("track-{:03}-a-rather-long-file-name-so-the-info-dictionary-grows.bin", i),
                    std::ios::binary);
    std::string data(1024, '\0');
    // Since 131 is odd, i * 131 differs modulo 256 for all 250 files, so no two files are equal:
    // file 0 starts 0, 7, 14, file 1 starts 131, 138 and file 2 starts at 6. Data swapped between
    // files would thus be noticed.
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
    f << data;
  }
}

// A libtorrent seeder of the album.
struct Seeder {
  TempDir dir;
  std::unique_ptr<LibtorrentPeer> peer;
  fs::path torrent;

  explicit Seeder(Enc enc, Level level = Level::both, std::uint32_t peer_timeout = 0) {
    // The album has to be on disk before the peer is created below, because libtorrent builds the
    // torrent from it. As dir is declared before peer, the peer object is also destroyed before
    // the directory it serves from.
    make_album(dir.path / "album");
    torrent = dir.path / "album.torrent";
    LibtorrentPeer::Options o;
    o.save_path = dir.path;
    o.create = "album";
    o.torrent_out = torrent;
    o.encryption = enc;
    o.enc_level = level;
    o.peer_timeout = peer_timeout;
    peer = std::make_unique<LibtorrentPeer>(o);
  }
  // The link holds no tracker or peer address, so fetch() is given the seeder's port separately.
  std::string magnet() const { return "magnet:?xt=urn:btih:" + peer->info_hash_hex() + "&dn=album"; }
  TorrentFile file() const { return parse_torrent_file(as_bytes(read_file(torrent))).value(); }
};

// The album's bytes in torrent order.
std::string torrent_bytes(const Seeder& s) {
  // The files are joined in the order of the torrent's own list, not in directory order, so a
  // piece's offset plus an offset within the piece indexes straight into the result.
  auto t = s.file();
  std::string all;
  for (const auto& f : t.info.files) {
    fs::path p = s.dir.path / *t.info.name;
    for (const auto& c : f.path) p /= c;
    all += read_file(p);
  }
  return all;
}

// microsocks on a loopback port of its own choosing, with or without a username and password.
class Microsocks {
 public:
  explicit Microsocks(std::optional<std::pair<std::string, std::string>> creds = std::nullopt) {
    // Port 0 lets the system pick a free port, so several proxies can run at once without
    // clashing. The port then has to be found through the child's pid.
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (creds) argv.insert(argv.end(), {"-u", creds->first, "-P", creds->second});
    child_ = std::make_unique<test_support::ChildProcess>(argv);
    // It prints nothing: its listening socket tells the port, and that it is ready.
    port_ = test_support::wait_for_bound_port(child_->pid(), test_support::SocketKind::tcp_listener, 10s);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::ChildProcess> child_;
};

// Both limits are finite, so a peer that stops answering ends a connect or a read with an error
// instead of hanging the test.
PeerConnectionOptions test_options() {
  PeerConnectionOptions o;
  o.connect_timeout = 10s;
  o.rw_timeout = 10s;
  return o;
}

MetadataResult fetch(rt::Runtime& runtime, const std::string& magnet, std::uint16_t port,
                     std::shared_ptr<StreamConnector> connector) {
  auto m = parse_magnet(magnet).value();
  // Each call gets a new peer id and a pool of its own, so one fetch cannot affect the next
  // through either.
  MetadataFetchRequest req{v4("127.0.0.1", port), generate_peer_id(), *m.info_hash, test_options(),
                           std::move(connector), std::string(kClient), std::make_shared<MetadataFetchPool>()};
  return runtime.block_on(read_metainfo_from_peer(std::move(req)));
}

void expect_album_metadata(const MetadataResult& r, const Seeder& s) {
  // ASSERT_TRUE leaves just this helper, not the test that called it. It still protects the lines
  // below, which read the result and would be invalid on a failure.
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(sha1(as_bytes(r->info_bytes)).to_hex(), s.peer->info_hash_hex());
  EXPECT_EQ(r->info_bytes, s.file().info_bytes);
  // Guards the album's purpose: if the dictionary fitted into one piece, the other checks would
  // pass without a multi-piece fetch having been tried.
  EXPECT_GT(r->info_bytes.size(), std::size_t{kUtMetadataPieceSize});
  EXPECT_EQ(r->info.files.size(), 250u);
}

TEST(MetadataFromLibtorrent, PlainAndWithEncryptionForced) {
  struct Case {
    const char* name;
    Enc enc;
    Level level;
    const char* fallback;  // the fallback's DEBUG event, or none
  };
  const Case cases[] = {
      {"plain seeder", Enc::plain, Level::both, nullptr},
      {"forced RC4", Enc::forced, Level::rc4, "connected via MSE/PE fallback addr=127.0.0.1:{} is_rc4=true"},
      {"forced, plain text after the key exchange", Enc::forced, Level::plaintext,
       "connected via MSE/PE fallback addr=127.0.0.1:{} is_rc4=false"},
  };
  auto runtime = real_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the counts apart; one shared by the cases would carry the
    // retry of the second into the third.
    LogCapture log;
    Seeder seeder(c.enc, c.level);
    auto r = fetch(*runtime, seeder.magnet(), seeder.peer->port(), StreamConnector::create({}).value());
    expect_album_metadata(r, seeder);
    // Against forced encryption the plain handshake has to fail first, so exactly one retry must
    // be logged, followed by the event that tells which cipher was agreed. The pattern is filled
    // with the port at run time, hence fmt::runtime.
    if (c.fallback) {
      EXPECT_EQ(log.count("plaintext handshake rejected/timed out, retrying with MSE/PE"), 1u) << log.text();
      EXPECT_EQ(log.count(fmt::format(fmt::runtime(c.fallback), seeder.peer->port())), 1u) << log.text();
    } else {
      EXPECT_EQ(log.count("retrying with MSE/PE"), 0u) << log.text();
    }
  }
}

TEST(MetadataFromLibtorrent, ThroughSocks5) {
  auto runtime = real_runtime();
  // Each call builds a separate connector, so the statistics read below cover just the fetches
  // made through that one.
  auto via = [&](const Microsocks& proxy, std::optional<std::pair<std::string, std::string>> creds) {
    StreamConnectorConfig config;
    config.proxy = SocksProxyConfig{"127.0.0.1", proxy.port(), std::move(creds)};
    config.enable_tcp = false;  // the proxy is used whatever the transports say
    return StreamConnector::create(std::move(config)).value();
  };

  {
    SCOPED_TRACE("no authentication, seeder with encryption forced: both connects go through the proxy");
    Microsocks proxy;
    Seeder seeder(Enc::forced, Level::rc4);
    auto connector = via(proxy, std::nullopt);
    expect_album_metadata(fetch(*runtime, seeder.magnet(), seeder.peer->port(), connector), seeder);
    // One fetch makes two proxy connects here: the first carries the plain handshake, the second
    // the encrypted retry. Both count as successes because the proxy did reach the seeder each
    // time, even though the seeder turned the first handshake down.
    EXPECT_EQ(connector->stats().socks.v4.attempts, 2u);
    EXPECT_EQ(connector->stats().socks.v4.successes, 2u);
  }
  {
    SCOPED_TRACE("username and password");
    Microsocks proxy(std::pair<std::string, std::string>{"velmora", "s3cret-pass"});
    Seeder seeder(Enc::plain);
    expect_album_metadata(fetch(*runtime, seeder.magnet(), seeder.peer->port(),
                                via(proxy, std::pair<std::string, std::string>{"velmora", "s3cret-pass"})),
                          seeder);
    auto wrong = via(proxy, std::pair<std::string, std::string>{"velmora", "wrong-pass"});
    auto r = fetch(*runtime, seeder.magnet(), seeder.peer->port(), wrong);
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test:
    // more text may follow the expected words.
    EXPECT_EQ(r.error().one_line().rfind(fmt::format("error reading metainfo from 127.0.0.1:{}: error connecting through "
                                                     "proxy: proxy refused the username or password",
                                                     seeder.peer->port()),
                                         0),
              0u)
        << r.error().one_line();
    // The configured password must not leak into an error text that may be logged or shown.
    EXPECT_EQ(r.error().one_line().find("wrong-pass"), std::string::npos);
    EXPECT_EQ(wrong->stats().socks.v4.errors, 1u);
  }
}

// --- The message loop with a real peer ---------------------------------------------------------

struct FakeLive {};

// Ready at once and live on every call, so the check can refuse a connection here only for reasons
// outside the torrent's state.
class FakeTorrent final : public IncomingTorrent<FakeLive> {
 public:
  std::uint64_t id() const override { return 1; }
  rt::Task<rt::Status> wait_until_initialized() override { co_return rt::Status{}; }
  std::shared_ptr<FakeLive> live() const override { return std::make_shared<FakeLive>(); }
};

// Answers for a single torrent with no address filter: no blocklist hit, no allowlist set. Both
// lookups know just ih_, one by its hash and the other by the hashed form sent in an encrypted
// handshake.
class OneTorrentSession final : public IncomingCheckHost<FakeLive> {
 public:
  OneTorrentSession(InfoHash ih, PeerId me) : ih_(ih), me_(me) {}
  PeerConnectionOptions peer_options() const override { return test_options(); }
  bool blocklist_contains(const IpAddr&) const override { return false; }
  std::optional<bool> allowlist_contains(const IpAddr&) const override { return std::nullopt; }
  void count_blocked_incoming() override {}
  PeerId peer_id() const override { return me_; }
  void insert_own_address(const IpAddr&) override {}
  std::optional<InfoHash> lookup_req2(const Id20& req2) const override { return find_req2(std::vector{ih_}, req2); }
  std::shared_ptr<IncomingTorrent<FakeLive>> find_torrent(const InfoHash& ih) const override {
    return ih == ih_ ? std::make_shared<FakeTorrent>() : nullptr;
  }

 private:
  InfoHash ih_;
  PeerId me_;
};

// Counts bytes and wakes a waiting test step.
struct Progress {
  // The count only grows and is not reset, so targets are totals since the start: a test waiting
  // for a second chunk asks for two chunks, not for one more.
  std::atomic<std::uint64_t> value{0};
  rt::Notify changed;
  void add(std::uint64_t n) {
    value += n;
    changed.notify_waiters();
  }
  rt::Task<void> wait_for(std::uint64_t target) {
    while (value < target) {
      // Arming comes before the second look at value. An add() that lands between the loop's test
      // and arm() could have sent its wake-up before this waiter was registered; reading value
      // again catches it, where waiting straight away could sleep through the last add().
      auto armed = changed.arm();
      if (value >= target) break;
      co_await armed.wait();
    }
  }
  // Returns false when the limit passes first, which leaves it to the caller to report how far the
  // count got.
  rt::Task<bool> reach(std::uint64_t target, rt::Duration limit) {
    auto r = co_await rt::timeout(limit, wait_for(target));
    co_return r.ok();
  }
};

// Serves the album from memory: announces every piece but the last, serves requests once let go.
class Uploader final : public PeerConnectionHandler {
 public:
  Uploader(std::string data, Lengths lengths, WriterQueueSender tx)
      : data_(std::move(data)), lengths_(lengths), tx_(std::move(tx)) {}
  Progress uploaded;
  std::atomic<int> interested{0};

  void on_transport_connected(Duration) override {}
  HandlerResult on_peer_handshake(const Handshake&, ConnectionKind) override { return Ok{}; }
  void build_extended_handshake(ExtendedHandshake&) override {}
  bool has_pieces_to_announce() override { return true; }
  Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan out) override {
    Bytes bits(lengths_.piece_bitfield_bytes(), 0);
    // Bits run from the high end of each byte. With 10 pieces, p goes from 0 to 8, giving 0xFF and
    // 0x80; the bit for piece 9, 0x40, stays clear. Writing p + 1 on the left also keeps a total
    // of 0 from wrapping round, as total - 1 would.
    for (std::uint32_t p = 0; p + 1 < lengths_.total_pieces(); ++p) bits[p / 8] |= 0x80 >> (p % 8);
    auto n = serialize_peer_message(PeerMessage{msg::Bitfield{bits}}, out);
    if (!n) return unexpected(ErrorValue::msg(n.error().text()));
    return *n;
  }
  bool awaits_data() override { return false; }
  HandlerResult on_extended_handshake(const ExtendedHandshake&) override { return Ok{}; }
  rt::Task<HandlerResult> handle_message(const PeerMessage& m) override {
    if (std::holds_alternative<msg::Interested>(m.v)) ++interested;
    if (const auto* r = std::get_if<msg::RequestMsg>(&m.v)) {
      // The numbers come from the peer, so they are turned into a ChunkInfo first. An invalid
      // request ends in an error here and does not reach the queue or the memcpy in read_chunk().
      auto chunk = lengths_.chunk_info_from_received(r->r.index, r->r.begin, r->r.length);
      if (!chunk) co_return unexpected(ErrorValue::msg("bad request"));
      // The flag is tested and the chunk stored under one lock. Otherwise start_serving() could
      // run in between and empty held_, and a chunk added afterwards would stay there unserved.
      std::lock_guard l(m_);
      if (serving_) tx_.send(WriterRequest{WriterRequest::ReadChunkRequest{*chunk}});
      else held_.push_back(*chunk);
    }
    co_return Ok{};
  }
  // Serves the requests held so far, in their order, and every later one at once.
  void start_serving() {
    // The lock is held until the last old request is queued, so a request arriving meanwhile waits
    // and goes behind them.
    std::lock_guard l(m_);
    serving_ = true;
    for (const auto& c : held_) tx_.send(WriterRequest{WriterRequest::ReadChunkRequest{c}});
    held_.clear();
  }
  bool announce_have(std::uint32_t) override { return true; }
  HandlerResult read_chunk(const ChunkInfo& c, MutByteSpan out) override {
    // A chunk's offset counts from the start of its piece, so the piece's own offset in the
    // torrent is added. The caller must pass an out of at least c.size bytes.
    const auto at = lengths_.piece_offset(c.piece_index) + c.offset;
    std::memcpy(out.data(), data_.data() + at, c.size);
    return Ok{};
  }
  void count_uploaded(std::uint64_t n) override { uploaded.add(n); }

 private:
  std::string data_;
  Lengths lengths_;
  WriterQueueSender tx_;
  std::mutex m_;
  bool serving_ = false;         // guarded by m_
  std::vector<ChunkInfo> held_;  // guarded by m_
};

// Whether the libtorrent peer counts `pieces` pieces on one of its peers.
bool leecher_sees_pieces(LibtorrentPeer& leecher, std::uint32_t pieces) {
  // With exceptions turned off, a reply that is not valid JSON becomes a discarded value, which is
  // no array. It then counts as "not yet" and the polling caller simply asks again.
  auto peers = nlohmann::json::parse(leecher.command("peers"), nullptr, false);
  if (!peers.is_array()) return false;
  for (const auto& p : peers)
    if (p.value("num_pieces", 0u) == pieces) return true;
  return false;
}

bool leecher_seeding(LibtorrentPeer& leecher) {
  // The discarded case must be tested first, because value() throws when called on anything but an
  // object.
  auto status = nlohmann::json::parse(leecher.command("status"), nullptr, false);
  return !status.is_discarded() && status.value("is_seeding", false);
}

// An incoming libtorrent downloader: the check passes, then it downloads the announced pieces, and
// the last one after our Have.
void serve_incoming_downloader(Enc enc, Level level) {
  LogCapture log;
  Seeder seeder(Enc::plain);  // only for its data and torrent
  const auto file = seeder.file();
  const InfoHash ih = file.info_hash;
  const std::string data = torrent_bytes(seeder);
  auto runtime = real_runtime();
  // The acceptor is opened before libtorrent starts, since the port it is given must go into the
  // connect option. It listens from here on, so a dial that comes before async_accept waits in the
  // backlog and is not refused.
  tcp::acceptor acceptor(runtime->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();

  TempDir down;
  LibtorrentPeer::Options o;
  o.save_path = down.path;
  o.torrent = seeder.torrent;
  o.encryption = enc;
  o.enc_level = level;
  o.connect = {fmt::format("127.0.0.1:{}", port)};
  LibtorrentPeer leecher(o);

  const PeerId me = generate_peer_id();
  OneTorrentSession session(ih, me);
  // Plain variables, not structured bindings: the coroutines below capture them.
  auto queue_pair = rt::mpsc::unbounded_channel<WriterRequest>();
  auto& tx = queue_pair.first;
  auto& queue = queue_pair.second;
  // The receiver is created together with the sender, ahead of the connection, so the Have that
  // steps() sends is kept for it even if the message loop has not started reading yet.
  auto have_pair = rt::broadcast::channel<std::uint32_t>(128);
  auto& have_tx = have_pair.first;
  auto& have_rx = have_pair.second;
  auto uploader = std::make_shared<Uploader>(data, file.info.lengths, tx);

  // The coroutine captures the locals by reference. That holds because block_on() below does not
  // return before the script has ended or timed out, and the locals are destroyed after that.
  auto script = [&]() -> rt::Task<void> {
    auto sock = co_await acceptor.async_accept(boost::asio::use_awaitable);
    auto remote = sock.remote_endpoint();
    auto split = split_socket(std::move(sock));
    PeerHalves accepted{std::move(split.first), std::move(split.second)};
    auto checked = co_await check_incoming_connection(session, remote, ConnectionKind::Tcp, std::move(accepted));
    if (!checked) {
      // The ASSERT macros return from the function with a plain return, which a coroutine does not
      // allow, so failures in these coroutines are recorded with ADD_FAILURE or EXPECT and left
      // with co_return.
      ADD_FAILURE() << checked.error().one_line();
      co_return;
    }
    EXPECT_EQ(checked->second.handshake.info_hash, ih);

    // No connector is passed, as the socket has already been accepted and nothing is dialled.
    PeerConnection conn{uploader, remote, ih, me, test_options(), nullptr, BlockingSpawner(2, true), std::string(kClient)};
    auto steps = [&]() -> rt::Task<void> {
      // One co_await per statement: g++ 12 miscompiles co_await inside a condition.
      // libtorrent must count the Have before it holds every other piece: on a Have that makes a
      // peer complete while it wants nothing more of that peer, it drops the peer as an
      // uninteresting upload-only one before the new piece makes it interesting again. So no
      // piece goes out until libtorrent has counted the Have.
      const auto pieces = file.info.lengths.total_pieces();
      // Pieces count from 0, so pieces - 1 is the last one, the very piece that write_bitfield()
      // leaves out. The two must agree, or libtorrent would not reach the full count awaited
      // below.
      have_tx.send(pieces - 1);
      bool counted = false;
      // At most 2400 polls of 25 ms, about 60 s. Together with 60 s for the upload and 10 s for
      // the final check that makes 130 s, which has to stay below the 180 s allowed for the whole
      // script.
      for (int i = 0; i < 2400 && !(counted = leecher_sees_pieces(leecher, pieces)); ++i) co_await rt::sleep(25ms);
      EXPECT_TRUE(counted) << leecher.command("peers");
      uploader->start_serving();
      // Waiting on the counter instead of sleeping lets the step go on as soon as the last byte is
      // counted.
      const bool all = co_await uploader->uploaded.reach(data.size(), 60s);
      EXPECT_TRUE(all) << uploader->uploaded.value;
      // Keep the connection until libtorrent has the bytes still in flight and checked them.
      for (int i = 0; i < 400 && !leecher_seeding(leecher); ++i) co_await rt::sleep(25ms);
    };
    // Index 0 means that the connection ended first, index 1 that steps() ran to its end. The
    // queue, the receiver and the checked connection are moved in, so none of them can be used
    // after this.
    auto won = co_await rt::select(run_incoming_connection(conn, std::move(queue), std::move(have_rx), std::move(checked->second)),
                                   steps());
    // A finished libtorrent drops the connection itself; ending before that is a failure.
    if (won.index() == 0 && !leecher_seeding(leecher))
      ADD_FAILURE() << "connection ended first: " << std::get<0>(won).error().text(true);
  };
  // The accept waits on libtorrent's dial, which may never come.
  ASSERT_TRUE(runtime->block_on(rt::timeout(180s, script())).ok()) << "the libtorrent downloader's visit timed out";

  EXPECT_GE(uploader->interested.load(), 1);
  // Equality, not just a lower limit: each byte of the album is sent once, so a chunk served
  // twice, once from held_ and once directly, would show here.
  EXPECT_EQ(uploader->uploaded.value.load(), data.size());
  if (enc == Enc::forced && level == Level::rc4) {
    EXPECT_EQ(log.count("accepted incoming connection via MSE/PE"), 1u) << log.text();
  }
  // libtorrent checked what it received against the piece hashes.
  EXPECT_TRUE(leecher_seeding(leecher)) << leecher.command("status");
}

TEST(IncomingFromLibtorrent, PlainPassesTheCheckAndDownloadsBitfieldHaveAndPieces) {
  serve_incoming_downloader(Enc::plain, Level::both);
}

TEST(IncomingFromLibtorrent, EncryptedPassesTheCheckAndDownloads) { serve_incoming_downloader(Enc::forced, Level::rc4); }

// Downloads chunks from a seeder and compares them with the album.
class Downloader final : public PeerConnectionHandler {
 public:
  Downloader(std::string data, Lengths lengths, WriterQueueSender tx)
      : data_(std::move(data)), lengths_(lengths), tx_(std::move(tx)) {}
  Progress unchoked;
  Progress received;
  // Mismatches are counted and not raised at once, because they are found inside the message loop;
  // the test reads the count when it is over.
  std::atomic<int> bad{0};
  std::atomic<int> outstanding{0};

  void on_transport_connected(Duration) override {}
  HandlerResult on_peer_handshake(const Handshake&, ConnectionKind) override { return Ok{}; }
  void build_extended_handshake(ExtendedHandshake&) override {}
  bool has_pieces_to_announce() override { return false; }
  Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan) override { return unexpected(ErrorValue::msg("none")); }
  // Tells the connection whether a requested block is still due. Between the two requests of the
  // test it is false, which is the idle state the keep-alives are meant to bridge.
  bool awaits_data() override { return outstanding > 0; }
  HandlerResult on_extended_handshake(const ExtendedHandshake&) override { return Ok{}; }
  rt::Task<HandlerResult> handle_message(const PeerMessage& m) override {
    // Either announcement counts, as a peer holding all pieces may send HaveAll in place of a full
    // bitfield. Without the Interested sent in reply, the wait for an unchoke in the test could
    // run out.
    if (std::holds_alternative<msg::HaveAll>(m.v) || std::holds_alternative<msg::Bitfield>(m.v))
      tx_.send(WriterRequest::message(PeerMessage{msg::Interested{}}));
    if (std::holds_alternative<msg::Unchoke>(m.v)) unchoked.add(1);
    if (const auto* p = std::get_if<Piece>(&m.v)) {
      const auto at = lengths_.piece_offset(PieceIndex(p->index)) + p->begin;
      // The block may arrive in two parts, so they are joined before being compared with the album
      // in one go.
      Bytes block(p->block_0.begin(), p->block_0.end());
      block.insert(block.end(), p->block_1.begin(), p->block_1.end());
      if (std::memcmp(block.data(), data_.data() + at, block.size()) != 0) ++bad;
      // Lowered before received is raised, so a step woken by the new total already sees that this
      // request is settled.
      --outstanding;
      received.add(block.size());
    }
    co_return Ok{};
  }
  bool announce_have(std::uint32_t) override { return false; }
  HandlerResult read_chunk(const ChunkInfo&, MutByteSpan) override { return unexpected(ErrorValue::msg("no")); }
  void count_uploaded(std::uint64_t) override {}

  void request(std::uint32_t piece) {
    // Raised before the request is queued. The other way round, a quick answer could lower the
    // counter first and make it negative for a moment.
    ++outstanding;
    tx_.send(WriterRequest{WriterRequest::RequestBatch{{Request{piece, 0, kChunkSize}}}});
  }

 private:
  std::string data_;
  Lengths lengths_;
  WriterQueueSender tx_;
};

TEST(LoopWithLibtorrent, KeepAlivesHoldAnIdleConnectionOpen) {
  // Declared ahead of everything else because the test counts keep-alives by their log lines; it
  // depends on the exact words searched for below.
  LogCapture log;
  // libtorrent drops a peer that stays silent for 2 s.
  Seeder seeder(Enc::plain, Level::both, 2);
  const auto file = seeder.file();
  auto runtime = real_runtime();
  // Plain variables, not structured bindings: the coroutines below capture them.
  auto queue_pair = rt::mpsc::unbounded_channel<WriterRequest>();
  auto& tx = queue_pair.first;
  auto& queue = queue_pair.second;
  auto have_pair = rt::broadcast::channel<std::uint32_t>(128);
  auto& have_tx = have_pair.first;
  auto& have_rx = have_pair.second;
  auto downloader = std::make_shared<Downloader>(torrent_bytes(seeder), file.info.lengths, tx);
  PeerConnectionOptions options = test_options();
  // Well under the seeder's limit of 2 s, so several keep-alives fit into each such period and one
  // late timer does not cost the connection.
  options.keepalive_interval = 500ms;
  PeerConnection conn{downloader, v4("127.0.0.1", seeder.peer->port()), file.info_hash, generate_peer_id(), options,
                      StreamConnector::create({}).value(), BlockingSpawner(1, false), std::string(kClient)};

  auto steps = [&]() -> rt::Task<void> {
    const bool unchoked = co_await downloader->unchoked.reach(1, 30s);
    EXPECT_TRUE(unchoked);
    downloader->request(0);
    const bool first = co_await downloader->received.reach(kChunkSize, 30s);
    EXPECT_TRUE(first);
    // Quiet for three times libtorrent's limit: only our keep-alives keep the connection.
    const std::string keepalive = "about to send: Message(KeepAlive)";
    // Keep-alives may already have gone out before the quiet phase, so the wait is for ten more
    // than this count. The loop ends after 400 polls of 25 ms, about 10 s, and the check behind it
    // then reports a shortfall.
    const auto before = log.count(keepalive);
    for (int i = 0; i < 400 && log.count(keepalive) < before + 10; ++i) co_await rt::sleep(25ms);
    EXPECT_GE(log.count(keepalive), before + 10);
    // A connection that merely looks open is not enough: a second block has to arrive over it
    // after the silence.
    downloader->request(1);
    const bool second = co_await downloader->received.reach(2 * kChunkSize, 30s);
    EXPECT_TRUE(second);
    // Asked while the connection is still up: libtorrent knows us by our extended handshake.
    auto peers = nlohmann::json::parse(seeder.peer->command("peers"));
    EXPECT_EQ(peers.size(), 1u) << peers.dump();
    // EXPECT does not stop the coroutine on a failure, so the size is tested again before peers[0]
    // is read; on an empty array that access would be undefined.
    if (peers.size() == 1) {
      EXPECT_EQ(peers[0]["client"].get<std::string>(), kClient);
    }
  };
  // This time the connection is dialled, first in plain form. Its end can be no success here,
  // since steps() needs it up until the last question to the seeder, so index 0 is reported as a
  // failure without a further condition.
  auto won = runtime->block_on(rt::select(connect_with_mse_fallback(conn, std::move(queue), std::move(have_rx)), steps()));
  if (won.index() == 0) ADD_FAILURE() << "connection ended first: " << std::get<0>(won).error().text(true);
  EXPECT_EQ(downloader->bad.load(), 0);
  (void)have_tx;
}

}  // namespace
}  // namespace peer_test
