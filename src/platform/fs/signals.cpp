#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/temporaries.h"

namespace tarn::fs {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& Registry() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void RegisterTemporary(const std::string& path) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(path);
}

void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(RegistryMutex());
  auto& paths = Registry();
  if (auto it = std::find(paths.begin(), paths.end(), path); it != paths.end()) paths.erase(it);
}

static std::vector<std::pair<int, std::function<void()>>>& Farewells() {
  static std::vector<std::pair<int, std::function<void()>>> acts;
  return acts;
}

int RegisterFarewell(std::function<void()> act) {
  static int next = 0;
  std::lock_guard lock(RegistryMutex());
  Farewells().emplace_back(++next, std::move(act));
  return next;
}

void ForgetFarewell(int id) {
  std::lock_guard lock(RegistryMutex());
  auto& acts = Farewells();
  std::erase_if(acts, [id](const auto& a) { return a.first == id; });
}

void RemoveTemporaries() {
  // Held to the end: the process dies of the signal right after, and nothing registered
  // meanwhile may be left half done.
  std::lock_guard lock(RegistryMutex());
  for (const auto& [id, act] : Farewells()) act();
  Farewells().clear();
  for (const auto& path : Registry()) ::unlink(path.c_str());
  Registry().clear();
}

// The signals arrive on a signalfd, read by an ordinary thread: no work is done in a signal
// handler, so the removal may take locks and allocate like any other code.
struct SignalCleanup::Impl {
  sigset_t caught{};
  sigset_t old_mask{};
  int signal_fd = -1;
  int stop_fd = -1;
  std::function<void()> last_words;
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
      Die(static_cast<int>(info.ssi_signo));
    }
  }

  [[noreturn]] void Die(int sig) {
    RemoveTemporaries();
    if (last_words) last_words();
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

SignalCleanup::SignalCleanup(std::function<void()> last_words) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->caught);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the parent chose to ignore (a background job's SIGINT) stays ignored.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&impl_->caught, sig);
  }
  impl_->last_words = std::move(last_words);
  ::pthread_sigmask(SIG_BLOCK, &impl_->caught, &impl_->old_mask);
  impl_->signal_fd = ::signalfd(-1, &impl_->caught, SFD_CLOEXEC);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->signal_fd < 0 || impl_->stop_fd < 0) {
    // Without a watcher the signals act as they did before.
    ::pthread_sigmask(SIG_SETMASK, &impl_->old_mask, nullptr);
    return;
  }
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

SignalCleanup::~SignalCleanup() {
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

}  // namespace tarn::fs
