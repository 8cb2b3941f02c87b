// The dispatcher: datagram routing, connect and accept, SYN retransmission; and the stream tasks.
#include "socket_core.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "rt/log.hpp"

namespace libpeerweave::utp::detail {

// IPv6 addresses go in brackets, so that the colon before the port can be told from those in the
// address.
std::string ep_str(const Endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

namespace {

constexpr std::string_view kTarget = "libpeerweave_utp::socket";
constexpr std::string_view kSpawnTarget = "libpeerweave_utp::spawn_utils";
constexpr std::string_view kStreamTarget = "libpeerweave_utp::stream_dispatch";

std::string key_str(const StreamKey& k) {
  return fmt::format("({}, {})", ep_str(k.remote), k.id);
}

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses. Turning them back gives
// one form of each peer for the stream and connect tables; try_send() does the reverse.
Endpoint unmap(const Endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    return Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

// After one of these errors on_readable() goes on receiving; any other value ends the dispatcher.
// The caller takes EAGAIN and EWOULDBLOCK out beforehand, as they only mean that nothing is
// waiting.
bool transient_recv_error(int err) {
  return err == EMSGSIZE || err == ENETRESET || err == ECONNRESET || err == ECONNREFUSED || err == ECONNABORTED ||
         err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
}

// Answers a waiting connect or accept call with an error, once.
void fail_call(const std::shared_ptr<PendingCall>& call, UtpError::Kind kind, std::error_code io = {}) {
  // A call can be ended by delivery, by failure or by its caller giving up. Whichever comes first
  // sets done, and the others then leave the handler alone.
  if (call->done) return;
  call->done = true;
  // Written before the handler runs, because the resumed connect reads it to name the system's
  // error.
  if (call->io) *call->io = io;
  auto h = std::move(call->handler);
  call->handler = StreamHandler{};
  if (h) h(boost::system::error_code(make_error_code(kind)), UtpStream{});
}

}  // namespace

// ---- the socket's tasks ----

SpawnedTask::SpawnedTask(asio::strand<asio::any_io_executor> strand, rt::log::Span span, rt::CancellationToken token,
                         Body body)
    : strand_(std::move(strand)), span_(std::move(span)), body_(std::move(body)), token_(std::move(token)),
      beat_(strand_) {}

namespace {
// Holds the task weakly, so that waiting on the token does not keep it alive. The cancellation is
// posted because cancel() touches state that belongs to the task's strand.
rt::Task<void> cancel_when_fired(rt::CancellationToken token, std::weak_ptr<SpawnedTask> task,
                                 asio::strand<asio::any_io_executor> strand) {
  co_await token.cancelled();
  asio::post(strand, [task] {
    if (auto t = task.lock()) t->cancel();
  });
}
}  // namespace

// Returns before the task has run. Once the posted start is over, nothing here owns the task: the
// timer and the token wait hold it weakly. The body's run must therefore store a strong reference,
// as the stream and the socket do in life_.
std::shared_ptr<SpawnedTask> utp_spawn_logged(asio::strand<asio::any_io_executor> strand, rt::log::Span span,
                                              rt::CancellationToken token, SpawnedTask::Body body) {
  auto t = std::make_shared<SpawnedTask>(strand, std::move(span), token, std::move(body));
  // The wait on the token is made on the task's strand, as everything else of the task is: the
  // caller may run on another strand, and a token that fired already ends the task there.
  asio::post(strand, [t, token = std::move(token)]() mutable {
    if (t->ended_) return;
    // With a token that fired already, run is never called; cancel() goes straight to cut_short.
    if (token.is_cancelled()) {
      t->cancel();
      return;
    }
    // Stored before first_run(), which may end the task at once. finish() clears this field, and a
    // wait stored after that would outlast the task.
    t->token_wait_ = rt::spawn(t->strand_.get_inner_executor(), cancel_when_fired(std::move(token), t, t->strand_),
                               t->span_);
    t->first_run();
  });
  return t;
}

void SpawnedTask::first_run() {
  if (ended_) return;
  // Set before the body runs: the stream's body calls StreamTask::run(), which does nothing for a
  // task that has not started.
  started_ = true;
  {
    rt::log::SpanScope scope(span_);
    rt::log::trace(kSpawnTarget, "started");
    rt::log::trace(kSpawnTarget, "still running");
  }
  arm_beat();
  // Moved out first: the run may end the task, and the end empties the body.
  if (auto run = std::move(body_.run)) run(*this);
}

// A one-shot timer that its own handler arms again. The weak reference keeps the heartbeat from
// extending the task's life, and the chain stops once the task has ended.
void SpawnedTask::arm_beat() {
  beat_.expires_after(kStillRunningEvery);
  beat_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto t = weak.lock();
    if (ec || !t || t->ended_) return;
    rt::log::SpanScope scope(t->span_);
    rt::log::trace(kSpawnTarget, "still running");
    t->arm_beat();
  });
}

// The body's own way to end. Unlike cancel() it does not call cut_short, so the caller has to
// clean up after it, as StreamTask::run() does with drop_state().
void SpawnedTask::end(const std::optional<UtpError>& error) {
  if (ended_) return;
  finish();
  rt::log::SpanScope scope(span_);
  if (!error) rt::log::trace(kSpawnTarget, "finished");
  else if (error->kind == UtpError::Kind::TaskCancelled) rt::log::trace(kSpawnTarget, "task cancelled");
  else rt::log::debug(kSpawnTarget, "finished with error: {}", error->message());
}

void SpawnedTask::cancel() {
  if (ended_) return;
  rt::log::SpanScope scope(span_);
  if (!started_) rt::log::trace(kSpawnTarget, "started");  // a task is run once, whatever comes first
  // Marks the task ended before cut_short runs, so an end() or cancel() reached from there does
  // nothing.
  finish();
  // The body's state goes inside the task's span, before the end is told.
  auto cut_short = std::move(body_.cut_short);
  if (cut_short) cut_short();
  rt::log::trace(kSpawnTarget, "task cancelled");
}

// Shared by end() and cancel(), which both check ended_ first, so it runs once. Emptying run frees
// what its closure holds, and clearing token_wait_ lets go of the wait on the token.
void SpawnedTask::finish() {
  ended_ = true;
  beat_.cancel();
  body_.run = nullptr;
  token_wait_ = {};
}

// Hashes the raw socket address, so an IPv4 address and its IPv4-mapped IPv6 form differ. Peers
// have to be brought to one form with unmap() before a lookup.
std::size_t EndpointHash::operator()(const Endpoint& e) const {
  std::size_t h = e.port();
  const auto* p = reinterpret_cast<const unsigned char*>(e.data());
  for (std::size_t i = 0; i < e.size(); ++i) h = h * 131 + p[i];
  return h;
}

// ---- stream tasks ----

StreamTask::StreamTask(const std::shared_ptr<SocketCore>& core, StreamKey key)
    : core_(core), strand_(asio::make_strand(core->base_ex)), key_(std::move(key)), timer_(strand_) {}
StreamTask::~StreamTask() = default;

// Apart from the constructor because shared_from_this() works only once a shared_ptr owns the
// task. The wake callback is weak: the task owns vs, so a strong one would form a cycle and
// neither would be freed.
void StreamTask::init(const SocketCore& core, StreamCreation c) {
  std::weak_ptr<StreamTask> weak = shared_from_this();
  vs = std::make_unique<VirtualSocket>(core.opts, core.created_at, std::move(c), this, [weak] {
    if (auto t = weak.lock()) t->schedule();
  });
}

// May be called from any thread. The caller that turns scheduled_ from false to true posts the
// pass; the others only leave again_ set for the pass that is already due.
void StreamTask::schedule() {
  // A wake during a pass is taken by that pass's end, not posted again: each post is one more hop
  // through the scheduler.
  again_.store(true);
  if (scheduled_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->run_scheduled(); });
}

