#pragma once
// A visitor made of lambdas, one per variant alternative: decisions on a variant name the
// alternative they handle instead of its position.

namespace libpeerweave {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace libpeerweave
