// Adding torrents: the accepted inputs and their errors, downloads from a local server, duplicate
// adds, ids, list-only resolution, folders and the trackers a torrent announces to.
#include "engine_test_support.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "peer_sources.hpp"
#include "support/fixture_server.hpp"
#include "tracker_record.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <thread>

namespace engine_test {
namespace {

// A plaintext peer on loopback that hands out one info dictionary over the metadata extension and
// ignores everything else. Each connection is served on its own thread until it closes.
class MetadataPeer {
 public:
  // Port 0 lets the kernel pick a free port, and port_ is read back before the accept thread
  // starts. The socket already listens when the constructor returns, so a caller can hand port()
  // to a session at once without racing the thread.
  MetadataPeer(InfoHash ih, std::string info) : ih_(ih), info_(std::move(info)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listening socket down wakes the blocked accept with an error, which ends
  // accept_loop.
  ~MetadataPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // This join must come before the lists are walked: once the accept loop is over, no socket or
    // thread can be added behind the loops below.
    accept_thread_.join();
    std::lock_guard l(m_);
    // serve sits in a blocking read, so its thread ends when the shutdown makes that read fail.
    // serve does not take m_, which is why joining the threads while holding it cannot deadlock.
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  // Frames a peer message: a four-byte big-endian length, the id, then the body. The length counts
  // the id too, so a body of 300 bytes gives n = 301 and the prefix 00 00 01 2D.
  static std::string framed(char id, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size() + 1);
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + id + body;
  }
  // Accepts until the destructor shuts the listener down. The blocking accept runs without m_; the
  // lock covers just the two insertions.
  void accept_loop() {
    for (;;) {
      auto s = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      std::lock_guard l(m_);
      sockets_.push_back(s);
      // The lambda holds its own shared pointer, so the socket lives as long as the thread that
      // reads from it.
      threads_.emplace_back([this, s] { serve(*s); });
    }
  }
  // Speaks just enough of the protocol to hand out info_: handshake, extended handshake, then an
  // answer to each metadata request. Every read error ends the connection, including the one the
  // destructor provokes.
  void serve(Socket& s) {
    boost::system::error_code ec;
    // A handshake is 68 bytes: 1 for the length, 19 of protocol name, 8 reserved, 20 of info hash
    // and 20 of peer id. Its content is not looked at, so the reply goes out whatever hash was
    // asked for.
    std::string hs(68, '\0');
    boost::asio::read(s, boost::asio::buffer(hs), ec);
    if (ec) return;
    // The literal is split after \x13 because B is a hex digit and would otherwise be read as part
    // of the escape.
    std::string reply = "\x13" "BitTorrent protocol" + std::string(8, '\0');
    reply[20 + 5] = 0x10;  // extension protocol
    reply.append(reinterpret_cast<const char*>(ih_.bytes.data()), 20);
    // The peer id has to be exactly 20 bytes, or the frames behind it would be read out of step.
    reply += "-XX0001-metadatapeer";
    // The extended handshake is message 20 with sub-id 0. That zero byte is built as a string of
    // its own since a NUL inside the literal would end it. It announces metadata requests under
    // sub-id 3 and the size of info_, and goes out in the same write as the handshake.
    reply += framed(20, std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei" +
                            std::to_string(info_.size()) + "ee");
    boost::asio::write(s, boost::asio::buffer(reply), ec);
    // The sub-id the other side wants its answers under; -1 until its extended handshake has been
    // read, and requests before that are ignored.
    int their_id = -1;
    for (;;) {
      std::uint8_t len[4];
      boost::asio::read(s, boost::asio::buffer(len), ec);
      if (ec) return;
      // The first byte is widened before the shift because a promoted int could overflow at 24
      // bits. A keep-alive has length 0, gives an empty body and is skipped by the size check
      // below.
      std::string body((std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3], '\0');
      boost::asio::read(s, boost::asio::buffer(body), ec);
      if (ec) return;
      // The size test comes first so that body[0] and body[1] exist when they are read.
      if (body.size() < 2 || body[0] != 20) continue;
      std::smatch m;
      if (body[1] == 0 && std::regex_search(body, m, std::regex("11:ut_metadatai(\\d+)e"))) their_id = std::stoi(m[1]);
      // Requests arrive under 3, the sub-id announced above, while answers leave under their_id;
      // the two directions number the extension independently. An extended handshake has sub-id 0,
      // so it also ends here, after its id was noted.
      if (body[1] != 3 || their_id < 0 || !std::regex_search(body, m, std::regex("5:piecei(\\d+)e"))) continue;
      const std::size_t piece = std::stoul(m[1]);
      // Metadata travels in blocks of 16384 bytes. For 20000 bytes, piece 0 gives 16384 and piece
      // 1 the remaining 3616. The min keeps substr from throwing on a start past the end: piece 2
      // starts at 20000 instead of 32768 and yields an empty block.
      const std::string data = info_.substr(std::min(info_.size(), piece * 16384), 16384);
      // Message type 1 is a data answer; the raw block follows the closing e of the dictionary and
      // is not part of the bencoding.
      const std::string msg = std::string(1, static_cast<char>(their_id)) + "d8:msg_typei1e5:piecei" +
                              std::to_string(piece) + "e10:total_sizei" + std::to_string(info_.size()) + "ee" + data;
      boost::asio::write(s, boost::asio::buffer(framed(20, msg)), ec);
      if (ec) return;
    }
  }