void StreamTask::run_scheduled() {
  // A few passes in a row at most: a stream that is woken without end leaves the thread to others.
  for (int pass = 0; pass < 8; ++pass) {
    // Cleared before the run, not after it, so that a wake arriving during the run is seen by the
    // check below.
    again_.store(false);
    run();
    if (again_.load()) continue;
    // Release first, then look once more. If exchange() returns true, a waker has already posted a
    // pass and this one may leave; if it returns false, this pass has taken the slot back and goes
    // on.
    scheduled_.store(false);
    // A wake between the check and the release saw the pass still scheduled and posted nothing.
    if (!again_.load() || scheduled_.exchange(true)) return;
  }
  // scheduled_ is still true here, so wakers post nothing and this remains the only pass under
  // way.
  asio::post(strand_, [self = shared_from_this()] { self->run_scheduled(); });
}

// Called on the dispatcher's strand, while vs is worked on the stream's own. The message therefore
// waits in the inbox until a pass takes it.
void StreamTask::push(UtpMessage m) {
  {
    std::lock_guard lock(inbox_m_);
    inbox_.push_back(std::move(m));
  }
  schedule();
}

// Swapping keeps the lock short and lets the two buffers reuse their memory; taken_ is empty on
// entry because each call clears it. Queued messages go in before the close, so data received
// earlier is not lost. The closed flag is never reset, so later passes call close_incoming()
// again.
void StreamTask::take_inbox() {
  bool closed = false;
  {
    std::lock_guard lock(inbox_m_);
    taken_.swap(inbox_);
    closed = inbox_closed_;
  }
  for (auto& m : taken_) vs->push_incoming(std::move(m));
  taken_.clear();
  if (closed) vs->close_incoming();
}

void StreamTask::set_span(const rt::log::Span& parent) {
  span_ = parent.child(rt::log::Level::debug, std::string(kStreamTarget), "utp_stream",
                       fmt::format("remote={}", ep_str(key_.remote)));
}

// Ties the stream to a SpawnedTask that ends when the token fires. Until the first run stores
// life_, run() returns at once, and messages pushed meanwhile wait in the inbox for that first
// pass.
void StreamTask::spawn(rt::CancellationToken token) {
  std::weak_ptr<StreamTask> weak = shared_from_this();
  life_.reset();
  utp_spawn_logged(strand_, span_, std::move(token),
                           {[weak](SpawnedTask& life) {
                              if (auto t = weak.lock()) {
                                t->life_ = life.shared_from_this();
                                t->run();
                              }
                            },
                            [weak] {
                              if (auto t = weak.lock()) t->drop_state(true);
                            }});
}

// Ends the stream's state and tells the dispatcher. A second call finds vs empty and posts
// nothing, so the stream is reported once.
void StreamTask::drop_state(bool cancelled) {
  timer_.cancel();
  // A read waiting on the stream ends with the cancellation, not with a dead dispatcher.
  if (vs && cancelled) utp_user_rx_push_error(*vs->user_rx(), UtpError(UtpError::Kind::TaskCancelled));
  const bool had = vs != nullptr;
  vs.reset();  // wakes both halves
  // Read by the dispatcher on its own strand. A datagram that arrives before the removal below is
  // handled finds the flag and is not pushed to a finished stream.
  dead_.store(true, std::memory_order_release);
  if (!had) return;
  const auto core = core_.lock();
  if (!core) return;
  // The stream table belongs to the socket's strand, so the removal is posted there. With the
  // dispatcher still running, on_shutdown() also gives the freed place to a cached SYN.
  asio::post(core->strand, [core, key = key_] {
    if (core->cancelled) core->forget_stream(key);
    else core->on_shutdown(key);
  });
}

// Only sets a flag and wakes the stream: the caller is on the dispatcher's strand and may not
// touch vs.
void StreamTask::close_incoming() {
  {
    std::lock_guard lock(inbox_m_);
    inbox_closed_ = true;
  }
  schedule();
}

// One pass over the stream, on its strand: take the inbox, poll, then either wait for the next
// deadline or end. Passes that come before the start or after the end are ignored, since wakes may
// still be queued then.
void StreamTask::run() {
  if (!vs || !life_ || !life_->started() || life_->ended()) return;
  rt::log::SpanScope scope(span_);
  // A fired token wins over further work: the dispatcher may have closed the socket already.
  if (life_->token_fired()) return life_->cancel();
  // A socket that is gone can neither send nor route for this stream: it ends like a cancelled one.
  const auto core = core_.lock();
  if (!core) return life_->cancel();
  take_inbox();
  PollResult r = vs->utp_stream_poll();
  if (r.kind == PollResult::Kind::Pending) {
    if (r.wake_at && *r.wake_at <= now()) {
      // A deadline already past needs no timer: the next pass runs at once.
      rt::log::trace(kStreamTarget, "failed arming poll timer, waking to repoll deadline={}",
                     r.wake_at->time_since_epoch().count());
      return schedule();
    }
    // Armed again only for a different deadline, as a pass may run for each datagram. expires_at()
    // cancels the earlier wait, whose handler then gets an error and returns. armed_ is emptied
    // when the timer fires, so the same deadline could be armed anew.
    if (r.wake_at && r.wake_at != armed_) {
      armed_ = r.wake_at;
      timer_.expires_at(*r.wake_at);
      timer_.async_wait([weak = std::weak_ptr<StreamTask>(shared_from_this())](boost::system::error_code ec) {
        if (ec) return;
        if (auto t = weak.lock()) {
          t->armed_.reset();
          t->schedule();
        }
      });
    }
    return;
  }
  // Ended before the state is dropped, so later passes and cancellations find an ended task.
  // Passing false leaves out the cancellation error, which would be wrong for a stream that ended
  // by itself.
  life_->end(r.kind == PollResult::Kind::Finished ? std::nullopt : std::optional<UtpError>(r.error));
  drop_state(false);
}

