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
#include "libpeerweave-peer-protocol/limits.hpp"
#include "spawn_utils.hpp"
#include "utp_dialer.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kSessionStartLog = "libpeerweave::session";
constexpr std::string_view kListenLog = "libpeerweave::listen";
constexpr std::string_view kStatsLog = "libpeerweave::session_stats";

// A DEBUG span of one of the session's own tasks, below the caller's root span when one was given.
rt::log::Span session_span(const rt::log::Span& root, std::string_view target, std::string name, std::string fields = {}) {
  return root.child(rt::log::Level::debug, std::string(target), std::move(name), std::move(fields));
}

ErrorValue sys_error(const boost::system::error_code& ec) { return ErrorValue::io(IoError{ec, {}}); }

bool session_start_is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

// A TCP listening socket on `addr`: dual-stack for [::] unless told otherwise; where IPv6 is off
// on the host, [::] falls back to 0.0.0.0. Bound with address reuse.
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
  // Connections the last session closed wait out TIME_WAIT on this port for a minute; without
  // this a restart on a fixed port fails meanwhile. On Linux it never lets two listeners share it.
  a.set_option(asio::socket_base::reuse_address(true), ec);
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

rt::log::Span add_span(const rt::log::Span& root, const StoredTorrent& st) {
  return session_span(root, kSessionStartLog, "add_torrent", fmt::format("info_hash={}", st.info_hash.to_hex()));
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
  auto task = session_add_torrent(std::move(s), std::move(input), std::move(o));
  auto r = co_await std::move(task);
  if (!r) rt::log::error(kSessionStartLog, "error adding torrent to session: {}", r.error().one_line());
  co_return EvStatus{};
}

// What the start builds before the session exists: the session's parts, and the sockets it hands
// to the listener tasks once the session is made.
struct Start {
  SessionConfig cfg;
  SessionOptions options;
  std::optional<tcp::acceptor> acceptor;
  std::optional<utp::UtpSocket> utp_socket;
  std::size_t check_limit = 0;
  bool upnp = false;
  std::optional<SocksProxyConfig> proxy;
  std::optional<std::string> proxy_url;
};

// A caller's token stops the session through a child, so that a failed start can cancel what it
// started without touching the caller's token.
void choose_identity(Start& st) {
  st.cfg.peer_id = st.options.peer_id ? *st.options.peer_id : generate_peer_id(kPeerIdPrefix);
  st.cfg.token = st.options.cancellation_token ? st.options.cancellation_token->child_token() : rt::CancellationToken();
  st.cfg.root_span = st.options.root_span;
}

// Sockets are never bound to a device.
EvStatus refuse_bind_device(const Start& st) {
  if (!st.options.bind_device_name) return {};
  return unexpected(ErrorValue::msg("binding to device is not supported on your OS")
                        .context(fmt::format("error creating bind device {}", *st.options.bind_device_name)));
}

