// The SOCKS5 client against a scripted proxy on loopback: the bytes it sends and how it reads the
// proxy's answers. microsocks, a real proxy, is in the interop tests.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"
#include "libpeerweave/detail/socks5.hpp"
#include "rt/spawn.hpp"

namespace peer_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The proxy's side of one conversation, in the order it is sent. An empty connect_reply marks a
// conversation that ends before CONNECT, and the test then skips its check of the request.
struct ProxyScript {
  Bytes method_reply;          // answer to the greeting
  bool auth = false;           // read a username/password request
  Bytes auth_reply;
  Bytes connect_reply;         // answer to CONNECT, then "hello" when it starts with 05 00
};

// What the client sent at each stage. A stage that was not reached stays empty.
struct ProxySaw {
  Bytes greeting, auth, request;
};

// Serves one connection. The script is taken by value and so lives in the coroutine, but the
// acceptor is a reference and must outlive it.
rt::Task<ProxySaw> scripted_proxy(tcp::acceptor& acceptor, ProxyScript s) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  ProxySaw saw;
  // A failed or short read gives an empty buffer and not a partly filled one, so the at() calls
  // below throw instead of using a length that never came.
  auto read = [&](std::size_t n) -> rt::Task<Bytes> {
    Bytes b(n);
    boost::system::error_code ec;
    co_await asio::async_read(sock, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) b.clear();
    co_return b;
  };
  auto write = [&](Bytes b) -> rt::Task<void> {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  };
  // Version, number of methods and one method. Three bytes are enough because the client offers
  // exactly one.
  saw.greeting = co_await read(3);
  co_await write(s.method_reply);
  // 0xFF means that no offered method is acceptable, which ends the conversation.
  if (s.method_reply.size() < 2 || s.method_reply[1] == 0xFF) co_return saw;
  if (s.auth) {
    // The request carries two lengths, so it is read piece by piece. For "user" and "pw" it is 1,
    // 4, the name, 2, the password: nine bytes.
    auto head = co_await read(2);
    auto user = co_await read(head.at(1));
    auto plen = co_await read(1);
    auto pass = co_await read(plen.at(0));
    saw.auth = head;
    saw.auth.insert(saw.auth.end(), user.begin(), user.end());
    saw.auth.insert(saw.auth.end(), plen.begin(), plen.end());
    saw.auth.insert(saw.auth.end(), pass.begin(), pass.end());
    co_await write(s.auth_reply);
    // A status other than zero refuses the login, and no CONNECT request follows.
    if (s.auth_reply.at(1) != 0) co_return saw;
  }
  saw.request = co_await read(4 + 16 + 2);  // an IPv6 target
  co_await write(s.connect_reply);
  // These bytes come right behind the reply, so a client that misjudges the reply's length would
  // lose some of them or leave reply bytes in front.
  if (s.connect_reply.at(1) == 0) co_await write(bytes("hello"));
  co_return saw;
}

TEST(Socks5, ConversationsWithAScriptedProxy) {
  const auto target = SocketAddr(asio::ip::make_address("2001:db8::1"), 6881);
  // Version, CONNECT, a reserved zero and address type 4, then 16 address bytes and the port in
  // network order: 0x1a * 256 + 0xe1 = 6881.
  const Bytes v6_request{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1a, 0xe1};
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> creds;
    ProxyScript script;
    std::string expect;  // empty: connected, and the peer's first bytes follow the reply
  };
  const Case cases[] = {
      {"no authentication; reply with a domain name as bound address", std::nullopt,
       {{5, 0}, false, {}, {5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x1f, 0x90}}, ""},
      {"username and password", std::pair<std::string, std::string>{"user", "pw"},
       {{5, 2}, true, {1, 0}, {5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}}, ""},
      {"wrong password", std::pair<std::string, std::string>{"user", "bad"},
       {{5, 2}, true, {1, 1}, {}}, "proxy refused the username or password"},
      {"proxy wants authentication we do not have", std::nullopt, {{5, 0xFF}, false, {}, {}},
       "proxy requires authentication"},
      {"proxy refuses the connection", std::nullopt, {{5, 0}, false, {}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}},
       "proxy refused to connect to [2001:db8::1]:6881: connection refused"},
  };
  auto runtime = real_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free one. The acceptor listens as soon as it is built, so the
    // client can connect before the proxy coroutine first runs.
    tcp::acceptor acceptor(runtime->executor(), {asio::ip::make_address("127.0.0.1"), 0});
    SocksProxyConfig proxy{"127.0.0.1", acceptor.local_endpoint().port(), c.creds};
    auto body = [&]() -> rt::Task<void> {
      auto p = rt::spawn(co_await asio::this_coro::executor, scripted_proxy(acceptor, c.script));
      auto s = co_await socks5_connect(proxy, target);
      if (c.expect.empty()) {
        EXPECT_TRUE(s) << s.error().one_line();
        if (s) {
          Bytes hello(5);
          // The reply must have been consumed to its last byte. The one with a domain name is 5 +
          // 9 + 2 = 16 bytes long, the one with an IPv4 address 10.
          co_await asio::async_read(*s, asio::buffer(hello), asio::use_awaitable);
          EXPECT_EQ(hello, bytes("hello"));
        }
      } else {
        EXPECT_FALSE(s);
        if (!s) {
          EXPECT_EQ(s.error().one_line(), c.expect);
        }
      }
      auto saw = co_await p.join();
      // The offer depends on the configuration: method 2 when there are credentials, otherwise
      // method 0, and not both together.
      EXPECT_EQ(saw.greeting, (Bytes{5, 1, static_cast<std::uint8_t>(c.creds ? 2 : 0)}));
      if (c.creds) {
        Bytes auth{1, static_cast<std::uint8_t>(c.creds->first.size())};
        auth.insert(auth.end(), c.creds->first.begin(), c.creds->first.end());
        auth.push_back(static_cast<std::uint8_t>(c.creds->second.size()));
        auth.insert(auth.end(), c.creds->second.begin(), c.creds->second.end());
        EXPECT_EQ(saw.auth, auth);
      }
      if (!c.script.connect_reply.empty()) {
        EXPECT_EQ(saw.request, v6_request);
      }
    };
    runtime->block_on(body());
  }
}

}  // namespace
}  // namespace peer_test