Instant StreamTask::now() {
  if (const auto core = core_.lock()) return core->clock();
  return std::chrono::steady_clock::now();
}

// Passes the stream itself as the waiter, so that a full socket schedules it again once there is
// room.
StreamLink::SendOutcome StreamTask::send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts,
                                         std::size_t total, bool is_control) {
  const auto core = core_.lock();
  if (!core) return {StreamLink::SendOutcome::Kind::Error, std::make_error_code(std::errc::bad_file_descriptor)};
  return core->send_datagram(to, parts, total, shared_from_this(), is_control);
}

// ---- socket core ----

SocketCore::SocketCore(udp::socket s, ValidatedOpts o, bool v6, bool dual, const rt::log::Span& parent,
                       rt::CancellationToken tok)
    : base_ex(s.get_executor()), strand(asio::make_strand(s.get_executor())), sock(std::move(s)), opts(o),
      created_at(std::chrono::steady_clock::now()), is_v6(v6), dual_stack(dual), given_token(std::move(tok)),
      token(given_token.child_token()),
      rbuf_(kRecvBatch * kRecvSize), syn_timer_(strand), rng_(std::random_device{}()) {
  local = sock.local_endpoint();
  // The socket outlives whoever made it: its span's parent is only the one its options name.
  span_ = parent.child(rt::log::Level::debug, std::string(kTarget), "utp_socket", "addr=" + ep_str(local));
  next_conn_id_ = static_cast<std::uint16_t>(rng_());
  sock.non_blocking(true);
}

// Microseconds since the socket was made, cut to 32 bits. The value wraps after 2^32 us, about
// 71.6 minutes, so only differences taken modulo 2^32 mean anything.
std::uint32_t SocketCore::timestamp_us(Instant t) const {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(saturating_since(t, created_at)).count());
}

// Needs a shared_ptr to the core, so it cannot be done in the constructor. The closures are weak
// because the core owns the task through life_.
void SocketCore::start() {
  std::weak_ptr<SocketCore> weak = shared_from_this();
  utp_spawn_logged(strand, span_, token,
                           {[weak](SpawnedTask& life) {
                              if (auto c = weak.lock()) {
                                c->life_ = life.shared_from_this();
                                c->wait_readable();
                              }
                            },
                            [weak] {
                              if (auto c = weak.lock()) c->shutdown();
                            }});
}

// Only fires the token; the work is done later on the strand, in shutdown(). deliver() starts
// streams with the same token, so they are cancelled too.
void SocketCore::cancel() { token.cancel(); }

void SocketCore::shutdown() {
  shutdown_calls();
  boost::system::error_code ignored;
  // Streams send from their own strands under a shared lock. The exclusive lock waits for them, so
  // the descriptor is not closed, and perhaps reused, in the middle of a send.
  std::unique_lock lock(sock_m_);
  sock.close(ignored);
}

void SocketCore::shutdown_calls() {
  // Set before any caller is answered: handlers that still run, and requests that still arrive,
  // check it and stop.
  cancelled = true;
  boost::system::error_code ignored;
  syn_timer_.cancel();
  sock.cancel(ignored);
  // Waiting callers learn that the dispatcher is gone; a handler dropped unanswered would end
  // the awaiting task without a word.
  auto connects = std::move(pending_connects_);
  // The entries were moved to a local first, so that the loop does not walk a container the
  // answered callers could change. A moved-from container has no promised content, hence the
  // clear().
  pending_connects_.clear();
  for (auto& [a, pc] : connects)
    for (auto& slot : pc.slots)
      if (slot) fail_call(slot->reply, UtpError::Kind::DispatcherDead);
  auto unregistered = std::move(unregistered_connects_);
  unregistered_connects_.clear();
  for (auto& [id, reply] : unregistered) fail_call(reply, UtpError::Kind::DispatcherDead);
  auto acceptors = std::move(acceptors_);
  acceptors_.clear();
  for (auto& a : acceptors) fail_call(a, UtpError::Kind::DispatcherDead);
  auto overflow = std::move(accept_overflow_);
  accept_overflow_.clear();
  for (auto& a : overflow) fail_call(a, UtpError::Kind::DispatcherDead);
  syn_cache_.clear();
  awaiting_.clear();
}

// Used when receiving has failed for good. Unlike shutdown() it leaves the socket open, so streams
// can still send, and close_incoming() tells them that nothing more will arrive.
void SocketCore::end_on_recv_error() {
  // Streams stay in the table, which keeps them, until they finish or their token fires.
  shutdown_calls();
  for (auto& [k, t] : streams_) t->close_incoming();
}

// msg is a callable, so the text is built only when trace logging is on. The caller must keep the
// result in a named local, because the span is in force only while that object lives.
template <class Msg>
rt::log::SpanScope SocketCore::on_control_span(Msg msg) const {
  if (!rt::log::enabled(rt::log::Level::trace, kTarget)) return rt::log::SpanScope(span_);
  return rt::log::SpanScope(span_.child(rt::log::Level::trace, std::string(kTarget), "on_control", "msg=" + msg()));
}

namespace {
// The streams' two call sites of the "socket full" line, each limited on its own: control packets,
// and data segments with their retransmissions.
RateLimit& control_full_log() {
  // Static, so the sockets of the whole process share this limit.
  static RateLimit l;
  return l;
}
RateLimit& data_full_log() {
  static RateLimit l;
  return l;
}
}  // namespace

