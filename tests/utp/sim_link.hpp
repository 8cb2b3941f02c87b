#pragma once
// Two streams joined by an in-memory link on a virtual clock: seeded loss, duplication and
// reordering, an optional MTU limit, and a scheduler that polls each stream when it is woken or its
// deadline comes. Deterministic and free of real waiting.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/virtual_socket.hpp"

namespace libpeerweave::utp::test {

struct VirtualClock {
  Instant now = Instant{} + std::chrono::hours(1);
};

struct LinkFaults {
  double loss = 0;
  double duplicate = 0;
  Duration delay = 10ms;
  Duration jitter = 0ms;  // uniform extra delay, which reorders packets
  std::size_t mtu_payload = 0;  // datagrams longer than this fail with EMSGSIZE (0: no limit)
};

class Sim;

// One end: a StreamLink that puts datagrams on the simulated wire.
class SimEnd : public StreamLink {
 public:
  SimEnd(Sim* sim, int side) : sim_(sim), side_(side) {}
  Instant now() override;
  SendOutcome send(const Endpoint& to, std::span<const std::span<const std::uint8_t>> parts, std::size_t total,
                   bool is_control) override;

  std::unique_ptr<VirtualSocket> stream;
  std::optional<PollResult> result;      // once finished or failed
  std::optional<Instant> wake_at;
  bool woken = true;
  std::vector<std::vector<std::uint8_t>> sent;  // every datagram, when recording
  bool record = false;
  bool full = false;  // the socket refuses datagrams

 private:
  Sim* sim_;
  int side_;
};

class Sim {
 public:
  explicit Sim(LinkFaults f, std::uint32_t seed = 1) : faults(f), rng(seed) {}

  VirtualClock clock;
  LinkFaults faults;
  std::mt19937_64 rng;
  SimEnd ends[2] = {SimEnd(this, 0), SimEnd(this, 1)};
  // (delivery time, order) → (destination side, bytes)
  std::multimap<Instant, std::pair<int, std::vector<std::uint8_t>>> wire;
  // Datagrams for a side that has no stream yet (the connecting side before the SYN-ACK).
  std::function<void(int side, const UtpMessage&)> on_orphan;
  // Chosen datagrams to lose, on top of the random loss.
  std::function<bool(int to, const std::vector<std::uint8_t>&)> drop;

  Waker waker_for(int side) {
    return [this, side] { ends[side].woken = true; };
  }

  void make_stream(int side, const ValidatedOpts& o, StreamCreation c) {
    ends[side].stream = std::make_unique<VirtualSocket>(o, clock.now, std::move(c), &ends[side], waker_for(side));
    ends[side].woken = true;
  }

  // Runs until `done` holds or nothing more can happen; false when it stalled or hit the limit.
  bool run(const std::function<bool()>& done, Duration limit = std::chrono::hours(2)) {
    const Instant end = clock.now + limit;
    Instant last = clock.now;
    std::uint64_t spins = 0;
    while (!done()) {
      if (clock.now != last) {
        last = clock.now;
        spins = 0;
      } else if (++spins > 1000000) {
        return false;  // busy without time passing: a livelock
      }
      deliver_due();
      bool progressed = false;
      for (auto& e : ends) {
        if (!e.stream || e.result) continue;
        if (e.woken || (e.wake_at && *e.wake_at <= clock.now)) {
          e.woken = false;
          PollResult r = e.stream->utp_stream_poll();
          if (r.kind != PollResult::Kind::Pending) {
            e.result = r;
          } else {
            e.wake_at = r.wake_at;
          }
          progressed = true;
        }
      }
      if (app) progressed |= app();
      if (progressed) continue;
      std::optional<Instant> next;
      if (!wire.empty()) next = wire.begin()->first;
      for (auto& e : ends) {
        if (e.stream && !e.result && e.wake_at && (!next || *e.wake_at < *next)) next = e.wake_at;
      }
      if (!next) return done();
      if (*next > end) return false;
      if (*next > clock.now) clock.now = *next;
    }
    return true;
  }

  void deliver_due() {
    while (!wire.empty() && wire.begin()->first <= clock.now) {
      auto node = wire.extract(wire.begin());
      auto [side, bytes] = std::move(node.mapped());
      auto m = utp_deserialize_message(bytes);
      if (!m) continue;
      SimEnd& e = ends[side];
      if (!e.stream) {
        if (on_orphan) on_orphan(side, *m);
        continue;
      }
      if (e.result) continue;
      e.stream->push_incoming(std::move(*m));
      e.woken = true;
    }
  }

  void put(int to, std::vector<std::uint8_t> bytes) {
    if (drop && drop(to, bytes)) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < faults.loss) return;
    const int copies = u(rng) < faults.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Duration d = faults.delay;
      if (faults.jitter > 0ms) d += Duration(static_cast<std::int64_t>(u(rng) * static_cast<double>(faults.jitter.count())));
      wire.emplace(clock.now + d, std::make_pair(to, bytes));
    }
  }

  std::function<bool()> app;  // the application's step: reads and writes; true when it did something
};

inline Instant SimEnd::now() { return sim_->clock.now; }

inline StreamLink::SendOutcome SimEnd::send(const Endpoint&, std::span<const std::span<const std::uint8_t>> parts,
                                            std::size_t total, bool) {
  if (full) return {SendOutcome::Kind::SocketFull, {}};
  if (sim_->faults.mtu_payload && total > sim_->faults.mtu_payload)
    return {SendOutcome::Kind::Error, std::make_error_code(std::errc::message_size)};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (auto p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
  if (record) sent.push_back(bytes);
  sim_->put(1 - side_, std::move(bytes));
  return {};
}

}  // namespace libpeerweave::utp::test
