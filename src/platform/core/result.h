// Error values and results. An operation returns its value or one Error carrying a text;
// no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarn {

struct Error {
  std::string text;
  // Already shown to the user by the code that raised it (a transfer's own failure line):
  // the command only sets the exit status.
  bool reported = false;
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