// Called from the streams' strands and the dispatcher's at once, which the shared lock allows. It
// neither logs nor arms a wait; that is left to send_msg() and flush_awaiting(), which treat a
// full socket differently.
StreamLink::SendOutcome SocketCore::try_send(const Endpoint& to_in, iovec* iov, std::size_t niov, std::size_t& sent_len) {
  sent_len = 0;
  std::shared_lock lock(sock_m_);
  if (!sock.is_open())
    return {StreamLink::SendOutcome::Kind::Error, std::make_error_code(std::errc::bad_file_descriptor)};
  Endpoint to = to_in;
  // A dual-stack socket is an IPv6 one and takes IPv4 targets only in mapped form.
  if (dual_stack && to.address().is_v4())
    to = Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  msghdr msg{};
  msg.msg_name = to.data();
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = niov;
  const ssize_t sent = sys_sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    sent_len = static_cast<std::size_t>(sent);
    return {};
  }
  const int err = errno;
  // ENOBUFS counts as full as well: the packet may go out later, so the stream waits instead of
  // failing.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return {StreamLink::SendOutcome::Kind::SocketFull, {}};
  return {StreamLink::SendOutcome::Kind::Error, std::error_code(err, std::system_category())};
}

// The streams' way to send. The outcome goes back unchanged; a full socket also puts the stream on
// the waiting list and sees that a write wait is armed.
StreamLink::SendOutcome SocketCore::send_msg(const Endpoint& to, iovec* iov, std::size_t niov, std::size_t total,
                                             const std::shared_ptr<StreamTask>& waiter, RateLimit& full_log) {
  std::size_t sent = 0;
  const auto r = try_send(to, iov, niov, sent);
  switch (r.kind) {
    case StreamLink::SendOutcome::Kind::Sent:
      if (sent != total) rt::log::warn(kTarget, "sent a broken packet! actual_len={} expected_len={}", sent, total);
      break;
    case StreamLink::SendOutcome::Kind::SocketFull:
      if (waiter) {
        // One entry per stream: a stream refused again before the socket drains is already waiting.
        std::lock_guard lock(write_waiters_m_);
        if (std::none_of(write_waiters_.begin(), write_waiters_.end(),
                         [&](const std::weak_ptr<StreamTask>& w) { return w.lock() == waiter; }))
          write_waiters_.push_back(waiter);
      }
      // The socket's own wait belongs to the dispatcher's strand.
      if (!write_wait_armed_.exchange(true))
        asio::post(strand, [self = shared_from_this()] { self->arm_write_wait(); });
      if (auto skipped = full_log.check(5000))
        rt::log::debug(kTarget, "UDP socket full, could not send packet skipped_logs={}", *skipped);
      break;
    case StreamLink::SendOutcome::Kind::Error:
      // A closed socket is the dispatcher's end, not a send failure.
      if (std::shared_lock lock(sock_m_); sock.is_open())
        rt::log::debug(kTarget, "error sending to UDP socket addr={}, len={}: {}", ep_str(to), total, r.error.message());
      break;
  }
  return r;
}

