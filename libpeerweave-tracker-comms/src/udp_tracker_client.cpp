/*
 * Sends requests to UDP trackers over one shared socket and hands each reply to the coroutine
 * waiting for it. A request registers a random transaction id with the sending half of a oneshot
 * channel, sends its datagram and waits on the receiving half; the socket reader parses datagrams,
 * takes the entry with that id and fulfils the channel. The transaction table and the connection
 * id cache share the lock m_, while sends have a lock of their own. The reader must be running, or
 * no reply reaches a request.
 */
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/udp_bind.hpp"
#include "libpeerweave-tracker-comms/tracker_resolve.hpp"
#include "tracker_log.hpp"

#include <rt/spawn.hpp>
#include <rt/time.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <random>
#include <vector>

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using udp = ip::udp;

// Room for a 20-byte announce header and 2727 IPv4 peers of 6 bytes each; the receive cuts off
// what goes beyond the buffer.
constexpr std::size_t kReceiveBufferSize = 16384;
constexpr std::size_t kSendBufferSize = 1024;
constexpr int kTransactionIdDraws = 10;

// An IPv4 peer on a dual-stack socket shows up as ::ffff:a.b.c.d; the rest of the engine sees it
// in its own form.
udp::endpoint unmapped(const udp::endpoint& e) { return {unmap_v4(e.address()), e.port()}; }

std::uint32_t thread_random_u32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

}  // namespace

// Runs however a request ends, so a timeout or a failed send leaves no entry behind. After a
// delivered reply the reader has already erased the entry.
TransactionGuard::~TransactionGuard() {
  if (client_) client_->release_transaction(tid_);
}

UdpTrackerClient::UdpTrackerClient(udp::socket socket, bool ipv4_only)
    : socket_(std::move(socket)), ipv4_only_(ipv4_only) {}

UdpTrackerClient::~UdpTrackerClient() = default;

rt::Result<std::shared_ptr<UdpTrackerClient>> UdpTrackerClient::create(const rt::Executor& ex,
                                                                      UdpTrackerClientOptions options,
                                                                      rt::CancellationToken session_token) {
  const udp::endpoint at(options.ipv4_only ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()), 0);
  auto bound = bind_udp(ex, at, options.bind_device);
  if (!bound)
    return rt::Error(fmt::format("error creating UDP socket at {}", to_string(at))).caused_by(std::move(bound).error());
  // On a host without IPv6 the socket is IPv4's alone, and the monitors must skip IPv6 trackers.
  if (bound->fell_back) rt::log::debug(detail::kUdpTarget, "no IPv6 on this host; using IPv4 only");
  std::shared_ptr<UdpTrackerClient> client(
      new UdpTrackerClient(std::move(bound->socket), options.ipv4_only || bound->fell_back));
  client->dual_stack_ = bound->dual_stack;
  if (!options.start_reader) return client;
  // The client and token are parameters, not captures: a coroutine frame keeps its own parameters,
  // while captures would die with this lambda when create returns. The shared_ptr in that frame
  // also keeps the socket alive for as long as the reader runs.
  auto reader = [](std::shared_ptr<UdpTrackerClient> c, rt::CancellationToken token) -> rt::Task<void> {
    rt::log::trace(detail::kUdpTarget, "started");
    co_await token.run_until_cancelled(udp_tracker_socket_reader(std::move(c)));
  };
  rt::spawn(ex, reader(client, std::move(session_token)),
            rt::log::Span(rt::log::Level::debug, std::string(detail::kUdpTarget), "udp_tracker", {},
                          rt::log::Span::Parent::root))
      .detach();
  return client;
}

UdpTrackerClient::Endpoint UdpTrackerClient::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

std::optional<std::pair<std::uint64_t, rt::Instant>> UdpTrackerClient::connection_id(const Endpoint& tracker) const {
  std::shared_lock lock(m_);
  auto it = connection_ids_.find(tracker);
  if (it == connection_ids_.end()) return std::nullopt;
  return it->second;
}

