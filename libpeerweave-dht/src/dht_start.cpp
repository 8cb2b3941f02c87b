// The node's start, its task set and the socket loop.
#include <rt/select.hpp>
#include <rt/time.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cstdlib>

#include "dht_internal.hpp"
#include "libpeerweave-core/named_task.hpp"
#include "libpeerweave-core/peer_id.hpp"
#include "libpeerweave-core/udp_bind.hpp"

namespace libpeerweave::dht {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;

// The largest datagram receive_half can take; bigger ones are dropped whole.
constexpr std::size_t kReceiveBufferSize = 16384;
// When this many decoded messages wait, receive_half pauses in its send and stops reading the
// socket until response_reader catches up.
constexpr std::size_t kIncomingQueue = 256;
// Replies wait in the outgoing queue only while the socket is slower than a flood of queries; past
// this many waiting datagrams further replies are dropped instead of piling up.
constexpr std::size_t kMaxOutgoingBacklog = 4096;

struct Incoming {
  Message message;
  SocketAddr from;
};

udp::endpoint to_udp(const SocketAddr& a) { return {a.address(), a.port()}; }

// Errors that say something about one datagram or one peer, not about the socket: a reply that
// came back as an ICMP error, a network that is down for a moment.
bool ignorable_receive_error(const boost::system::error_code& ec) {
  using namespace boost::asio::error;
  return ec == connection_refused || ec == connection_reset || ec == network_reset || ec == network_unreachable ||
         ec == host_unreachable || ec == network_down || ec == no_buffer_space || ec == message_size ||
         ec == timed_out;
}

// Sends queued messages one after another until the queue closes. Socket and queue are references
// to objects in dht_run_tasks' frame, which must outlive this task. A failed send costs that one
// message, not the loop.
rt::Task<DhtStatus> send_half(DhtHandle dht, udp::socket& socket, rt::mpsc::Receiver<OutgoingMessage>& outgoing) {
  std::string buf;
  // A socket bound to the unspecified IPv6 address also carries IPv4 traffic, but takes such
  // destinations only in v4-mapped form, so they are converted before sending.
  const bool dual = dht->is_v6() && dht->listen_addr.address().is_unspecified();
  while (true) {
    auto item = co_await outgoing.recv();
    if (!item) co_return unexpected(DhtError::of(DhtError::Kind::DhtDead));
    // Balances the increment made when the message was queued. It comes before encoding, so a
    // message that fails to encode does not stay counted.
    dht->outgoing_backlog.fetch_sub(1);
    log_trace(kDhtTarget, "{}: sending {}", to_string(item->addr), to_string(item->message));
    // The buffer is reused, so the previous message's bytes must go first.
    buf.clear();
    if (auto st = krpc_encode_message(item->message, buf); !st) {
      rt::log::error(kDhtTarget, "{}", st.error().message);  // a message this node built always writes
      continue;
    }
    udp::endpoint dest = to_udp(item->addr);
    if (dual && dest.address().is_v4()) dest.address(ip::make_address_v6(ip::v4_mapped, dest.address().to_v4()));
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(buf), dest, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // An aborted operation means the task is being cancelled; it is passed on as a cancellation,
    // not logged as a failed send.
    if (ec == asio::error::operation_aborted) rt::throw_cancelled();
    if (!ec) continue;
    log_debug(kDhtTarget, "error sending to {}: {}", to_string(item->addr), ec.message());
    // Replies carry no tid, as no local query waits for them.
    if (!item->tid) continue;
    // The waiting query learns at once instead of after its time-out.
    if (auto entry = dht->outstanding_requests.remove(OutstandingKey{*item->tid, item->addr}))
      entry->reply->send(DhtError::with_cause(DhtError::Kind::Send, ec.message()));
  }
}

// Decodes datagrams and hands them to response_reader. A bad or oversized datagram is skipped,
// while a socket error outside the ignorable set ends the loop and, through the framer activity,
// the node.
rt::Task<DhtStatus> receive_half(udp::socket& socket, rt::mpsc::Sender<Incoming>& incoming) {
  std::vector<std::uint8_t> buf(kReceiveBufferSize);
  while (true) {
    udp::endpoint from;
    // MSG_TRUNC makes the length the datagram's own, so one larger than the buffer shows.
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, MSG_TRUNC,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) rt::throw_cancelled();
    if (ec) {
      if (!ignorable_receive_error(ec)) co_return unexpected(DhtError::with_cause(DhtError::Kind::Recv, ec.message()));
      log_debug(kDhtTarget, "ignoring UDP receive error: {}", ec.message());
      continue;
    }
    // Must come before decoding, since n may exceed the bytes held: a datagram of 20,000 bytes
    // reports n = 20000 with 16,384 in the buffer, and a span of that length would read past its
    // end.
    if (n > buf.size()) {
      log_debug(kDhtTarget, "ignoring UDP receive error: datagram of {} bytes is larger than the buffer", n);
      continue;
    }
    // On a dual-stack socket IPv4 senders arrive in v4-mapped form. Unmapping gives the address a
    // query was sent to, which dht_on_message needs to find the waiting entry.
    const SocketAddr source(unmap_v4(from.address()), from.port());
    auto msg = krpc_decode_message(ByteSpan(buf.data(), n));
    if (!msg) {
      log_debug(kDhtTarget, "{}: error deserializing incoming message: {}", to_string(source), msg.error().message);
      continue;
    }
    // Built apart from the await: gcc 12 destroys a temporary inside a co_await condition twice.
    Incoming item{std::move(*msg), source};
    const bool queued = co_await incoming.send(std::move(item));
    if (!queued) co_return unexpected(DhtError::of(DhtError::Kind::DhtDead));
  }
}

