// Binding and preparing the UDP socket; the handle's connect and accept.
#include "libpeerweave-utp/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/log.hpp"
#include "rt/span.hpp"
#include "socket_core.hpp"

namespace libpeerweave::utp {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr std::string_view kSocketTarget = "libpeerweave_utp::socket";

std::atomic<std::uint64_t> g_connect_ids{0};

bool set_int(int fd, int level, int opt, int value) {
  return ::setsockopt(fd, level, opt, &value, sizeof value) == 0;
}
std::string last_error() { return std::error_code(errno, std::system_category()).message(); }

// Binds a UDP socket; an unspecified IPv6 address gives a dual-stack socket, or an IPv4 one where
// the host has no IPv6.
rt::Result<std::pair<udp::socket, bool>> bind_dualstack(const rt::Executor& ex, const Endpoint& addr) {
  boost::system::error_code ec;
  udp::socket s(ex);
  if (addr.address().is_v6()) {
    s.open(udp::v6(), ec);
    if (!ec && addr.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.bind(addr, ec);
    if (!ec) return std::make_pair(std::move(s), addr.address().is_unspecified());
    if (!addr.address().is_unspecified()) return rt::Error(ec.message(), make_error_code(UtpError::Kind::Dualstack));
    boost::system::error_code ignored;
    s.close(ignored);
    ec.clear();
    s.open(udp::v4(), ec);
    if (!ec) s.bind(Endpoint(asio::ip::address_v4::any(), addr.port()), ec);
  } else {
    s.open(udp::v4(), ec);
    if (!ec) s.bind(addr, ec);
  }
  if (ec) return rt::Error(ec.message(), make_error_code(UtpError::Kind::Dualstack));
  return std::make_pair(std::move(s), false);
}

}  // namespace

rt::Result<UtpSocket> UtpSocket::utp_socket_bind(const rt::Executor& ex, const Endpoint& addr, SocketOpts o) {
  auto bound = bind_dualstack(ex, addr);
  if (!bound) return bound.error();
  auto& [sock, dual] = *bound;
  const int fd = sock.native_handle();
  const bool v6 = sock.local_endpoint().address().is_v6();
  // Don't-fragment, so that oversized MTU probes fail instead of being fragmented.
  if (!v6) {
    if (!set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO))
      rt::log::warn(kSocketTarget, "error setting IPV4_DONTFRAG: {}", last_error());
  } else {
    if (!set_int(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO))
      rt::log::debug(kSocketTarget, "error setting IPV6_DONTFRAG: {}", last_error());
    if (dual && !set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO))
      rt::log::debug(kSocketTarget, "ignoring unsupported IPV4_DONTFRAG on dual-stack socket: {}", last_error());
  }
  const auto granted = utp_set_udp_rcvbuf(fd, utp_rcvbuf_request(o));
  o.vsock_rx_bufsize = utp_rx_bufsize_for_grant(o, granted);
  (void)set_int(fd, SOL_SOCKET, SO_SNDBUF, 4 * 1024 * 1024);
  return utp_socket_new(std::move(sock), o);
}

rt::Result<UtpSocket> UtpSocket::utp_socket_new(udp::socket sock, SocketOpts o) {
  auto v = utp_validate_opts(o);
  if (!v) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return v.error();
  }
  const bool v6 = sock.local_endpoint().address().is_v6();
  bool dual = false;
  if (v6) {
    asio::ip::v6_only only;
    boost::system::error_code ec;
    sock.get_option(only, ec);
    dual = !ec && !only.value();
  }
  auto core = std::make_shared<detail::SocketCore>(std::move(sock), *v, v6, dual, o.parent_span,
                                                   std::move(o.cancellation_token));
  core->start();
  return UtpSocket(std::move(core));
}

Endpoint UtpSocket::local_addr() const { return core_->local; }
const ValidatedOpts& UtpSocket::options() const { return core_->opts; }
void UtpSocket::cancel() const { core_->cancel(); }

