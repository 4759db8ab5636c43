// Runs a program on a pseudo-terminal as a user would at a shell: the terminal is its
// controlling terminal and its standard streams, keystrokes are typed into it, and what it
// shows is collected for the test to read.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::testing {

struct PtyOptions {
  std::vector<std::string> env{};    // "NAME=value", added to (or replacing in) the environment
  std::vector<std::string> unset{};  // names removed from the environment
  unsigned short columns = 80;
  unsigned short rows = 24;
  // When set, standard input is a pipe carrying these bytes and then closed, instead of the
  // terminal; output still goes to the terminal, which stays the controlling terminal.
  std::optional<std::string> stdin_data{};
  // Starts the program with O_NONBLOCK set on its standard input, as a careless parent may
  // leave it.
  bool nonblocking_stdin = false;
};

// How a program ended.
struct PtyExit {
  bool hung = false;  // still running after the grace period; it was killed
  int status = 0;     // the wait status
  bool exited() const { return !hung && WIFEXITED(status); }
  int code() const { return exited() ? WEXITSTATUS(status) : -1; }
  bool signaled() const { return !hung && WIFSIGNALED(status); }
  int signal() const { return signaled() ? WTERMSIG(status) : 0; }
};

class PtyProcess {
 public:
  // Waits never exceed this unless a caller asks for longer: long enough for a loaded machine,
  // short enough that a hanging program fails the test instead of stalling the suite.
  static constexpr std::chrono::milliseconds kGrace{30000};

  PtyProcess(const std::string& program, const std::vector<std::string>& args,
             PtyOptions options = {});
  // Kills the program if it still runs.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Types keys at the terminal (bytes as they are: "\r" is Enter, "\x03" is Ctrl-C).
  void Type(std::string_view keys);

  // Waits until text has appeared on the screen; false when the program ended or the grace
  // period passed first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds grace = kGrace);
  // Waits until the program has switched echo off; false as above.
  bool AwaitEchoOff(std::chrono::milliseconds grace = kGrace);

  // Everything the program has written so far, as the terminal delivered it ("\r\n").
  std::string Screen() const;
  // The same with "\r\n" written as "\n".
  std::string Text() const;

  // Waits for the program to end, killing it after the grace period, and collects the rest
  // of its output.
  PtyExit Wait(std::chrono::milliseconds grace = kGrace);

  // The terminal's attributes now, or as the program left them once it has ended.
  struct termios Attributes() const;
  bool EchoOn() const { return (Attributes().c_lflag & ECHO) != 0; }

  // Closes the terminal's far end, as when the terminal window is closed.
  void CloseTerminal();

 private:
  void ReadLoop();
  void StopReader();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  std::thread feeder_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string screen_;
  bool reader_done_ = false;
  std::optional<PtyExit> exit_;
  struct termios final_attributes_ {};
};

}  // namespace tarn::testing