rt::Task<DhtStatus> dht_framer_loop(DhtHandle dht, udp::socket& socket, rt::mpsc::Receiver<OutgoingMessage>& outgoing,
                                    rt::mpsc::Sender<Incoming>& incoming) {
  // Both halves loop until something fails, so the first one to finish supplies the framer's
  // result.
  auto r = co_await rt::select(send_half(dht, socket, outgoing), receive_half(socket, incoming));
  co_return std::visit([](auto& v) { return std::move(v); }, r);
}

// Handles messages one at a time in the order they were queued, since dht_on_message does not
// suspend.
rt::Task<DhtStatus> response_reader(DhtHandle dht, rt::mpsc::Receiver<Incoming>& incoming) {
  while (true) {
    // Not in the loop's condition: gcc 12 frees a value awaited there twice.
    auto item = co_await incoming.recv();
    if (!item) break;
    // A failure here, such as a reply nobody waits for, concerns one message, so it is logged and
    // the loop goes on.
    auto r = dht_on_message(*dht, item->message, item->from);
    if (!r) log_debug(kDhtTarget, "error in on_response, addr={}: {}", to_string(item->from), r.error().text());
  }
  co_return unexpected(DhtError::of(DhtError::Kind::DhtDead));
}

// An activity of the task set; whatever way it ends ends the node.
rt::Task<DhtError> activity(std::string name, rt::log::Span span, rt::Task<DhtStatus> body) {
  auto r = co_await rt::in_span(std::move(span), std::move(body));
  // Even a clean return counts as an error: these bodies are meant to run as long as the node
  // does.
  if (r) co_return DhtError::task_quit(std::move(name));
  co_return DhtError::task_failed(std::move(name), std::move(r).error());
}

// Bootstrap ends the node only by failing; once it succeeded the node goes on without it.
rt::Task<DhtError> bootstrap_activity(rt::Task<DhtStatus> body) {
  auto r = co_await std::move(body);
  if (!r) co_return std::move(r).error();
  // Returning here would complete the select in dht_run_tasks and stop the other activities.
  co_await park_forever();
  co_return DhtError::of(DhtError::Kind::DhtDead);
}

// Fills a place in the fixed argument list of dht_run_tasks' select without ever completing it.
rt::Task<DhtError> idle_activity() {
  co_await park_forever();
  co_return DhtError::of(DhtError::Kind::DhtDead);
}

