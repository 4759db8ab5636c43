#include "platform/term/term.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/fs/fs.h"

namespace tarn::term {
namespace {

std::string Errno(std::string_view what) {
  return std::string(what) + ": " + fs::ErrnoText(errno);
}

// What a signal handler needs to put the terminal back. Written only while no handler of ours
// is installed, so the handler reads a settled copy.
int g_echo_fd = -1;
struct termios g_saved_attributes;
struct termios g_quiet_attributes;

constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreAndDie(int sig) {
  int saved_errno = errno;
  tcsetattr(g_echo_fd, TCSANOW, &g_saved_attributes);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Still blocked while the handler runs; delivered with the default action on return.
  raise(sig);
  errno = saved_errno;
}

// A job stopped at the prompt (Ctrl-Z) gets the shell's own terminal settings, echo on; when
// it is continued, echo goes off again before the rest of the password is typed.
extern "C" void QuietAgain(int) {
  int saved_errno = errno;
  tcsetattr(g_echo_fd, TCSANOW, &g_quiet_attributes);
  errno = saved_errno;
}

// Installs RestoreAndDie for the fatal signals and QuietAgain for SIGCONT while echo is off,
// and puts the previous dispositions back afterwards. A signal the process ignores stays
// ignored.
class SignalGuard {
 public:
  SignalGuard(int fd, const struct termios& saved, const struct termios& quiet) {
    g_echo_fd = fd;
    g_saved_attributes = saved;
    g_quiet_attributes = quiet;
    struct sigaction again {};
    again.sa_handler = QuietAgain;
    again.sa_flags = SA_RESTART;
    sigemptyset(&again.sa_mask);
    continue_installed_ = sigaction(SIGCONT, &again, &previous_continue_) == 0;
    struct sigaction ours {};
    ours.sa_handler = RestoreAndDie;
    sigemptyset(&ours.sa_mask);
    for (int sig : kFatalSignals) sigaddset(&ours.sa_mask, sig);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      installed_[i] = false;
      if (sigaction(kFatalSignals[i], nullptr, &previous_[i]) != 0) continue;
      if (previous_[i].sa_handler == SIG_IGN && !(previous_[i].sa_flags & SA_SIGINFO)) continue;
      installed_[i] = sigaction(kFatalSignals[i], &ours, nullptr) == 0;
    }
  }
  ~SignalGuard() {
    if (continue_installed_) sigaction(SIGCONT, &previous_continue_, nullptr);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (installed_[i]) sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  std::array<struct sigaction, kFatalSignals.size()> previous_{};
  std::array<bool, kFatalSignals.size()> installed_{};
  struct sigaction previous_continue_ {};
  bool continue_installed_ = false;
};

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
  SignalGuard guard(fd, saved, quiet);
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
  tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace tarn::term
