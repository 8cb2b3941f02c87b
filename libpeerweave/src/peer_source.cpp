#include "libpeerweave/peer_source.hpp"

#include "rt/select.hpp"

namespace libpeerweave {

namespace {

class ListSource final : public PeerSource {
 public:
  explicit ListSource(std::vector<SocketAddr> a) : addrs_(std::move(a)) {}
  rt::Task<std::optional<SocketAddr>> next() override {
    if (pos_ >= addrs_.size()) co_return std::nullopt;
    co_return addrs_[pos_++];
  }

 private:
  std::vector<SocketAddr> addrs_;
  std::size_t pos_ = 0;
};

// Each side's result lands in a slot of its own, so an address that arrives on the side that lost
// a race is kept for the next call instead of being dropped.
class FairMerge final : public PeerSource {
 public:
  FairMerge(PeerStream a, PeerStream b) : side_{std::move(a), std::move(b)} {}

  rt::Task<std::optional<SocketAddr>> next() override {
    for (;;) {
      const std::size_t first = turn_;
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t i = (first + k) % 2;
        if (slot_[i]) {
          turn_ = 1 - first;
          auto v = *slot_[i];
          slot_[i].reset();
          co_return v;
        }
      }
      if (done_[0] && done_[1]) co_return std::nullopt;
      if (done_[0] || done_[1]) {
        co_await fill(done_[0] ? 1 : 0);
        continue;
      }
      const std::size_t a = first;
      const std::size_t b = 1 - first;
      co_await rt::select(fill(a), fill(b));
    }
  }

 private:
  rt::Task<void> fill(std::size_t i) {
    auto v = co_await side_[i]->next();
    if (v) slot_[i] = *v;
    else done_[i] = true;
  }

  PeerStream side_[2];
  std::optional<SocketAddr> slot_[2];
  bool done_[2] = {false, false};
  std::size_t turn_ = 0;
};

}  // namespace

PeerStream peer_list_source(std::vector<SocketAddr> addrs) { return std::make_unique<ListSource>(std::move(addrs)); }

PeerStream merge_fair(PeerStream a, PeerStream b) {
  if (!a) return b;
  if (!b) return a;
  return std::make_unique<FairMerge>(std::move(a), std::move(b));
}

}  // namespace libpeerweave
