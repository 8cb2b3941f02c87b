#pragma once
// Shared pieces of the tracker tests: a run time on a virtual clock, a log capture, a stats provider
// the test steers, and a scripted UDP tracker that runs on the test's own run time.

#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"

#include <rt/log.hpp>
#include <rt/notify.hpp>
#include <rt/runtime.hpp>
#include <rt/spawn.hpp>
#include <rt/time.hpp>

#include "support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tracker_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// A single-threaded run time whose time moves only when the test or an idle block_on moves it.
struct VirtualRt {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> rt;
  rt::Instant start;

  VirtualRt() {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    o.shutdown_grace = 200ms;
    auto r = rt::Runtime::create(std::move(o));
    EXPECT_TRUE(r.ok());
    rt = std::move(r).value();
    start = clock->now();
  }
  rt::Executor ex() const { return rt->executor(); }
  rt::Duration elapsed() const { return clock->now() - start; }
};

using test_support::LogCapture;

// Stats the test sets, and the clock times at which they were read.
struct StatsBox {
  std::mutex m;
  libpeerweave::TrackerStats stats;
  std::function<libpeerweave::TrackerStats(rt::Instant)> by_time;  // overrides `stats` when set
  std::vector<rt::Instant> reads;
  std::shared_ptr<rt::Clock> clock;

  void set(libpeerweave::TrackerStats s) {
    std::lock_guard lock(m);
    stats = s;
  }
};

class FakeStats final : public libpeerweave::TrackerStatsProvider {
 public:
  explicit FakeStats(std::shared_ptr<StatsBox> box) : box_(std::move(box)) {}
  libpeerweave::TrackerStats get_stats() override {
    std::lock_guard lock(box_->m);
    const rt::Instant now = box_->clock ? box_->clock->now() : rt::Instant{};
    box_->reads.push_back(now);
    return box_->by_time ? box_->by_time(now) : box_->stats;
  }

 private:
  std::shared_ptr<StatsBox> box_;
};

// A live torrent that received `downloaded` of `total` bytes since it started; `finished` when that
// completed its download.
inline libpeerweave::TrackerStats live_stats(bool needs_peers, std::uint64_t downloaded = 0, std::uint64_t total = 1000,
                                             bool finished = false) {
  libpeerweave::TrackerStats s;
  s.state = libpeerweave::TrackerTorrentState::live;
  s.downloaded = downloaded;
  s.total_bytes = total;
  s.left = total > downloaded ? total - downloaded : 0;
  s.finished = finished;
  s.needs_peers = needs_peers;
  return s;
}

// A name for tracker URLs that no other test (or repetition) of this process uses, so the
// process-wide cooldown table holds nothing of theirs.
inline std::string unique_name() {
  static std::atomic<int> n{0};
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(++n);
}

