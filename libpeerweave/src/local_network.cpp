/*
 * Finds peers on the local network and keeps port mappings alive on the network's gateways.
 * Starting discovery binds one node, spawns its run loop under the caller's token and returns an
 * announcer; an announce subscribes on that node and gives back a stream fed by the subscription's
 * receiver. The loop, the announcer and the streams share ownership of the node. Port forwarding
 * is a separate endless loop that searches for gateways off the executor and, for a newly seen
 * description location, spawns one renewing task per port. Without miniupnpc the forwarding
 * functions still exist, but give an error or null.
 */
#include "local_network.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <string>

#include "libpeerweave-core/lsd.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "spawn_utils.hpp"

#ifdef VELMORA_HAVE_MINIUPNPC
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#endif

namespace libpeerweave {

namespace {

namespace asio = boost::asio;

// ---- local service discovery ----

class LsdPeers final : public PeerSource {
 public:
  LsdPeers(std::shared_ptr<LsdNode> node, rt::mpsc::UnboundedReceiver<SocketAddr> rx)
      : node_(std::move(node)), rx_(std::move(rx)) {}
  rt::Task<std::optional<SocketAddr>> next() override { return rx_.recv(); }

 private:
  // Never read here: holding it keeps the node, and so its sockets, open while this stream exists,
  // even after the announcer is gone.
  std::shared_ptr<LsdNode> node_;
  rt::mpsc::UnboundedReceiver<SocketAddr> rx_;
};

class Announcer final : public LsdAnnouncer {
 public:
  // The sockets close with the node, once the session's token has stopped the "lsd" task and the
  // last stream is gone: closing them here could race a receive on another thread.
  explicit Announcer(std::shared_ptr<LsdNode> node) : node_(std::move(node)) {}
  PeerStream announce(const InfoHash& info_hash, std::optional<std::uint16_t> port) override {
    // Without a port of our own there is nothing to announce, but the peers of others still count.
    return std::make_unique<LsdPeers>(node_, node_->subscribe(info_hash, port.value_or(0)));
  }

 private:
  std::shared_ptr<LsdNode> node_;
};

// Takes the pointer by value so that the coroutine frame owns a share of the node for as long as
// the loop runs, and turns the loop's plain end into a success status.
rt::Task<EvStatus> run_lsd(std::shared_ptr<LsdNode> node) {
  auto running = node->run();
  co_await std::move(running);
  co_return EvStatus{};
}

class LsdStart final : public LsdProvider {
 public:
  rt::Task<EvResult<std::shared_ptr<LsdAnnouncer>>> start(bool ipv4_only, rt::CancellationToken token) override {
    const auto ex = co_await asio::this_coro::executor;
    // A failed bind ends the start here, before any task is spawned, so there is nothing to undo.
    auto node = LsdNode::bind(ex, ipv4_only);
    if (!node) co_return unexpected(ErrorValue::msg(node.error().message).context("error binding LSD socket"));
    // From here on the token ends the loop; dropping the announcer does not, because the task has
    // its own share of the node.
    spawn_cancellable(ex, "libpeerweave::lsd", "lsd", token, run_lsd(*node));
    co_return std::shared_ptr<LsdAnnouncer>(std::make_shared<Announcer>(*node));
  }
};

// ---- UPnP ----

#ifdef VELMORA_HAVE_MINIUPNPC

constexpr std::string_view kUpnpLog = "libpeerweave_upnp";
constexpr const char* kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

struct Gateway {
  std::string location;
  std::string control_url;
  std::string service_type;
  std::string local_ip;
};

// The description locations of the gateways that answer within `collect`.
std::vector<std::string> discover_gateways(rt::Duration collect) {
  int error = 0;
  // miniupnpc takes the wait as an int of milliseconds: the default 10 s becomes 10000.
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(collect).count());
  // Blocks its thread while answers are collected, so callers run it on the blocking pool. The 0
  // selects IPv4 and the 2 is the multicast TTL.
  UPNPDev* list = upnpDiscoverDevice(kWanIp, ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  std::vector<std::string> out;
  // The URLs are copied into strings because freeing the list below releases the originals.
  for (UPNPDev* d = list; d; d = d->pNext)
    if (d->descURL) out.emplace_back(d->descURL);
  freeUPNPDevlist(list);
  // The error is logged only when the list is empty; once a gateway has answered, its location is
  // used whatever the code says.
  if (out.empty() && error != UPNPDISCOVER_SUCCESS)
    rt::log::debug(kUpnpLog, "discovery found nothing: error {}", error);
  return out;
}

// Reads the gateway's description; the local address is the one this machine reaches it from.
EvResult<Gateway> describe_gateway(const std::string& location) {
  // Zeroed so that the FreeUPNPUrls call below is valid even when the description could not be
  // fetched.
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int ok = UPNP_GetIGDFromUrl(location.c_str(), &urls, &data, lan, sizeof lan);
  Gateway g;
  g.location = location;
  // All three are needed for a mapping. If one is missing, control_url stays empty, and that is
  // what the check after the cleanup turns into an error.
  if (ok && urls.controlURL && lan[0]) {
    g.control_url = urls.controlURL;
    g.service_type = data.first.servicetype;
    g.local_ip = lan;
  }
  FreeUPNPUrls(&urls);
  if (g.control_url.empty()) return fail_msg("no usable gateway description or local address");
  return g;
}

// Maps the same TCP port number outside and inside, for any remote host. The call takes its
// numbers as text: port 4240 with a 60 s lease passes "4240" twice and "60".
EvStatus add_mapping(const Gateway& g, std::uint16_t port, std::chrono::seconds lease) {
  const std::string p = std::to_string(port);
  const std::string l = std::to_string(lease.count());
  const int r = UPNP_AddPortMapping(g.control_url.c_str(), g.service_type.c_str(), p.c_str(), p.c_str(),
                                    g.local_ip.c_str(), "velmora", "TCP", nullptr, l.c_str());
  if (r != UPNPCOMMAND_SUCCESS) return fail_msg(fmt::format("AddPortMapping: {} ({})", strupnperror(r), r));
  return {};
}

// Has no normal end: it runs until its handle is dropped. A failed mapping is only logged and
// tried again after the pause. The pause starts when the call has finished, so renew_every must
// stay well below the lease; the defaults are 30 s against 60 s.
rt::Task<void> manage_port(Gateway g, std::uint16_t port, UpnpSchedule s) {
  for (;;) {
    // The gateway is copied, since the call runs on another thread and the next round needs g
    // again.
    auto call = [g, port, lease = s.lease] { return add_mapping(g, port, lease); };
    auto work = rt::spawn_blocking(std::move(call));
    auto r = co_await std::move(work);
    if (r) rt::log::debug(kUpnpLog, "successfully port forwarded local_ip={} port={}", g.local_ip, port);
    else rt::log::warn(kUpnpLog, "failed port forwarding: {}", r.error().one_line());
    auto pause = rt::sleep(s.renew_every);
    co_await std::move(pause);
  }
}

// The gateway at `location` with this machine's address towards it; none when that cannot be told.
rt::Task<std::optional<Gateway>> parse_endpoint(std::string location) {
  // Captured by copy because the warning below still needs the location.
  auto describe = [location] { return describe_gateway(location); };
  auto reading = rt::spawn_blocking(std::move(describe));
  auto g = co_await std::move(reading);
  if (!g) {
    rt::log::warn(kUpnpLog, "failed to determine local IP for endpoint at {}: {}", location, g.error().one_line());
    co_return std::nullopt;
  }
  co_return std::move(*g);
}

class UpnpForwarder final : public PortForwarder {
 public:
  explicit UpnpForwarder(UpnpSchedule s) : s_(s) {}
  rt::Task<EvStatus> forward(std::weak_ptr<Session>, std::uint16_t port) override {
    return upnp_forward_ports({port}, s_);
  }