  InfoHash ih_;
  std::string info_;
  // No handler runs on this context, since all socket calls here are synchronous. It must stay
  // declared above the acceptor and the sockets, which are built on it and have to be destroyed
  // first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // Guards sockets_ and threads_. ih_ and info_ need no lock because they do not change once the
  // accept thread runs.
  std::mutex m_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> threads_;
};

// Local discovery that records, at each announcement, whether the session already holds the torrent.
struct LsdSightings {
  std::mutex m;
  // Filled in by the test after the session has started, since the provider has to exist before
  // the session does. While it is empty, an announcement is recorded as false.
  std::weak_ptr<Session> session;
  std::vector<bool> in_session_when_announced;
};

class RecordingAnnouncer final : public LsdAnnouncer {
 public:
  explicit RecordingAnnouncer(std::shared_ptr<LsdSightings> s) : s_(std::move(s)) {}
  // Looks the torrent up at the very moment of the announcement, which is the order under test; a
  // look afterwards would find it either way. It offers no peer stream.
  PeerStream announce(const InfoHash& ih, std::optional<std::uint16_t>) override {
    std::lock_guard l(s_->m);
    auto session = s_->session.lock();
    s_->in_session_when_announced.push_back(session && session_get_torrent(*session, ih) != nullptr);
    return nullptr;
  }

 private:
  std::shared_ptr<LsdSightings> s_;
};

// Gives the session an announcer that writes into the same record the test holds, so the sightings
// stay readable from outside the session.
class RecordingLsd final : public LsdProvider {
 public:
  explicit RecordingLsd(std::shared_ptr<LsdSightings> s) : s_(std::move(s)) {}
  rt::Task<EvResult<std::shared_ptr<LsdAnnouncer>>> start(bool, rt::CancellationToken) override {
    co_return std::shared_ptr<LsdAnnouncer>(std::make_shared<RecordingAnnouncer>(s_));
  }

 private:
  std::shared_ptr<LsdSightings> s_;
};

// Gives each test a runtime, a temporary folder and a running session. Member order matters:
// torrent is built from files, and session is declared last so that this handle is released before
// the folder and the runtime go. The two files make 40900 bytes, so three pieces of 16384.
struct AddTorrent : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  TempDir dir;
  std::vector<TestFile> files = {{{"a.mkv"}, random_bytes(40000, 21)}, {{"b.srt"}, random_bytes(900, 22)}};
  BuiltTorrent torrent = build_torrent("Show", files, 16384, false, false, {"http://tracker.example/announce"});
  SessionHandle session;

