#include "listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "incoming_check.hpp"
#include "live_torrent.hpp"
#include "peer_tasks.hpp"
#include "libpeerweave/session.hpp"
#include "torrent_accessors.hpp"
#include "utp_dialer.hpp"
#include "rt/log.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kListenersLog = "libpeerweave::session";
// A socket whose accept keeps failing must not become a busy loop.
constexpr auto kAcceptErrorPause = std::chrono::seconds(10);

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; block lists and the peer table key
// them by the plain address.
SocketAddr plain_v4(const tcp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), e.port()};
  return {ip, e.port()};
}

class TcpSource final : public IncomingSource {
 public:
  explicit TcpSource(tcp::acceptor a) : a_(std::move(a)) {}
  [[nodiscard]] ConnectionKind kind() const override { return ConnectionKind::Tcp; }
  rt::Task<EvResult<AcceptedConnection>> accept() override {
    auto [ec, sock] = co_await a_.async_accept(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code rec = ec;
    tcp::endpoint remote;
    if (!rec) remote = sock.remote_endpoint(rec);
    if (rec) co_return unexpected(ErrorValue::io(IoError{rec, {}}).context("error accepting TCP"));
    // The writer batches its messages itself; Nagle would hold each write's short tail until the
    // peer's delayed ACK.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto halves = split_socket(std::move(sock));
    AcceptedConnection c;
    c.addr = plain_v4(remote);
    c.halves = PeerHalves{std::move(halves.first), std::move(halves.second)};
    co_return c;
  }

 private:
  tcp::acceptor a_;
};

class UtpSource final : public IncomingSource {
 public:
  explicit UtpSource(utp::UtpSocket s) : s_(std::move(s)) {}
  [[nodiscard]] ConnectionKind kind() const override { return ConnectionKind::Utp; }
  rt::Task<EvResult<AcceptedConnection>> accept() override {
    auto task = s_.utp_accept();
    auto r = co_await std::move(task);
    if (!r) co_return unexpected(ErrorValue::from_rt(r.error()).context("error accepting uTP"));
    AcceptedConnection c;
    c.addr = SocketAddr(r->remote.address(), r->remote.port());  // the uTP layer unmaps already
    c.halves = utp_stream_halves(std::move(*r));
    co_return c;
  }

 private:
  utp::UtpSocket s_;
};

// A managed torrent as the incoming check sees it.
class CheckedTorrent final : public IncomingTorrent<LiveTorrentState> {
 public:
  explicit CheckedTorrent(ManagedTorrentHandle t) : t_(std::move(t)) {}
  [[nodiscard]] std::uint64_t id() const override { return t_->id(); }
  rt::Task<rt::Status> wait_until_initialized() override {
    auto task = managed_torrent_wait_until_initialized(t_);
    auto r = co_await std::move(task);
    if (!r) co_return rt::fail(r.error().one_line());
    co_return rt::Status{};
  }
  [[nodiscard]] std::shared_ptr<LiveTorrentState> live() const override { return live_state_of(*t_); }

