#pragma once
// Scripted stream halves and a coroutine runner for the peer protocol tests.

#include <rt/runtime.hpp>
#include <rt/time.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "libpeerweave-peer-protocol/peer_stream.hpp"

namespace libpeerweave::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class T>
T run(rt::Task<T> task) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return f.get();
}

// A single-threaded run time on virtual time: waits move the clock, nothing really sleeps.
struct Virtual {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> runtime;
  rt::Instant start = clock->now();
  Virtual() {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    runtime = std::move(*rt::Runtime::create(std::move(o)));
  }
  [[nodiscard]] double elapsed() const { return std::chrono::duration<double>(clock->now() - start).count(); }
  template <class T>
  T run(rt::Task<T> t) {
    return runtime->block_on(std::move(t));
  }
};

// Serves scripted chunks: each read returns at most the rest of the current chunk. After the
// last chunk it answers end of stream, an error, or never answers (`hang`).
class ScriptedReader final : public PeerReader {
 public:
  std::deque<Bytes> chunks;
  std::error_code error_at_end;
  bool hang = false;
  bool ready = false;  // try_read_some serves the chunks too (none once they are gone)
  int reads = 0;

  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    ++reads;
    if (chunks.empty()) {
      if (hang) co_await rt::sleep(std::chrono::hours(1));
      co_return IoResult{error_at_end, 0};
    }
    co_return serve(bufs);
  }
  std::optional<IoResult> try_read_some(std::array<MutByteSpan, 2> bufs) override {
    if (!ready || chunks.empty()) return std::nullopt;
    return serve(bufs);
  }

 private:
  IoResult serve(std::array<MutByteSpan, 2> bufs) {
    auto& c = chunks.front();
    std::size_t total = 0;
    for (auto& b : bufs) {
      std::size_t n = std::min(b.size(), c.size() - total);
      if (n) std::memcpy(b.data(), c.data() + total, n);
      total += n;
    }
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(total));
    if (c.empty()) chunks.pop_front();
    return IoResult{{}, total};
  }
};

// Records what it is given; takes at most `max_per_call` bytes a call unless a scripted answer
// is queued.
class RecordingWriter final : public PeerWriter {
 public:
  Bytes out;
  std::size_t max_per_call = SIZE_MAX;
  std::deque<IoResult> scripted;  // answered instead of taking bytes
  std::size_t ready = 0;          // bytes try_write_some takes before it answers "would wait"
  bool hang = false;              // write_some never completes
  int calls = 0;
  bool shut = false;

  std::optional<IoResult> try_write_some(ByteSpan data) override {
    std::size_t n = std::min({data.size(), max_per_call, ready});
    if (n == 0) return std::nullopt;
    ready -= n;
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return IoResult{{}, n};
  }

  rt::Task<IoResult> write_some(ByteSpan data) override {
    ++calls;
    if (hang) co_await rt::sleep(std::chrono::hours(1));
    if (!scripted.empty()) {
      auto r = scripted.front();
      scripted.pop_front();
      co_return r;
    }
    std::size_t n = std::min(data.size(), max_per_call);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoResult{{}, n};
  }
  rt::Task<std::error_code> shutdown() override {
    shut = true;
    co_return std::error_code{};
  }
};

}  // namespace libpeerweave::test
