#pragma once
// A wake-up target: the stream task, or a half waiting for data or room. Always invoked after the
// lock that guarded it is released.

#include <functional>
#include <utility>

namespace libpeerweave::utp {

using Waker = std::function<void()>;

inline void wake(Waker& w) {
  if (w) {
    Waker taken = std::move(w);
    w = nullptr;
    taken();
  }
}

}  // namespace libpeerweave::utp
