#pragma once
// Shared pieces of the peer connection tests: in-memory byte pipes that behave like a socket's
// halves, a dialer that hands the far end of each connection to the test, a single-threaded run
// time on a virtual clock, byte helpers for scripted peers, and the log capture.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/log_capture.hpp"

namespace peer_test {

using namespace libpeerweave;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test_support::LogCapture;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One direction of a pipe. Every write is also logged whole, so tests can see how bytes were
// grouped into writes.
struct PipeState {
  std::mutex m;
  std::deque<std::uint8_t> data;          // guarded by m
  std::vector<Bytes> writes;              // guarded by m
  bool writer_gone = false;               // guarded by m
  bool reader_gone = false;               // guarded by m
  rt::Notify readable;

  std::vector<Bytes> take_writes() {
    std::lock_guard l(m);
    return std::exchange(writes, {});
  }
};

class PipeReader final : public PeerReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override {
    std::lock_guard l(s_->m);
    s_->reader_gone = true;
  }
  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    for (;;) {
      auto armed = s_->readable.arm();
      {
        std::lock_guard l(s_->m);
        if (!s_->data.empty()) {
          std::size_t n = 0;
          for (auto& b : bufs)
            for (std::size_t i = 0; i < b.size() && !s_->data.empty(); ++i, ++n) {
              b[i] = s_->data.front();
              s_->data.pop_front();
            }
          co_return IoResult{{}, n};
        }
        if (s_->writer_gone) co_return IoResult{{}, 0};
      }
      co_await armed.wait();
    }
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public PeerWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override { close(); }
  rt::Task<IoResult> write_some(ByteSpan data) override {
    {
      std::lock_guard l(s_->m);
      if (s_->reader_gone) co_return IoResult{std::make_error_code(std::errc::broken_pipe), 0};
      s_->data.insert(s_->data.end(), data.begin(), data.end());
      s_->writes.emplace_back(data.begin(), data.end());
    }
    s_->readable.notify_waiters();
    co_return IoResult{{}, data.size()};
  }
  rt::Task<std::error_code> shutdown() override {
    close();
    co_return std::error_code{};
  }

 private:
  void close() {
    {
      std::lock_guard l(s_->m);
      s_->writer_gone = true;
    }
    s_->readable.notify_waiters();
  }
  std::shared_ptr<PipeState> s_;
};

// Two ends of an in-memory connection; `to_far` carries what the near end writes.
struct Duplex {
  std::shared_ptr<PipeState> to_far = std::make_shared<PipeState>();
  std::shared_ptr<PipeState> to_near = std::make_shared<PipeState>();
  PeerHalves near() { return {std::make_unique<PipeReader>(to_near), std::make_unique<PipeWriter>(to_far)}; }
  PeerHalves far() { return {std::make_unique<PipeReader>(to_far), std::make_unique<PipeWriter>(to_near)}; }
};

// The far end of a connection the engine dialled.
struct Accepted {
  SocketAddr addr;
  PeerHalves halves;
  std::shared_ptr<PipeState> from_engine;  // what the engine wrote, write by write
};

// A TCP dialer over pipes. Each connect takes the next scripted answer: refuse, hang, or connect
// (after an optional virtual delay); a connection's far end goes to `accepted`.
class PipeDialer final : public TcpDialer {
 public:
  enum class Answer { connect, refuse, hang };
  struct Step {
    Answer answer = Answer::connect;
    rt::Duration delay{};
  };
  std::deque<Step> script;  // empty: connect at once
  int connects = 0;
  std::vector<rt::Instant> started;
  rt::mpsc::UnboundedSender<Accepted> accepted_tx;
  rt::mpsc::UnboundedReceiver<Accepted> accepted;

  PipeDialer() { std::tie(accepted_tx, accepted) = rt::mpsc::unbounded_channel<Accepted>(); }

 private:
  rt::Notify never_;

 public:

