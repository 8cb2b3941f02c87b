#include "libpeerweave/stream_connect.hpp"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "rt/log.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kStreamConnectLog = "libpeerweave::stream_connect";
// TCP's head start over uTP.
constexpr auto kUtpHeadStart = std::chrono::milliseconds(200);

void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

class SystemTcpDialer final : public TcpDialer {
 public:
  rt::Task<Expected<PeerHalves, IoError>> connect(const SocketAddr& addr,
                                                  const std::optional<std::string>& bind_device) override {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(addr.protocol(), ec);
    if (ec) co_return unexpected(IoError{ec, {}});
    if (bind_device) {
      if (setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, bind_device->data(),
                     static_cast<socklen_t>(bind_device->size())) != 0)
        co_return unexpected(IoError{std::error_code(errno, std::system_category()), {}});
    }
    co_await s.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(IoError{ec, {}});
    // The writer batches its messages itself; Nagle would hold each write's short tail (a 16 KiB
    // block is shorter than a loopback segment) until the peer's delayed ACK.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    auto split = split_socket(std::move(s));
    PeerHalves halves{std::move(split.first), std::move(split.second)};
    co_return std::move(halves);
  }
};

// One transport's end without success.
struct Failed {
  bool unavailable = true;
  std::optional<ErrorValue> error;
  std::optional<IoError> io;  // TCP's error, kept typed for TcpConnect
};

// What the two attempts of one race share. Both run as branches of one select on the caller's
// strand, so they never touch it at the same time.
struct RaceState {
  std::optional<Failed> tcp;
  std::optional<Failed> utp;
  rt::Notify tcp_ended;     // wakes the uTP attempt waiting out TCP's head start
  rt::Notify failed;        // an attempt ended without success
};

// A failed attempt stays in the race until the other one has ended too, so that a later success
// of the other still wins.
rt::Task<void> stream_connect_wait_for(RaceState& st, std::optional<Failed> RaceState::*other) {
  while (!(st.*other)) {
    auto armed = st.failed.arm();
    if (st.*other) break;
    co_await armed.wait();
  }
}

}  // namespace

std::string_view to_string(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Tcp: return "tcp";
    case ConnectionKind::Utp: return "uTP";
    case ConnectionKind::Socks: return "socks";
  }
  return "tcp";
}

std::string_view record_form(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Tcp: return "Tcp";
    case ConnectionKind::Utp: return "Utp";
    case ConnectionKind::Socks: return "Socks";
  }
  return "Tcp";
}

std::shared_ptr<TcpDialer> system_tcp_dialer() { return std::make_shared<SystemTcpDialer>(); }

StreamConnector::StreamConnector(StreamConnectorConfig config)
    : config_(std::move(config)), stats_(std::make_unique<ConnectionStats>()) {
  if (!config_.tcp) config_.tcp = system_tcp_dialer();
}

Expected<std::shared_ptr<StreamConnector>, ErrorValue> StreamConnector::create(StreamConnectorConfig config) {
  if (!config.proxy && !config.utp && !config.enable_tcp)
    return unexpected(ErrorValue::msg("no way to connect to peers, enable TCP, uTP or socks proxy"));
  return std::shared_ptr<StreamConnector>(new StreamConnector(std::move(config)));
}

rt::Task<EngineResult<ConnectedStream>> StreamConnector::connect_stream(SocketAddr addr) const {
  if (addr.port() == 0)
    co_return unexpected(EngineError::msg(fmt::format("invalid peer address (port 0): {}", addr)));
  if (addr.address().is_v6() && config_.ipv4_only)
    co_return unexpected(EngineError::msg(fmt::format("ipv6 disabled, skipping connection to {}", addr)));
  if (config_.proxy) co_return co_await connect_socks(addr);
  co_return co_await race(addr);
}

rt::Task<EngineResult<ConnectedStream>> StreamConnector::connect_socks(const SocketAddr& addr) const {
  auto& block = stats_->socks.of(addr);
  bump(block.attempts);
  auto s = co_await socks5_connect(*config_.proxy, addr);
  if (!s) {
    bump(block.errors);
    co_return unexpected(EngineError::socks_connect(std::move(s).error()));
  }
  bump(block.successes);
  rt::log::debug(kStreamConnectLog, "connected through SOCKS5 addr={}", addr);
  boost::system::error_code ec;
  s->set_option(asio::ip::tcp::no_delay(true), ec);  // as for a direct dial
  auto split = split_socket(std::move(s).value());
  ConnectedStream stream{PeerHalves{std::move(split.first), std::move(split.second)}, ConnectionKind::Socks};
  co_return std::move(stream);
}

rt::Task<EngineResult<ConnectedStream>> StreamConnector::race(const SocketAddr& addr) const {
  RaceState st;

  auto tcp_attempt = [&]() -> rt::Task<std::optional<ConnectedStream>> {
    Failed f;
    if (config_.enable_tcp) {
      auto& block = stats_->tcp.of(addr);
      bump(block.attempts);
      auto r = co_await config_.tcp->connect(addr, config_.bind_device);
      if (r) {
        bump(block.successes);
        rt::log::debug(kStreamConnectLog, "connected over TCP addr={}", addr);
        co_return ConnectedStream{std::move(r).value(), ConnectionKind::Tcp};
      }
      bump(block.errors);
      f.unavailable = false;
      f.io = r.error();
    }
    st.tcp = std::move(f);
    st.tcp_ended.notify_waiters();
    st.failed.notify_waiters();
    co_await stream_connect_wait_for(st, &RaceState::utp);
    co_return std::nullopt;
  };

  auto utp_attempt = [&]() -> rt::Task<std::optional<ConnectedStream>> {
    Failed f;
    if (config_.utp) {
      if (config_.enable_tcp) {
        // Armed before the flag is read, so an end of TCP in between is not missed.
        auto armed = st.tcp_ended.arm();
        if (!st.tcp) co_await rt::select(armed.wait(), rt::sleep(kUtpHeadStart));
      }
      auto& block = stats_->utp.of(addr);
      bump(block.attempts);
      auto r = co_await config_.utp->connect(addr);
      if (r) {
        bump(block.successes);
        rt::log::debug(kStreamConnectLog, "connected over uTP addr={}", addr);
        co_return ConnectedStream{std::move(r).value(), ConnectionKind::Utp};
      }
      bump(block.errors);
      f.unavailable = false;
      f.error = std::move(r).error();
    }
    st.utp = std::move(f);
    st.failed.notify_waiters();
    co_await stream_connect_wait_for(st, &RaceState::tcp);
    co_return std::nullopt;
  };

  auto won = co_await rt::select(tcp_attempt(), utp_attempt());
  auto& winner = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
  if (winner) co_return std::move(*winner);

  const Failed& tcp = *st.tcp;
  const Failed& utp = *st.utp;
  if (tcp.unavailable && utp.unavailable) co_return unexpected(EngineError(EngineError::Kind::ConnectDisabled));
  if (tcp.unavailable) co_return unexpected(EngineError::utp_connect(*utp.error));
  if (utp.unavailable) co_return unexpected(EngineError::tcp_connect(*tcp.io));
  co_return unexpected(EngineError::connect(ErrorValue::io(*tcp.io), *utp.error));
}

}  // namespace libpeerweave
