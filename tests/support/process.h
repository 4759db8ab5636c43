// Runs a program as a child process with the given words, standard input and environment,
// and collects what it wrote on standard output and standard error and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarn::testing {

struct ProcessOptions {
  std::string input{};               // written to standard input, which is then closed
  std::vector<std::string> env{};    // "NAME=value" entries added to (or replacing) ours
  std::vector<std::string> unset{};  // names removed from the environment
  std::string cwd{};                 // empty: the current directory
  // Runs on a thread of its own while the child runs, given its process id (to look at it
  // from outside, or end it); joined before RunProcess returns.
  std::function<void(int pid)> watch{};
  // Measure the program's peak memory (peak_rss_kib) by starting it through tarn_peak, so the
  // figure is the program's alone. `watch` then sees tarn_peak's process id.
  bool measure_peak = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;          // exit status, or -1 when a signal ended the process
  int signal = 0;           // the signal that ended it, if any
  long peak_rss_kib = 0;    // with measure_peak: the most memory it held at once (KiB)
  std::string spawn_error;  // set when the program could not be started
};

// What a child started with `env` and `unset` sees: our environment without the names in
// `unset` or set again in `env`, then `env`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& unset);

// `strings` as the null-terminated array exec takes; valid while `strings` stays as it is.
std::vector<char*> ExecPointers(std::vector<std::string>& strings);

// Runs `program` (a path) with argv[0] = program and `args` after it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace tarn::testing
