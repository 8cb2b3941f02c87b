/*
 * Defines the error category for stream failures and the helpers that repeat partial writes until
 * the data is sent or the writer stops.
 */
#include "libpeerweave-peer-protocol/peer_stream.hpp"

namespace libpeerweave {

namespace {
class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "peerweave.stream"; }
  std::string message(int c) const override {
    switch (static_cast<StreamErrc>(c)) {
      case StreamErrc::write_zero: return "failed to write whole buffer";
      case StreamErrc::mse_write_zero: return "write zero byte into MSE stream";
    }
    return "unknown stream error";
  }
};
}  // namespace

std::error_code make_error_code(StreamErrc e) {
  // Error codes compare categories by address and keep a pointer to theirs, so there must be one
  // instance that outlives them.
  static const StreamCategory category;
  return {static_cast<int>(e), category};
}

std::error_code write_zero_error() { return make_error_code(StreamErrc::write_zero); }

rt::Task<std::error_code> write_all(PeerWriter& w, ByteSpan data) {
  while (!data.empty()) {
    auto r = co_await w.write_some(data);
    if (r.ec) co_return r.ec;
    if (r.n == 0) co_return write_zero_error();
    data = data.subspan(r.n);
  }
  co_return std::error_code{};
}

// Cuts `data` down to the unsent part. Success is returned both when all is sent and when the
// writer is not ready, so the caller must check whether `data` is empty.
std::error_code write_ready(PeerWriter& w, ByteSpan& data) {
  while (!data.empty()) {
    auto r = w.try_write_some(data);
    if (!r) break;
    if (r->ec) return r->ec;
    if (r->n == 0) return write_zero_error();
    data = data.subspan(r->n);
  }
  return {};
}

}  // namespace libpeerweave