// The TCP listening socket, the uTP socket (a failure there is only logged) and the port announced
// to trackers and the DHT.
EvStatus bind_listeners(Start& st) {
  if (!st.options.listen) return {};
  const auto& lo = *st.options.listen;
  const auto& ex = st.cfg.executor;
  st.check_limit = lo.incoming_check_limit;
  st.upnp = lo.enable_upnp_port_forwarding;
  SocketAddr addr = lo.listen_addr;
  if (lo.listen_ipv4_only && addr.address().is_v6() && addr.address().is_unspecified())
    addr = SocketAddr(asio::ip::address_v4::any(), addr.port());
  if (lo.mode != ListenMode::UtpOnly) {
    auto a = bind_tcp(ex, addr, !lo.listen_ipv4_only);
    if (!a) return unexpected(std::move(a).error().context("error starting TCP listener").context("error starting listeners"));
    addr = a->local_endpoint();
    st.cfg.tcp_listen_addr = addr;
    rt::log::info(kListenLog, "Listening on TCP {} for incoming peer connections", to_string(addr));
    st.acceptor.emplace(std::move(*a));
  }
  if (lo.mode != ListenMode::TcpOnly) {
    const utp::Endpoint uaddr(addr.address(), addr.port());
    // Peer messages are small and answered at once: a segment never waits to fill up, and a closed
    // stream does not linger for the last acknowledgement (the TCP side sets no-delay alike).
    utp::SocketOpts uo = lo.utp_socket_options.value_or(utp::SocketOpts{});
    uo.disable_nagle = true;
    uo.dont_wait_for_last_ack = true;
    uo.parent_span = st.cfg.root_span;
    // The socket's dispatcher and streams end with the session.
    uo.cancellation_token = st.cfg.token.child_token();
    auto sock = utp::UtpSocket::utp_socket_bind(ex, uaddr, uo);
    if (!sock) {
      rt::log::error(kListenLog, "Error listening on UDP {}: {}", to_string(addr), sock.error().chain());
    } else {
      auto local = sock->local_addr();
      addr = SocketAddr(local.address(), local.port());
      st.cfg.utp_listen_addr = addr;
      rt::log::info(kListenLog, "Listening on UDP {} for incoming uTP peer connections", to_string(addr));
      st.utp_socket.emplace(std::move(*sock));
    }
  }
  if (lo.announce_port) st.cfg.announce_port = lo.announce_port;
  else if ((st.acceptor || st.utp_socket) && !session_start_is_loopback(addr.address())) st.cfg.announce_port = addr.port();
  return {};
}

// The DHT: one that keeps its routing table, or one that starts afresh each run.
rt::Task<EvStatus> start_dht(Start& st) {
  if (!st.options.dht) co_return EvStatus{};
  const auto& d = *st.options.dht;
  const auto& services = st.cfg.services;
  if (!services.dht) {
    rt::log::warn(kSessionStartLog, "DHT is not available in this build, running without it");
    co_return EvStatus{};
  }
  if (d.persistence) {
    auto task = services.dht->create_persistent(d, st.options.ipv4_only, st.cfg.token);
    auto dht = co_await std::move(task);
    if (!dht) co_return unexpected(std::move(dht).error().context("error initializing persistent DHT"));
    st.cfg.dht = std::move(dht).value();
    co_return EvStatus{};
  }
  const SocketAddr listen(st.options.ipv4_only ? IpAddr(asio::ip::address_v4::any()) : IpAddr(asio::ip::address_v6::any()),
                          d.listen_port.value_or(0));
  auto task = services.dht->create(d.bootstrap_routers, listen, st.cfg.token.child_token());
  auto dht = co_await std::move(task);
  if (!dht) co_return unexpected(std::move(dht).error().context("error initializing DHT"));
  st.cfg.dht = std::move(dht).value();
  co_return EvStatus{};
}

// Peer options, the blocking spawner, the session database and where verified-piece bitfields
// are kept (the database, a folder of ".bitv" files, or memory).
rt::Task<EvStatus> open_storage_services(Start& st) {
  const auto& options = st.options;
  if (options.connect && options.connect->peer_options) st.cfg.peer_options = *options.connect->peer_options;
  const std::size_t blocking = options.blocking_work_limit.value_or(kDefaultBlockingWorkLimit);
  check_semaphore_permits(blocking);
  st.cfg.spawner = BlockingSpawner(std::max<std::size_t>(blocking, 1), true);
  if (options.persistence) {
    const auto& persistence = st.cfg.services.persistence;
    if (!persistence)
      co_return unexpected(ErrorValue::msg("session persistence is not available in this build")
                               .context("error initializing JsonSessionPersistenceStore")
                               .context("error initializing session persistence store"));
    auto task = persistence->open(*options.persistence, options.fastresume, st.cfg.spawner);
    auto store = co_await std::move(task);
    if (!store) co_return unexpected(std::move(store).error().context("error initializing session persistence store"));
    st.cfg.persistence = std::move(store).value();
    st.cfg.bitfield_store = options.fastresume ? st.cfg.persistence->bitfield_store() : nullptr;
  } else if (options.bitv_folder) {
    std::error_code ec;
    std::filesystem::create_directories(*options.bitv_folder, ec);
    if (ec) {
      rt::log::warn(kSessionStartLog, "error creating bitv folder, not persisting: {} folder={}",
                    ErrorValue::io(IoError{ec, {}}).one_line(), libpeerweave::quoted(options.bitv_folder->string()));
    } else {
      st.cfg.bitfield_store = std::make_shared<FolderBitfieldStore>(*options.bitv_folder, st.cfg.spawner);
    }
  }
  co_return EvStatus{};
}