  rt::Task<Expected<PeerHalves, IoError>> connect(const SocketAddr& addr, const std::optional<std::string>&) override {
    ++connects;
    started.push_back(co_await rt::now());
    Step step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step.delay.count() > 0) co_await rt::sleep(step.delay);
    if (step.answer == Answer::hang) co_await never_.notified();
    if (step.answer == Answer::refuse) co_return unexpected(IoError{std::make_error_code(std::errc::connection_refused), {}});
    Duplex d;
    accepted_tx.send(Accepted{addr, d.far(), d.to_far});
    co_return d.near();
  }
};

inline std::shared_ptr<StreamConnector> pipe_connector(std::shared_ptr<PipeDialer> dialer) {
  StreamConnectorConfig c;
  c.tcp = std::move(dialer);
  return StreamConnector::create(std::move(c)).value();
}

// A single-threaded run time whose clock moves only when every task waits.
struct VirtualRuntime {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> rt = [this] {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    o.shutdown_grace = 200ms;
    return rt::Runtime::create(std::move(o)).value();
  }();

  template <class T>
  T run(rt::Task<T> t) {
    return rt->block_on(std::move(t));
  }
  rt::Duration since(rt::Instant t0) const { return clock->now() - t0; }
};

// Reads exactly n bytes; fewer at end of stream.
inline rt::Task<Bytes> read_exact(PeerReader& r, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto res = co_await r.read_some({MutByteSpan(out).subspan(got), MutByteSpan()});
    if (res.ec || res.n == 0) break;
    got += res.n;
  }
  out.resize(got);
  co_return out;
}

// False when the write failed.
inline rt::Task<bool> send(PeerWriter& w, Bytes b) { co_return !co_await write_all(w, b); }

inline Bytes handshake_bytes(const InfoHash& ih, const PeerId& id, std::uint64_t reserved = kOurReserved) {
  Handshake h{reserved, ih, id};
  Bytes out(kHandshakeLen);
  serialize_handshake(h, out);
  return out;
}

inline Bytes message_bytes(const PeerMessage& m, const PeerExtendedMessageIds& ids = {}) {
  Bytes out(1 << 20);
  auto n = serialize_peer_message(m, out, ids);
  if (!n) throw std::runtime_error("test message does not serialise: " + n.error().text());
  out.resize(*n);
  return out;
}

// A peer's extended handshake, written by hand so that any field can be left out.
inline Bytes ext_handshake_bytes(std::optional<std::uint8_t> ut_metadata, std::optional<std::uint32_t> metadata_size) {
  std::string dict = "d1:md";
  if (ut_metadata) dict += fmt::format("11:ut_metadatai{}e", *ut_metadata);
  dict += "6:ut_pexi1ee";
  if (metadata_size) dict += fmt::format("13:metadata_sizei{}e", *metadata_size);
  dict += "e";
  const auto len = static_cast<std::uint32_t>(dict.size() + 2);
  std::string msg{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                  static_cast<char>(len), 20, 0};
  msg += dict;
  return Bytes(msg.begin(), msg.end());
}

// Reads one length-prefixed message and decodes it into an owned copy.
inline rt::Task<std::optional<OwnedPeerMessage>> read_message(PeerReader& r) {
  auto len = co_await read_exact(r, 4);
  if (len.size() < 4) co_return std::nullopt;
  std::uint32_t l = (std::uint32_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
  auto body = co_await read_exact(r, l);
  if (body.size() < l) co_return std::nullopt;
  len.insert(len.end(), body.begin(), body.end());
  auto m = deserialize_peer_message(TwoPartBuffer(ByteSpan(len)));
  if (!m) co_return std::nullopt;
  co_return OwnedPeerMessage(m->first);
}

// A multi-threaded run time on the real clock, for loopback sockets.
inline std::unique_ptr<rt::Runtime> real_runtime() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  o.shutdown_grace = 500ms;
  return rt::Runtime::create(std::move(o)).value();
}

inline InfoHash info_hash_of(std::string_view s) { return sha1(as_bytes(s)); }
inline PeerId peer_id_of(std::string_view prefix) {
  PeerId id;
  std::memcpy(id.bytes.data(), prefix.data(), std::min<std::size_t>(prefix.size(), 20));
  return id;
}

inline SocketAddr v4(const char* ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}

}  // namespace peer_test
