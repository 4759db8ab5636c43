#include "platform/term/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace tarn::term {

// The signals arrive on a signalfd, read by an ordinary thread: no work is done in a signal
// handler.
struct SignalGuard::Impl {
  SignalActs acts;
  sigset_t caught{};
  sigset_t old_mask{};
  int signal_fd = -1;
  int stop_fd = -1;
  std::thread watcher;

  void Watch() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCONT) {
        acts.on_continue();
        continue;
      }
      Die(sig);
    }
  }

  [[noreturn]] void Die(int sig) {
    if (acts.before_dying) acts.before_dying();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
  }
};

SignalGuard::SignalGuard(SignalActs acts) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->caught);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        !(current.sa_flags & SA_SIGINFO)) {
      continue;
    }
    sigaddset(&impl_->caught, sig);
  }
  // Blocking SIGCONT does not keep a stopped process stopped: it still continues, and the
  // signal then waits on the signalfd for the watcher.
  if (acts.on_continue) sigaddset(&impl_->caught, SIGCONT);
  impl_->acts = std::move(acts);
  ::pthread_sigmask(SIG_BLOCK, &impl_->caught, &impl_->old_mask);
  impl_->signal_fd = ::signalfd(-1, &impl_->caught, SFD_CLOEXEC);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->signal_fd < 0 || impl_->stop_fd < 0) {
    // Without a watcher the signals act as they would have without the guard.
    ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
    return;
  }
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

SignalGuard::~SignalGuard() {
  if (impl_->watcher.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->watcher.join();
  }
  for (int fd : {impl_->signal_fd, impl_->stop_fd}) {
    if (fd >= 0) ::close(fd);
  }
  // A signal that came after the watcher left is delivered here, with its usual effect.
  ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
}

}  // namespace tarn::term
