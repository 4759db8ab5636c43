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
  // the command only sets the exit status. A user-interface fact in the core type, kept on
  // purpose as the simplest way: the transfer is the one place that prints its own failure,
  // and this flag carries that through `gr` to the run function unchanged, where a distinct
  // error type or a side channel would have to be threaded through every layer in between.
  bool reported = false;
  // The errno of the system call that failed, 0 when the failure is not one: callers decide
  // by this, never by the text.
  int code = 0;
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