// Gathers up to four parts into one datagram without copying them. total must be the sum of their
// sizes, since send_msg() compares it with what went out.
StreamLink::SendOutcome SocketCore::send_datagram(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts,
                                                  std::size_t total, const std::shared_ptr<StreamTask>& waiter,
                                                  bool is_control) {
  iovec iov[4];
  std::size_t n = 0;
  for (auto p : parts) {
    if (n == 4) break;
    // iovec has no const form; sendmsg only reads the bytes.
    iov[n].iov_base = const_cast<std::uint8_t*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  return send_msg(to, iov, n, total, waiter, is_control ? control_full_log() : data_full_log());
}

// Sends the dispatcher's own packets through a queue, so that one held by a full socket keeps its
// place. The bytes, at most 20, are copied, so the caller's buffer may go. The flush may fail a
// connect at once: look table entries up again after this call.
void SocketCore::send_awaiting(const Endpoint& to, std::span<const std::uint8_t> bytes, Own kind,
                               std::uint64_t connect_id) {
  AwaitingSend a{to, {}, std::min(bytes.size(), std::size_t{20}), kind, connect_id};
  std::memcpy(a.bytes.data(), bytes.data(), a.len);
  awaiting_.push_back(a);
  (void)flush_awaiting();
}

// Returns false if the socket is full and packets are still held; in that case the write wait will
// call it again. The refused packet stays at the front, which keeps the order.
bool SocketCore::flush_awaiting() {
  while (!awaiting_.empty() && !cancelled) {
    AwaitingSend& a = awaiting_.front();
    iovec iov{a.bytes.data(), a.len};
    std::size_t n = 0;
    // Not the streams' send: a failure here is reported only as its packet's own line.
    const auto r = try_send(a.to, &iov, 1, n);
    if (r.kind == StreamLink::SendOutcome::Kind::SocketFull) {
      wait_writable();
      return false;
    }
    // Copied and taken off the queue first, because fail_connect() below answers a caller, and no
    // reference into the queue should be held across that.
    const AwaitingSend sent = a;
    awaiting_.pop_front();
    const bool syn_failed = sent.kind == Own::Syn && (r.kind == StreamLink::SendOutcome::Kind::Error || n < sent.len);
    // Must come before fail_connect(), which empties the slot this call looks for.
    if (syn_failed) give_back_connection_id(sent.to, sent.connect_id, sent.bytes);
    if (sent.kind == Own::Syn && r.kind == StreamLink::SendOutcome::Kind::Sent && n < sent.len) {
      // A cut SYN cannot open a stream: the attempt goes rather than waiting for an answer.
      rt::log::warn(kTarget, "did not send full length, dropping len={} expected_len={} addr={}", n, sent.len,
                    ep_str(sent.to));
      fail_connect(sent.to, sent.connect_id, UtpError::Kind::DispatcherDead);
      continue;
    }
    if (r.kind != StreamLink::SendOutcome::Kind::Error) {
      // This connect found no free slot for its address. Its SYN has gone out now, so the call can
      // be refused.
      if (sent.kind == Own::Syn && unregistered_connects_.contains(sent.connect_id)) {
        rt::log::warn(kTarget, "too many concurrent connectins to {}", ep_str(sent.to));
        fail_connect(sent.to, sent.connect_id, UtpError::Kind::DispatcherDead);
      }
      continue;
    }
    if (sent.kind == Own::Reset)
      rt::log::debug(kTarget, "error sending ST_RESET: {} remote={}", r.error.message(), ep_str(sent.to));
    // An error ends the connect only for the first SYN. A failed retransmission is passed over,
    // and the next interval may send another.
    if (sent.kind == Own::Syn) fail_connect(sent.to, sent.connect_id, UtpError::Kind::ErrorSendingSyn, r.error);
  }
  // Reading stopped while packets were held; with the queue empty it starts again.
  if (read_paused_ && !cancelled) {
    read_paused_ = false;
    wait_readable();
  }
  return true;
}

void SocketCore::give_back_connection_id(const Endpoint& to, std::uint64_t connect_id,
                                         const std::array<std::uint8_t, 20>& syn) {
  // A held SYN was registered, and counted, before it went out; one that fails leaves the next id
  // where it was, unless a later attempt has moved it on since.
  const auto it = pending_connects_.find(to);
  if (it == pending_connects_.end()) return;
  if (std::none_of(it->second.slots.begin(), it->second.slots.end(),
                   [&](const auto& slot) { return slot && slot->id == connect_id; }))
    return;
  // Bytes 2 and 3 of the SYN hold its connection id. For id 100 the counter goes back only if it
  // stands at 102; at 104 another attempt has used 102 and it stays. A SYN that fails inside
  // on_connect_request() has not moved the counter yet, so nothing changes.
  const auto c = static_cast<std::uint16_t>((syn[2] << 8) | syn[3]);
  if (next_conn_id_ == static_cast<std::uint16_t>(c + 2)) next_conn_id_ = c;
}

bool SocketCore::first_syn_held(std::uint64_t connect_id) const {
  return std::any_of(awaiting_.begin(), awaiting_.end(),
                     [&](const AwaitingSend& a) { return a.kind == Own::Syn && a.connect_id == connect_id; });
}

// For callers on the dispatcher's strand, which may arm the wait directly. send_msg() runs on
// other strands and posts it. The flag keeps both from arming a second wait.
void SocketCore::wait_writable() {
  if (write_wait_armed_.exchange(true)) return;
  arm_write_wait();
}

void SocketCore::arm_write_wait() {
  if (!sock.is_open()) {
    // Without this the flag would stay set with no wait behind it.
    write_wait_armed_ = false;
    return;
  }
  sock.async_wait(udp::socket::wait_write, asio::bind_executor(strand, [self = shared_from_this()](auto ec) {
    rt::log::SpanScope scope(self->span_);
    // Cleared before anything is sent, so that a socket found full again can arm a new wait.
    self->write_wait_armed_ = false;
    // The dispatcher's own packets first: until they are out it receives nothing.
    if (!self->cancelled && !self->flush_awaiting()) return;
    std::vector<std::weak_ptr<StreamTask>> waiters;
    {
      std::lock_guard lock(self->write_waiters_m_);
      // Taken out under the lock and woken outside it. A stream that is refused again puts itself
      // back on the fresh list.
      waiters.swap(self->write_waiters_);
    }
    for (auto& w : waiters)
      if (auto t = w.lock()) t->schedule();
  }));
}

void SocketCore::wait_readable() {
  if (cancelled) return;
  // While the dispatcher's own packets are held it takes in nothing, so the queue cannot grow with
  // each datagram. flush_awaiting() sees read_paused_ and resumes.
  if (!awaiting_.empty()) {
    read_paused_ = true;
    return;
  }
  // The pending wait holds a strong reference, so the core lives until shutdown_calls() cancels
  // it. Errors other than an abort go on to on_readable(), where the receive call reports its own
  // errno.
  sock.async_wait(udp::socket::wait_read, asio::bind_executor(strand, [self = shared_from_this()](auto ec) {
    if (self->cancelled) return;
    if (ec == asio::error::operation_aborted) return;
    rt::log::SpanScope scope(self->span_);
    self->on_readable();
  }));
}

// Drains the socket in batches, routes each datagram, then serves cached SYNs and waits again. On
// a fatal error it returns without arming another wait.
void SocketCore::on_readable() {
  std::array<sockaddr_storage, kRecvBatch> from{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<mmsghdr, kRecvBatch> msgs{};
  // As many datagrams per wake-up as before: 128, so one busy socket does not hold the strand.
  for (std::size_t round = 0; round < 128 / kRecvBatch && !cancelled; ++round) {
    // rbuf_ is divided into kRecvBatch places of kRecvSize bytes; datagram k starts at k *
    // kRecvSize. The headers are set up in each round, because the kernel overwrites the name
    // length and flags.
    for (std::size_t k = 0; k < kRecvBatch; ++k) {
      iov[k] = {rbuf_.data() + k * kRecvSize, kRecvSize};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int got = sys_recvmmsg(sock.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (transient_recv_error(err)) {
        rt::log::trace(kTarget, "ignoring transient UDP recv error in uTP dispatcher: {}",
                       std::error_code(err, std::system_category()).message());
        // Uses up one round, so a run of such errors cannot hold the strand.
        continue;
      }
      const UtpError e = UtpError::with_io(UtpError::Kind::Recv, std::error_code(err, std::system_category()));
      rt::log::warn(kTarget, "error running dispatcher: {}", e.message());
      // end() does not run cut_short, so shutdown() is not called and the socket stays open;
      // end_on_recv_error() does the rest.
      if (life_) life_->end(e);
      end_on_recv_error();
      return;
    }
    for (int k = 0; k < got && !cancelled; ++k) {
      const auto& h = msgs[static_cast<std::size_t>(k)].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) {
        // Linux cuts an oversized datagram silently; its cut payload must not reach a stream.
        rt::log::trace(kTarget, "ignoring transient UDP recv error in uTP dispatcher: {}",
                       std::error_code(EMSGSIZE, std::system_category()).message());
        continue;
      }
      Endpoint ep;
      std::memcpy(ep.data(), &from[static_cast<std::size_t>(k)],
                  std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage)));
      // The kernel's length completes the endpoint after the raw copy.
      ep.resize(h.msg_namelen);
      utp_process_datagram(std::span(rbuf_.data() + static_cast<std::size_t>(k) * kRecvSize,
                                     static_cast<std::size_t>(msgs[static_cast<std::size_t>(k)].msg_len)),
                           unmap(ep));
    }
    // A batch that is not full means the queue was drained, so another call would most likely find
    // nothing. Held packets of its own also stop the dispatcher here.
    if (static_cast<std::size_t>(got) < kRecvBatch || !awaiting_.empty()) break;
  }
  cleanup_accept_queue();
  wait_readable();
}