inline libpeerweave::InfoHash hash_of(std::uint8_t first) {
  libpeerweave::InfoHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

inline libpeerweave::PeerId test_peer_id() {
  libpeerweave::PeerId p;
  const char* text = "-pW9100-abcdefghijkl";
  std::copy(text, text + 20, p.bytes.begin());
  return p;
}

// A context as the stream builds it, with the receiving end of its peer channel.
struct TestContext {
  std::shared_ptr<StatsBox> box = std::make_shared<StatsBox>();
  std::shared_ptr<libpeerweave::TrackerAnnounceContext> ctx = std::make_shared<libpeerweave::TrackerAnnounceContext>();
  rt::mpsc::Receiver<libpeerweave::SocketAddr> peers;

  explicit TestContext(std::shared_ptr<rt::Clock> clock = nullptr) {
    box->clock = std::move(clock);
    ctx->stats = std::make_unique<FakeStats>(box);
    std::tie(ctx->peer_sender, peers) = rt::mpsc::channel<libpeerweave::SocketAddr>(libpeerweave::kTrackerPeerChannelCapacity);
    ctx->announce_semaphore = std::make_shared<rt::Semaphore>(libpeerweave::kTrackerAnnouncePermits);
    ctx->info_hash = hash_of(1);
    ctx->peer_id = test_peer_id();
    ctx->key = 0xDEADBEEF;
    ctx->port = 4240;
  }
  std::vector<libpeerweave::SocketAddr> drain() {
    std::vector<libpeerweave::SocketAddr> out;
    while (auto a = peers.try_recv()) out.push_back(*a);
    return out;
  }
};

// ---- UDP tracker replies -------------------------------------------------------------------

inline void put_be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get_be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline std::uint32_t action_of(const Bytes& request) { return get_be32(request, 8); }
inline std::uint32_t tid_of(const Bytes& request) { return get_be32(request, 12); }

inline Bytes connect_reply(std::uint32_t tid, std::uint64_t cid) {
  Bytes b;
  put_be(b, 0, 4);
  put_be(b, tid, 4);
  put_be(b, cid, 8);
  return b;
}
inline Bytes announce_reply(std::uint32_t tid, std::uint32_t interval, const std::vector<udp::endpoint>& peers = {}) {
  Bytes b;
  put_be(b, 1, 4);
  put_be(b, tid, 4);
  put_be(b, interval, 4);
  put_be(b, 3, 4);  // leechers
  put_be(b, 4, 4);  // seeders
  for (const auto& p : peers) {
    if (p.address().is_v4()) {
      put_be(b, p.address().to_v4().to_uint(), 4);
    } else {
      auto a = p.address().to_v6().to_bytes();
      b.insert(b.end(), a.begin(), a.end());
    }
    put_be(b, p.port(), 2);
  }
  return b;
}
inline Bytes error_reply(std::uint32_t tid, std::string_view text) {
  Bytes b;
  put_be(b, 3, 4);
  put_be(b, tid, 4);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct Datagram {
  Bytes bytes;
  udp::endpoint from;
  rt::Instant at;
};
struct ScriptedReply {
  Bytes bytes;
  rt::Duration delay{0};
  bool from_other_socket = false;  // sent from a second socket, another address than the tracker's
};
// Given the n-th datagram (from 0), the replies to send.
using Script = std::function<std::vector<ScriptedReply>(const Datagram&, std::size_t n)>;

enum class Bind { v4, v6, dual };

inline udp::socket bound_socket(const rt::Executor& ex, Bind bind) {
  if (bind == Bind::v4) return udp::socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (bind == Bind::v6) return udp::socket(ex, udp::endpoint(asio::ip::make_address("::1"), 0));
  udp::socket s(ex, udp::v6());
  s.set_option(asio::ip::v6_only(false));
  s.bind(udp::endpoint(udp::v6(), 0));
  return s;
}

// A UDP tracker on loopback that answers by script; runs as tasks of the test's run time. A dual
// tracker listens on [::] and sees IPv4 senders in their IPv4-mapped form.
//
// Its tasks share ownership of the sockets and records: aborting a task only posts the cancellation,
// which reaches the pending receive through a handler that points into the socket, so the socket must
// live until the task has ended, not just until this object goes.
class ScriptedUdpTracker {
 public:
  ScriptedUdpTracker(const rt::Executor& ex, Script script, Bind bind = Bind::v4)
      : st_(std::make_shared<State>(bound_socket(ex, bind), bound_socket(ex, bind), std::move(script))) {
    task_ = rt::spawn(ex, serve(st_));
  }
  ~ScriptedUdpTracker() {
    task_.abort();
    for (auto& d : st_->delayed) d.abort();
  }
  ScriptedUdpTracker(const ScriptedUdpTracker&) = delete;
  ScriptedUdpTracker& operator=(const ScriptedUdpTracker&) = delete;

  udp::endpoint endpoint() const { return st_->socket.local_endpoint(); }
  const std::vector<Datagram>& received() const { return st_->received; }
  std::size_t count_action(std::uint32_t action) const {
    return static_cast<std::size_t>(std::count_if(st_->received.begin(), st_->received.end(),
                                                  [&](const Datagram& d) { return action_of(d.bytes) == action; }));
  }

  // Answers connects with connection id `cid` and announces with `interval` and `peers`.
  static Script answering(std::uint32_t interval, std::vector<udp::endpoint> peers = {}, std::uint64_t cid = 0x1122334455667788) {
    return [=](const Datagram& d, std::size_t) -> std::vector<ScriptedReply> {
      if (action_of(d.bytes) == 0) return {{connect_reply(tid_of(d.bytes), cid)}};
      return {{announce_reply(tid_of(d.bytes), interval, peers)}};
    };
  }

 private:
  struct State {
    State(udp::socket s, udp::socket o, Script sc) : socket(std::move(s)), other(std::move(o)), script(std::move(sc)) {}
    udp::socket socket;
    udp::socket other;
    Script script;
    std::vector<Datagram> received;
    std::vector<rt::JoinHandle<void>> delayed;
  };

  static rt::Task<void> serve(std::shared_ptr<State> st) {
    Bytes buf(2048);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const rt::Instant at = co_await rt::now();
      st->received.push_back({Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from, at});
      for (auto& r : st->script(st->received.back(), st->received.size() - 1)) {
        if (r.delay == rt::Duration::zero()) {
          send(*st, r, from);
        } else {
          auto ex = co_await asio::this_coro::executor;
          st->delayed.push_back(rt::spawn(ex, send_later(st, r, from)));
        }
      }
    }
  }
  // Holds the state weakly: the delayed handles live in it.
  static rt::Task<void> send_later(std::weak_ptr<State> weak, ScriptedReply r, udp::endpoint to) {
    co_await rt::sleep(r.delay);
    if (auto st = weak.lock()) send(*st, r, to);
  }
  static void send(State& st, const ScriptedReply& r, const udp::endpoint& to) {
    boost::system::error_code ec;
    (r.from_other_socket ? st.other : st.socket).send_to(asio::buffer(r.bytes), to, 0, ec);
  }

  std::shared_ptr<State> st_;
  rt::JoinHandle<void> task_;
};

}  // namespace tracker_test
