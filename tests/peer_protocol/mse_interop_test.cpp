// Our MSE initiator and responder against libtorrent with encryption forced.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "fakes.hpp"
#include "libpeerweave-core/peer_id.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/mse.hpp"
#include "libpeerweave-peer-protocol/read_buf.hpp"
#include "support/files.hpp"

namespace libpeerweave {
namespace {

using tcp = boost::asio::ip::tcp;
constexpr auto kTimeout = std::chrono::seconds(10);

// One libtorrent peer process; it exits when the test ends.
class LtPeer {
 public:
  LtPeer(const std::string& level, std::optional<std::uint16_t> dial = std::nullopt) {
    std::string cmd = "/usr/bin/python3 " + std::string(std::getenv("VELMORA_SOURCE_DIR")) +
                      "/tests/peer_protocol/lt_peer.py " + dir_.path.string() + " " + level;
    if (dial) cmd += " " + std::to_string(*dial);
    pipe_ = popen(cmd.c_str(), "r");
    char line[512] = {};
    if (pipe_ && fgets(line, sizeof line, pipe_)) {
      auto j = nlohmann::json::parse(line);
      port = j["port"].get<std::uint16_t>();
      info_hash = *InfoHash::from_hex(j["info_hash"].get<std::string>());
    }
  }
  ~LtPeer() {
    std::ofstream(dir_ / "done") << "1";
    if (pipe_) pclose(pipe_);
  }
  std::uint16_t port = 0;
  InfoHash info_hash;

 private:
  test_support::TempDir dir_{"peerweave-mse"};
  FILE* pipe_ = nullptr;
};

struct Seen {
  Handshake handshake;
  std::string first_message;
  bool is_rc4 = false;
};

// Reads the peer's handshake and its first message through the negotiated halves.
rt::Task<EngineResult<Seen>> read_peer(MseHalves halves) {
  ReadBuf buf;
  auto hs = co_await read_handshake(buf, *halves.reader, kTimeout);
  if (!hs) co_return unexpected(std::move(hs).error());
  auto msg = co_await read_next_message(buf, *halves.reader, kTimeout);
  if (!msg) co_return unexpected(std::move(msg).error());
  co_return Seen{*hs, msg->record_form(), halves.is_rc4};
}

rt::Task<EngineResult<Seen>> dial_and_read(std::uint16_t port, InfoHash ih) {
  tcp::socket s(co_await boost::asio::this_coro::executor);
  co_await s.async_connect({boost::asio::ip::make_address("127.0.0.1"), port}, boost::asio::use_awaitable);
  auto [r, w] = split_socket(std::move(s));
  std::vector<std::uint8_t> ia(68);
  serialize_handshake(Handshake::make(ih, generate_peer_id()), ia);
  auto halves = co_await mse_handshake_outgoing(std::move(r), std::move(w), ih, kCryptoPlain | kCryptoRc4, ia, kTimeout);
  if (!halves) co_return unexpected(std::move(halves).error());
  co_return co_await read_peer(std::move(*halves));
}

TEST(MseInterop, OurInitiatorAgainstLibtorrent) {
  for (std::string level : {"rc4", "plaintext"}) {
    LtPeer peer(level);
    ASSERT_NE(peer.port, 0) << level;
    auto seen = test::run(dial_and_read(peer.port, peer.info_hash));
    // libtorrent drops an initiator whose shared secret starts with a zero byte (1 in 256 keys;
    // it logs "invalid info-hash"). Our key goes out before theirs arrives, so only a new
    // connection helps; a second drop in a row is a fault.
    if (!seen.ok() && seen.error().kind() == EngineError::Kind::PeerDisconnectedReadingHandshake)
      seen = test::run(dial_and_read(peer.port, peer.info_hash));
    ASSERT_TRUE(seen.ok()) << level << ": " << seen.error().text();
    EXPECT_EQ(seen->is_rc4, level == "rc4");
    EXPECT_EQ(seen->handshake.info_hash, peer.info_hash);
    EXPECT_TRUE(seen->handshake.supports_extended());
    // Its first message is its extended handshake; decoding it proves the stream decrypts.
    EXPECT_TRUE(seen->first_message.starts_with("Extended(Handshake(")) << seen->first_message;
  }
}

rt::Task<EngineResult<Seen>> accept_and_read(tcp::acceptor& acceptor, InfoHash ih) {
  auto s = co_await acceptor.async_accept(boost::asio::use_awaitable);
  auto [r, w] = split_socket(std::move(s));
  // The first byte tells plain from encrypted; it is the start of the peer's public key here.
  std::vector<std::uint8_t> first(1);
  auto got = co_await r->read_some({MutByteSpan(first), MutByteSpan()});
  if (got.n != 1) co_return unexpected(EngineError(EngineError::Kind::PeerDisconnectedReadingHandshake));
  auto lookup = [ih](const Id20& req2) -> std::optional<InfoHash> {
    if (req2 == mse_req2_hash(ih)) return ih;
    return std::nullopt;
  };
  auto halves = co_await mse_handshake_incoming(std::move(r), std::move(w), first, kTimeout, lookup);
  if (!halves) co_return unexpected(std::move(halves).error());
  // Answer with our handshake so that libtorrent goes on to its extended handshake.
  std::vector<std::uint8_t> hs(68);
  serialize_handshake(Handshake::make(ih, generate_peer_id()), hs);
  if (auto ec = co_await write_all(*halves->writer, hs)) co_return unexpected(EngineError::write(IoError{ec, {}}));
  co_return co_await read_peer(std::move(*halves));
}

TEST(MseInterop, LibtorrentAgainstOurResponder) {
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  LtPeer peer("rc4", acceptor.local_endpoint().port());
  ASSERT_NE(peer.port, 0);
  auto f = boost::asio::co_spawn(ctx, accept_and_read(acceptor, peer.info_hash), boost::asio::use_future);
  // The accept waits on libtorrent's dial, which may never come.
  ctx.run_for(std::chrono::seconds(60));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "libtorrent did not dial us within 60 s";
  auto seen = f.get();
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_TRUE(seen->is_rc4);
  EXPECT_EQ(seen->handshake.info_hash, peer.info_hash);
  EXPECT_TRUE(seen->first_message.starts_with("Extended(Handshake(")) << seen->first_message;
}

}  // namespace
}  // namespace libpeerweave
