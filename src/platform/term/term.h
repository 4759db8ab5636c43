// The terminal as the commands meet it: is a descriptor a terminal, how wide is it, and
// reading a line from it without echo. The display drawn on it is in display.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/core/result.h"

namespace tarn::term {

bool IsTerminal(int fd);

// Columns of the terminal on fd; 0 when fd is not a terminal or reports no width.
int Width(int fd);

// Clears O_NONBLOCK on fd, so reads wait for input instead of failing at once.
Result<void> SetBlocking(int fd);

// Reads from fd in chunks of up to buffer_size bytes until a chunk holds a newline, or up to
// the end of input or a read error (neither reported). Gives the text up to and including
// the first newline; anything read beyond it is dropped, as with any buffered reader that is
// thrown away.
std::string ReadLine(int fd, std::size_t buffer_size = 4096);

struct SecretLine {
  std::string bytes;           // what was collected, even when reading failed
  std::optional<Error> error;  // set when fd is not a usable terminal or a read failed
};

// Reads one line from the terminal on fd with echo off (canonical input, signal characters
// and CR-to-NL translation on). Backspace removes the last byte, CR is dropped, NL ends the
// line; an end of input typed at the terminal is read past, while a read error or a terminal
// that has gone away ends the line. The terminal's attributes are put back on every way out,
// and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrive meanwhile: the process then still
// dies of the signal, as it would have, but with echo back on.
SecretLine ReadSecretLine(int fd);

}  // namespace tarn::term
