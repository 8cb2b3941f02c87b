// The encryption handshake on either side against a peer whose bytes come from the input, one piece
// per read with the piece boundaries the input chooses, and writes cut short where it says. A peer
// whose public key is 1 makes the shared secret 1, so an input can carry a whole valid handshake
// (the seeds do) and the fuzzer gets past the key exchange. The halves a handshake hands back are
// then read to the end and written through.
//
// Input: [flags] [write limit, 0 = none] then pieces, each a length byte and its bytes. Flags: bit 0
// we answer (else we start), bit 1 the peer goes silent at the end (else it closes), bits 2-3 what we
// offer when we start (0..3). When we answer, the first piece is what the caller read before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "libpeerweave-peer-protocol/mse.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace libpeerweave;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const InfoHash kInfoHash = [] {
  InfoHash h;
  h.bytes.fill(0x5a);
  return h;
}();

class InputReader final : public PeerReader {
 public:
  InputReader(std::deque<Bytes> pieces, bool silent_at_end) : pieces_(std::move(pieces)), silent_(silent_at_end) {}

  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    if (pieces_.empty()) {
      // The handshake's own deadline ends this; the virtual clock gets there at once.
      if (silent_) co_await rt::sleep(std::chrono::hours(1));
      co_return IoResult{{}, 0};
    }
    Bytes& p = pieces_.front();
    std::size_t total = 0;
    for (auto& b : bufs) {
      const std::size_t n = std::min(b.size(), p.size() - total);
      if (n) std::memcpy(b.data(), p.data() + total, n);
      total += n;
    }
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(total));
    if (p.empty()) pieces_.pop_front();
    co_return IoResult{{}, total};
  }

 private:
  std::deque<Bytes> pieces_;
  bool silent_;
};

class LimitedWriter final : public PeerWriter {
 public:
  explicit LimitedWriter(std::size_t limit) : limit_(limit) {}
  rt::Task<IoResult> write_some(ByteSpan data) override {
    const std::size_t n = limit_ == 0 ? data.size() : std::min(data.size(), limit_);
    co_return IoResult{{}, n};
  }
  rt::Task<std::error_code> shutdown() override { co_return std::error_code{}; }

 private:
  std::size_t limit_;
};

rt::Runtime& runtime() {
  static std::unique_ptr<rt::Runtime> r = [] {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = std::make_shared<rt::VirtualClock>();
    return std::move(rt::Runtime::create(std::move(o))).value();
  }();
  return *r;
}

// Reads what is left through the handshake's reader and writes once through its writer.
rt::Task<void> use_halves(MseHalves h) {
  if (!h.reader || !h.writer || h.info_hash != kInfoHash) std::abort();
  std::array<std::uint8_t, 700> a;
  std::array<std::uint8_t, 300> b;
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await h.reader->read_some({MutByteSpan(a), MutByteSpan(b)});
    if (r.n > a.size() + b.size()) std::abort();
    if (r.ec || r.n == 0) break;
  }
  const Bytes msg(100, 0x42);
  (void)co_await write_all(*h.writer, msg);
}

rt::Task<void> run(bool answer, std::uint32_t offer, std::size_t write_limit, std::deque<Bytes> pieces,
                   bool silent) {
  const auto timeout = std::chrono::duration_cast<Duration>(30s);
  Bytes first;
  if (answer && !pieces.empty()) {
    first = std::move(pieces.front());
    pieces.pop_front();
  }
  auto reader = std::make_unique<InputReader>(std::move(pieces), silent);
  auto writer = std::make_unique<LimitedWriter>(write_limit);
  EngineResult<MseHalves> r = answer
      ? co_await mse_handshake_incoming(std::move(reader), std::move(writer), std::move(first), timeout,
                                        [](const Id20& req2) -> std::optional<InfoHash> {
                                          if (req2 == mse_req2_hash(kInfoHash)) return kInfoHash;
                                          return std::nullopt;
                                        })
      : co_await mse_handshake_outgoing(std::move(reader), std::move(writer), kInfoHash, offer,
                                        Bytes(68, 0x13), timeout);
  if (r) co_await use_halves(std::move(*r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t write_limit = data[1];
  std::deque<Bytes> pieces;
  for (std::size_t at = 2; at < size;) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    ++at;
    if (len > 0) pieces.emplace_back(data + at, data + at + len);
    at += len;
  }
  runtime().block_on(run(flags & 1, (flags >> 2) & 3, write_limit, std::move(pieces), flags & 2));
  return 0;
}