void UdpTrackerClient::store_connection_id(const Endpoint& tracker, std::uint64_t id, rt::Instant received) {
  std::unique_lock lock(m_);
  connection_ids_.insert_or_assign(tracker, std::make_pair(id, received));
}

rt::Status UdpTrackerClient::send_to(std::span<const std::uint8_t> datagram, const Endpoint& to) {
  // Callers and the tables use plain IPv4 addresses; only here, for a dual-stack socket, is the
  // address put in the mapped form that an IPv6 socket accepts. The reader undoes this on replies.
  Endpoint dest = to;
  if (dual_stack_ && to.address().is_v4())
    dest = Endpoint(ip::make_address_v6(ip::v4_mapped, to.address().to_v4()), to.port());
  boost::system::error_code ec;
  {
    std::lock_guard lock(send_m_);
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), dest, 0, ec);
  }
  if (ec) return rt::fail(ec.message(), ec);
  return {};
}

std::size_t UdpTrackerClient::transactions_in_flight() const {
  std::shared_lock lock(m_);
  return transactions_.size();
}

bool UdpTrackerClient::has_transaction(std::uint32_t tid) const {
  std::shared_lock lock(m_);
  return transactions_.contains(tid);
}

// Finds and removes the entry in one locked step, so a duplicate reply gets unknown and one
// request is not answered twice. A reply from another endpoint leaves the entry in place, and the
// real tracker can still answer. out is set only on taken, and the caller uses it after the lock
// is gone.
UdpTrackerClient::Take UdpTrackerClient::take_transaction(std::uint32_t tid, const Endpoint& from, ReplySender& out) {
  std::unique_lock lock(m_);
  auto it = transactions_.find(tid);
  if (it == transactions_.end()) return Take::unknown;
  if (it->second.tracker != from) return Take::wrong_sender;
  out = std::move(it->second.reply);
  transactions_.erase(it);
  return Take::taken;
}

void UdpTrackerClient::release_transaction(std::uint32_t tid) {
  ReplySender dropped;  // dropped after the lock is released
  std::unique_lock lock(m_);
  auto it = transactions_.find(tid);
  if (it == transactions_.end()) return;
  dropped = std::move(it->second.reply);
  transactions_.erase(it);
}

rt::Result<std::pair<std::uint32_t, TransactionGuard>> udp_tracker_new_transaction_id(
    const std::shared_ptr<UdpTrackerClient>& client, const UdpTrackerClient::Endpoint& tracker,
    UdpTrackerClient::ReplySender reply, const std::function<std::uint32_t()>& draw) {
  // The check and the insert share one exclusive lock, so two requests can't claim the same id.
  // The sender is moved only once a free id is found; a collision leaves it whole for the next
  // draw.
  std::unique_lock lock(client->m_);
  for (int i = 0; i < kTransactionIdDraws; ++i) {
    const std::uint32_t tid = draw ? draw() : thread_random_u32();
    if (client->transactions_.contains(tid)) continue;
    client->transactions_.emplace(tid, UdpTrackerClient::Pending{tracker, std::move(reply)});
    // The guard's destructor takes the same lock, so the lock is let go before a guard exists.
    lock.unlock();
    return std::make_pair(tid, TransactionGuard(client, tid));
  }
  lock.unlock();
  return rt::fail("cant generate transaction id");
}