// The HTTP client for trackers and lists, through the proxy when one is set.
EvStatus make_http_client(Start& st) {
  const auto& options = st.options;
  if (options.connect && options.connect->proxy_url) {
    st.proxy_url = options.connect->proxy_url;
    auto p = parse_proxy_url(*st.proxy_url);
    if (!p) return unexpected(std::move(p).error().context(fmt::format("error parsing proxy url {}", redacted_proxy_url(*st.proxy_url))));
    st.proxy = std::move(*p);
  }
  st.cfg.client_name = options.client_name.value_or(std::string(kDefaultClientName));
  rt::http::ClientConfig hc;
  hc.user_agent = st.cfg.client_name;
  hc.connect_timeout = std::chrono::seconds(5);
  hc.read_timeout = std::chrono::seconds(10);
  hc.proxy = st.proxy_url;
  // The client takes any proxy that parsed above (it is only dialled with a request), so a failure
  // here is always the client's own.
  auto client = rt::http::Client::create(hc, st.cfg.executor);
  if (!client) return unexpected(ErrorValue::msg(client.error().chain()).context("error building HTTP(S) client"));
  st.cfg.http = std::move(client).value();
  return {};
}

// How outgoing peer connections are made: through the proxy, or racing TCP and uTP.
EvStatus make_connector(Start& st) {
  StreamConnectorConfig cc;
  cc.proxy = st.proxy;
  if (st.utp_socket) cc.utp = utp_socket_dialer(*st.utp_socket);
  cc.enable_tcp = st.options.connect ? st.options.connect->enable_tcp : true;
  cc.ipv4_only = st.options.ipv4_only;
  auto connector = StreamConnector::create(std::move(cc));
  if (!connector) return unexpected(std::move(connector).error().context("error creating stream connector"));
  st.cfg.connector = std::move(connector).value();
  return {};
}

// The block and allow lists.
rt::Task<EvStatus> load_ip_lists(Start& st) {
  for (int which = 0; which < 2; ++which) {
    const auto& url = which == 0 ? st.options.blocklist_url : st.options.allowlist_url;
    if (!url) continue;
    const char* kind = which == 0 ? "blocklist" : "allowlist";
    rt::log::info(kSessionStartLog, "loading p2p {} url={}", kind, *url);
    const auto& loader = st.cfg.services.ip_lists;
    if (!loader)
      co_return unexpected(ErrorValue::msg("IP lists are not available in this build")
                               .context(fmt::format("error reading {} from {}", kind, *url)));
    auto task = loader->load(*url, *st.cfg.http);
    auto list = co_await std::move(task);
    if (!list) co_return unexpected(std::move(list).error().context(fmt::format("error reading {} from {}", kind, *url)));
    rt::log::info(kSessionStartLog, "loaded {} len={}", kind, (*list)->len());
    (which == 0 ? st.cfg.blocklist : st.cfg.allowlist) = std::move(list).value();
  }
  co_return EvStatus{};
}