// Bytes that do not parse are dropped without an answer. The span with the header's fields is
// built only under trace logging, since this runs for each datagram.
void SocketCore::utp_process_datagram(std::span<const std::uint8_t> bytes, const Endpoint& from) {
  auto m = utp_deserialize_message(bytes);
  if (!m) {
    rt::log::trace(kTarget, "error deserializing and validating UTP message len={} addr={}", bytes.size(),
                   ep_str(from));
    return;
  }
  std::optional<rt::log::SpanScope> scope;
  if (rt::log::enabled(rt::log::Level::trace, kTarget)) {
    const UtpHeader& h = m->header;
    scope.emplace(rt::log::Span(rt::log::Level::trace, std::string(kTarget), "on_recv",
                                fmt::format("from={} conn_id={} type={} seq_nr={} ack_nr={} payload={}", ep_str(from),
                                            h.connection_id, packet_type_name(h.htype), h.seq_nr, h.ack_nr,
                                            m->payload.size())));
  }
  utp_socket_on_recv(std::move(*m), from);
}

// Routes by sender and connection id. A live stream gets the message; with no stream, a SYN may
// open one, an ST_STATE may answer a connect, and other types are dropped.
void SocketCore::utp_socket_on_recv(UtpMessage m, const Endpoint& a) {
  const StreamKey k{a, m.header.connection_id};
  if (auto it = streams_.find(k); it != streams_.end()) {
    if (it->second->dead()) {
      rt::log::trace(kTarget, "stream dead, but wasn't cleaned up yet, this is probably a race key={}", key_str(k));
      // The entry is removed here without waiting for the posted on_shutdown(), whose own erase
      // then finds nothing.
      streams_.erase(it);
      return;
    }
    it->second->push(std::move(m));
    return;
  }
  rt::log::trace(kTarget, "no matching live streams key={}", key_str(k));
  switch (m.header.htype) {
    case UtpPacketType::ST_SYN: break;
    case UtpPacketType::ST_STATE: utp_on_syn_ack(a, m); return;
    default: rt::log::trace(kTarget, "dropping packet message={} addr={}", fmt_utp_message(m), ep_str(a)); return;
  }
  for (;;) {
    auto acc = take_acceptor();
    if (!acc) break;
    switch (utp_on_syn(m.header, a, acc)) {
      case SynOutcome::Consumed: return;
      // The peer repeated a SYN whose stream exists. The SYN is dropped, and the untouched accept
      // call goes back to the front to keep its turn.
      case SynOutcome::Clash: acceptors_.push_front(acc); return;
      case SynOutcome::AcceptorGone: continue;
      case SynOutcome::Full: acceptors_.push_front(acc); goto cache;
    }
  }
cache:
  if (syn_cache_.size() < 32) {
    syn_cache_.emplace_back(m.header, a);
    return;
  }
  rt::log::debug(kTarget, "dropping SYN, no more space to cache them and no acceptors available");
  // Carries the SYN's own connection id and sequence number back, so the sender can match the
  // reset to its attempt.
  UtpHeader rst;
  rst.htype = UtpPacketType::ST_RESET;
  rst.connection_id = m.header.connection_id;
  rst.ack_nr = m.header.seq_nr;
  std::array<std::uint8_t, 20> buf{};
  if (utp_serialize_header(rst, buf)) send_awaiting(a, buf, Own::Reset);
}

// Takes the first accept call still wanted, discarding abandoned ones. The call is then in no
// queue: the caller must deliver to it or put it back.
std::shared_ptr<PendingCall> SocketCore::take_acceptor() {
  while (!acceptors_.empty()) {
    auto a = acceptors_.front();
    acceptors_.pop_front();
    refill_acceptors();
    if (!a->done) return a;
  }
  return nullptr;
}

// Moves waiting calls up in order of arrival and drops those whose callers gave up meanwhile.
void SocketCore::refill_acceptors() {
  while (acceptors_.size() < kAcceptQueue && !accept_overflow_.empty()) {
    auto a = std::move(accept_overflow_.front());
    accept_overflow_.pop_front();
    if (!a->done) acceptors_.push_back(std::move(a));
  }
}

// Answers the call with the new stream. done is set first, so a cancellation queued on this strand
// finds the call finished. The user's halves are taken from vs before spawn(), because afterwards
// the stream's own strand may drop vs. The handler runs last.
void SocketCore::deliver(const std::shared_ptr<PendingCall>& call, const Endpoint& remote,
                         const std::shared_ptr<StreamTask>& t) {
  call->done = true;
  auto h = std::move(call->handler);
  call->handler = StreamHandler{};
  UtpStream s = make_stream(remote, t->vs->user_rx(), t->vs->user_tx(), base_ex);
  t->spawn(token);
  h(boost::system::error_code{}, std::move(s));
}

// Tries to open a stream for a SYN and tells the caller what becomes of both SYN and accept call.
// Only Consumed uses the call up; for Full and Clash it is still good and must be put back.
SocketCore::SynOutcome SocketCore::utp_on_syn(const UtpHeader& s, const Endpoint& a,
                                              const std::shared_ptr<PendingCall>& acceptor) {
  if (streams_.size() >= opts.max_active_streams) return SynOutcome::Full;
  // The stream receives under the SYN's id plus one: a SYN with id 100 is filed as 101, and 65535
  // wraps to 0. The lookup by the SYN's own id therefore misses it, which is why a repeated SYN
  // gets as far as this check.
  const StreamKey k{a, static_cast<std::uint16_t>(s.connection_id + 1)};
  if (streams_.contains(k)) {
    rt::log::debug(kTarget, "SYN clashes with an existing stream, ignoring recv_key={}", key_str(k));
    return SynOutcome::Clash;
  }
  if (acceptor->done || !acceptor->handler) return SynOutcome::AcceptorGone;
  auto t = std::make_shared<StreamTask>(shared_from_this(), k);
  t->set_span(acceptor->span);
  t->init(*this, utp_accept_creation(a, s, static_cast<std::uint16_t>(rng_())));
  // Registered before delivery, so the table already owns the stream when its user gets it.
  streams_[k] = t;
  rt::log::trace(kTarget, "created stream and passed to acceptor");
  deliver(acceptor, a, t);
  return SynOutcome::Consumed;
}