  void SetUp() override { session = start_session(*rt, dir / "out", quiet_options(dir / "bitv")); }
  // Cancels whichever session the member holds at the end. A test that starts another one in its
  // place therefore cancels the old one itself first.
  void TearDown() override {
    if (session) session->config.token.cancel();
  }
  // Blocks the test thread until the add has finished, so results can be checked straight away.
  EvResult<AddTorrentResponse> add(AddTorrentInput in, AddTorrentOptions o = {}) {
    return rt->block_on(session_add_torrent(session, std::move(in), std::move(o)));
  }
  // Returns "ok" for a successful add, so an unexpected success shows up as a plain text mismatch.
  std::string error_of(AddTorrentInput in, AddTorrentOptions o = {}) {
    auto r = add(std::move(in), std::move(o));
    return r.ok() ? "ok" : r.error().one_line();
  }
};

TEST_F(AddTorrent, LinkTexts) {
  const std::string hex = torrent.parsed.info_hash.to_hex();
  std::string mixed = hex;
  // Raises every second character; digits stay as they are. The result is the same hash in mixed
  // case.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  std::string one_off = hex;
  // Still 40 characters, but g is no hex digit, so the text is no longer taken for a hash and is
  // judged as a URL.
  one_off[17] = 'g';
  // Getting this error proves that the link was accepted: the text was understood as a hash and
  // the add stopped later, for want of anywhere to ask for peers.
  const std::string no_peers = "no known way to resolve peers (no DHT, no trackers, no initial_peers)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"magnet:?xt=urn:btih:" + hex, no_peers},
      {hex, no_peers},
      {mixed, no_peers},
      {one_off, "unsupported URL " + one_off + ". Supporting magnet:, http:, and https"},
      {"MAGNET:?xt=urn:btih:" + hex, "unsupported URL MAGNET:?xt=urn:btih:" + hex + ". Supporting magnet:, http:, and https"},
      {"/tmp/x.torrent", "unsupported URL /tmp/x.torrent. Supporting magnet:, http:, and https"},
      {"magnet:?dn=nothing", "provided path is not a valid magnet URL: ..."},
      {"magnet:?xt=urn:btmh:1220" + std::string(64, 'a'), "magnet link didn't contain a BTv1 infohash"},
  };
  for (const auto& [link, expected] : cases) {
    SCOPED_TRACE(link);
    auto got = error_of(link);
    // An expected text ending in three dots is compared as a prefix, for messages whose tail is
    // not pinned down here.
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...")
      EXPECT_EQ(got.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << got;
    else
      EXPECT_EQ(got, expected);
  }
}

TEST_F(AddTorrent, TorrentBytesThatDoNotDecodeOrValidate) {
  EXPECT_EQ(error_of(torrent_bytes_input("not bencode")).substr(0, 23), "error decoding torrent:");
  // Valid bencode, refused by the validation: its own message, no added context.
  bencode::Dict info;
  // A well-formed single-file dictionary with one 20-byte piece hash; the value refused is the
  // length of 0.
  info["name"] = "x";
  info["piece length"] = 16384;
  info["pieces"] = std::string(20, 'a');
  info["length"] = 0;
  bencode::Dict top;
  top["info"] = std::move(info);
  EXPECT_EQ(error_of(torrent_bytes_input(bencode::encode(top))), "torrent with 0 length is useless");
}

TEST_F(AddTorrent, DownloadsFromALocalServer) {
  test_support::FixtureServer server;
  server.route("/show.torrent", test_support::Reply::text(torrent.bytes, "application/x-bittorrent"));
  // One byte more than 32 MiB, 33554433 in all. The expected error is one of reading the body, not
  // of decoding it, although the content is no torrent either.
  server.route("/huge.torrent", test_support::Reply::text(std::string((32u << 20) + 1, 'd')));
  EXPECT_EQ(error_of(server.url("/missing.torrent")), "GET " + server.url("/missing.torrent") + " returned 404 Not Found");
  // The 34 characters end with the h that begins the URL, so the check covers the lead-in and not
  // the reason that follows the address.
  EXPECT_EQ(error_of(server.url("/huge.torrent")).substr(0, 34), "error reading response body from h");
  // A connection lost before any answer is a failed download; one lost inside the body is a failed read.
  auto dropped = test_support::Reply::text(torrent.bytes);
  dropped.drop = true;
  server.route("/dropped.torrent", dropped);
  auto cut = test_support::Reply::text(torrent.bytes);
  // The answer promises the full length but stops after 10 bytes, hence the size minus 10 in the
  // expected message.
  cut.cut_after_body_bytes = 10;
  server.route("/cut.torrent", cut);
  server.route("/teapot.torrent", test_support::Reply::with_status(418));
  server.route("/odd.torrent", test_support::Reply::with_status(599));
  EXPECT_EQ(error_of(server.url("/dropped.torrent")).substr(0, 36), "error downloading torrent metadata: ");
  EXPECT_EQ(error_of(server.url("/cut.torrent")), "error reading response body from " + server.url("/cut.torrent") + ": connection lost: "
            + "transfer closed with " + std::to_string(torrent.bytes.size() - 10) + " bytes remaining to read");
  // Every status reads as its code and its reason.
  EXPECT_EQ(error_of(server.url("/teapot.torrent")), "GET " + server.url("/teapot.torrent") + " returned 418 I'm a teapot");
  EXPECT_EQ(error_of(server.url("/odd.torrent")), "GET " + server.url("/odd.torrent") + " returned 599 <unknown status code>");
  AddTorrentOptions o;
  o.paused = true;
  auto r = add(server.url("/show.torrent"), o);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  ASSERT_TRUE(std::holds_alternative<Added>(*r));
  EXPECT_EQ(std::get<Added>(*r).handle->info_hash(), torrent.parsed.info_hash);
  // Request 0 is the download of /missing.torrent at the top of the test.
  EXPECT_EQ(server.requests().at(0).headers.get("User-Agent"), "peerweave 9.1.0");
}

TEST_F(AddTorrent, AProxyCarriesEveryDownload) {
  test_support::FixtureServer server;
  server.route("/show.torrent", test_support::Reply::text(torrent.bytes));
  // The replacement uses the same folders, so the fixture's session is told to stop before the new
  // one starts.
  session->config.token.cancel();
  auto o = quiet_options(dir / "bitv");
  o.connect.emplace();
  o.connect->proxy_url = "socks5h://user:pw@127.0.0.1:9";  // nothing listens there
  session = start_session(*rt, dir / "out", std::move(o));
  ASSERT_TRUE(session);
  EXPECT_EQ(error_of(server.url("/show.torrent")).substr(0, 34), "error downloading torrent metadata");
  // The error alone could also come from a direct attempt that failed. No request at the server
  // shows that the download did not go around the dead proxy.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AddTorrent, SameTorrentTwiceAndAnIdClash) {
  AddTorrentOptions o;
  o.paused = true;
  auto first = add(torrent_bytes_input(torrent.bytes), o);
  ASSERT_TRUE(first.ok());
  auto second = add(torrent_bytes_input(torrent.bytes), o);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(std::holds_alternative<AlreadyManaged>(*second));
  EXPECT_EQ(std::get<AlreadyManaged>(*second).handle, std::get<Added>(*first).handle);
  EXPECT_EQ(std::get<AlreadyManaged>(*second).id, std::get<Added>(*first).id);

  auto other = build_torrent("Other", {{{"c.mkv"}, random_bytes(1000, 23)}}, 16384, true);
  // A different torrent asks for an id already in use. The add does not fail: it answers
  // AlreadyManaged with the torrent that holds the id, so a caller has to compare info hashes to
  // learn which torrent it got.
  o.preferred_id = std::get<Added>(*first).id;
  auto clash = add(torrent_bytes_input(other.bytes), o);
  ASSERT_TRUE(clash.ok());
  ASSERT_TRUE(std::holds_alternative<AlreadyManaged>(*clash));
  EXPECT_EQ(std::get<AlreadyManaged>(*clash).handle->info_hash(), torrent.parsed.info_hash);

  // Concurrent adds of one torrent register it once.
  auto fresh = build_torrent("Fresh", {{{"d.mkv"}, random_bytes(1000, 24)}}, 16384, true);
  // With the old id still set, both adds below would clash with the first torrent instead of
  // racing each other.
  o.preferred_id.reset();
  auto both = rt->block_on(rt::join_all(session_add_torrent(session, torrent_bytes_input(fresh.bytes), o),
                                        session_add_torrent(session, torrent_bytes_input(fresh.bytes), o)));
  // Which of the two wins is not fixed, so the test counts the Added answers and expects one.
  const int added = std::holds_alternative<Added>(*std::get<0>(both)) + std::holds_alternative<Added>(*std::get<1>(both));
  EXPECT_EQ(added, 1);
  // The first torrent and Fresh; the id clash registered nothing.
  EXPECT_EQ(session->torrent_ids().size(), 2u);
  EXPECT_EQ(session_get_torrent(*session, fresh.parsed.info_hash)->info_hash(), fresh.parsed.info_hash);
  EXPECT_EQ(session_get_torrent(*session, TorrentId{99}), nullptr);
}

TEST_F(AddTorrent, ListOnlyTouchesNothing) {
  AddTorrentOptions o;
  o.list_only = true;
  // Matches a.mkv at index 0 and not b.srt, so the selection below is {0}.
  o.only_files_regex = "\\.mkv$";
  auto r = add(torrent_bytes_input(torrent.bytes), o);
  ASSERT_TRUE(r.ok());
  const auto& l = std::get<ListOnly>(*r);
  EXPECT_EQ(l.info_hash, torrent.parsed.info_hash);
  EXPECT_EQ(l.only_files, (std::vector<std::size_t>{0}));
  // A torrent of several files gets a folder named after it. The path is worked out and reported
  // but, as the last check shows, not created.
  EXPECT_EQ(l.output_folder, dir / "out" / "Show");
  EXPECT_EQ(l.torrent_bytes, torrent.bytes);
  EXPECT_TRUE(session->torrent_ids().empty());
  EXPECT_FALSE(fs::exists(dir / "out" / "Show"));

  o.output_folder = "/x";
  o.sub_folder = "y";
  EXPECT_EQ(error_of(torrent_bytes_input(torrent.bytes), o), "you can't provide both output_folder and sub_folder");
}

TEST_F(AddTorrent, FoldersAndFileNamesStayInside) {
  AddTorrentOptions o;
  o.list_only = true;
  o.sub_folder = "anime";
  // The sub folder takes the place of the torrent's name: out/anime, not out/anime/Show.
  EXPECT_EQ(std::get<ListOnly>(*add(torrent_bytes_input(torrent.bytes), o)).output_folder, dir / "out" / "anime");
  auto single = build_torrent("movie.mkv", {{{"movie.mkv"}, random_bytes(100, 25)}}, 16384, true);
  o.sub_folder.reset();
  // A single-file torrent goes straight into the output folder, without a folder of its own.
  EXPECT_EQ(std::get<ListOnly>(*add(torrent_bytes_input(single.bytes), o)).output_folder, dir / "out");
  auto escaping = build_torrent("../../etc", {{{"a"}, "1"}, {{"b"}, "2"}}, 16384);
  EXPECT_EQ(error_of(torrent_bytes_input(escaping.bytes), o), "path traversal in torrent name detected");
  // A UTF-8 mark hides ".." from the raw check; the decoded name is refused.
  auto marked = build_torrent("ok", {{{"\xEF\xBB\xBF..", "passwd"}, "1"}, {{"b"}, "2"}}, 16384);
  EXPECT_EQ(error_of(torrent_bytes_input(marked.bytes), o), "path traversal detected, \"..\" in filename");
}

TEST_F(AddTorrent, PrivateTorrentsKeepToTheirOwnFirstTracker) {
  session->config.token.cancel();
  auto o = quiet_options(dir / "bitv");
  // A tracker set on the session, as opposed to one named by a torrent. It should join public
  // torrents and stay away from private ones.
  o.trackers = {"udp://public.example:1337/announce"};
  session = start_session(*rt, dir / "out", std::move(o));
  LogCapture log(rt::log::Level::warn);
  const std::vector<std::string> three = {"http://a/ann", "http://b/ann", "http://c/ann"};
  // Both the torrent's further trackers and the session's public one are left out.
  EXPECT_EQ(announce_trackers(*session, torrent.parsed.info_hash, three, true), std::vector<std::string>{"http://a/ann"});
  EXPECT_EQ(log.count("private trackers are not fully implemented, so using only the first tracker"), 1u);
  EXPECT_EQ(announce_trackers(*session, torrent.parsed.info_hash, {"http://a/ann"}, true),
            std::vector<std::string>{"http://a/ann"});
  // For a public torrent the session's trackers are appended behind its own.
  EXPECT_EQ(announce_trackers(*session, torrent.parsed.info_hash, {"http://a/ann"}, false),
            (std::vector<std::string>{"http://a/ann", "udp://public.example:1337/announce"}));
}

TEST_F(AddTorrent, AStartedTorrentAnnouncesToItsTrackers) {
  test_support::FixtureServer tracker;
  // A valid tracker answer with no peers and an interval of 1800 s, so no second announce is due
  // within the test.
  tracker.route("/announce", test_support::Reply::text("d8:intervali1800e5:peers0:e"));
  auto t = build_torrent("Announced", {{{"x.mkv"}, random_bytes(3000, 26)}}, 16384, true, false,
                         {tracker.url("/announce")});
  LogCapture log;
  auto r = add(torrent_bytes_input(t.bytes));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  ASSERT_TRUE(tracker.wait_for_requests(1, 3s)) << log.text();
  const auto target = tracker.requests().at(0).target;
  // No listener, so no announce port of its own: trackers hear the fallback port.
  EXPECT_NE(target.find("port=4240"), std::string::npos) << target;
  EXPECT_NE(target.find("left="), std::string::npos) << target;
}

// A local peer dials as soon as it hears the announcement, and a finished one never dials again:
// the torrent must be in the session, ready for that connection, before it is announced.
TEST_F(AddTorrent, ATorrentIsAnnouncedLocallyOnlyOnceItIsInTheSession) {
  auto sightings = std::make_shared<LsdSightings>();
  auto services = default_session_services();
  services.lsd = std::make_shared<RecordingLsd>(sightings);
  // The fixture's own session is still running, so this one gets separate folders.
  auto o = quiet_options(dir / "bitv-lsd");
  o.disable_local_service_discovery = false;
  auto s = start_session(*rt, dir / "out-lsd", std::move(o), std::move(services));
  ASSERT_TRUE(s);
  // Has to happen before the add, or the announcement would find an empty pointer and be recorded
  // as false.
  sightings->session = s;
  auto t = build_torrent("Announced", {{{"x.mkv"}, random_bytes(3000, 27)}}, 16384, true);
  auto r = rt->block_on(session_add_torrent(s, torrent_bytes_input(t.bytes), AddTorrentOptions{}));
  // TearDown cancels just the fixture's session, so this one is cancelled here, ahead of the
  // assertions that may leave the test early.
  s->config.token.cancel();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  std::lock_guard l(sightings->m);
  // Comparing the whole list checks two things: there was one announcement, and the torrent was
  // already in the session when it came.
  EXPECT_EQ(sightings->in_session_when_announced, std::vector<bool>{true});
}

TEST_F(AddTorrent, InitialPeersAloneMakeAPeerStream) {
  const SocketAddr a(boost::asio::ip::make_address("127.0.0.1"), 6881);
  const SocketAddr b(boost::asio::ip::make_address("127.0.0.1"), 6882);
  PeerStreamRequest r;
  r.info_hash = torrent.parsed.info_hash;
  {
    // No tracker at all still reaches the announcer, which says so.
    LogCapture log(rt::log::Level::debug);
    EXPECT_EQ(make_peer_stream(session, r), nullptr);
    EXPECT_EQ(log.count(fmt::format("libpeerweave_tracker_comms::tracker_comms: trackers list is empty info_hash={}",
                                    torrent.parsed.info_hash.to_hex())),
              1u)
        << log.text();
  }
  r.initial_peers = {a, b};
  auto stream = make_peer_stream(session, r);
  ASSERT_TRUE(stream);
  // The lambda captures nothing and gets the source as a parameter, which is kept in the
  // coroutine's frame. The pointer is not owning: the caller keeps the source alive until block_on
  // returns.
  auto drain = [](PeerSource* s) -> rt::Task<std::vector<SocketAddr>> {
    std::vector<SocketAddr> out;
    while (auto v = co_await s->next()) out.push_back(*v);
    co_return out;
  };
  EXPECT_EQ(rt->block_on(drain(stream.get())), (std::vector<SocketAddr>{a, b}));
  auto merged = merge_fair(peer_list_source({a}), peer_list_source({b, a}));
  auto got = rt->block_on(drain(merged.get()));
  // Merging does not remove duplicates: one address from the first list and two from the second
  // make 3, although a is in both. The order is left open.
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(AddTorrent, APrivateMagnetLeavesThePublicTrackersOnceResolved) {
  test_support::FixtureServer tracker;
  tracker.route("/announce", test_support::Reply::text("d8:intervali1800e5:peers0:e"));
  session->config.token.cancel();
  auto so = quiet_options(dir / "bitv");
  so.trackers = {tracker.url("/announce")};
  // Records the announcers the session starts. The wrapping has to be done before start_session,
  // which takes the services over.
  auto announcers = std::make_shared<TrackerRecord>();
  auto services = default_session_services();
  services.trackers = announcers->wrap(services.trackers);
  session = start_session(*rt, dir / "out", std::move(so), std::move(services));
  // Private and without trackers. The add below gets the bare hash, so the session cannot know of
  // the private flag until the metadata has arrived from the peer.
  auto priv = build_torrent("Private", files, 16384, false, true);
  MetadataPeer peer(priv.parsed.info_hash, std::string(priv.parsed.info_bytes.begin(), priv.parsed.info_bytes.end()));
  AddTorrentOptions o;
  o.initial_peers = std::vector<SocketAddr>{SocketAddr(boost::asio::ip::make_address("127.0.0.1"), peer.port())};
  o.forced_interval = 1s;  // a source still announcing would be heard every second
  auto r = rt->block_on(rt::timeout(30s, session_add_torrent(session, priv.parsed.info_hash.to_hex(), o)));
  ASSERT_TRUE(r.ok()) << "add timed out";
  // Two results are nested: the outer one tells whether the time ran out, the inner one how the
  // add ended. That is why the handle is reached through two dereferences.
  ASSERT_TRUE(r->ok()) << r->error().one_line();
  ASSERT_TRUE(std::get<Added>(**r).handle->metadata()->info.is_private);
  // The metadata was looked for through the session's public tracker; that announcer has ended
  // (an ended one sends nothing more), and the private torrent, with no tracker of its own, started
  // none.
  const auto started = announcers->announcers();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].trackers, std::vector<std::string>{tracker.url("/announce")});
  EXPECT_FALSE(started[0].running);
  // The peer and the tracker are locals and end before TearDown runs, so the session is stopped
  // while they still exist.
  session->config.token.cancel();
}