 private:
  ManagedTorrentHandle t_;
};

// The session as the incoming check sees it; holds the session for the length of one check.
class CheckHost final : public IncomingCheckHost<LiveTorrentState> {
 public:
  explicit CheckHost(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  [[nodiscard]] PeerConnectionOptions peer_options() const override { return s_->config.peer_options; }
  [[nodiscard]] bool blocklist_contains(const IpAddr& ip) const override {
    return s_->config.blocklist && s_->config.blocklist->contains(ip);
  }
  [[nodiscard]] std::optional<bool> allowlist_contains(const IpAddr& ip) const override {
    if (!s_->config.allowlist) return std::nullopt;
    return s_->config.allowlist->contains(ip);
  }
  void count_blocked_incoming() override {
    if (s_->config.stats) s_->config.stats->blocked_incoming.fetch_add(1);
  }
  [[nodiscard]] PeerId peer_id() const override { return s_->config.peer_id; }
  void insert_own_address(const IpAddr& ip) override { s_->insert_own_address(ip); }
  [[nodiscard]] std::optional<InfoHash> lookup_req2(const Id20& req2) const override {
    std::vector<InfoHash> hashes;
    for (const auto& [id, t] : s_->torrent_list()) hashes.push_back(t->info_hash());
    return find_req2(hashes, req2);
  }
  [[nodiscard]] std::shared_ptr<IncomingTorrent<LiveTorrentState>> find_torrent(const InfoHash& ih) const override {
    auto t = s_->get_torrent(ih);
    if (!t) return nullptr;
    return std::make_shared<CheckedTorrent>(std::move(t));
  }

 private:
  std::shared_ptr<Session> s_;
};

class SessionHandover final : public IncomingHandover {
 public:
  rt::Task<void> run(std::shared_ptr<Session> session, ConnectionKind kind, AcceptedConnection conn) override {
    const SocketAddr addr = conn.addr;
    CheckHost host(std::move(session));
    auto check = check_incoming_connection(host, addr, kind, std::move(conn.halves));
    auto r = co_await std::move(check);
    if (!r) {
      // The check's span names the peer.
      rt::log::debug(kListenersLog, "error checking incoming connection: {}", r.error().one_line());
      co_return;
    }
    // Every answer is final; the live torrent logs the refusals.
    (void)add_incoming_peer(r->first, std::move(r->second));
  }
};

// One check in flight; its permit frees the listener's slot when the check ends.
rt::Task<void> run_check(std::shared_ptr<IncomingHandover> handover, std::shared_ptr<Session> session,
                         ConnectionKind kind, AcceptedConnection conn, rt::SemaphorePermit permit) {
  auto body = handover->run(std::move(session), kind, std::move(conn));
  co_await std::move(body);
}

class SessionListeners final : public ListenerRunner {
 public:
  explicit SessionListeners(std::shared_ptr<IncomingHandover> h) : handover_(std::move(h)) {}
  rt::Task<EvStatus> tcp_listen(std::weak_ptr<Session> session, tcp::acceptor acceptor,
                                std::size_t check_limit) override {
    return listen_loop(std::move(session), tcp_incoming_source(std::move(acceptor)), check_limit, handover_);
  }
  rt::Task<EvStatus> utp_listen(std::weak_ptr<Session> session, utp::UtpSocket socket,
                                std::size_t check_limit) override {
    return listen_loop(std::move(session), utp_incoming_source(std::move(socket)), check_limit, handover_);
  }

 private:
  std::shared_ptr<IncomingHandover> handover_;
};

}  // namespace

std::unique_ptr<IncomingSource> tcp_incoming_source(tcp::acceptor acceptor) {
  return std::make_unique<TcpSource>(std::move(acceptor));
}

std::unique_ptr<IncomingSource> utp_incoming_source(utp::UtpSocket socket) {
  return std::make_unique<UtpSource>(std::move(socket));
}

std::shared_ptr<IncomingHandover> session_incoming_handover() { return std::make_shared<SessionHandover>(); }

rt::Task<EvStatus> listen_loop(std::weak_ptr<Session> session, std::unique_ptr<IncomingSource> source,
                               std::size_t limit, std::shared_ptr<IncomingHandover> handover) {
  const auto ex = co_await asio::this_coro::executor;
  // Back-pressure: no accept while every slot is taken, so further peers wait in the socket's
  // accept queue. A limit of 0 would never accept.
  auto slots = std::make_shared<rt::Semaphore>(std::max<std::size_t>(limit, 1));
  // The session's stop, seen also once the session itself has gone.
  rt::CancellationToken stop;
  if (auto s = session.lock()) stop = s->config.token;
  // Dropped with the loop: checks still running are cancelled and their connections closed.
  std::vector<rt::JoinHandle<void>> checks;
  for (;;) {
    std::erase_if(checks, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
    auto acquire = slots->acquire_owned();
    auto permit = co_await std::move(acquire);
    if (!permit) co_return EvStatus{};  // the semaphore is never closed
    auto accept = source->accept();
    auto accepted = co_await std::move(accept);
    if (!accepted) {
      // The session's stop closes the socket under a pending accept before the spawn ends this
      // task: that is no accept fault worth a warning. Any other failure is waited out.
      if (stop.is_cancelled()) co_return EvStatus{};
      rt::log::warn(kListenersLog, "error accepting: {}", accepted.error().one_line());
      permit.reset();
      auto pause = rt::sleep(kAcceptErrorPause);
      co_await std::move(pause);
      continue;
    }
    rt::log::trace(kListenersLog, "accepted connection from {}", accepted->addr);
    auto s = session.lock();
    if (!s) co_return fail_msg("session is dead");
    // A child of the session's span, not of the listener: the check outlives nothing of it.
    auto span = s->config.root_span.child(rt::log::Level::debug, std::string(kListenersLog), "incoming",
                                          fmt::format("addr={}", accepted->addr));
    checks.push_back(rt::spawn(ex, run_check(handover, std::move(s), source->kind(), std::move(*accepted),
                                             std::move(*permit)),
                               span));
  }
}

std::shared_ptr<ListenerRunner> session_listeners(std::shared_ptr<IncomingHandover> handover) {
  if (!handover) handover = session_incoming_handover();
  return std::make_shared<SessionListeners>(std::move(handover));
}

}  // namespace libpeerweave
