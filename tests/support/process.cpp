/*
 * Starts a child with pipes on its three standard streams, then feeds and drains them in a single
 * poll loop until both outputs close. A fourth pipe tells a failed start from a program that ran
 * and failed. Only after the loop is the child reaped, the watcher joined and the peak figure
 * read. The environment and argument helpers also serve other code that forks and execs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarn::testing {
namespace {

// Setting the descriptor to -1 takes it out of the poll loop and makes a second call harmless.
void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& unset) {
  // An entry without '=' is its own name, since find then gives npos and substr keeps the whole
  // text.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](const std::string& entry) {
    const std::string name = name_of(entry);
    for (const std::string& u : unset) {
      if (u == name) return true;
    }
    for (const std::string& e : env) {
      if (name_of(e) == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) out.emplace_back(*e);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// The pointers lead into the strings themselves, so adding to or changing the vector afterwards
// can leave them dangling.
std::vector<char*> ExecPointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::string peak_file;
  if (options.measure_peak) {
    char name[] = "/tmp/tarn-peak-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
      result.spawn_error = std::strerror(errno);
      return result;
    }
    close(fd);
    peak_file = name;
    // The words become tarn_peak, the result file, the program and its arguments. The executable
    // is then tarn_peak, so spawn_error reports a failure to start that, not the program behind
    // it.
    argv_strings.insert(argv_strings.begin(), {TARN_PEAK, peak_file});
  }
  const std::string& executable = argv_strings.front();
  std::vector<std::string> env_strings = ChildEnvironment(options.env, options.unset);
  std::vector<char*> argv = ExecPointers(argv_strings);
  std::vector<char*> envp = ExecPointers(env_strings);

  // The report pipe carries errno from a failed start. A successful exec closes its write end
  // through O_CLOEXEC, so the parent then reads end of file instead of a number.
  int in[2], out[2], err[2], report[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    result.spawn_error = std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.spawn_error = std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the original
    // pipe ends do not.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored across exec, and an earlier RunProcess call has left SIGPIPE
    // ignored in this process.
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    execve(executable.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with them open, the outputs would never
  // reach end of file and the read of the report pipe would block.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  std::thread watcher;
  if (options.watch) watcher = std::thread(options.watch, static_cast<int>(pid));

  // Feed standard input and drain both outputs together, so that neither side can block the
  // other on a full pipe.
  // A child that exits without reading its input must not take the test down with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int to_child = in[1], from_out = out[0], from_err = err[0];
  // POLLOUT promises room for some bytes, not for the whole input, and a blocking write of the
  // rest would stop the draining of the outputs.
  fcntl(to_child, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (options.input.empty()) CloseIfOpen(to_child);
  char buffer[65536];
  // The loop ends when both outputs are closed, even if input is left over. A descendant that
  // keeps an output open keeps it going after the child has exited.
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (from_out >= 0) fds[n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) fds[n++] = {from_err, POLLIN, 0};
    if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == to_child) {
        const ssize_t w =
            write(to_child, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error such as EPIPE means nobody will read the rest, so it is counted as written and
        // the pipe is closed below.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written == options.input.size()) CloseIfOpen(to_child);
        continue;
      }
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[i].fd == from_out ? result.out : result.err)
            .append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        CloseIfOpen(fds[i].fd == from_out ? from_out : from_err);
      }
    }
  }
  CloseIfOpen(to_child);

  int exec_errno = 0;
  // A failed exec or chdir sets both results: a missing program gives the text for ENOENT in
  // spawn_error and, from _exit, status 127.
  if (read(report[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    result.spawn_error = std::strerror(exec_errno);
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The join has no time limit, so the watch function must return by itself once the child is
  // gone.
  if (watcher.joinable()) watcher.join();
  if (!peak_file.empty()) {
    if (FILE* in = std::fopen(peak_file.c_str(), "r")) {
      if (std::fscanf(in, "%ld", &result.peak_rss_kib) != 1) result.peak_rss_kib = 0;
      std::fclose(in);
    }
    std::remove(peak_file.c_str());
  }
  // A child ended by a signal keeps status -1: after SIGKILL the result is status -1 and signal 9.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tarn::testing
