#pragma once
// One callable out of several lambdas, for std::visit.

namespace velmora_anime {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce an aggregate's template arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora_anime
