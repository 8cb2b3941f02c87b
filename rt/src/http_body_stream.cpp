/*
 * Turns an HTTP transfer into a body that a task reads piece by piece. open spawns the transfer
 * with a shared State as its sink and returns once the head is known or the transfer has failed.
 * From then on the sink queues chunks and next takes them out, each side using the mutex for the
 * state and the notification to wake the reader. A full queue pauses the transfer until the reader
 * has drained enough of it.
 */
#include <rt/http_body_stream.hpp>

#include <rt/notify.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace rt::http {

// The sink the client's strand fills and the reader drains. The head fields are written once,
// before `head` is set, and only read after the reader saw it set.
struct BodyStream::State final : BodySink {
  // At least 1: with a limit of 0 even an empty queue would count as full, and next resumes a
  // transfer only after taking a chunk out.
  explicit State(std::size_t limit) : limit(std::max<std::size_t>(limit, 1)) {}

  Status on_final_url(std::string_view url) override {
    final_url = url;
    return {};
  }
  Status on_head(int s, const Headers& h) override {
    {
      std::lock_guard lock(m);
      status = s;
      headers = h;
      head = true;
    }
    notify.notify_waiters();
    return {};
  }
  // The limit is tested before a chunk and not against its size. With a limit of 100 and 99 bytes
  // queued, a chunk of 50 is still taken, making 149; the next call pauses, and reading resumes
  // the transfer at 50 or fewer.
  bool ready_for_data() override {
    std::lock_guard lock(m);
    if (queued < limit) return true;
    paused = true;
    return false;
  }
  Status on_data(std::string_view chunk) override {
    {
      std::lock_guard lock(m);
      chunks.emplace_back(chunk);
      queued += chunk.size();
    }
    notify.notify_waiters();
    return {};
  }
  void on_resume_handle(std::function<void()> f) override {
    std::lock_guard lock(m);
    resume = std::move(f);
  }

  void finish(Result<Response> outcome) {
    {
      std::lock_guard lock(m);
      // A transfer that succeeded without reporting a head takes it from the response, or open
      // would go on waiting.
      if (outcome && !head) {
        status = outcome->status;
        headers = outcome->headers;
        final_url = outcome->final_url;
        head = true;
      }
      end = outcome ? Status{} : Status(std::move(outcome).error());
    }
    notify.notify_waiters();
  }

  const std::size_t limit;
  Notify notify;
  std::mutex m;
  // Guarded by m:
  bool head = false;
  int status = 0;
  Headers headers;
  std::string final_url;
  std::deque<std::string> chunks;
  std::size_t queued = 0;  // bytes in `chunks`
  bool paused = false;     // the transfer waits for `resume`
  std::function<void()> resume;
  std::optional<Status> end;  // the transfer is over
};

Task<void> BodyStream::run_transfer(Client client, Request request, std::shared_ptr<State> state) {
  auto outcome = co_await client.send(std::move(request));
  state->finish(std::move(outcome));
}

BodyStream::BodyStream(std::shared_ptr<State> state, JoinHandle<void> transfer)
    : state_(std::move(state)), transfer_(std::move(transfer)) {}

BodyStream::~BodyStream() = default;  // the handle's drop cancels an unfinished transfer

Task<Result<BodyStream>> BodyStream::open(Client client, Request request, std::size_t buffer_limit) {
  auto state = std::make_shared<State>(buffer_limit);
  request.sink = state;
  auto ex = co_await asio::this_coro::executor;
  auto transfer = spawn(ex, run_transfer(std::move(client), std::move(request), state));
  for (;;) {
    // Armed before the state is examined, so that a notification between the check and the wait is
    // not lost.
    auto armed = state->notify.arm();
    {
      std::lock_guard lock(state->m);
      // Tested before the end: a transfer that failed after its head still yields a stream, and
      // next reports the error.
      if (state->head) break;
      if (state->end && !*state->end) co_return state->end->error();
    }
    co_await armed.wait();
  }
  co_return BodyStream(std::move(state), std::move(transfer));
}

int BodyStream::status() const { return state_->status; }
const Headers& BodyStream::headers() const { return state_->headers; }
const std::string& BodyStream::final_url() const { return state_->final_url; }

Task<Result<std::optional<std::string>>> BodyStream::next() {
  // Keeps the state alive across the suspensions, whatever becomes of the stream object.
  auto st = state_;
  for (;;) {
    auto armed = st->notify.arm();
    std::function<void()> resume;
    std::optional<std::string> piece;
    {
      std::lock_guard lock(st->m);
      // Queued chunks go before the end, so data received ahead of a failure is still delivered.
      if (!st->chunks.empty()) {
        piece = std::move(st->chunks.front());
        st->chunks.pop_front();
        st->queued -= piece->size();
        // Half the limit, so that a reader just behind the network does not pause it per chunk.
        if (st->paused && st->queued <= st->limit / 2) {
          st->paused = false;
          // Copied under the lock but called after it, since resuming may lead back into sink
          // methods that lock m.
          resume = st->resume;
        }
      } else if (st->end) {
        if (!*st->end) co_return st->end->error();
        // An empty optional marks the end of the body; end stays set, so further calls return the
        // same.
        co_return std::optional<std::string>{};
      }
    }
    if (piece) {
      if (resume) resume();
      co_return std::move(piece);
    }
    co_await armed.wait();
  }
}

}  // namespace rt::http