// The UDP tracker socket, shared by every torrent's announcer.
EvStatus open_tracker_socket(Start& st) {
  if (!st.cfg.services.trackers) return {};
  auto tc = st.cfg.services.trackers->create(st.cfg.executor, st.options.ipv4_only, st.cfg.token, st.cfg.root_span);
  if (!tc) return unexpected(std::move(tc).error().context("error creating UDP tracker client"));
  st.cfg.tracker_client = std::move(tc).value();
  return {};
}

// Local service discovery; the session runs without it when it cannot start.
rt::Task<void> start_local_discovery(Start& st) {
  if (st.options.disable_local_service_discovery) co_return;
  const auto& lsd = st.cfg.services.lsd;
  if (!lsd) {
    rt::log::warn(kSessionStartLog, "error starting local service discovery: local service discovery is not available in this build");
    co_return;
  }
  auto task = lsd->start(st.options.ipv4_only, st.cfg.token);
  auto started = co_await std::move(task);
  if (!started) rt::log::warn(kSessionStartLog, "error starting local service discovery: {}", started.error().one_line());
  else st.cfg.lsd = std::move(started).value();
}

// Statistics, the initialization semaphore, the rate limiters and the remaining options.
void fill_remaining_parts(Start& st) {
  auto& options = st.options;
  st.cfg.stats = std::make_shared<SessionStats>(rt::clock_for(st.cfg.executor).now());
  const std::size_t init_limit = options.concurrent_init_limit.value_or(kDefaultConcurrentInitLimit);
  check_semaphore_permits(init_limit);
  st.cfg.init_semaphore = std::make_shared<rt::Semaphore>(init_limit);
  st.cfg.rate_limits = new_rate_limits(options.rate_limits.download_bps, options.rate_limits.upload_bps,
                                       rt::clock_for(st.cfg.executor));
  st.cfg.default_live_peer_limit = options.default_live_peer_limit;
  st.cfg.default_trackers = std::move(options.trackers);
  st.cfg.default_storage_factory = std::move(options.default_storage_factory);
  st.cfg.ipv4_only = options.ipv4_only;
  st.cfg.tracker_announces_off = options.tracker_announces_off;
}

// The listener tasks and UPnP port forwarding, which hold the session weakly.
void spawn_listeners(const SessionHandle& s, Start& st) {
  const auto& cfg = s->config;
  const auto& services = cfg.services;
  std::weak_ptr<Session> weak = s;
  if (st.acceptor && services.listeners) {
    boost::system::error_code ec;
    const SocketAddr bound = st.acceptor->local_endpoint(ec);
    auto body = services.listeners->tcp_listen(weak, std::move(*st.acceptor), st.check_limit);
    spawn_cancellable(cfg.executor, std::string(kListenLog), "tcp_listen", cfg.token, std::move(body),
                      session_span(cfg.root_span, kListenLog, "tcp_listen", "addr=" + to_string(bound)));
  }
  if (st.utp_socket && services.listeners) {
    auto body = services.listeners->utp_listen(weak, *st.utp_socket, st.check_limit);
    const auto local = st.utp_socket->local_addr();
    spawn_cancellable(cfg.executor, std::string(kListenLog), "utp_listen", cfg.token, std::move(body),
                      session_span(cfg.root_span, kListenLog, "utp_listen", "addr=" + to_string(SocketAddr(local.address(), local.port()))));
  }
  if (st.upnp && cfg.announce_port) {
    rt::log::info(kSessionStartLog, "starting UPnP port forwarder port={}", *cfg.announce_port);
    if (services.port_forwarder) {
      auto body = services.port_forwarder->forward(weak, *cfg.announce_port);
      spawn_cancellable(cfg.executor, std::string(kSessionStartLog), "upnp_forward", cfg.token, std::move(body),
                        session_span(cfg.root_span, kSessionStartLog, "upnp_forward", fmt::format("port={}", *cfg.announce_port)));
    } else {
      rt::log::warn(kSessionStartLog, "UPnP port forwarding is not available in this build");
    }
  }
}

