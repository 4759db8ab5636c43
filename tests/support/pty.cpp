/*
 * Runs a program on a pseudo-terminal, so that it behaves as it would in front of a user. The
 * constructor forks the child with the slave side as its controlling terminal, and a reader thread
 * collects what appears on the master side into screen_. That text and reader_done_ are guarded by
 * mu_, and changed_ wakes those waiting for either. The parent keeps its own slave descriptor to
 * read the terminal's settings, and Wait closes it so the reader can reach the end. Whoever reaps
 * the child stores the result in exit_, because a process can be reaped only once.
 */
#include "support/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/process.h"

namespace tarn::testing {
namespace {

// Runs in the forked child; _exit skips the exit handlers and stdio buffers copied from the test
// process.
[[noreturn]] void Die(const char* what) {
  std::string text = std::string("pty helper: ") + what + ": " + strerror(errno) + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
  _exit(127);
}

}  // namespace

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& args,
                       PtyOptions options) {
  struct winsize ws {};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
    throw std::runtime_error(std::string("openpty: ") + strerror(errno));
  }
  // Close-on-exec keeps both sides out of other programs the tests start; a stray slave descriptor
  // there would hold back the reader's end of file.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int in[2] = {-1, -1};
  if (options.stdin_data && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options.env, options.unset);
  std::vector<char*> argv = ExecPointers(argv_strings);
  std::vector<char*> envp = ExecPointers(env_strings);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The signal mask and ignored signals pass through exec, so both are reset to give the program
    // a fresh start. The calls for SIGKILL and SIGSTOP fail harmlessly.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // Tests kill programs on purpose; no core files in the build tree.
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    // The order matters: only a session leader without a controlling terminal can take one, and
    // setsid makes the child exactly that.
    if (setsid() < 0) Die("setsid");
    if (ioctl(slave_, TIOCSCTTY, 0) != 0) Die("TIOCSCTTY");
    // With stdin_data, standard input is the pipe while both outputs stay on the terminal.
    if (dup2(in[0] >= 0 ? in[0] : slave_, 0) < 0 || dup2(slave_, 1) < 0 || dup2(slave_, 2) < 0) {
      Die("dup2");
    }
    closefrom(3);
    // The flag belongs to the open file description, not the descriptor. When input is the
    // terminal, descriptors 1 and 2 share that description and become non-blocking too.
    if (options.nonblocking_stdin && fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0) {
      Die("fcntl");
    }
    execve(argv[0], argv.data(), envp.data());
    Die(argv[0]);
  }
  if (in[0] >= 0) {
    close(in[0]);
    // A thread of its own, so input larger than a pipe's buffer cannot block the test.
    feeder_ = std::thread([fd = in[1], data = std::move(*options.stdin_data)] {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // Closing the write end is what gives the child end of file on its input.
      close(fd);
    });
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

PtyProcess::~PtyProcess() {
  // An empty exit_ means the child has not been reaped, so its process id still belongs to it and
  // can be killed.
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  // The reader must stop before the descriptors close, as it polls master_ and stop_[0].
  StopReader();
  if (feeder_.joinable()) feeder_.join();
  for (int fd : {master_, slave_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void PtyProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    struct pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A stop request wins over waiting output, so what has not been read by then is dropped.
    if (r < 0 || p[1].revents != 0) break;
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EIO once no process holds the terminal open any more and everything has been read.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    screen_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  // Set on every way out of the loop, so that waiters do not sit out their full grace once no more
  // text can come.
  std::lock_guard lock(mu_);
  reader_done_ = true;
  changed_.notify_all();
}

void PtyProcess::StopReader() {
  if (!reader_.joinable()) return;
  char c = 's';
  ssize_t ignored = write(stop_[1], &c, 1);
  (void)ignored;
  reader_.join();
}

// Bytes written to the master arrive as typed keys: under the usual terminal settings "\x03" is
// Ctrl-C and raises SIGINT. After CloseTerminal this does nothing.
void PtyProcess::Type(std::string_view keys) {
  std::size_t done = 0;
  while (done < keys.size() && master_ >= 0) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Searches everything shown since the start, so text from an earlier step matches at once. The
// second search tells a match from a reader that ended without one.
bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, grace, [&] {
    return screen_.find(text) != std::string::npos || reader_done_;
  }) && screen_.find(text) != std::string::npos;
}

bool PtyProcess::AwaitEchoOff(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (EchoOn()) {
    int status;
    if (exit_ || waitpid(pid_, &status, WNOHANG) != 0) {
      // Ended meanwhile: keep its status for Wait.
      if (!exit_) exit_ = PtyExit{false, status};
      // Asked again because the child may have turned echo off between the loop's check and its
      // end.
      return !EchoOn();
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string PtyProcess::Screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

std::string PtyProcess::Text() const {
  std::string raw = Screen();
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The terminal turns "\n" into "\r\n". Only that "\r" is dropped, and one that redraws a line
    // stays: "10%\r20%\r\n" becomes "10%\r20%\n".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out += raw[i];
  }
  return out;
}

// The grace applies twice, to the child's exit and then to the reader's end, so a call can take
// about double. Later calls return the stored result.
PtyExit PtyProcess::Wait(std::chrono::milliseconds grace) {
  if (!exit_) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    PtyExit result;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        result.hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result.status = status;
    exit_ = result;
  }
  if (slave_ >= 0) {
    // Saved before the slave closes, since Attributes answers from this copy afterwards.
    tcgetattr(slave_, &final_attributes_);
    // With our copy closed too, the reader sees the end once everything shown is read.
    close(slave_);
    slave_ = -1;
  }
  {
    std::unique_lock lock(mu_);
    // The wait is bounded because a process the child left behind may still hold the terminal
    // open.
    changed_.wait_for(lock, grace, [&] { return reader_done_; });
  }
  StopReader();
  return *exit_;
}

struct termios PtyProcess::Attributes() const {
  struct termios t {};
  if (slave_ >= 0) {
    tcgetattr(slave_, &t);
    return t;
  }
  return final_attributes_;
}

// Closing the master hangs up the terminal, which sends SIGHUP to the child as session leader. The
// reader is stopped first because it uses master_.
void PtyProcess::CloseTerminal() {
  StopReader();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

}  // namespace tarn::testing
