// The metadata fetch against scripted peers over loopback TCP, most of them hostile: each ends
// the fetch with its own error, wrapped in "error reading metainfo from <addr>".

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "metadata_fetch.hpp"
#include "rt/spawn.hpp"

namespace peer_test {
namespace {

using tcp = boost::asio::ip::tcp;

// Each fetch test describes a peer with a Script, which fake_peer() plays on a loopback socket
// while the engine's read_metainfo_from_peer() connects to it. An untouched Script is a
// well-behaved peer, so a test changes only the points where its peer differs. run_fetch() runs
// both sides and returns the fetch's result along with the peer's record of what the engine sent.
// The last test does without a connection and calls the handler directly.
const PeerId kMetadataFetchMe = peer_id_of("-pW9100-me");
const PeerId kMetadataFetchThem = peer_id_of("-XX0001-hostile");

// A valid single-file info dictionary of about 40,000 bytes: three metadata pieces, the last one
// short.
std::string make_info() {
  // 1995 hashes of 20 bytes are 39900 bytes, and the rest of the dictionary adds 69, for 39969 in
  // all: two full pieces of 16384 bytes and a last one of 7201.
  const std::size_t pieces = 1995;
  std::string hashes(pieces * 20, '\0');
  // The fill has to be the same on each call, because the tests and run_fetch() call make_info()
  // again to compare and hash it.
  for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<char>(i * 13);
  return fmt::format("d6:lengthi{}e4:name5:album12:piece lengthi16384e6:pieces{}:{}e", pieces * 16384, hashes.size(),
                     hashes);
}

// An extended message carries the id its receiver announced, so messages to the engine are built
// with kOurUtMetadataId. total is the size the message itself claims, which a test may set apart
// from the one in the handshake.
Bytes data_msg(std::uint32_t piece, std::uint32_t total, ByteSpan payload) {
  UtMetadata m{UtMetadataData{piece, total, payload, {}}};
  return message_bytes(PeerMessage{ExtendedMessage{m}}, PeerExtendedMessageIds{kOurUtMetadataId, std::nullopt});
}
Bytes reject_msg(std::uint32_t piece) {
  return message_bytes(PeerMessage{ExtendedMessage{UtMetadata{UtMetadata::Reject{piece}}}},
                       PeerExtendedMessageIds{kOurUtMetadataId, std::nullopt});
}

// The info served, the hash claimed in the handshake and the size announced are set separately, so
// that a peer can contradict itself.
struct Script {
  std::string info = make_info();  // what is served
  std::uint64_t reserved = kOurReserved;
  std::optional<InfoHash> handshake_ih;  // default: the info's hash
  PeerId handshake_id = kMetadataFetchThem;
  std::optional<std::uint32_t> announce;  // default: the info's size
  bool no_metadata_size = false;
  bool ut_metadata = true;
  bool oversize = false;
  bool close_after_requests = false;
  // What to send for a request of piece i; default: the piece.
  std::function<std::vector<Bytes>(const std::string& info, std::uint32_t i)> respond;
};

// i has to lie within info, since info.size() - start would wrap for a start beyond its end. A
// script that announces more than it holds therefore needs its own respond or
// close_after_requests.
std::vector<Bytes> serve_piece(const std::string& info, std::uint32_t i) {
  auto all = as_bytes(info);
  auto start = std::size_t{i} * kUtMetadataPieceSize;
  return {data_msg(i, static_cast<std::uint32_t>(info.size()),
                   all.subspan(start, std::min<std::size_t>(kUtMetadataPieceSize, info.size() - start)))};
}

struct Seen {
  std::vector<std::string> messages;  // record forms of what we sent after the handshake
  std::vector<std::uint32_t> requested;
  // Stays at SIZE_MAX unless the peer got as far as measuring, so a check for 0 cannot pass by
  // default.
  std::size_t budget_held_at_requests = SIZE_MAX;
};

// Accepts one connection and plays the script; ends when the fetch closes the connection.
rt::Task<Seen> fake_peer(tcp::acceptor& acceptor, const Script& s, std::shared_ptr<MetadataFetchPool> pool) {
  auto sock = co_await acceptor.async_accept(boost::asio::use_awaitable);
  auto split = split_socket(std::move(sock));
  auto r = std::move(split.first);
  auto w = std::move(split.second);
  Seen seen;
  co_await read_exact(*r, kHandshakeLen);
  // A peer that keeps writing after a failed write hangs in Asio, so every failure ends the script.
  // One co_await per statement: g++ 12 miscompiles co_await inside a condition.
  bool ok = co_await send(*w, handshake_bytes(s.handshake_ih.value_or(sha1(as_bytes(s.info))), s.handshake_id, s.reserved));
  if (!ok) co_return seen;
  const std::uint32_t size = s.announce.value_or(static_cast<std::uint32_t>(s.info.size()));
  // Rounded up: for 39969 bytes, (39969 + 16383) / 16384 = 3. It tells close_after_requests which
  // request is the last.
  const std::uint32_t pieces = (size + kUtMetadataPieceSize - 1) / kUtMetadataPieceSize;
  for (;;) {
    auto m = co_await read_message(*r);
    if (!m) break;
    const PeerMessage& pm = m->get();
    // Recorded before the filter below, so plain messages such as HaveNone and Interested are in
    // the record too.
    seen.messages.push_back(pm.record_form());
    const auto* ext = std::get_if<ExtendedMessage>(&pm.v);
    if (!ext) continue;
    // The peer sends its own extended handshake only in answer to the engine's.
    if (std::holds_alternative<ExtendedHandshake>(ext->v)) {
      ok = co_await send(*w, ext_handshake_bytes(s.ut_metadata ? std::optional(kOurUtMetadataId) : std::nullopt,
                                                 s.no_metadata_size ? std::nullopt : std::optional(size)));
      if (!ok) break;
      if (s.oversize) {
        // Only the first 300 KiB follow, so the message is never complete and the engine has to
        // give up on its length or on a full buffer.
        Bytes big{0x00, 0x40, 0x00, 0x05, 7};  // a 4 MiB Piece message
        big.resize(300 * 1024);
        ok = co_await send(*w, big);
        if (!ok) break;
      }
    } else if (const auto* ut = std::get_if<UtMetadata>(&ext->v)) {
      if (const auto* req = std::get_if<UtMetadata::Request>(&ut->v)) {
        seen.requested.push_back(req->piece);
        if (s.close_after_requests) {
          if (seen.requested.size() == pieces) {
            // Measured when the last request is in and before anything was answered, on the same
            // pool the fetch uses. Leaving the loop then closes the connection.
            seen.budget_held_at_requests = pool->budget.held();
            break;
          }
          continue;
        }
        for (auto& b : (s.respond ? s.respond : serve_piece)(s.info, req->piece)) {
          ok = co_await send(*w, b);
          if (!ok) break;
        }
        // The break above leaves only the loop over the replies; this one ends the script.
        if (!ok) break;
      }
    }
  }
  co_return seen;
}

struct Outcome {
  MetadataResult result;
  Seen seen;
  std::string prefix;  // "error reading metainfo from 127.0.0.1:<port>: "
};

Outcome run_fetch(const Script& s, std::shared_ptr<MetadataFetchPool> pool = std::make_shared<MetadataFetchPool>()) {
  auto runtime = real_runtime();
  // Port 0 lets the system pick a free port. The acceptor is already listening when its
  // constructor returns, so the fetch can connect even before fake_peer() accepts.
  tcp::acceptor acceptor(runtime->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = v4("127.0.0.1", acceptor.local_endpoint().port());
  PeerConnectionOptions o;
  o.connect_timeout = 5s;
  o.rw_timeout = 5s;
  MetadataFetchRequest req{addr, kMetadataFetchMe, sha1(as_bytes(make_info())), o, StreamConnector::create({}).value(),
                           "peerweave 9.1.0", pool};
  // The fetch normally asks for the hash of make_info(). When a test serves other bytes and names
  // a hash, the fetch asks for that hash, so the handshake matches and the test reaches the
  // metadata itself. With the standard info the request stays as it is, which makes a different
  // handshake_ih a wrong info hash.
  if (s.handshake_ih && s.info != make_info()) req.info_hash = *s.handshake_ih;
  auto body = [&]() -> rt::Task<Outcome> {
    auto peer = rt::spawn(co_await boost::asio::this_coro::executor, fake_peer(acceptor, s, pool));
    auto r = co_await read_metainfo_from_peer(req);
    // Limited, so that a peer that does not finish gives an empty record instead of a hanging
    // test.
    auto seen = co_await rt::timeout(10s, peer.join());
    co_return Outcome{std::move(r), seen ? std::move(*seen) : Seen{}, fmt::format("error reading metainfo from {}: ", addr)};
  };
  return runtime->block_on(body());
}

TEST(MetadataFetch, FromAWellBehavedPeer) {
  LogCapture logs;
  auto pool = std::make_shared<MetadataFetchPool>();
  auto out = run_fetch(Script{}, pool);
  ASSERT_TRUE(out.result) << out.result.error().one_line();
  // The fetch's lines, its connection's included, stand in its span.
  EXPECT_TRUE(logs.contains("read_metainfo_from_peer{addr=127.0.0.1:")) << logs.text();
  EXPECT_EQ(out.result->info_bytes, make_info());
  EXPECT_EQ(out.result->info.piece_length, 16384u);
  // One request for each piece, in order and without repeats.
  EXPECT_EQ(out.seen.requested, (std::vector<std::uint32_t>{0, 1, 2}));
  // Extended handshake, HaveNone and Unchoke first; then Unchoke and Interested before the requests.
  ASSERT_GE(out.seen.messages.size(), 5u);
  EXPECT_EQ(out.seen.messages[1], "HaveNone");
  EXPECT_EQ(out.seen.messages[2], "Unchoke");
  EXPECT_EQ(out.seen.messages[3], "Unchoke");
  EXPECT_EQ(out.seen.messages[4], "Interested");
  // What the fetch had charged to the shared budget is given back on success too.
  EXPECT_EQ(pool->budget.held(), 0u);
}

TEST(MetadataFetch, RejectsAndRequestsOfThePeerAreIgnored) {
  // The peer rejects piece 1 and asks for a piece of its own before it sends piece 1 after all:
  // neither ends the fetch, which completes.
  Script s;
  // For piece 1 the peer sends a Reject, a Request and then the data, in that order. The data only
  // counts if the fetch still waits for piece 1 after the first two.
  s.respond = [](const std::string& info, std::uint32_t i) {
    if (i != 1) return serve_piece(info, i);
    std::vector<Bytes> out{reject_msg(1),
                           message_bytes(PeerMessage{ExtendedMessage{UtMetadata{UtMetadata::Request{0}}}},
                                         PeerExtendedMessageIds{kOurUtMetadataId, std::nullopt})};
    for (auto& b : serve_piece(info, i)) out.push_back(std::move(b));
    return out;
  };
  auto out = run_fetch(s);
  ASSERT_TRUE(out.result) << out.result.error().one_line();
  EXPECT_EQ(out.result->info_bytes, make_info());
}

TEST(MetadataFetch, HostilePeersEndTheFetchWithTheirError) {
  const std::string info = make_info();
  const std::uint32_t size = static_cast<std::uint32_t>(info.size());
  std::string corrupt = info;
  // The hashes start at offset 68, so this flips a bit inside one of them. The length and the
  // structure stay valid and only the checksum can tell.
  corrupt[100] ^= 1;
  const std::string not_an_info = "d3:fooi1ee";

  struct Case {
    const char* name;
    Script script;
    std::string expect;
    bool prefix_only = false;
  };
  std::vector<Case> cases;
  // Starts from a well-behaved Script and lets edit spoil it, so each case shows just its own
  // difference.
  auto add = [&](const char* name, std::function<void(Script&)> edit, std::string expect, bool prefix_only = false) {
    Script s;
    edit(s);
    cases.push_back({name, std::move(s), std::move(expect), prefix_only});
  };
  add("no extension bit", [](Script& s) { s.reserved = 0; },
      "this peer does not support extended handshaking, which is a prerequisite to download metadata");
  add("wrong info hash", [](Script& s) { s.handshake_ih = info_hash_of("elsewhere"); }, "wrong info hash");
  add("claims our own peer id", [](Script& s) { s.handshake_id = kMetadataFetchMe; }, "connecting to ourselves");
  add("no metadata_size", [](Script& s) { s.no_metadata_size = true; }, "peer does not have metadata_size");
  add("no ut_metadata", [](Script& s) { s.ut_metadata = false; }, "peer does not support ut_metadata");
  add("piece beyond the announced size", [&](Script& s) {
    s.respond = [](const std::string& info, std::uint32_t) {
      Bytes block(kUtMetadataPieceSize, 'x');
      // The message's own total of ten pieces would allow index 5. The handshake announced 39969
      // bytes, so only 0 to 2 exist, and that is the size that has to count.
      return std::vector<Bytes>{data_msg(5, 10 * kUtMetadataPieceSize, block)};
    };
  }, "wrong index");
  add("last piece of the wrong length", [&](Script& s) {
    s.respond = [](const std::string& info, std::uint32_t i) {
      if (i < 2) return serve_piece(info, i);
      Bytes block(kUtMetadataPieceSize, 'x');
      // A full block with a matching total, where the announced size leaves 39969 - 2 * 16384 =
      // 7201 bytes for piece 2.
      return std::vector<Bytes>{data_msg(2, 3 * kUtMetadataPieceSize, block)};
    };
  }, fmt::format("expected length of piece 2 to be {}, but got 16384", size - 2 * kUtMetadataPieceSize));
  add("same piece twice", [&](Script& s) {
    s.respond = [](const std::string& info, std::uint32_t i) {
      auto once = serve_piece(info, i);
      // Only piece 0 is doubled, so the second copy arrives while the fetch is still short of
      // other pieces.
      if (i == 0) once.push_back(once.front());
      return once;
    };
  }, "already received piece 0");
  // The handshake names the hash of the intact info, which is also the one asked for, so the
  // connection is accepted and the failure comes only once the pieces are put together.
  add("metadata that does not hash to the info hash", [&](Script& s) { s.info = corrupt; s.handshake_ih = sha1(as_bytes(info)); },
      "info checksum invalid");
  add("message longer than the read buffer allows", [](Script& s) { s.oversize = true; },
      "read buffer is full. need_additional_bytes=", true);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_fetch(c.script);
    ASSERT_FALSE(out.result);
    const std::string text = out.result.error().one_line();
    // rfind with position 0 can match only at the start, which makes it a test for a prefix. It is
    // used where the message goes on with a number that the case does not fix.
    if (c.prefix_only) EXPECT_EQ(text.rfind(out.prefix + c.expect, 0), 0u) << text;
    else EXPECT_EQ(text, out.prefix + c.expect);
  }
}

TEST(MetadataFetch, MetadataThatHashesButIsNoInfoDictionaryIsTheResult) {
  LogCapture logs;
  Script s;
  s.info = "d3:fooi1ee";
  // Makes the ten bytes the very metadata asked for, so the checksum passes and reading the
  // dictionary is what fails.
  s.handshake_ih = sha1(as_bytes(s.info));
  auto out = run_fetch(s);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().plain().find("checksum"), std::string::npos) << out.result.error().one_line();
  EXPECT_EQ(out.result.error().one_line().rfind(out.prefix, 0), 0u);
  const auto traced = logs.matching("libpeerweave::peer_info_reader: error deserializing torrent info: missing field");
  ASSERT_EQ(traced.size(), 1u) << logs.text();
  EXPECT_EQ(traced[0].rfind("TRACE ", 0), 0u) << traced[0];
}

// A dictionary that reads but fails the torrent checks is handed on with its error, and its
// parse failure is traced like any other.
TEST(MetadataFetch, MetadataThatFailsTheTorrentChecksIsHandedOnAndTraced) {
  LogCapture logs;
  Script s;
  // All fields are there and readable, but the file's path begins with "..". Unlike a missing
  // field, this leaves the fetch successful, with the bytes kept and the error in invalid.
  s.info = "d5:filesld6:lengthi1000e4:pathl2:..5:x.mkveee4:name3:Bad12:piece lengthi16384e6:pieces20:hhhhhhhhhhhhhhhhhhhhe";
  s.handshake_ih = sha1(as_bytes(s.info));
  auto out = run_fetch(s);
  ASSERT_TRUE(out.result) << out.result.error().one_line();
  ASSERT_TRUE(out.result->invalid);
  EXPECT_EQ(out.result->info_bytes, s.info);
  const auto traced = logs.matching("libpeerweave::peer_info_reader: error deserializing torrent info: path traversal detected");
  ASSERT_EQ(traced.size(), 1u) << logs.text();
  EXPECT_EQ(traced[0].rfind("TRACE ", 0), 0u) << traced[0];
}

TEST(MetadataFetch, SizeCapAndMemoryBudget) {
  {
    SCOPED_TRACE("one byte over 32 MiB: refused before anything is requested");
    Script s;
    // 33554432 + 1. Only the announcement changes; the info behind it is still the small one.
    s.announce = kMaxMetadataSize + 1;
    auto out = run_fetch(s);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().one_line(), out.prefix + "metadata size 33554433 is too big");
    EXPECT_TRUE(out.seen.requested.empty());
  }
  {
    SCOPED_TRACE("exactly 32 MiB: 2048 requests in order, and nothing held for them yet");
    Script s;
    s.announce = kMaxMetadataSize;
    // The peer has no 32 MiB to serve, so it collects the 33554432 / 16384 = 2048 requests and
    // hangs up.
    s.close_after_requests = true;
    auto pool = std::make_shared<MetadataFetchPool>();
    auto out = run_fetch(s, pool);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().one_line(), out.prefix + "peer disconnected");
    ASSERT_EQ(out.seen.requested.size(), 2048u);
    for (std::uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(out.seen.requested[i], i);
    // Asking for pieces must not charge the budget, or a peer could tie up 32 MiB of it with an
    // announcement alone.
    EXPECT_EQ(out.seen.budget_held_at_requests, 0u);
  }
  {
    SCOPED_TRACE("pieces held across the fetches of one add are capped");
    // One piece of 16384 bytes fits into 20000; a second would bring the total to 32768.
    auto pool = std::make_shared<MetadataFetchPool>(20000);
    auto out = run_fetch(Script{}, pool);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().one_line(), out.prefix + "metadata being fetched exceeds the memory limit of 20000 bytes");
    EXPECT_EQ(pool->budget.held(), 0u);  // given back when the fetch ended
  }
}

// A peer that repeats its extended handshake without reading: what we queue for it stays at what
// one handshake queues (Unchoke, Interested, a request per piece), however often it repeats.
TEST(MetadataFetch, RepeatedHandshakesQueueNoMore) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<WriterRequest>();
  auto [result, waiting] = rt::oneshot::channel<MetadataResult>();
  // No writer runs here, so what the handler queues stays in rx until the test takes it out.
  MetadataReaderHandler h(SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 6881), InfoHash{}, tx,
                          std::move(result), nullptr);
  ExtendedHandshake hs;
  hs.metadata_size = kMaxMetadataSize;
  hs.m.ut_metadata = 3;
  // Three handshakes without a limit would queue 3 * 2050 = 6150 entries. Each call still has to
  // succeed, since a repeated handshake is no error.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.on_extended_handshake(hs));
  std::size_t queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, 2u + 2048u);
  // Taken by the writer, they leave room for the next handshake's.
  ASSERT_TRUE(h.on_extended_handshake(hs));
  // The same count again shows that the limit is on what is waiting in the queue, not on how much
  // a connection may queue over its life.
  queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, 2u + 2048u);
}

}  // namespace
}  // namespace peer_test