// Matches cached SYNs with waiting accept calls, oldest first, while there is room for streams. It
// has to be called whenever one of these may have changed: after receiving, on a new accept, and
// when a stream goes. Each turn uses up a SYN or an accept call, or returns, so the loop ends.
void SocketCore::cleanup_accept_queue() {
  while (streams_.size() < opts.max_active_streams && !syn_cache_.empty()) {
    auto [syn, from] = syn_cache_.front();
    syn_cache_.pop_front();
    auto acc = take_acceptor();
    if (!acc) {
      syn_cache_.emplace_front(syn, from);
      return;
    }
    switch (utp_on_syn(syn, from, acc)) {
      case SynOutcome::Consumed: break;
      case SynOutcome::Clash: acceptors_.push_front(acc); break;
      // The accept call was gone, not the SYN: it goes back to the front, and the next turn tries
      // another call.
      case SynOutcome::AcceptorGone: syn_cache_.emplace_front(syn, from); break;
      case SynOutcome::Full:
        rt::log::debug(kTarget, "cleanup_accept_queue: full remote={} connection_id={}", ep_str(from),
                       syn.connection_id);
        syn_cache_.emplace_front(syn, from);
        acceptors_.push_front(acc);
        return;
    }
  }
}

void SocketCore::on_accept_request(std::shared_ptr<PendingCall> call) {
  rt::log::SpanScope scope(span_);
  if (cancelled) return fail_call(call, UtpError::Kind::DispatcherDead);
  // Abandoned calls keep their place in the queue until a SYN finds them; a caller that waits for
  // room and gives up leaves nothing behind, so an accept loop with a time limit cannot grow it.
  if (acceptors_.size() < kAcceptQueue)
    acceptors_.push_back(std::move(call));
  else
    accept_overflow_.push_back(std::move(call));
  // A cached SYN may complete the new call right here.
  cleanup_accept_queue();
}

// Clears only the overflow list. Abandoned calls in the main queue are skipped by take_acceptor().
void SocketCore::on_accept_dropped() {
  rt::log::SpanScope scope(span_);
  std::erase_if(accept_overflow_, [](const auto& c) { return c->done; });
}

// Registers the attempt, sends its SYN and starts the retransmission timer if no other connect is
// pending. The answer comes later, from utp_on_syn_ack() or fail_connect(), or not at all if the
// caller gives up first.
void SocketCore::on_connect_request(std::shared_ptr<PendingCall> reply, const Endpoint& a, std::uint64_t id) {
  const auto span = on_control_span([&] { return fmt::format("ConnectRequest({}, {})", ep_str(a), id); });
  if (reply->done) return;
  if (cancelled) return fail_call(reply, UtpError::Kind::DispatcherDead);
  if (streams_.size() >= opts.max_active_streams) {
    rt::log::debug(kTarget, "too many connections, dropping connect request addr={}", ep_str(a));
    return fail_call(reply, UtpError::Kind::TooManyActiveConnections);
  }
  auto& pc = pending_connects_[a];
  std::uint16_t c = next_conn_id_;
  // Ids advance by two because a connection uses a pair, c and c + 1. With 100 taken by a stream
  // to this address, 102 is tried next; the 16-bit cast lets it wrap.
  while (streams_.contains(StreamKey{a, c})) {
    c = static_cast<std::uint16_t>(c + 2);
    next_conn_id_ = c;
  }
  const Instant now = clock();
  UtpHeader syn;
  syn.htype = UtpPacketType::ST_SYN;
  syn.connection_id = c;
  syn.timestamp_microseconds = timestamp_us(now);
  syn.wnd_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(opts.vsock_rx_bufsize, 0xFFFFFFFFu));
  syn.seq_nr = static_cast<std::uint16_t>(rng_());
  PendingConnect p;
  (void)utp_serialize_header(syn, p.syn);
  p.reply = std::move(reply);
  p.id = id;
  p.seq_nr = syn.seq_nr;
  p.last_sent_at = now;
  // Copied, since p is moved into its slot before the SYN is sent.
  const std::array<std::uint8_t, 20> syn_bytes = p.syn;
  if (pc.used == 4) {
    // No slot is left for it: its SYN still goes, and the call is refused once it went out.
    unregistered_connects_[id] = std::move(p.reply);
    send_awaiting(a, syn_bytes, Own::Syn, id);
    return;
  }
  // Registered before the send, which may fail the call at once and take the slot back.
  const bool was_empty = pending_connects_.size() == 1 && pc.used == 0;
  for (auto& slot : pc.slots) {
    if (!slot) {
      slot = std::move(p);
      ++pc.used;
      break;
    }
  }
  // pc must not be used after this call: if the send fails, fail_connect() may erase its map
  // entry.
  send_awaiting(a, syn_bytes, Own::Syn, id);
  // An attempt whose SYN could not be sent was not registered: the next one starts from the same id.
  const auto still = pending_connects_.find(a);
  if (still == pending_connects_.end()) return;
  if (std::any_of(still->second.slots.begin(), still->second.slots.end(), [&](const auto& slot) { return slot && slot->id == id; }))
    next_conn_id_ = static_cast<std::uint16_t>(next_conn_id_ + 2);
  // One timer serves all pending connects. If others were there already it is running, and arming
  // it again would put off their ticks.
  if (was_empty) arm_syn_timer();
}

// Ends one attempt with an error, whether it holds a slot or was refused one. An unknown id is
// ignored, as the caller may have withdrawn already. The attempt leaves the table before the
// caller is answered.
void SocketCore::fail_connect(const Endpoint& a, std::uint64_t id, UtpError::Kind kind, std::error_code io) {
  if (const auto u = unregistered_connects_.find(id); u != unregistered_connects_.end()) {
    auto reply = std::move(u->second);
    unregistered_connects_.erase(u);
    fail_call(reply, kind, io);
    return;
  }
  auto it = pending_connects_.find(a);
  if (it == pending_connects_.end()) return;
  for (auto& slot : it->second.slots) {
    if (slot && slot->id == id) {
      auto reply = std::move(slot->reply);
      slot.reset();
      // An address with no attempt left must not stay in the map: the SYN timer stops only when
      // the map is empty, and starts only for the first entry.
      if (--it->second.used == 0) pending_connects_.erase(it);
      fail_call(reply, kind, io);
      return;
    }
  }
}

// The caller has already been answered with a cancellation, so the slot is only cleared. A late
// SYN-ACK then finds no match and is dropped.
void SocketCore::on_connect_dropped(const Endpoint& a, std::uint64_t id) {
  const auto span = on_control_span([&] { return fmt::format("ConnectDropped({}, {})", ep_str(a), id); });
  if (unregistered_connects_.erase(id) > 0) return;
  auto it = pending_connects_.find(a);
  if (it == pending_connects_.end()) return;
  for (auto& slot : it->second.slots) {
    if (slot && slot->id == id) {
      slot.reset();
      if (--it->second.used == 0) pending_connects_.erase(it);
      return;
    }
  }
}

