/*
 * Accepts TCP connections on loopback and hands each to the owner's function on its own thread,
 * with waits that one byte in a pipe can end. The constructor binds and listens, Start launches
 * the accepting thread, and that thread adds a worker per connection. ReadMore and SendAll go
 * through Wait, which polls the pipe beside the socket; Sleep and WaitForStop poll the pipe alone.
 */
#include "support/server_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarn::testing {

ServerLoop::ServerLoop(std::string_view who) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // The text is taken before close, which may itself change errno. A constructor that throws
    // gets no destructor call, so the socket is closed here.
    const std::string cause = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string(who) + ": " + cause);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ServerLoop::~ServerLoop() {
  Stop();
}

void ServerLoop::Start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ServerLoop::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();  // the acceptor has ended: no more workers appear
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::size_t ServerLoop::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ServerLoop::AcceptLoop() {
  while (Wait(listen_fd_, POLLIN, -1) == 1) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    const std::size_t id = ++accepted_;
    workers_.emplace_back([this, fd, id] {
      serve_(fd, id);
      {
        std::lock_guard lock(mu_);
        // Taken out of the set before close: the system may reuse the number at once, and Stop
        // would then shut down a stranger's descriptor.
        open_fds_.erase(fd);
      }
      ::close(fd);
    });
  }
}

int ServerLoop::Wait(int fd, short events, int timeout_ms) const {
  pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins over a ready fd. Otherwise 1 also covers a hang-up or an error on fd, which the
    // caller's next call on it reports.
    if (n < 0 || (fds[1].revents & POLLIN)) return -1;
    return n == 0 ? 0 : 1;
  }
}

bool ServerLoop::ReadMore(int fd, std::string& buf) const {
  if (Wait(fd, POLLIN, -1) != 1) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool ServerLoop::SendAll(int fd, std::string_view data) const {
  while (!data.empty()) {
    if (Wait(fd, POLLOUT, -1) != 1) return false;
    // POLLOUT promises room for some bytes, not all: without MSG_DONTWAIT a large send could block
    // out of the pipe's reach. MSG_NOSIGNAL makes a lost peer an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ServerLoop::Sleep(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounded up, since 0.4 ms left would otherwise become 0 and end the sleep early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd wake{wake_[0], POLLIN, 0};
    const int n = ::poll(&wake, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return false;
  }
}

void ServerLoop::WaitForStop() const {
  pollfd wake{wake_[0], POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace tarn::testing
