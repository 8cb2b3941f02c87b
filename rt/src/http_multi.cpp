#include "http_multi.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace rt::http::detail {

namespace asio = boost::asio;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Multi::SocketWatch {
  explicit SocketWatch(const Strand& strand) : desc(strand) {}
  // `desc` holds a duplicate of curl's socket, ours to close. curl 7.88 closes a connection removed
  // with its transfer before it says to stop watching the socket; by then the number may name
  // another socket, even one another client watches on the same reactor, and deregistering it by
  // number would drop that one's watch. The duplicate's number stays ours until we close it.
  ~SocketWatch() { stop(); }
  // Aborts the waits and closes the duplicate; curl's own number stays open for curl.
  void stop() {
    removed = true;
    boost::system::error_code ignored;
    desc.close(ignored);
  }
  asio::posix::stream_descriptor desc;
  curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number, for curl
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool waiting_in = false;
  bool waiting_out = false;
  bool poll_posted = false;
  bool removed = false;
};

Multi::Multi(Executor ex) : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_) {}

Result<std::shared_ptr<Multi>> Multi::create(Executor ex, std::optional<std::size_t> max_idle) {
  ensure_curl_initialised();
  std::shared_ptr<Multi> m(new Multi(std::move(ex)));
  m->multi_ = curl_multi_init();
  if (m->multi_ == nullptr) return make_error(Errc::other, "could not create a connection pool");
  curl_multi_setopt(m->multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_callback);
  curl_multi_setopt(m->multi_, CURLMOPT_SOCKETDATA, m.get());
  curl_multi_setopt(m->multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_callback);
  curl_multi_setopt(m->multi_, CURLMOPT_TIMERDATA, m.get());
  if (max_idle) curl_multi_setopt(m->multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(*max_idle));
  return m;
}

Multi::~Multi() {
  if (multi_ == nullptr) return;
  // Stop watching before curl closes the sockets, so a reused descriptor number is never touched.
  for (auto& [fd, w] : sockets_) w->stop();
  sockets_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy());
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

void Multi::start(std::shared_ptr<Transfer> t, CompletionHandler handler) {
  t->id = next_id_.fetch_add(1, std::memory_order_relaxed);
  if (!t->handler_work) t->handler_work = executor_;
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = t->id, strand = strand_](asio::cancellation_type type) {
      using C = asio::cancellation_type;
      if ((type & (C::terminal | C::partial | C::total)) == C::none) return;
      asio::post(strand, [weak, id] {
        if (auto self = weak.lock()) self->stop(id, make_error(Errc::cancelled));
      });
    });
  }
  t->handler.emplace(std::move(handler));
  asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->add(std::move(t)); });
}

void Multi::add(std::shared_ptr<Transfer> t) {
  transfers_.emplace(t->id, t);
  if (BodySink* sink = t->sink()) {
    sink->on_resume_handle([weak = weak_from_this(), id = t->id, strand = strand_] {
      asio::post(strand, [weak, id] {
        if (auto self = weak.lock()) self->resume(id);
      });
    });
  }
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
    complete(std::move(t), make_error(Errc::other, curl_multi_strerror(rc)));
    return;
  }
  t->last_data = std::chrono::steady_clock::now();
  arm_total_timer(*t);
  arm_read_timer(*t);
}

void Multi::arm_total_timer(Transfer& t) {
  if (!t.timeout) return;
  t.total_timer.emplace(strand_);
  t.total_timer->expires_after(*t.timeout);
  t.total_timer->async_wait([weak = weak_from_this(), id = t.id, ms = t.timeout->count()](auto ec) {
    if (ec) return;
    if (auto self = weak.lock())
      self->stop(id, make_error(Errc::timeout, fmt::format("no complete response within {} ms", ms)));
  });
}

void Multi::arm_read_timer(Transfer& t) {
  if (!t.read_timeout) return;
  if (!t.read_timer) t.read_timer.emplace(strand_);
  // Data moves `last_data` on; the timer checks it when it fires instead of being reset per chunk.
  t.read_timer->expires_at(t.last_data + *t.read_timeout);
  t.read_timer->async_wait([weak = weak_from_this(), id = t.id](auto ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto it = self->transfers_.find(id);
    if (it == self->transfers_.end()) return;
    Transfer& tr = *it->second;
    if (std::chrono::steady_clock::now() < tr.last_data + *tr.read_timeout) {
      self->arm_read_timer(tr);
      return;
    }
    auto ms = tr.read_timeout->count();
    self->stop(id, make_error(Errc::read_timeout, fmt::format("no data for {} ms", ms)));
  });
}

void Multi::stop(std::uint64_t id, Error why) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;  // already done
  complete(it->second, std::move(why));
}

void Multi::resume(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;  // ended meanwhile
  // Delivers what curl held back at once (through the write callback) and asks for a time-out of
  // zero, which drives the transfer on from the strand's queue.
  curl_easy_pause(it->second->easy(), CURLPAUSE_CONT);
  drain_done();
}

