#include "platform/term/term.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::term {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair; the slave end is what the code under test reads.
struct Pty {
  int master = -1;
  int slave = -1;
  explicit Pty(unsigned short columns = 80) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = columns;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  tcflag_t LocalFlags() const {
    struct termios t {};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t.c_lflag;
  }
  bool EchoOn() const { return (LocalFlags() & ECHO) != 0; }
  // Waits until the reader has switched echo off; a reader that never does fails the test.
  void AwaitEchoOff() const {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (EchoOn()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "echo never went off";
      std::this_thread::sleep_for(1ms);
    }
  }
  void Type(std::string_view keys) const {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Whatever the terminal has shown so far, without waiting for more.
  std::string Shown() const {
    std::string out;
    char buf[256];
    struct pollfd p {
      master, POLLIN, 0
    };
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Runs fn in a child process and gives its wait status. A child that has not ended after a
// generous grace period is killed and the test fails: the code under test must never hang.
int RunChild(const std::function<int()>& fn, const std::function<void(pid_t)>& parent = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    _exit(fn());
  }
  if (parent) parent(pid);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child hung";
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

TEST(Terminal, TellsTerminalsAndTheirWidth) {
  Pty wide(97);
  Pty unsized(0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_TRUE(IsTerminal(wide.slave));
  EXPECT_TRUE(IsTerminal(wide.master));
  EXPECT_FALSE(IsTerminal(pipe_fds[0]));
  EXPECT_FALSE(IsTerminal(-1));
  EXPECT_EQ(Width(wide.slave), 97);
  EXPECT_EQ(Width(unsized.slave), 0);
  EXPECT_EQ(Width(pipe_fds[0]), 0);
  EXPECT_EQ(Width(-1), 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Terminal, SetBlockingClearsNonBlocking) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_TRUE(SetBlocking(fds[0]));
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(SetBlocking(fds[0]));  // already blocking: nothing to do
  EXPECT_FALSE(SetBlocking(-1));
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadLine, StopsAtTheFirstNewlineOrTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t buffer;
    std::string line;
  };
  const std::string long_line = std::string(5000, 'n') + "\n";
  for (const auto& c : {
           Case{"one line", "alice\n", 4096, "alice\n"},
           Case{"two lines", "alice\nbob\n", 4096, "alice\n"},
           Case{"no newline", "alice", 4096, "alice"},
           Case{"empty input", "", 4096, ""},
           Case{"empty line", "\nbob\n", 4096, "\n"},
           Case{"line over several reads", "abcdefg\nxyz", 3, "abcdefg\n"},
           Case{"longer than the buffer", long_line + "rest", 4096, long_line},
       }) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      EXPECT_EQ(write(fds[1], c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
      close(fds[1]);
    });
    EXPECT_EQ(ReadLine(fds[0], c.buffer), c.line) << c.name;
    writer.join();
    close(fds[0]);
  }
}

TEST(ReadSecretLine, CollectsTypedBytesWithoutEcho) {
  struct Case {
    const char* name;
    std::string keys;
    std::string secret;
  };
  for (const auto& c : {
           Case{"plain", "knot904\n", "knot904"},
           Case{"backspace", "ab\bc\n", "ac"},
           Case{"backspace at the start", "\b\bx\n", "x"},
           Case{"blanks kept", "  two words \t\n", "  two words \t"},
           Case{"quoted carriage return dropped", "a\x16\rb\n", "ab"},
           Case{"end of input read past",
                "ab\x04\x04"
                "c\n",
                "abc"},
           Case{"carriage return ends the line", "cr\r", "cr"},
           Case{"empty", "\n", ""},
           Case{"UTF-8", "p\xc3\xa4ss\n", "p\xc3\xa4ss"},
       }) {
    SCOPED_TRACE(c.name);
    Pty pty;
    tcflag_t before = pty.LocalFlags();
    ASSERT_TRUE(before & ECHO);
    SecretLine got;
    std::thread reader([&] { got = ReadSecretLine(pty.slave); });
    pty.AwaitEchoOff();
    pty.Type(c.keys);
    reader.join();
    EXPECT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(got.bytes, c.secret);
    EXPECT_EQ(pty.LocalFlags(), before);
    std::string shown = pty.Shown();
    EXPECT_EQ(shown.find_first_not_of("\r\n"), std::string::npos) << "echoed: " << shown;
  }
}

TEST(ReadSecretLine, ReadsNothingFromWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "secret\n", 7), 7);
  SecretLine got = ReadSecretLine(fds[0]);
  EXPECT_TRUE(got.error);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(ReadLine(fds[0]), "secret\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(ReadSecretLine, EndsAndRestoresWhenTheTerminalGoesAway) {
  // The far end closing gives read errors; a hang-up gives reads of nothing forever, which
  // must not be taken for end-of-input typed by the user. Either way the terminal can no
  // longer be set, so only the ending is checked.
  enum class How { CloseMaster, HangUp };
  for (How how : {How::CloseMaster, How::HangUp}) {
    SCOPED_TRACE(how == How::CloseMaster ? "close" : "hang-up");
    Pty pty;
    int status = RunChild(
        [&] {
          close(pty.master);
          signal(SIGHUP, SIG_IGN);
          SecretLine got = ReadSecretLine(pty.slave);
          return got.error && got.bytes.empty() ? 0 : 1;
        },
        [&](pid_t child) {
          pty.AwaitEchoOff();
          pty.Type("unfinished");
          if (how == How::CloseMaster) {
            close(pty.master);
            pty.master = -1;
          } else if (ioctl(pty.slave, TIOCVHANGUP) != 0) {
            // The child still waits for the line; without this it would be reported as hung.
            kill(child, SIGKILL);
            GTEST_SKIP() << "hang-up needs CAP_SYS_ADMIN";
          }
        });
    if (IsSkipped()) return;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(ReadSecretLine, FatalSignalsRestoreEchoAndStillKill) {
  struct Case {
    const char* name;
    int signal;
    std::string key;  // typed at the terminal; empty: sent with kill
  };
  for (const auto& c : {
           Case{"Ctrl-C", SIGINT, "\x03"},
           Case{"Ctrl-\\", SIGQUIT, "\x1c"},
           Case{"SIGTERM", SIGTERM, ""},
           Case{"SIGHUP", SIGHUP, ""},
       }) {
    SCOPED_TRACE(c.name);
    Pty pty;
    tcflag_t before = pty.LocalFlags();
    int status = RunChild(
        [&] {
          // Our own session with the pty as controlling terminal, so typed signal
          // characters reach us.
          close(pty.master);
          setsid();
          ioctl(pty.slave, TIOCSCTTY, 0);
          ReadSecretLine(pty.slave);
          return 0;
        },
        [&](pid_t pid) {
          pty.AwaitEchoOff();
          if (c.key.empty()) {
            kill(pid, c.signal);
          } else {
            pty.Type(c.key);
          }
        });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(pty.LocalFlags(), before);
  }
}

void Marker(int) {}

TEST(ReadSecretLine, LeavesSignalDispositionsAsItFoundThem) {
  Pty pty;
  int status = RunChild(
      [&] {
        close(pty.master);
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, Marker);
        SecretLine got = ReadSecretLine(pty.slave);
        struct sigaction hup {
        }, intr{}, term{};
        sigaction(SIGHUP, nullptr, &hup);
        sigaction(SIGINT, nullptr, &intr);
        sigaction(SIGTERM, nullptr, &term);
        bool ok = got.bytes == "ok" && hup.sa_handler == SIG_IGN && intr.sa_handler == Marker &&
                  term.sa_handler == SIG_DFL;
        return ok ? 0 : 1;
      },
      [&](pid_t pid) {
        pty.AwaitEchoOff();
        kill(pid, SIGHUP);  // ignored before, so still ignored while reading
        pty.Type("ok\n");
      });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarn::term

namespace tarn::term {
namespace {

// Ctrl-Z at the prompt: the shell puts its own settings back (echo on) while the job is
// stopped; once continued, the rest of the password must not appear on the screen.
TEST(ReadSecretLine, EchoGoesOffAgainWhenContinuedAfterAStop) {
  Pty pty;
  int status = RunChild(
      [&] {
        close(pty.master);
        SecretLine got = ReadSecretLine(pty.slave);
        struct sigaction cont {};
        sigaction(SIGCONT, nullptr, &cont);
        return got.bytes == "hunter2" && cont.sa_handler == SIG_DFL ? 0 : 1;
      },
      [&](pid_t pid) {
        pty.AwaitEchoOff();
        kill(pid, SIGSTOP);
        struct termios shell {};
        ASSERT_EQ(tcgetattr(pty.slave, &shell), 0);
        shell.c_lflag |= ECHO;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &shell), 0);
        kill(pid, SIGCONT);
        pty.AwaitEchoOff();
        pty.Type("hunter2\n");
      });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pty.Shown().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tarn::term