rt::Task<void> udp_tracker_socket_reader(std::shared_ptr<UdpTrackerClient> client) {
  std::vector<std::uint8_t> buf(kReceiveBufferSize, 0);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await client->socket_.async_receive_from(asio::buffer(buf), sender,
                                                                asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      rt::log::warn(detail::kUdpTarget, "error in UdpSocket::recv_from: {}", ec.message());
      continue;
    }
    // The table holds IPv4 trackers in plain form, so a mapped sender would fail the address
    // check. The family also sets the size of a peer entry, 6 bytes for IPv4 or 18 for IPv6.
    const udp::endpoint from = unmapped(sender);
    auto parsed = udp_tracker_parse_response(std::span<const std::uint8_t>(buf.data(), n), from.address().is_v6());
    // Parsing fails only when the 8-byte header is incomplete, which leaves no full transaction id
    // to look up; the request goes on waiting.
    if (!parsed) {
      rt::log::debug(detail::kUdpTarget, "error parsing UDP response: {} addr={}", parsed.error().chain(),
                     to_string(from));
      continue;
    }
    const std::uint32_t tid = parsed->transaction_id;
    rt::log::trace(detail::kUdpTarget, "received tid={} response={} addr={}", tid,
                   to_string(parsed->response), to_string(from));
    UdpTrackerClient::ReplySender reply;
    switch (client->take_transaction(tid, from, reply)) {
      case UdpTrackerClient::Take::taken:
        if (!reply.send(std::move(parsed->response)))
          rt::log::debug(detail::kUdpTarget, "reader dead tid={}", tid);
        break;
      case UdpTrackerClient::Take::unknown:
        rt::log::debug(detail::kUdpTarget, "nowhere to send response tid={}", tid);
        break;
      case UdpTrackerClient::Take::wrong_sender:
        // Only the tracker asked may answer: an off-path host guessing ids must not inject peers.
        rt::log::debug(detail::kUdpTarget, "response from an address the request did not go to tid={} addr={}",
                       tid, to_string(from));
        break;
    }
  }
}

rt::Task<rt::Result<UdpTrackerResponse>> udp_tracker_request(std::shared_ptr<UdpTrackerClient> client,
                                                              UdpTrackerClient::Endpoint tracker,
                                                              UdpTrackerRequest request) {
  // One id and one channel serve all tries, so a late answer to the first datagram still completes
  // the request during a later try. The guard inside registered lives until this coroutine ends
  // and drops the entry on each exit.
  auto channel = rt::oneshot::channel<UdpTrackerResponse>();
  rt::oneshot::Receiver<UdpTrackerResponse> rx = std::move(channel.second);
  auto registered = udp_tracker_new_transaction_id(client, tracker, std::move(channel.first));
  if (!registered) co_return std::move(registered).error();
  const std::uint32_t tid = registered->first;

  // An announce takes 98 bytes with a 20-byte hash and peer id, and a connect takes 16.
  std::array<std::uint8_t, kSendBufferSize> buf{};
  auto len = udp_tracker_serialize_request(request, tid, buf);
  if (!len) co_return std::move(len).error();

  std::optional<UdpTrackerResponse> reply;
  for (const rt::Duration limit : kUdpTrackerTryLimits) {
    auto sent = client->send_to(std::span<const std::uint8_t>(buf.data(), *len), tracker);
    if (!sent)
      co_return rt::Error(fmt::format("error sending to {}", to_string(tracker))).caused_by(std::move(sent).error());
    // got is empty when the limit ran out; *got is empty when the sending half was dropped without
    // a reply, and then another try could not bring one.
    auto got = co_await rt::timeout(limit, rx.recv());
    if (!got) continue;  // this try timed out: the same bytes go again
    if (!*got) co_return rt::fail("sender dead");
    reply = std::move(**got);
    break;
  }
  if (!reply) co_return rt::fail("timeout connecting");
  // Error and unreadable replies become failures here, so callers see only connect or announce
  // responses and must check which one they got.
  if (auto* e = std::get_if<UdpErrorResponse>(&*reply)) co_return rt::fail(fmt::format("remote errored: {}", e->message));
  if (std::holds_alternative<UdpUnknownResponse>(*reply))
    co_return rt::fail("remote replied with something we could not parse");
  co_return std::move(*reply);
}

}  // namespace libpeerweave
