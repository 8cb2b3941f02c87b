// The incoming connection check, over in-memory pipes on a virtual clock.

#include "harness.hpp"
#include "libpeerweave-peer-protocol/mse.hpp"
#include "incoming_check.hpp"
#include "rt/spawn.hpp"

namespace peer_test {
namespace {

// Runs check_incoming_connection against scripted peers and verifies what it accepts, which words
// it refuses with and how much virtual time it takes. Each case builds a Check, adjusts the
// Session inside it where needed, then calls run(), which spawns the peer's script on the far end
// of the pipe before driving the check on the near end. Session answers the check from plain
// fields and records what the check reports back. Those fields must therefore be set before run()
// and read after it.
const InfoHash kIncomingCheckIh = info_hash_of("incoming");
const InfoHash kOther = info_hash_of("another torrent");
const PeerId kIncomingCheckMe = peer_id_of("-pW9100-me");
const PeerId kIncomingCheckThem = peer_id_of("-lt2080-them");

struct Live {};

class Torrent final : public IncomingTorrent<Live> {
 public:
  enum class State { live, paused, error, initialising };
  State state = State::live;
  rt::Duration ready_after{};  // while initialising

  std::uint64_t id() const override { return 7; }
  // If the caller gives up before ready_after has passed, state stays initialising and live()
  // keeps returning null. A paused torrent completes here at once with success, so it is the null
  // from live() that turns the connection away.
  rt::Task<rt::Status> wait_until_initialized() override {
    if (state == State::initialising) {
      co_await rt::sleep(ready_after);
      state = State::live;
    }
    if (state == State::error) co_return rt::fail("storage broke");
    co_return rt::Status{};
  }
  std::shared_ptr<Live> live() const override { return state == State::live ? std::make_shared<Live>() : nullptr; }
};

class Session final : public IncomingCheckHost<Live> {
 public:
  PeerConnectionOptions options;
  std::vector<IpAddr> blocked;
  std::optional<std::vector<IpAddr>> allowed;
  int blocked_count = 0;
  std::vector<IpAddr> own;
  std::map<InfoHash, std::shared_ptr<Torrent>> torrents{{kIncomingCheckIh, std::make_shared<Torrent>()},
                                                         {kOther, std::make_shared<Torrent>()}};

  PeerConnectionOptions peer_options() const override { return options; }
  bool blocklist_contains(const IpAddr& ip) const override {
    return std::find(blocked.begin(), blocked.end(), ip) != blocked.end();
  }
  // No value means that no allowlist is set, which differs from an empty list: the empty one
  // refuses every address.
  std::optional<bool> allowlist_contains(const IpAddr& ip) const override {
    if (!allowed) return std::nullopt;
    return std::find(allowed->begin(), allowed->end(), ip) != allowed->end();
  }
  void count_blocked_incoming() override { ++blocked_count; }
  PeerId peer_id() const override { return kIncomingCheckMe; }
  // Duplicates are kept, so a test can compare the whole vector with the exact calls it expects.
  void insert_own_address(const IpAddr& ip) override { own.push_back(ip); }
  std::optional<InfoHash> lookup_req2(const Id20& req2) const override {
    std::vector<InfoHash> all;
    for (const auto& [ih, t] : torrents) all.push_back(ih);
    return find_req2(all, req2);
  }
  std::shared_ptr<IncomingTorrent<Live>> find_torrent(const InfoHash& ih) const override {
    auto it = torrents.find(ih);
    return it == torrents.end() ? nullptr : it->second;
  }
};

// Member order matters: peer is taken from pipe and t0 from the clock in vr, so both sources must
// be declared before them.
struct Check {
  std::function<rt::Task<void>(PeerHalves&)> script;  // outlives the run time its coroutine runs in
  VirtualRuntime vr;
  Session session;
  Duplex pipe;
  PeerHalves peer = pipe.far();
  rt::Instant t0 = vr.clock->now();

