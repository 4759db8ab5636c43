/*
 * Accepts loopback TCP connections on one thread and runs the serve callback for each on a thread
 * of its own, over plain sockets or TLS. The map open_, guarded by mu_, holds each live descriptor
 * with its TLS session, or null; ReadMore and SendAll look there to pick their path. Stopping
 * rests on a pipe: one byte is written to it and never read back, so it stays readable and ends
 * every later wait as well as the current ones.
 */
#include "filehost/server_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace tarn::filehost {

ServerLoop::ServerLoop(std::string_view who, int port, std::shared_ptr<Tls> tls)
    : tls_(std::move(tls)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ >= 0 && port != 0) {
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The pipe comes last in this chain, so on any failure only the listening socket can be open and
  // need closing.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string cause = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string(who) + ": " + cause);
  }
  // With port 0 the kernel picks the port at bind, so the real number is read back here.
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
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  // The acceptor must end before the shutdowns below: after that no connection can join open_ and
  // be missed, which would leave its worker blocked and the join hanging.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (const auto& [fd, session] : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.thread.join();  // the acceptor has ended: no more workers appear
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::size_t ServerLoop::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ServerLoop::HangUp() {
  std::lock_guard lock(mu_);
  // Shutdown wakes the threads using these sockets but leaves the descriptors open; each worker
  // still closes its own.
  for (const auto& [fd, session] : open_) ::shutdown(fd, SHUT_RDWR);
}

void ServerLoop::AcceptLoop() {
  while (Wait(listen_fd_, POLLIN, -1) == 1) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Answers go out as soon as they are written, as a real server's do: a head and a body
    // written apart must not wait for the client's delayed acknowledgement.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // A long run (a soak, a benchmark) opens thousands of connections: the threads of those
    // that ended go now rather than at Stop.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      // Joining with mu_ held cannot deadlock, because a worker sets done only after its last use
      // of that lock.
      it->thread.join();
      it = workers_.erase(it);
    }
    // Registered before the TLS handshake, so Stop and HangUp can also break off a connection
    // still in it.
    open_.emplace(fd, nullptr);
    const std::size_t id = ++accepted_;
    Worker& w = workers_.emplace_back();
    // The thread keeps a reference to its own entry, so workers_ must not move elements when
    // others are added or erased.
    w.thread = std::thread([this, fd, id, &w] {
      bool ready = true;
      if (tls_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto session = tls_->Accept(fd, *this);
        ready = session != nullptr;
        std::lock_guard lock(mu_);
        open_[fd] = std::move(session);
      }
      if (ready) serve_(fd, id);
      std::unique_ptr<Tls::Session> session;
      {
        std::lock_guard lock(mu_);
        // The entry goes before the descriptor is closed: the kernel may reuse the number at once,
        // and a stale entry would then clash with the new connection. The session is destroyed
        // outside the lock but while the descriptor is still open.
        session = std::move(open_[fd]);
        open_.erase(fd);
      }
      session.reset();
      ::close(fd);
      w.done = true;
    });
  }
}

Tls::Session* ServerLoop::SessionOf(int fd) const {
  if (!tls_) return nullptr;
  std::lock_guard lock(mu_);
  const auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second.get();
}

int ServerLoop::Wait(int fd, short events, int timeout_ms) const {
  pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // The stop signal wins even when fd is ready too. An error or hang-up on fd counts as ready
    // (1), so the caller's next socket call reports it.
    if (n < 0 || (fds[1].revents & POLLIN)) return -1;
    return n == 0 ? 0 : 1;
  }
}

bool ServerLoop::ReadMore(int fd, std::string& buf) const {
  char tmp[65536];
  if (Tls::Session* session = SessionOf(fd)) {
    const ssize_t n = session->Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  for (;;) {
    if (Wait(fd, POLLIN, -1) != 1) return false;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    // Readiness can be spurious, so a read that would block goes back to waiting; 0 means the peer
    // closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

bool ServerLoop::SendAll(int fd, std::string_view data) const {
  if (Tls::Session* session = SessionOf(fd)) return session->Write(data);
  while (!data.empty()) {
    if (Wait(fd, POLLOUT, -1) != 1) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    // A send may take only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ServerLoop::Sleep(std::chrono::steady_clock::duration d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // The time left is worked out afresh on each pass, so an interrupted wait does not lengthen
    // the sleep.
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Split for ppoll, which keeps sub-millisecond waits exact: 1.5 s becomes 1 s and 500,000,000
    // ns.
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    pollfd wake{wake_[0], POLLIN, 0};
    const int n = ::ppoll(&wake, 1, &ts, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return false;
  }
}

void ServerLoop::WaitForStop() const {
  pollfd wake{wake_[0], POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
  }
}

// Binds a port once per process without listening on it. The socket stays open on purpose, so the
// port remains taken and connecting to it is refused.
int ClosedPort() {
  static const int port = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("closed port: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace tarn::filehost
