// The one way a command holds on to something a signal must not leave behind (a terminal with
// echo off, a half-written file): while a SignalGuard lives, the signals that end a command
// are taken by a watcher thread, which puts things back and then lets the process die of the
// same signal, so the caller still sees the status it expects (130 for Ctrl-C).
#pragma once

#include <functional>
#include <memory>

namespace tarn::term {

struct SignalActs {
  // Runs once, on the watcher thread, when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives; the
  // process dies of that signal right after. Being ordinary code, not a signal handler, it
  // may take locks and allocate.
  std::function<void()> before_dying;
  // Runs on the watcher thread each time the process is continued after a stop (SIGCONT),
  // say to turn echo off again after the shell turned it on. Empty: SIGCONT is left alone.
  std::function<void()> on_continue;
};

// Signals the process ignores when the guard is made (a background job's SIGINT) stay ignored,
// and no disposition is changed: a guard ends by putting the signal mask back, and a signal
// that arrived after its watcher stopped is then delivered as usual. The signals are blocked
// in the thread that makes the guard and in the threads it starts afterwards; make it before
// any other thread.
class SignalGuard {
 public:
  explicit SignalGuard(SignalActs acts);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::term
