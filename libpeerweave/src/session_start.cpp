// The session's start: each stage binds, opens or loads one part of the session, in the order the
// parts depend on each other; a failed stage ends the start and cancels what the earlier ones
// started.
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <filesystem>

#include "libpeerweave-core/magnet.hpp"
#include "libpeerweave-core/peer_id.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/spawn_utils.hpp"
#include "libpeerweave/utp_dialer.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kLog = "libpeerweave::session";
constexpr std::string_view kListenLog = "libpeerweave::listen";
constexpr std::string_view kStatsLog = "libpeerweave::session_stats";

ErrorValue sys_error(const boost::system::error_code& ec) { return ErrorValue::io(IoError{ec, {}}); }

bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

// A TCP listening socket on `addr`: dual-stack for [::] unless told otherwise; where IPv6 is off
// on the host, [::] falls back to 0.0.0.0.
EvResult<tcp::acceptor> bind_tcp(const rt::Executor& ex, SocketAddr addr, bool dual_stack) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(addr.protocol(), ec);
  if (ec && addr.address().is_v6() && addr.address().is_unspecified()) {
    addr = SocketAddr(asio::ip::address_v4::any(), addr.port());
    ec.clear();
    a.open(addr.protocol(), ec);
  }
  if (ec) return unexpected(sys_error(ec));
  if (addr.address().is_v6()) a.set_option(asio::ip::v6_only(!dual_stack), ec);
  a.bind(addr, ec);
  if (ec) return unexpected(sys_error(ec));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(sys_error(ec));
  return a;
}

// The proxy URL without its user name and password, for messages.
std::string redacted_proxy_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_userinfo()) return url;
  boost::urls::url copy(*u);
  copy.remove_userinfo();
  return std::string(copy.buffer());
}

EvResult<SocksProxyConfig> parse_proxy_url(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail_msg("invalid proxy URL");
  const std::string scheme(u->scheme());
  if (scheme != "socks5" && scheme != "socks5h") return fail_msg(fmt::format("unsupported proxy URL scheme \"{}\"", scheme));
  if (!u->has_authority() || u->host().empty()) return fail_msg("missing host");
  if (!u->has_port() || u->port().empty()) return fail_msg("missing port");
  SocksProxyConfig p;
  p.host = std::string(u->encoded_host().decode());
  p.port = u->port_number();
  if (u->has_password()) p.credentials.emplace(std::string(u->user()), std::string(u->password()));
  return p;
}

rt::Task<EvStatus> restore_one(SessionHandle s, StoredTorrent stored) {
  AddTorrentOptions o;
  o.output_folder = stored.output_folder;
  o.only_files = stored.only_files;
  o.paused = stored.is_paused;
  o.allow_overwrite = true;
  o.preferred_id = stored.id;
  AddTorrentInput input;
  if (stored.torrent_bytes) {
    input = torrent_bytes_input(*stored.torrent_bytes);
  } else {
    Magnet m;
    m.info_hash = stored.info_hash;
    m.trackers = stored.trackers;
    input = m.to_string();
  }
  rt::log::debug(kLog, "add_torrent info_hash={}", stored.info_hash.to_hex());
  auto task = session_add_torrent(std::move(s), std::move(input), std::move(o));
  auto r = co_await std::move(task);
  if (!r) rt::log::error(kLog, "error adding torrent to session: {}", r.error().one_line());
  co_return EvStatus{};
}

rt::Task<EvStatus> cancel_on(rt::CancellationToken token, utp::UtpSocket socket) {
  co_await token.cancelled();
  socket.cancel();
  co_return EvStatus{};
}

}  // namespace

