#include "platform/term/term.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "platform/fs/path.h"
#include "platform/term/signals.h"

namespace tarn::term {
namespace {

std::string Errno(std::string_view what) {
  return std::string(what) + ": " + fs::ErrnoText(errno);
}

// After a read of no bytes: a live terminal (the user typed the end-of-input character) waits
// for more; one that has hung up or been closed would answer every read with nothing at once.
bool TerminalGone(int fd) {
  struct termios probe;
  if (tcgetattr(fd, &probe) != 0) return true;
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r;
  do {
    r = poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  return r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

int Width(int fd) {
  struct winsize ws {};
  if (!IsTerminal(fd) || ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return static_cast<int>(ws.ws_col);
}

Result<void> SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return Fail(Errno("fcntl"));
  if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Errno("fcntl"));
  }
  return {};
}

std::string ReadLine(int fd, std::size_t buffer_size) {
  std::string data;
  std::string chunk(buffer_size == 0 ? 1 : buffer_size, '\0');
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      data.append(got.substr(0, nl + 1));
      return data;
    }
    data.append(got);
  }
}

SecretLine ReadSecretLine(int fd) {
  SecretLine line;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    line.error = Error{Errno("not a terminal")};
    return line;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // A signal that ends the process puts the terminal back first. A job stopped at the prompt
  // (Ctrl-Z) gets the shell's own settings, echo on; once continued, echo goes off again
  // before the rest of the password is typed, but never after the line has ended.
  std::mutex mu;
  bool reading = true;
  const SignalGuard guard({.before_dying =
                               [&] {
                                 std::lock_guard lock(mu);
                                 tcsetattr(fd, TCSANOW, &saved);
                               },
                           .on_continue =
                               [&] {
                                 std::lock_guard lock(mu);
                                 if (reading) tcsetattr(fd, TCSANOW, &quiet);
                               }});
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    line.error = Error{Errno("terminal attributes")};
    return line;
  }
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      line.error = Error{Errno("read")};
      break;
    }
    if (n == 0) {
      if (TerminalGone(fd)) {
        line.error = Error{"terminal closed"};
        break;
      }
      continue;
    }
    if (c == '\b') {
      if (!line.bytes.empty()) line.bytes.pop_back();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      line.bytes += c;
    }
  }
  std::lock_guard lock(mu);
  reading = false;
  tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace tarn::term