// A failed fetch is logged once, as its error reads: the address and the lead-in are not repeated.
TEST_F(AddTorrent, AFailedFetchIsLoggedAsItsError) {
  std::uint16_t closed = 0;
  {
    // Takes a free port and gives it up again when the scope closes the acceptor, so that a
    // connection to it is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  LogCapture log(rt::log::Level::debug);
  AddTorrentOptions o;
  o.initial_peers = std::vector<SocketAddr>{SocketAddr(boost::asio::ip::make_address("127.0.0.1"), closed)};
  auto r = rt->block_on(rt::timeout(30s, session_add_torrent(session, torrent.parsed.info_hash.to_hex(), o)));
  ASSERT_TRUE(r.ok()) << "add timed out";
  // The refusing address is the one source of peers here, so the add ends with an error once it
  // has failed instead of waiting for more.
  ASSERT_FALSE(r->ok());
  const auto failed = log.matching(fmt::format("libpeerweave::dht_utils: error reading metainfo from 127.0.0.1:{}: ", closed));
  ASSERT_EQ(failed.size(), 1u) << log.text();
  // The prefix matched above already holds the address; a field repeating it would show as addr=.
  EXPECT_EQ(failed[0].find("addr="), std::string::npos) << failed[0];
}

// An info dictionary whose bytes hash to the info hash is what every peer sends: when it fails the
// torrent checks the add ends with that failure instead of waiting for other peers. And "added
// torrent" names only a name the torrent itself carries, not the magnet link's display name.
TEST_F(AddTorrent, FetchedMetadataIsCheckedAndNamedByItself) {
  // Builds an info dictionary of two files, first_component/x.mkv and y.mkv. Together they have
  // 2000 bytes, less than one piece of 16384, so one 20-byte hash fits. Without a name the key is
  // left out altogether, not set to an empty text.
  auto info_of = [](std::optional<std::string> name, const std::string& first_component) {
    bencode::Dict info;
    bencode::List list;
    for (const auto& path : {std::vector<std::string>{first_component, "x.mkv"}, std::vector<std::string>{"y.mkv"}}) {
      bencode::Dict d;
      d["length"] = 1000;
      bencode::List parts;
      for (const auto& c : path) parts.emplace_back(c);
      d["path"] = std::move(parts);
      list.emplace_back(std::move(d));
    }
    info["files"] = std::move(list);
    if (name) info["name"] = *name;
    info["piece length"] = 16384;
    info["pieces"] = std::string(20, 'h');
    return bencode::encode(info);
  };
  auto fetch = [&](const std::string& info, const std::string& link_tail) {
    // Hashing these very bytes makes the metadata pass the hash check, so a refusal can come from
    // the torrent checks alone.
    const InfoHash ih = sha1(as_bytes(info));
    MetadataPeer peer(ih, info);
    AddTorrentOptions o;
    o.paused = true;
    o.initial_peers = std::vector<SocketAddr>{SocketAddr(boost::asio::ip::make_address("127.0.0.1"), peer.port())};
    auto r = rt->block_on(rt::timeout(30s, session_add_torrent(session, "magnet:?xt=urn:btih:" + ih.to_hex() + link_tail, o)));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // one. The next line turns a timeout into an ordinary failure.
    EXPECT_TRUE(r.ok()) << "add timed out";
    return r.ok() ? std::move(*r) : EvResult<AddTorrentResponse>(fail_msg("timed out"));
  };
  auto bad = fetch(info_of("Bad", ".."), "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "path traversal detected, \"..\" in filename");

  LogCapture log(rt::log::Level::info);
  auto nameless = fetch(info_of(std::nullopt, "a"), "&dn=Hint");
  ASSERT_TRUE(nameless.ok()) << nameless.error().one_line();
  ASSERT_TRUE(std::holds_alternative<Added>(*nameless));
  // The display name of the link still serves as the folder name when the torrent has none; it is
  // just not logged as the torrent's name.
  EXPECT_EQ(std::get<Added>(*nameless).handle->shared().options.output_folder, dir / "out" / "Hint");
  EXPECT_FALSE(log.contains("added torrent")) << log.text();
  auto named = fetch(info_of("Named", "a"), "&dn=Hint");
  ASSERT_TRUE(named.ok()) << named.error().one_line();
  EXPECT_TRUE(log.contains("added torrent name=Named")) << log.text();
}

// Names longer than the file system takes: the torrent is added with each too-long component
// shortened, and a later start finds its files under the same names.
TEST_F(AddTorrent, NamesTooLongForTheFileSystemAreShortenedTheSameEachTime) {
  // 300 bytes, beyond the 255 that common file systems allow for one component.
  const std::string long_name(300, 'n');
  const std::vector<TestFile> files = {{{long_name + ".mkv"}, random_bytes(20000, 31)},
                                       {{"Extras", long_name + "-2.srt"}, random_bytes(900, 32)}};
  const auto multi = build_torrent(long_name, files, 16384);
  const auto single = build_torrent(long_name + ".mkv", {files[0]}, 16384, true);
  // The limit is asked of the folder the files go to, so the expected paths suit the file system
  // the test runs on.
  const std::size_t limit = file_name_limit(dir / "out");
  const fs::path folder = dir / "out" / shorten_path_component(long_name, limit);
  const fs::path first = folder / shorten_path_component(long_name + ".mkv", limit);
  // Shortening works on single components: Extras is short enough and stays as it is.
  const fs::path second = folder / "Extras" / shorten_path_component(long_name + "-2.srt", limit);
  const fs::path alone = dir / "out" / shorten_path_component(long_name + ".mkv", limit);
  AddTorrentOptions o;
  o.allow_overwrite = true;
  for (const auto* t : {&multi, &single}) {
    auto r = add(torrent_bytes_input(t->bytes), o);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    // The files are looked for below, so the test first waits until the torrent has finished
    // setting them up.
    ASSERT_TRUE(rt->block_on(managed_torrent_wait_until_initialized(std::get<Added>(*r).handle)).ok());
  }
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(alone));

  // The data put where the torrent keeps it is found by the next session.
  std::ofstream(first, std::ios::binary | std::ios::trunc) << files[0].data;
  // The temporary stream is closed at the end of the statement, so the data is written out before
  // the next session looks at it.
  std::ofstream(second, std::ios::binary | std::ios::trunc) << files[1].data;
  session->config.token.cancel();
  // A fresh folder for the saved state means the progress below has to come from the files on
  // disk, not from something the first session stored.
  session = start_session(*rt, dir / "out", quiet_options(dir / "bitv-again"));
  o.paused = true;
  auto again = add(torrent_bytes_input(multi.bytes), o);
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  const auto t = std::get<Added>(*again).handle;
  ASSERT_TRUE(rt->block_on(managed_torrent_wait_until_initialized(t)).ok());
  // All 20900 bytes count as present, which needs both files to be found under their shortened
  // names.
  EXPECT_EQ(managed_torrent_stats(*t).progress_bytes, multi.parsed.info.total_length());
}

