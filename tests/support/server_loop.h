// The socket machinery under the raw-socket stand-ins (StandIn, FileHost): a listening socket
// on 127.0.0.1 with an ephemeral port, a thread that accepts, one thread a connection, and a
// stop pipe that every blocking wait here also watches, so that Stop ends all of them at once
// however they are stuck. What is said on a connection is the owner's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::testing {

class ServerLoop {
 public:
  // Serves one connection until it returns; the loop closes fd afterwards. `connection`
  // counts from 1 in accept order.
  using Serve = std::function<void(int fd, std::size_t connection)>;

  // Listens at once, so the port is known before any connection is served; throws
  // std::runtime_error naming `who` when it cannot.
  explicit ServerLoop(std::string_view who);
  ~ServerLoop();  // Stop
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  int port() const { return port_; }
  // Starts accepting, each connection on its own thread running serve.
  void Start(Serve serve);
  // Wakes every wait below, stops accepting, shuts down the open connections (which wakes a
  // blocked send or receive) and joins every thread. An owner whose threads also wait on
  // something of its own wakes them before calling this. Once only; later calls do nothing.
  void Stop();
  // Connections accepted so far.
  std::size_t accepted() const;

  // Waits until fd is ready for `events`, up to timeout_ms (-1: no limit): 1 ready, 0 timed
  // out, -1 stopping.
  int Wait(int fd, short events, int timeout_ms) const;
  // Appends what fd has to buf, waiting for it; false when the peer closed, on an error, or
  // when stopping.
  bool ReadMore(int fd, std::string& buf) const;
  // Sends all of data; false when the peer went away or when stopping.
  bool SendAll(int fd, std::string_view data) const;
  // Sleeps for d; false when the loop stops first.
  bool Sleep(std::chrono::milliseconds d) const;
  // Returns when the loop stops.
  void WaitForStop() const;

 private:
  void AcceptLoop();

  Serve serve_;  // set before the acceptor starts, read by the workers
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written once at stop; stays readable for every poll
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // Stop ran
  std::size_t accepted_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarn::testing