rt::Task<EvResult<SessionHandle>> session_new(std::filesystem::path default_output_folder, SessionOptions options,
                                              SessionServices services) {
  if (!services.live) services.live = standby_live_torrent_factory();
  const auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>();
  s->executor = ex;
  s->default_output_folder = std::move(default_output_folder);

  // 1-2. Peer id and token. A caller's token stops the session through a child, so that a failed
  // start can cancel what it started without touching the caller's token.
  s->peer_id = options.peer_id ? *options.peer_id : generate_peer_id(kPeerIdPrefix);
  s->token = options.cancellation_token ? options.cancellation_token->child_token() : rt::CancellationToken();
  auto stop_on_failure = s->token.drop_guard();

  // 3. Sockets are never bound to a device.
  if (options.bind_device_name)
    co_return unexpected(ErrorValue::msg("binding to device is not supported on your OS")
                             .context(fmt::format("error creating bind device {}", *options.bind_device_name)));

  // 4. Listeners.
  std::optional<tcp::acceptor> acceptor;
  std::optional<utp::UtpSocket> utp_socket;
  std::size_t check_limit = 0;
  bool upnp = false;
  if (options.listen) {
    const auto& lo = *options.listen;
    check_limit = lo.incoming_check_limit;
    upnp = lo.enable_upnp_port_forwarding;
    SocketAddr addr = lo.listen_addr;
    if (lo.listen_ipv4_only && addr.address().is_v6() && addr.address().is_unspecified())
      addr = SocketAddr(asio::ip::address_v4::any(), addr.port());
    if (lo.mode != ListenMode::UtpOnly) {
      auto a = bind_tcp(ex, addr, !lo.listen_ipv4_only);
      if (!a) co_return unexpected(std::move(a).error().context("error starting TCP listener").context("error starting listeners"));
      addr = a->local_endpoint();
      s->tcp_listen_addr = addr;
      rt::log::info(kListenLog, "Listening on TCP {} for incoming peer connections", to_string(addr));
      acceptor.emplace(std::move(*a));
    }
    if (lo.mode != ListenMode::TcpOnly) {
      const utp::Endpoint uaddr(addr.address(), addr.port());
      auto sock = utp::UtpSocket::utp_socket_bind(ex, uaddr, lo.utp_socket_options.value_or(utp::SocketOpts{}));
      if (!sock) {
        rt::log::error(kListenLog, "Error listening on UDP {}: {}", to_string(addr), sock.error().chain());
      } else {
        auto local = sock->local_addr();
        addr = SocketAddr(local.address(), local.port());
        s->utp_listen_addr = addr;
        rt::log::info(kListenLog, "Listening on UDP {} for incoming uTP peer connections", to_string(addr));
        utp_socket.emplace(std::move(*sock));
        spawn_cancellable(ex, std::string(kLog), "utp_socket", std::nullopt, cancel_on(s->token, *utp_socket));
      }
    }
    if (lo.announce_port) s->announce_port = lo.announce_port;
    else if ((acceptor || utp_socket) && !is_loopback(addr.address())) s->announce_port = addr.port();
  }

  // 5. DHT.
  if (options.dht) {
    const auto& d = *options.dht;
    if (!services.dht) {
      rt::log::warn(kLog, "DHT is not available in this build, running without it");
    } else if (d.persistence) {
      auto task = services.dht->create_persistent(d, options.ipv4_only, s->token);
      auto dht = co_await std::move(task);
      if (!dht) co_return unexpected(std::move(dht).error().context("error initializing persistent DHT"));
      s->dht = std::move(dht).value();
    } else {
      const SocketAddr listen(options.ipv4_only ? IpAddr(asio::ip::address_v4::any()) : IpAddr(asio::ip::address_v6::any()),
                              d.listen_port.value_or(0));
      auto task = services.dht->create(d.bootstrap_routers, listen, s->token.child_token());
      auto dht = co_await std::move(task);
      if (!dht) co_return unexpected(std::move(dht).error().context("error initializing DHT"));
      s->dht = std::move(dht).value();
    }
  }

  // 6. Peer options, blocking spawner, session database and bitfield store.
  if (options.connect && options.connect->peer_options) s->peer_options = *options.connect->peer_options;
  const std::size_t blocking = options.blocking_work_limit.value_or(kDefaultBlockingWorkLimit);
  check_semaphore_permits(blocking);
  s->spawner = BlockingSpawner(std::max<std::size_t>(blocking, 1), true);
  if (options.persistence) {
    if (!services.persistence)
      co_return unexpected(ErrorValue::msg("session persistence is not available in this build")
                               .context("error initializing JsonSessionPersistenceStore")
                               .context("error initializing session persistence store"));
    auto task = services.persistence->open(*options.persistence, options.fastresume, s->spawner);
    auto store = co_await std::move(task);
    if (!store) co_return unexpected(std::move(store).error().context("error initializing session persistence store"));
    s->persistence = std::move(store).value();
    s->bitfield_store = options.fastresume ? s->persistence->bitfield_store() : nullptr;
  } else if (options.bitv_folder) {
    std::error_code ec;
    std::filesystem::create_directories(*options.bitv_folder, ec);
    if (ec) {
      rt::log::warn(kLog, "error creating bitv folder, not persisting: {} folder={}",
                    ErrorValue::io(IoError{ec, {}}).one_line(), libpeerweave::quoted(options.bitv_folder->string()));
    } else {
      s->bitfield_store = std::make_shared<FolderBitfieldStore>(*options.bitv_folder, s->spawner);
    }
  }
  if (!s->bitfield_store) s->bitfield_store = std::make_shared<InMemoryBitfieldStore>();

  // 7. HTTP client.
  std::optional<SocksProxyConfig> proxy;
  std::optional<std::string> proxy_url;
  if (options.connect && options.connect->proxy_url) {
    proxy_url = options.connect->proxy_url;
    auto p = parse_proxy_url(*proxy_url);
    if (!p) co_return unexpected(std::move(p).error().context(fmt::format("error parsing proxy url {}", redacted_proxy_url(*proxy_url))));
    proxy = std::move(*p);
  }
  s->client_name = options.client_name.value_or(std::string(kDefaultClientName));
  rt::http::ClientConfig hc;
  hc.user_agent = s->client_name;
  hc.connect_timeout = std::chrono::seconds(5);
  hc.read_timeout = std::chrono::seconds(10);
  hc.proxy = proxy_url;
  auto client = rt::http::Client::create(hc, ex);
  if (!client) {
    auto e = ErrorValue::msg(client.error().chain());
    co_return unexpected(proxy_url ? std::move(e).context("error creating socks5 proxy for HTTP")
                                   : std::move(e).context("error building HTTP(S) client"));
  }
  s->http = std::move(client).value();

  // 8. Outgoing connections.
  StreamConnectorConfig cc;
  cc.proxy = proxy;
  if (utp_socket) cc.utp = utp_socket_dialer(*utp_socket);
  cc.enable_tcp = options.connect ? options.connect->enable_tcp : true;
  cc.ipv4_only = options.ipv4_only;
  auto connector = StreamConnector::create(std::move(cc));
  if (!connector) co_return unexpected(std::move(connector).error().context("error creating stream connector"));
  s->connector = std::move(connector).value();

  // 9. Block and allow lists.
  for (int which = 0; which < 2; ++which) {
    const auto& url = which == 0 ? options.blocklist_url : options.allowlist_url;
    if (!url) continue;
    const char* kind = which == 0 ? "blocklist" : "allowlist";
    rt::log::info(kLog, "loading p2p {} url={}", kind, *url);
    if (!services.ip_lists)
      co_return unexpected(ErrorValue::msg("IP lists are not available in this build")
                               .context(fmt::format("error reading {} from {}", kind, *url)));
    auto task = services.ip_lists->load(*url, *s->http);
    auto list = co_await std::move(task);
    if (!list) co_return unexpected(std::move(list).error().context(fmt::format("error reading {} from {}", kind, *url)));
    rt::log::info(kLog, "loaded {} len={}", kind, (*list)->len());
    (which == 0 ? s->blocklist : s->allowlist) = std::move(list).value();
  }

  // 10. UDP tracker socket.
  if (services.trackers) {
    auto tc = services.trackers->create(ex, options.ipv4_only, s->token);
    if (!tc) co_return unexpected(std::move(tc).error().context("error creating UDP tracker client"));
    s->tracker_client = std::move(tc).value();
  }

  // 11. Local service discovery.
  if (!options.disable_local_service_discovery) {
    if (!services.lsd) {
      rt::log::warn(kLog, "error starting local service discovery: local service discovery is not available in this build");
    } else {
      auto task = services.lsd->start(options.ipv4_only, s->token);
      auto lsd = co_await std::move(task);
      if (!lsd) rt::log::warn(kLog, "error starting local service discovery: {}", lsd.error().one_line());
      else s->lsd = std::move(lsd).value();
    }
  }

  // 12. The session object.
  auto clock = rt::shared_clock_for(ex);
  s->stats = std::make_shared<SessionStats>(clock->now());
  const std::size_t init_limit = options.concurrent_init_limit.value_or(kDefaultConcurrentInitLimit);
  check_semaphore_permits(init_limit);
  s->init_semaphore = std::make_shared<rt::Semaphore>(init_limit);
  if (options.rate_limits.download_bps) s->download_limiter = new_rate_limiter(*options.rate_limits.download_bps);
  if (options.rate_limits.upload_bps) s->upload_limiter = new_rate_limiter(*options.rate_limits.upload_bps);
  s->default_live_peer_limit = options.default_live_peer_limit;
  s->default_trackers = std::move(options.trackers);
  s->default_storage_factory = std::move(options.default_storage_factory);
  s->ipv4_only = options.ipv4_only;
  s->tracker_announces_off = options.tracker_announces_off;
  s->services = services;

  // 13. Listener and port forwarding tasks.
  std::weak_ptr<Session> weak = s;
  if (acceptor && services.listeners) {
    auto body = services.listeners->tcp_listen(weak, std::move(*acceptor), check_limit);
    spawn_cancellable(ex, std::string(kListenLog), "tcp_listen", s->token, std::move(body));
  }
  if (utp_socket && services.listeners) {
    auto body = services.listeners->utp_listen(weak, *utp_socket, check_limit);
    spawn_cancellable(ex, std::string(kListenLog), "utp_listen", s->token, std::move(body));
  }
  if (upnp && s->announce_port) {
    rt::log::info(kLog, "starting UPnP port forwarder port={}", *s->announce_port);
    if (services.port_forwarder) {
      auto body = services.port_forwarder->forward(weak, *s->announce_port);
      spawn_cancellable(ex, std::string(kLog), "upnp_forward", s->token, std::move(body));
    } else {
      rt::log::warn(kLog, "UPnP port forwarding is not available in this build");
    }
  }

  // 14. Stored torrents, added again all at once.
  if (s->persistence) {
    rt::log::info(kLog, "will use {} for session persistence", s->persistence->describe());
    auto list_task = s->persistence->list();
    auto stored = co_await std::move(list_task);
    if (!stored) co_return unexpected(std::move(stored).error());
    std::vector<rt::JoinHandle<EvStatus>> adds;
    for (auto& st : *stored) adds.push_back(rt::spawn(ex, restore_one(s, std::move(st))));
    for (auto& h : adds) {
      auto join = h.join();
      (void)co_await std::move(join);
    }
  }

  // 15. Statistics.
  spawn_cancellable(ex, std::string(kStatsLog), "speed_estimator", s->token, speed_estimator_loop(weak, s->stats));

  (void)stop_on_failure.disarm();
  co_return s;
}

}  // namespace libpeerweave