// Registration waits for a permit of the session's blocking spawner, the duplicate check too.
TEST_F(AddTorrent, RegistrationWaitsForABlockingPermit) {
  session->config.token.cancel();
  auto so = quiet_options(dir / "bitv");
  so.blocking_work_limit = 1;
  session = start_session(*rt, dir / "out", std::move(so));
  AddTorrentOptions o;
  o.paused = true;
  // Registers the torrent while the permit is free, so that the second add has a duplicate to
  // find.
  ASSERT_TRUE(add(torrent_bytes_input(torrent.bytes), o).ok());
  // Takes the single permit there is; until it is given back, no registration can go ahead.
  auto held = rt->block_on(session->config.spawner.acquire());
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // Everything the coroutine needs comes in as a parameter and is kept in its frame. done is a
  // pointer to a local of the test, which stays valid because the test joins the task before it
  // ends.
  auto again = [](SessionHandle s, std::string bytes, AddTorrentOptions o, std::atomic<bool>* done) -> rt::Task<bool> {
    auto r = co_await session_add_torrent(std::move(s), torrent_bytes_input(std::move(bytes)), std::move(o));
    done->store(true);
    co_return r.ok() && std::holds_alternative<AlreadyManaged>(*r);
  };
  auto second = rt::spawn(rt->executor(), again(session, torrent.bytes, o, &done));
  std::this_thread::sleep_for(300ms);  // what it would take to answer without the permit, many times over
  // An EXPECT, so that a failure here still goes on to release the permit and join the task that
  // points at done.
  EXPECT_FALSE(done.load());
  held.reset();
  // True just when the add answered AlreadyManaged, so the wait changed the time of the answer and
  // not the answer.
  EXPECT_TRUE(rt->block_on(second.join()));
}

