// Error values and results. An operation returns its value or one Error carrying a text;
// no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarn {

struct Error {
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace tarn