  // Without a peer_script the far end stays open and silent, which is how the timeout cases are
  // made. The peer halves belong to the Check, so the pipe also stays open after a script has
  // finished, unless the script moved them out.
  IncomingCheckResult<Live> run(SocketAddr from, std::function<rt::Task<void>(PeerHalves&)> peer_script = {}) {
    script = std::move(peer_script);
    rt::JoinHandle<void> h;
    if (script) h = vr.rt->spawn(script(peer));
    return vr.run(check_incoming_connection(session, from, ConnectionKind::Tcp, pipe.near()));
  }
  std::function<rt::Task<void>(PeerHalves&)> sends(Bytes b) {
    // A coroutine lambda reads its captures from the closure object, not from its own frame. The
    // bytes therefore live as long as the function that run() stores, and calling a temporary
    // closure instead would leave the coroutine with a dangling b.
    return [b](PeerHalves& p) -> rt::Task<void> { co_await send(*p.writer, b); };
  }
};

const SocketAddr kFrom = v4("10.9.8.7", 40000);

TEST(IncomingCheck, BlockAndAllowLists) {
  const IpAddr ip = kFrom.address();
  struct Case {
    bool blocked;
    std::optional<std::vector<IpAddr>> allowed;
    std::string expect;  // empty: passes the filter (and then waits for bytes)
  };
  const Case cases[] = {
      {true, std::vector{ip}, "Incoming ip 10.9.8.7 is in blocklist"},
      {false, std::vector<IpAddr>{}, "Incoming ip 10.9.8.7 is not in allowlist"},
      {false, std::vector{ip}, ""},
      {false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Check k;
    if (c.blocked) k.session.blocked = {ip};
    k.session.allowed = c.allowed;
    auto r = k.run(kFrom);
    ASSERT_FALSE(r);
    if (c.expect.empty()) {
      EXPECT_EQ(k.session.blocked_count, 0);
      // Passing the filter is not acceptance: this peer sends nothing, so the check goes on to its
      // first read and fails there by timeout.
      EXPECT_EQ(r.error().one_line(), "error checking incoming MSE/plaintext prefix: timeout reading handshake prefix");
    } else {
      // A refusal for want of an allowlist entry counts as blocked too, not just a blocklist hit.
      EXPECT_EQ(k.session.blocked_count, 1);
      EXPECT_EQ(r.error().one_line(), c.expect);
    }
  }
}

TEST(IncomingCheck, StepTimeoutIsTheReadWriteLimitCappedAtEightSeconds) {
  for (auto [rw, expect] : {std::pair<std::optional<Duration>, Duration>{std::nullopt, 8s}, {3s, 3s}, {90s, 8s}}) {
    Check k;
    k.session.options.rw_timeout = rw;
    auto r = k.run(kFrom);
    ASSERT_FALSE(r);
    // Time is virtual, so the elapsed time can be compared exactly, without a tolerance.
    EXPECT_EQ(k.vr.since(k.t0), expect);
  }
  // The byte 19 alone: the wait for the rest of the protocol string times out the same way.
  Check k;
  auto r = k.run(kFrom, k.sends({19}));
  EXPECT_EQ(r.error().one_line(), "error checking incoming MSE/plaintext prefix: timeout reading handshake prefix");
  EXPECT_EQ(k.vr.since(k.t0), 8s);
}

TEST(IncomingCheck, PlainHandshakeWithBytesBehindIt) {
  Check k;
  Bytes in = handshake_bytes(kIncomingCheckIh, kIncomingCheckThem);
  Bytes have = message_bytes(PeerMessage{msg::Have{3}});
  // Handshake and Have go out in one send, so the check may read beyond the 68 handshake bytes.
  // That surplus has to turn up in read_buf, or the message loop would miss the peer's first
  // message.
  in.insert(in.end(), have.begin(), have.end());
  auto r = k.run(kFrom, k.sends(in));
  ASSERT_TRUE(r) << r.error().one_line();
  const auto& c = r->second;
  EXPECT_EQ(c.handshake, (Handshake{kOurReserved, kIncomingCheckIh, kIncomingCheckThem}));
  EXPECT_EQ(c.kind, ConnectionKind::Tcp);
  EXPECT_EQ(c.addr, kFrom);
  ASSERT_EQ(c.read_buf.len(), have.size());
  EXPECT_EQ(c.read_buf.capacity(), 32768u);
  // The halves handed over still reach the peer.
  auto& checked = r.value().second;
  k.vr.run(send(*checked.halves.writer, bytes("hi")));
  EXPECT_EQ(k.vr.run(read_exact(*k.peer.reader, 2)), bytes("hi"));
}

// An MSE initiator offering `provide`, sending our handshake for `named` as its initial payload
// after keying the exchange with `key`.
std::function<rt::Task<void>(PeerHalves&)> encrypting_peer(InfoHash key, InfoHash named, std::uint32_t provide) {
  // The halves are moved out of the Check's peer, so a test using this script cannot read or write
  // through k.peer afterwards.
  return [=](PeerHalves& p) -> rt::Task<void> {
    // The payload may carry more than the handshake: the Interested must reach the loop.
    Bytes payload = handshake_bytes(named, kIncomingCheckThem);
    Bytes interested = message_bytes(PeerMessage{msg::Interested{}});
    payload.insert(payload.end(), interested.begin(), interested.end());
    auto mse = co_await mse_handshake_outgoing(std::move(p.reader), std::move(p.writer), key, provide, payload, 8s);
    if (!mse) co_return;
    // This asks for far more than will arrive, so the coroutine stays suspended here. Returning
    // would destroy mse, and with it the peer's end of the pipe, while the check may still be
    // running.
    co_await read_exact(*mse->reader, 1 << 20);
  };
}

TEST(IncomingCheck, EncryptedHandshakes) {
  struct Case {
    const char* name;
    std::uint32_t provide;
    InfoHash named;
    std::string expect;  // empty: accepted
    bool rc4;
  };
  const Case cases[] = {
      {"RC4", kCryptoRc4 | kCryptoPlain, kIncomingCheckIh, "", true},
      {"plain text after the key exchange", kCryptoPlain, kIncomingCheckIh, "", false},
      // The handshake picks the torrent, whatever the key was.
      {"keyed for one torrent, naming another", kCryptoRc4, kOther, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Check k;
    auto r = k.run(kFrom, encrypting_peer(kIncomingCheckIh, c.named, c.provide));
    if (c.expect.empty()) {
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_EQ(r->second.handshake.info_hash, c.named);
      // The Interested sent after the handshake waits in the buffer, decrypted.
      ASSERT_EQ(r->second.read_buf.len(), 5u);
      // Interested is five bytes on the wire: a four-byte length holding 1, then the message id 2,
      // which is the last byte.
      EXPECT_EQ(r->second.read_buf.unread().first.back(), 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().one_line(), c.expect);
    }
    // The event is expected for RC4 alone: with plain text selected the key exchange still takes
    // place, but the count must be 0.
    EXPECT_EQ(log.count("accepted incoming connection via MSE/PE addr=10.9.8.7:40000"), c.rc4 ? 1u : 0u);
  }
}

TEST(IncomingCheck, FirstByteNineteenOfAnEncryptionKeyTakesTheEncryptedRoad) {
  Check k;
  Bytes key(96, 0xAB);
  // A plain handshake also starts with 19, so that byte alone cannot decide. Here the next byte is
  // 0xAB instead of the 'B' of the protocol string, which settles it.
  key[0] = 19;
  auto r = k.run(kFrom, k.sends(key));
  ASSERT_FALSE(r);
  // The responder read the 96 bytes as a key and waits for the rest of the exchange.
  EXPECT_EQ(r.error().one_line(), "error checking incoming MSE/plaintext prefix: timeout reading mse step3");
}

TEST(IncomingCheck, ConnectionsFromOurselves) {
  for (auto [from, remembered] : {std::pair{v4("10.1.2.3", 6881), true}, std::pair{v4("127.0.0.1", 6881), false},
                                  std::pair{SocketAddr(boost::asio::ip::make_address("::1"), 6881), false}}) {
    Check k;
    auto r = k.run(from, k.sends(handshake_bytes(kIncomingCheckIh, kIncomingCheckMe)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "seems like we are connecting to ourselves, ignoring");
    EXPECT_EQ(k.session.own, remembered ? std::vector{from.address()} : std::vector<IpAddr>{});
  }
}

TEST(IncomingCheck, TorrentLookupAndLiveWait) {
  using S = Torrent::State;
  struct Case {
    const char* name;
    bool known;
    S state;
    rt::Duration ready_after;
    std::string expect;  // empty: accepted
    rt::Duration at;
  };
  // The last column is the virtual time the check takes: a torrent ready after 3 s is accepted at
  // 3 s, one that needs 6 s is given up at 5 s. For the torrent in error the check reports the
  // common "not live" text, not the "storage broke" of the failed wait.
  const Case cases[] = {
      {"live", true, S::live, {}, "", 0s},
      {"unknown torrent", false, S::live, {}, "didn't find a matching torrent " + kIncomingCheckIh.to_hex(), 0s},
      {"live after 3 s", true, S::initialising, 3s, "", 3s},
      {"still initialising after 5 s", true, S::initialising, 6s, "torrent 7 is not live, ignoring connection", 5s},
      {"paused", true, S::paused, {}, "torrent 7 is not live, ignoring connection", 0s},
      {"in error", true, S::error, {}, "torrent 7 is not live, ignoring connection", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check k;
    // The other torrent stays in the map, so the lookup misses among existing entries and not in
    // an empty session.
    if (!c.known) k.session.torrents.erase(kIncomingCheckIh);
    else {
      k.session.torrents[kIncomingCheckIh]->state = c.state;
      k.session.torrents[kIncomingCheckIh]->ready_after = c.ready_after;
    }
    auto r = k.run(kFrom, k.sends(handshake_bytes(kIncomingCheckIh, kIncomingCheckThem)));
    // An unexpected success has no error to read, so the comparison below puts the word "accepted"
    // in its place and fails with a readable difference.
    if (c.expect.empty()) EXPECT_TRUE(r) << r.error().one_line();
    else EXPECT_EQ(r ? std::string("accepted") : r.error().one_line(), c.expect);
    EXPECT_EQ(k.vr.since(k.t0), c.at);
  }
}

}  // namespace
}  // namespace peer_test