// The sources are merged fairly two at a time, in the order DHT with trackers, then the thin-swarm
// re-query, then initial peers, then local discovery: with all of them ready the re-query gets
// every second turn and the DHT and the trackers one in four each.
TEST_F(AddTorrent, PeerSourcesAreMergedInTheirOrder) {
  auto list = [](std::uint16_t base) {
    std::vector<SocketAddr> v;
    // Each source has its own thousand, 1000 to 1015 for the first, so a port divided by 1000
    // tells which source it came from. With 16 addresses each, no source runs dry in the 8 turns
    // taken below.
    for (std::uint16_t i = 0; i < 16; ++i) v.emplace_back(boost::asio::ip::make_address("10.0.0.1"), base + i);
    return peer_list_source(std::move(v));
  };
  PeerSources sources;
  sources.dht = list(1000);
  sources.trackers = list(2000);
  sources.thin_swarm = list(3000);
  auto merged = merge_peer_sources(std::move(sources));
  auto first = [](PeerSource* s) -> rt::Task<std::vector<std::uint16_t>> {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < 8; ++i) out.push_back((co_await s->next())->port() / 1000);
    co_return out;
  };
  const auto got = rt->block_on(first(merged.get()));
  // Of 8 turns the re-query has 4, and the merged pair of DHT and trackers shares the other 4 as 2
  // and 2. Counts are compared, not the order within the turns.
  EXPECT_EQ(std::count(got.begin(), got.end(), 3), 4) << ::testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), 1), 2) << ::testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), 2), 2) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace engine_test