// The IPv6 activities, or one that waits for ever on a node without IPv6.
rt::Task<DhtError> v6_activity(bool v6, std::string name, DhtHandle dht, bool pinger) {
  if (!v6) return idle_activity();
  // Made before the return statement, which moves name away.
  rt::log::Span span = dht_span(name);
  return activity(std::move(name), std::move(span),
                  pinger ? pinger_task(std::move(dht), true) : dht_refresh_bucket(std::move(dht), true));
}

// Takes the socket and the outgoing queue by value so that they live in this coroutine's frame,
// along with the incoming channel, for as long as the activities hold references to them.
rt::Task<DhtStatus> dht_run_tasks(DhtHandle dht, udp::socket socket, rt::mpsc::Receiver<OutgoingMessage> outgoing,
                                  std::vector<std::string> routers) {
  auto [in_tx, in_rx] = rt::mpsc::channel<Incoming>(kIncomingQueue);
  const bool v6 = dht->is_v6();
  // Built before the await: gcc 12 mishandles coroutine temporaries inside a co_await's arguments.
  auto framer = activity("framer", dht_span("dht_framer"), dht_framer_loop(dht, socket, outgoing, in_tx));
  auto bootstrap = bootstrap_activity(dht_bootstrap(dht, std::move(routers)));
  auto pinger4 = activity("pinger_v4", dht_span("pinger_v4"), pinger_task(dht, false));
  auto refresher4 = activity("bucket_refresher_v4", dht_span("bucket_refresher_v4"), dht_refresh_bucket(dht, false));
  auto pinger6 = v6_activity(v6, "pinger_v6", dht, true);
  auto refresher6 = v6_activity(v6, "bucket_refresher_v6", dht, false);
  auto reader = activity("response_reader", dht_span("dht_response_reader"), response_reader(dht, in_rx));
  // The first activity to finish decides the result. Each yields a DhtError, so a select that
  // completes means the node has stopped with an error.
  auto r = co_await rt::select(std::move(framer), std::move(bootstrap), std::move(pinger4), std::move(refresher4),
                               std::move(pinger6), std::move(refresher6), std::move(reader));
  co_return unexpected(std::visit([](auto& e) { return std::move(e); }, r));
}

// Turns the status into what spawn_named_task expects: nothing on success, the error with its
// chain of causes otherwise.
rt::Task<NamedTaskError> with_causes(rt::Task<DhtStatus> body) {
  auto r = co_await std::move(body);
  if (r) co_return std::nullopt;
  co_return r.error().chain();
}

// An unset variable gives the default silently; one that is set but empty or malformed gives it
// with a warning. A value of 0 is accepted here and raised to 1 by QueryLimiter.
std::uint64_t queries_per_second_from_env() {
  const char* v = std::getenv("DHT_QUERIES_PER_SECOND");
  if (v == nullptr) return kDefaultQueriesPerSecond;
  if (auto q = parse_queries_per_second(v)) return *q;
  // A typo in a tuning variable must not cost the user the DHT.
  rt::log::warn(kDhtTarget, "couldn't parse DHT_QUERIES_PER_SECOND; using {}", kDefaultQueriesPerSecond);
  return kDefaultQueriesPerSecond;
}

}  // namespace

// Built on first use and kept for the life of the program, so the reference stays valid; dht_new
// works on a copy.
const std::vector<std::string>& default_bootstrap_routers() {
  static const std::vector<std::string> routers = {
      "router.bittorrent.com:6881", "dht.libtorrent.org:25401", "router.utorrent.com:6881",
      "dht.transmissionbt.com:6881", "dht.aelitis.com:6881"};
  return routers;
}

// Nobody else holds this fresh token, so it is never cancelled and the wait ends only when the
// waiting task itself is cancelled.
rt::Task<void> park_forever() { co_await rt::CancellationToken().cancelled(); }