// The torrents the database kept, added again all at once. The start waits for those whose
// metadata file is kept; one without it needs its metadata from peers, which may take any time or
// never come, so it is added in the background and joins the session once the metadata arrives.
rt::Task<EvStatus> restore_torrents(SessionHandle s) {
  const auto& persistence = s->config.persistence;
  if (!persistence) co_return EvStatus{};
  rt::log::info(kSessionStartLog, "will use {} for session persistence", persistence->describe());
  auto list_task = persistence->list();
  auto stored = co_await std::move(list_task);
  std::vector<rt::JoinHandle<EvStatus>> adds;
  for (;;) {
    auto next = stored.next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (!item->second) co_return unexpected(std::move(item->second).error());
    StoredTorrent st = std::move(*item->second);
    if (!st.torrent_bytes) {
      rt::log::info(kSessionStartLog,
                    "restoring torrent in the background: its metadata file is missing and is fetched from peers id={} info_hash={}",
                    st.id, st.info_hash.to_hex());
      auto span = add_span(s->config.root_span, st);
      spawn_cancellable(s->config.executor, std::string(kSessionStartLog), fmt::format("restore_torrent_{}", st.id),
                        s->config.token, restore_one(s, std::move(st)), span);
      continue;
    }
    auto span = add_span(s->config.root_span, st);
    adds.push_back(rt::spawn(s->config.executor, restore_one(s, std::move(st)), span));
  }
  for (auto& h : adds) {
    auto join = h.join();
    (void)co_await std::move(join);
  }
  co_return EvStatus{};
}

// The session's rate estimators, fed once a second.
void spawn_statistics(const SessionHandle& s) {
  spawn_cancellable(s->config.executor, std::string(kStatsLog), "speed_estimator", s->config.token,
                    speed_estimator_loop(s, s->config.stats), session_span(s->config.root_span, kStatsLog, "speed_estimator"));
}

}  // namespace

rt::Task<EvResult<SessionHandle>> session_new(std::filesystem::path default_output_folder, SessionOptions options,
                                              SessionServices services) {
  Start st;
  st.options = std::move(options);
  st.cfg.executor = co_await asio::this_coro::executor;
  st.cfg.default_output_folder = std::move(default_output_folder);
  st.cfg.services = std::move(services);
  if (!st.cfg.services.live) st.cfg.services.live = standby_live_torrent_factory();
  choose_identity(st);
  auto stop_on_failure = st.cfg.token.drop_guard();

  if (auto r = refuse_bind_device(st); !r) co_return unexpected(std::move(r).error());
  if (auto r = bind_listeners(st); !r) co_return unexpected(std::move(r).error());
  auto dht = start_dht(st);
  if (auto r = co_await std::move(dht); !r) co_return unexpected(std::move(r).error());
  auto storage = open_storage_services(st);
  if (auto r = co_await std::move(storage); !r) co_return unexpected(std::move(r).error());
  if (auto r = make_http_client(st); !r) co_return unexpected(std::move(r).error());
  if (auto r = make_connector(st); !r) co_return unexpected(std::move(r).error());
  auto lists = load_ip_lists(st);
  if (auto r = co_await std::move(lists); !r) co_return unexpected(std::move(r).error());
  if (auto r = open_tracker_socket(st); !r) co_return unexpected(std::move(r).error());
  auto discovery = start_local_discovery(st);
  co_await std::move(discovery);
  fill_remaining_parts(st);

  auto s = std::make_shared<Session>(std::move(st.cfg));
  spawn_listeners(s, st);
  auto restore = restore_torrents(s);
  if (auto r = co_await std::move(restore); !r) co_return unexpected(std::move(r).error());
  spawn_statistics(s);
  (void)stop_on_failure.disarm();
  co_return s;
}

}  // namespace libpeerweave