std::vector<std::uint64_t> SocketCore::pending_connect_ids() const {
  std::vector<std::uint64_t> ids;
  for (const auto& [a, pc] : pending_connects_)
    for (const auto& slot : pc.slots)
      if (slot) ids.push_back(slot->id);
  for (const auto& [id, reply] : unregistered_connects_) ids.push_back(id);
  return ids;
}

// A place has become free, so a SYN cached for lack of room may now open its stream.
void SocketCore::on_shutdown(const StreamKey& k) {
  const auto span = on_control_span([&] { return fmt::format("Shutdown({})", key_str(k)); });
  rt::log::trace(kTarget, "removing stream key={}", key_str(k));
  streams_.erase(k);
  cleanup_accept_queue();
}

void SocketCore::arm_syn_timer() {
  if (cancelled) return;
  // Restarted, the interval's next tick comes a full 100 ms after the request that armed it.
  syn_tick_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // The new generation number silences a handler of the earlier wait that was already queued and
  // could no longer be cancelled.
  wait_syn_tick(++syn_timer_gen_);
}

void SocketCore::wait_syn_tick(std::uint64_t gen) {
  syn_timer_.expires_at(syn_tick_at_);
  syn_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || self->cancelled || gen != self->syn_timer_gen_) return;
    rt::log::SpanScope scope(self->span_);
    self->utp_retransmit_syns(self->clock());
    // An interval: the ticks stay on their 100 ms grid, however long this one took.
    self->syn_tick_at_ += std::chrono::milliseconds(100);
    // With nothing pending the timer stops; the next first connect arms it again.
    if (!self->pending_connects_.empty()) self->wait_syn_tick(gen);
  });
}

// Each interval counts from the previous send, so repeats go out no earlier than 200, 650, 1550
// and 3350 ms after the first SYN, each at the next 100 ms tick.
void SocketCore::utp_retransmit_syns(Instant now) {
  static constexpr Duration kIntervals[] = {200ms, 450ms, 900ms, 1800ms};
  // Collected first and sent after the loop: sending may flush a held SYN, whose failure erases
  // entries from the map being walked.
  std::vector<std::pair<Endpoint, std::array<std::uint8_t, 20>>> due;
  for (auto& [a, pc] : pending_connects_) {
    for (auto& slot : pc.slots) {
      // A SYN still held by a full socket is not sent again behind itself.
      if (!slot || slot->retransmissions >= 4 || first_syn_held(slot->id)) continue;
      if (saturating_since(now, slot->last_sent_at) < kIntervals[slot->retransmissions]) continue;
      const std::uint32_t ts = timestamp_us(now);
      // Only the timestamp in bytes 4 to 7 is renewed. The sequence number stays, so an answer to
      // either copy still matches the slot.
      slot->syn[4] = static_cast<std::uint8_t>(ts >> 24);
      slot->syn[5] = static_cast<std::uint8_t>(ts >> 16);
      slot->syn[6] = static_cast<std::uint8_t>(ts >> 8);
      slot->syn[7] = static_cast<std::uint8_t>(ts);
      slot->last_sent_at = now;
      // After the fourth repeat the slot stays without further sends until an answer comes or the
      // caller gives up.
      ++slot->retransmissions;
      due.emplace_back(a, slot->syn);
    }
  }
  for (auto& [a, bytes] : due) {
    rt::log::trace(kTarget, "retransmitting uTP ST_SYN addr={}", ep_str(a));
    send_awaiting(a, bytes, Own::SynRetransmission);
  }
}

// Turns a pending connect into a stream when an ST_STATE from its address arrives. With the stream
// table full the packet is dropped but the attempt stays, so a later answer can still complete it.
void SocketCore::utp_on_syn_ack(const Endpoint& a, const UtpMessage& m) {
  const UtpHeader& h = m.header;
  std::optional<rt::log::SpanScope> scope;
  if (rt::log::enabled(rt::log::Level::trace, kTarget))
    scope.emplace(rt::log::Span(rt::log::Level::trace, std::string(kTarget), "on_maybe_connect_ack",
                                fmt::format("addr={} seq_nr={} ack_nr={}", ep_str(a), h.seq_nr, h.ack_nr)));
  if (streams_.size() >= opts.max_active_streams) {
    rt::log::trace(kTarget, "dropping potential SYN-ACK packet, too many active streams active_streams={} msg={}",
                   streams_.size(), fmt_utp_message(m));
    return;
  }
  auto it = pending_connects_.find(a);
  if (it == pending_connects_.end()) {
    rt::log::trace(kTarget, "dropping packet, noone is connecting, and no registered streams msg={}",
                   fmt_utp_message(m));
    return;
  }
  std::optional<PendingConnect> p;
  for (auto& slot : it->second.slots) {
    // Up to four attempts to one address may be open, and the acknowledged sequence number tells
    // whose SYN was answered.
    if (slot && slot->seq_nr == h.ack_nr) {
      p = std::move(slot);
      slot.reset();
      break;
    }
  }
  if (!p) {
    rt::log::debug(kTarget, "dropping packet. we are connecting to this addr, but ack_nr doens't match msg={}",
                   fmt_utp_message(m));
    return;
  }
  if (--it->second.used == 0) pending_connects_.erase(it);
  const Instant now = clock();
  const StreamKey k{a, h.connection_id};
  if (streams_.contains(k))
    rt::log::warn(kTarget, "bug: a stream already existed with key. It should have been checked beforehand. key={}",
                  key_str(k));
  auto t = std::make_shared<StreamTask>(shared_from_this(), k);
  t->set_span(p->reply->span);
  // The time is measured from the last SYN sent, since last_sent_at moves with each
  // retransmission.
  t->init(*this, utp_connect_creation(a, h, saturating_since(now, p->last_sent_at)));
  streams_[k] = t;
  // deliver() calls the handler without a check of its own, so a call that is already over has to
  // be caught here.
  if (p->reply->done || !p->reply->handler) {
    rt::log::debug(kTarget, "connecting receiver is dead. dropping recv_key={}", key_str(k));
    streams_.erase(k);
    return;
  }
  rt::log::trace(kTarget, "created stream and passed to connector recv_key={}", key_str(k));
  deliver(p->reply, a, t);
}

}  // namespace libpeerweave::utp::detail