rt::JoinHandle<void> spawn_named(const rt::Executor& ex, std::string name, rt::log::Span span,
                                 std::optional<rt::CancellationToken> token, rt::Task<DhtStatus> body) {
  return spawn_named_task(ex, std::string(kDhtTarget), std::move(name), std::move(token), with_causes(std::move(body)),
                          span);
}

// Binds first, so a failure returns before any task exists, and spawns last, because the tasks use
// the fields filled in between. Id, tables, peer store and outgoing sender must all be in place by
// then.
rt::Task<DhtResult<DhtHandle>> dht_new(DhtOptions o) {
  auto ex = co_await asio::this_coro::executor;
  // Without a given address the node listens on all interfaces, and port 0 lets the system choose
  // a port.
  const SocketAddr at = o.bind_addr.value_or(SocketAddr(ip::address_v6::any(), 0));
  auto bound = bind_udp(ex, to_udp(at), o.bind_device);
  if (!bound) co_return unexpected(DhtError::with_cause(DhtError::Kind::Bind, bound.error().message));
  udp::socket* sock = &bound->socket;
  boost::system::error_code ec;
  // Read back from the socket because the requested port may have been 0; listen_addr needs the
  // real one.
  const udp::endpoint local = sock->local_endpoint(ec);

  auto clock = rt::shared_clock_for(ex);
  auto dht = std::make_shared<Dht>(ex, queries_per_second_from_env(), clock->now());
  dht->clock = clock;
  dht->listen_addr = SocketAddr(local.address(), local.port());
  rt::log::info(kDhtTarget, "DHT listening on {}", to_string(dht->listen_addr));
  dht->id = o.node_id.value_or(generate_peer_id(kPeerIdPrefix));
  rt::log::info(kDhtTarget, "starting up DHT with peer id {}", dht->id.to_hex());
  std::vector<std::string> routers = o.bootstrap_routers.value_or(default_bootstrap_routers());
  dht->cancel_token = o.cancel_token.value_or(rt::CancellationToken());
  // The channel itself has no limit; dht_queue_reply enforces one for replies through
  // outgoing_backlog.
  auto [out_tx, out_rx] = rt::mpsc::unbounded_channel<OutgoingMessage>();
  dht->outgoing = std::move(out_tx);
  // New tables are built around dht->id, so the id has to be set before this.
  dht->table.table = o.table ? std::move(*o.table) : routing_table_new(dht->id, clock->now());
  dht->table_v6.table = o.table_v6 ? std::move(*o.table_v6) : routing_table_new(dht->id, clock->now());
  dht->peer_store = o.peer_store ? std::move(o.peer_store) : peer_store_new(dht->id);

  // The task set is detached and holds its own handles, so dropping the returned one does not stop
  // the node; cancelling cancel_token does.
  spawn_named(ex, "dht", dht_span("dht"), dht->cancel_token, dht_run_tasks(dht, std::move(*sock), std::move(out_rx), std::move(routers)))
      .detach();
  co_return dht;
}

bool dht_queue_reply(Dht& dht, OutgoingMessage m) {
  // A dropped reply still returns true, because false means the node is dead. Waiting queries
  // count as well: 4,000 of them leave room for 96 replies. Check and increment are separate
  // steps, so concurrent callers can pass the limit slightly.
  if (dht.outgoing_backlog.load() >= kMaxOutgoingBacklog) {
    log_debug(kDhtTarget, "dropping reply to {}: outgoing queue full", to_string(m.addr));
    return true;
  }
  // Counted before sending, or send_half could take the message and decrement first. A failed send
  // takes the count back.
  dht.outgoing_backlog.fetch_add(1);
  if (dht.outgoing.send(std::move(m))) return true;
  dht.outgoing_backlog.fetch_sub(1);
  return false;
}

// Has no limit of its own, but raises the count that dht_queue_reply checks.
bool dht_queue_query(Dht& dht, OutgoingMessage m) {
  dht.outgoing_backlog.fetch_add(1);
  if (dht.outgoing.send(std::move(m))) return true;
  dht.outgoing_backlog.fetch_sub(1);
  return false;
}

}  // namespace libpeerweave::dht
