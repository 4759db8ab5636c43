// The lambdas of a std::visit, one per alternative, as one callable.
#pragma once

namespace tarn {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace tarn
