#pragma once
// A connection handler for tests: records what the connection reports and answers as configured.

#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "peer_connection.hpp"

namespace peer_test {

class RecordingHandler final : public PeerConnectionHandler {
 public:
  // Configuration.
  std::optional<std::string> refuse_handshake;   // on_peer_handshake fails with this
  std::optional<std::string> stop_on_message;    // handle_message fails with this after recording
  std::optional<std::size_t> bitfield_len;       // announce a bitfield message of this many bytes
  bool busy = false;                             // awaits_data
  std::function<bool(std::uint32_t)> announce = [](std::uint32_t) { return true; };
  std::optional<std::string> chunk_error;         // read_chunk fails with this

  // What happened.
  std::vector<Duration> connected;
  std::vector<std::pair<Handshake, ConnectionKind>> handshakes;
  std::vector<std::string> messages;  // record forms, extended handshakes included
  std::uint64_t uploaded = 0;
  rt::Notify event;                   // after every recorded message

  void on_transport_connected(Duration d) override { connected.push_back(d); }
  HandlerResult on_peer_handshake(const Handshake& h, ConnectionKind k) override {
    handshakes.emplace_back(h, k);
    if (refuse_handshake) return unexpected(ErrorValue::msg(*refuse_handshake));
    return Ok{};
  }
  void build_extended_handshake(ExtendedHandshake&) override {}
  bool has_pieces_to_announce() override { return bitfield_len.has_value(); }
  Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan out) override {
    if (*bitfield_len > out.size()) return unexpected(ErrorValue::msg("bitfield does not fit"));
    Bytes bits(*bitfield_len - 5, 0xFF);
    return serialize_peer_message(PeerMessage{msg::Bitfield{bits}}, out).value();
  }
  std::size_t bitfield_message_len() override { return bitfield_len.value_or(0); }
  bool awaits_data() override { return busy; }
  HandlerResult on_extended_handshake(const ExtendedHandshake& h) override {
    messages.push_back("ExtendedHandshake(" + h.m.record_form() + ")");
    event.notify_waiters();
    return Ok{};
  }
  rt::Task<HandlerResult> handle_message(const PeerMessage& m) override {
    messages.push_back(m.record_form());
    event.notify_waiters();
    if (stop_on_message) co_return unexpected(ErrorValue::msg(*stop_on_message));
    co_return Ok{};
  }
  bool announce_have(std::uint32_t p) override { return announce(p); }
  HandlerResult read_chunk(const ChunkInfo& c, MutByteSpan out) override {
    if (chunk_error) return unexpected(ErrorValue::msg(*chunk_error));
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(c.chunk_index));
    return Ok{};
  }
  void count_uploaded(std::uint64_t n) override { uploaded += n; }

  // Waits until `n` messages were recorded.
  rt::Task<void> wait_messages(std::size_t n) {
    while (messages.size() < n) {
      auto armed = event.arm();
      if (messages.size() >= n) break;
      co_await armed.wait();
    }
  }
};

// The kinds of the messages in one write, such as "Extended,HaveNone,Unchoke".
inline std::string kinds_in(const Bytes& write) {
  std::string out;
  ByteSpan rest(write);
  while (!rest.empty()) {
    auto m = deserialize_peer_message(TwoPartBuffer(rest));
    if (!m) return out + "?";
    std::string form = m->first.record_form();
    if (!out.empty()) out += ",";
    out += form.substr(0, form.find('('));
    rest = rest.subspan(m->second);
  }
  return out;
}

}  // namespace peer_test