 private:
  UpnpSchedule s_;
};

#endif

}  // namespace

std::shared_ptr<LsdProvider> local_discovery_provider() { return std::make_shared<LsdStart>(); }

#ifdef VELMORA_HAVE_MINIUPNPC

// Once past the empty check the loop has no return: a search without answers or an unreadable
// description just waits for the next round.
rt::Task<EvStatus> upnp_forward_ports(std::vector<std::uint16_t> ports, UpnpSchedule s) {
  if (ports.empty()) co_return fail_msg("empty ports");
  const auto ex = co_await asio::this_coro::executor;
  // Dropped with this task: every manager stops with it.
  std::map<std::string, std::vector<rt::JoinHandle<void>>> managers;
  for (;;) {
    auto now = rt::now();
    // Taken before the search, so rounds are spaced from start to start: with the defaults, a
    // search of 10 s leaves about 50 s of sleep.
    const auto started = co_await std::move(now);
    auto search = [collect = s.collect] { return discover_gateways(collect); };
    auto searching = rt::spawn_blocking(std::move(search));
    auto found = co_await std::move(searching);
    for (const auto& location : found) {
      // A known location keeps its managers, which renew by themselves; spawning again would
      // double the mapping calls in each later round.
      if (managers.contains(location)) {
        rt::log::debug(kUpnpLog, "already spawned for {}", location);
        continue;
      }
      rt::log::Span span(rt::log::Level::debug, std::string(kUpnpLog), "parse endpoint",
                         fmt::format("location={}", location));
      auto parsing = rt::in_span(std::move(span), parse_endpoint(location));
      auto g = co_await std::move(parsing);
      // No map entry exists yet, so a gateway that could not be described is tried again when a
      // later search finds it.
      if (!g) continue;
      auto& m = managers[location];
      for (std::uint16_t port : ports)
        m.push_back(rt::spawn(ex, manage_port(*g, port, s),
                              rt::log::Span(rt::log::Level::debug, std::string(kUpnpLog), "manage_port",
                                            fmt::format("port={}", port))));
    }
    auto pause = rt::sleep_until(started + s.discover_every);
    co_await std::move(pause);
  }
}

std::shared_ptr<PortForwarder> upnp_port_forwarder(UpnpSchedule schedule) {
  return std::make_shared<UpnpForwarder>(schedule);
}

#else

// Checks for an empty list first, so that mistake gives the same error with or without a UPnP
// client.
rt::Task<EvStatus> upnp_forward_ports(std::vector<std::uint16_t> ports, UpnpSchedule) {
  if (ports.empty()) co_return fail_msg("empty ports");
  co_return fail_msg("UPnP port forwarding is not available in this build");
}

std::shared_ptr<PortForwarder> upnp_port_forwarder(UpnpSchedule) { return nullptr; }

#endif

}  // namespace libpeerweave