void Multi::complete(std::shared_ptr<Transfer> t, Result<Response> outcome) {
  if (t->total_timer) t->total_timer->cancel();
  if (t->read_timer) t->read_timer->cancel();
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi_, t->easy());
  transfers_.erase(t->id);
  // The reply is handed back from this thread, and the awaiting run time may end as soon as it has
  // run, while this thread is still inside the post or still holds a copy of the task's strand.
  // The pass keeps that run time's io_context alive until those copies are gone: declared before
  // them, it is let go after them.
  std::shared_ptr<rt::detail::OutsidePosts> gate = std::move(t->handler_gate);
  rt::detail::OutsidePosts::Pass pass(gate);
  if (gate && !pass.admitted()) {
    // The task's run time abandoned it: its handler and executor reach into an io_context that is
    // gone or going.
    struct Refused {
      CompletionHandler h;
      Executor work;
    };
    rt::detail::keep_until_exit(std::make_shared<Refused>(Refused{std::move(*t->handler), std::move(t->handler_work)}));
    return;
  }
  // The tracked executor travels with the handler and is let go on the caller's side; the post
  // itself goes through an untracked copy.
  Executor work = std::move(t->handler_work);
  Executor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(target, [h = std::move(*t->handler), outcome = std::move(outcome), work = std::move(work)]() mutable {
    // The slot belongs to the awaiting task: clear it there, before resuming it.
    h.get_cancellation_slot().clear();
    std::move(h)(std::move(outcome));
  });
}

void Multi::drain_done() {
  std::vector<std::pair<std::uint64_t, CURLcode>> done;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    done.emplace_back(reinterpret_cast<Transfer*>(priv)->id, msg->data.result);
  }
  for (auto [id, code] : done) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    auto t = it->second;
    auto outcome = t->finish(code);
    complete(std::move(t), std::move(outcome));
  }
}

int Multi::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* m = static_cast<Multi*>(self);
  if (what == CURL_POLL_REMOVE) {
    m->forget(fd);
    return 0;
  }
  m->watch(fd, what);
  return m->sockets_.contains(fd) ? 0 : -1;
}

void Multi::watch(curl_socket_t fd, int what) {
  auto& w = sockets_[fd];
  if (!w) {
    auto fresh = std::make_shared<SocketWatch>(strand_);
    boost::system::error_code ec;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) fresh->desc.assign(own, ec);
    if (own < 0 || ec) {
      if (own >= 0) ::close(own);
      sockets_.erase(fd);
      return;
    }
    fresh->fd = fd;
    w = std::move(fresh);
  }
  w->wanted = what;
  arm(w);
}

void Multi::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->stop();
  sockets_.erase(it);
}

void Multi::arm(const std::shared_ptr<SocketWatch>& w) {
  auto weak = weak_from_this();
  if ((w->wanted & CURL_POLL_IN) && !w->waiting_in) {
    w->waiting_in = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_read, [weak, w](auto ec) {
      w->waiting_in = false;
      if (ec || w->removed) return;
      if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_IN);
    });
  }
  if ((w->wanted & CURL_POLL_OUT) && !w->waiting_out) {
    w->waiting_out = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_write, [weak, w](auto ec) {
      w->waiting_out = false;
      if (ec || w->removed) return;
      if (auto self = weak.lock()) self->on_ready(w, CURL_CSELECT_OUT);
    });
  }
  // The reactor's waits are edge-triggered: readiness that came before they were queued (data
  // curl left unread, a socket writable from the start) raises no new edge. Look once now.
  pollfd p{w->desc.native_handle(), static_cast<short>(((w->wanted & CURL_POLL_IN) ? POLLIN : 0) |
                                     ((w->wanted & CURL_POLL_OUT) ? POLLOUT : 0)), 0};
  if (p.events == 0 || w->poll_posted || ::poll(&p, 1, 0) <= 0) return;
  int select = ((p.revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
               ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
  w->poll_posted = true;
  asio::post(strand_, [weak, w, select] {
    w->poll_posted = false;
    if (w->removed) return;
    if (auto self = weak.lock()) self->on_ready(w, select);
  });
}

void Multi::on_ready(const std::shared_ptr<SocketWatch>& w, int curl_select) {
  int running = 0;
  curl_multi_socket_action(multi_, w->fd, curl_select, &running);
  drain_done();
  if (!w->removed) arm(w);
}

int Multi::timer_callback(CURLM*, long timeout_ms, void* self) {
  auto* m = static_cast<Multi*>(self);
  if (timeout_ms < 0) {
    m->timer_.cancel();
    return 0;
  }
  // Never call back into curl from here: a zero time-out runs from the strand's queue.
  m->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  m->timer_.async_wait([weak = m->weak_from_this()](auto ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_timeout();
  });
  return 0;
}

void Multi::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_done();
}

}  // namespace rt::http::detail