namespace {

// Waits for a stream from the dispatcher: an Asio operation completing with (error, stream). `post`
// hands the call to the dispatcher; `on_cancel` runs on the strand when the caller gives up first.
template <class Post, class OnCancel, class Token>
auto async_stream(const std::shared_ptr<detail::SocketCore>& core, Post post, OnCancel on_cancel, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, UtpStream)>(
      [core, post, on_cancel](auto handler) {
        auto call = std::make_shared<detail::PendingCall>();
        call->span = rt::log::Span::current();
        call->handler = detail::erase_handler<boost::system::error_code, UtpStream>(std::move(handler), core->base_ex);
        auto slot = call->handler.slot;
        if (slot.is_connected()) {
          // The socket is held weakly: a caller that gives up keeps nothing of it alive.
          slot.assign([strand = core->strand, weak = std::weak_ptr<detail::PendingCall>(call),
                       on_cancel](asio::cancellation_type) {
            asio::dispatch(strand, [weak, on_cancel] {
              auto c = weak.lock();
              if (!c || c->done) return;
              c->done = true;
              auto h = std::move(c->handler);
              c->handler = detail::StreamHandler{};
              on_cancel();
              // The operation ends once, as a cancelled task does.
              if (h) h(boost::system::error_code(make_error_code(UtpError::Kind::TaskCancelled)), UtpStream{});
            });
          });
        }
        asio::dispatch(core->strand, [core, call, post]() mutable { post(core, call); });
      },
      token);
}

rt::Result<UtpStream> to_result(boost::system::error_code ec, UtpStream stream) {
  if (!ec) return stream;
  const std::error_code sec(ec);
  if (sec.category() == utp_category()) return rt::Error(sec.message(), sec);
  return UtpError(UtpError::Kind::DispatcherDead).to_error();
}

struct ConnectPost {
  Endpoint remote;
  std::uint64_t id;
  std::shared_ptr<std::error_code> io;
  void operator()(const std::shared_ptr<detail::SocketCore>& c, std::shared_ptr<detail::PendingCall>& call) const {
    call->id = id;
    call->io = io;
    c->on_connect_request(call, remote, id);
  }
};
// The connect's guard: withdraws the connect from the dispatcher. It holds the socket weakly and
// sends nothing once the socket is gone or its dispatcher has ended.
struct ConnectDropped {
  std::weak_ptr<detail::SocketCore> core;
  Endpoint remote;
  std::uint64_t id;
  void operator()() const {
    const auto c = core.lock();
    if (c && !c->cancelled) c->on_connect_dropped(remote, id);
  }
};
struct AcceptPost {
  void operator()(const std::shared_ptr<detail::SocketCore>& c, std::shared_ptr<detail::PendingCall>& call) const {
    c->on_accept_request(call);
  }
};
struct AcceptDropped {
  std::weak_ptr<detail::SocketCore> core;
  void operator()() const {
    if (const auto c = core.lock()) c->on_accept_dropped();
  }
};

rt::Task<rt::Result<UtpStream>> connect_in_span(std::shared_ptr<detail::SocketCore> core, Endpoint remote) {
  // The next value of the process-wide counter: the first connect of the process is 0.
  const std::uint64_t id = g_connect_ids.fetch_add(1);
  const ConnectPost post{remote, id, std::make_shared<std::error_code>()};
  const ConnectDropped dropped{core, remote, id};
  auto [ec, stream] = co_await async_stream(core, post, dropped, asio::as_tuple(asio::use_awaitable));
  // A refused SYN names what the system said.
  if (ec == boost::system::error_code(make_error_code(UtpError::Kind::ErrorSendingSyn)))
    co_return UtpError::with_io(UtpError::Kind::ErrorSendingSyn, *post.io).to_error();
  co_return to_result(ec, std::move(stream));
}

rt::Task<rt::Result<UtpStream>> accept_in_span(std::shared_ptr<detail::SocketCore> core) {
  // A named local: a temporary with a destructor inside the co_await is destroyed twice by gcc 12.
  const AcceptDropped dropped{core};
  auto [ec, stream] = co_await async_stream(core, AcceptPost{}, dropped, asio::as_tuple(asio::use_awaitable));
  if (!ec) rt::log::trace(kSocketTarget, "accepted");
  co_return to_result(ec, std::move(stream));
}

}  // namespace

rt::Task<rt::Result<UtpStream>> UtpSocket::utp_connect(Endpoint remote) const {
  rt::log::Span span(rt::log::Level::debug, std::string(kSocketTarget), "utp_socket:connect",
                     fmt::format("remote={} local={}", detail::ep_str(remote), detail::ep_str(core_->local)));
  return rt::in_span(std::move(span), connect_in_span(core_, remote));
}

rt::Task<rt::Result<UtpStream>> UtpSocket::utp_accept() const {
  rt::log::Span span(rt::log::Level::debug, std::string(kSocketTarget), "utp_socket:accept",
                     fmt::format("local={}", detail::ep_str(core_->local)));
  return rt::in_span(std::move(span), accept_in_span(core_));
}

}  // namespace libpeerweave::utp
