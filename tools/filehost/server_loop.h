// The socket machinery under the raw-socket servers (the file host, the tests' StandIn): a
// listening socket on 127.0.0.1, a thread that accepts, one thread a connection (so a slow or
// held connection never holds another), and a stop pipe that every blocking wait here also
// watches, so that Stop ends all of them at once however they are stuck. A connection may be
// wrapped in a secure session (Tls) that the loop's reads and writes then go through. What is
// said on a connection is the owner's.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::filehost {

class ServerLoop;

// A secure layer over accepted connections, supplied by whoever links a TLS library (the
// sandbox); the loop itself links none.
class Tls {
 public:
  // One connection's session. Reads and writes wait through the loop, so a stop wakes them.
  class Session {
   public:
    virtual ~Session() = default;
    // Up to n bytes into out: the count, 0 when the peer closed, -1 on an error or a stop.
    virtual ssize_t Read(char* out, std::size_t n) = 0;
    // All of data; false when the peer went away or on a stop.
    virtual bool Write(std::string_view data) = 0;
  };
  virtual ~Tls() = default;
  // The handshake on fd (non-blocking by then); nullptr when it fails.
  virtual std::unique_ptr<Session> Accept(int fd, const ServerLoop& loop) = 0;
};

class ServerLoop {
 public:
  // Serves one connection until it returns; the loop closes fd afterwards. `connection`
  // counts from 1 in accept order.
  using Serve = std::function<void(int fd, std::size_t connection)>;

  // Listens at once on `port` (0: an ephemeral one), so the port is known before any
  // connection is served; throws std::runtime_error naming `who` when it cannot. A port given
  // is taken with address reuse, so a restarted server gets its port back at once.
  explicit ServerLoop(std::string_view who, int port = 0, std::shared_ptr<Tls> tls = nullptr);
  ~ServerLoop();  // Stop
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  int port() const { return port_; }
  bool secure() const { return tls_ != nullptr; }
  // Starts accepting, each connection on its own thread running serve.
  void Start(Serve serve);
  // Wakes every wait below, stops accepting, shuts down the open connections (which wakes a
  // blocked send or receive) and joins every thread. An owner whose threads also wait on
  // something of its own wakes them before calling this. Once only; later calls do nothing.
  void Stop();
  // Connections accepted so far.
  std::size_t accepted() const;
  // Shuts down every connection open now, which wakes a blocked send or receive on it; the
  // loop goes on accepting.
  void HangUp();

  // Waits until fd is ready for `events`, up to timeout_ms (-1: no limit): 1 ready, 0 timed
  // out, -1 stopping.
  int Wait(int fd, short events, int timeout_ms) const;
  // Appends what fd has to buf, waiting for it; false when the peer closed, on an error, or
  // when stopping.
  bool ReadMore(int fd, std::string& buf) const;
  // Sends all of data; false when the peer went away or when stopping.
  bool SendAll(int fd, std::string_view data) const;
  // Sleeps for d; false when the loop stops first.
  bool Sleep(std::chrono::steady_clock::duration d) const;
  // Returns when the loop stops.
  void WaitForStop() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  Tls::Session* SessionOf(int fd) const;

  Serve serve_;  // set before the acceptor starts, read by the workers
  std::shared_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written once at stop; stays readable for every poll
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // Stop ran
  std::size_t accepted_ = 0;
  std::map<int, std::unique_ptr<Tls::Session>> open_;  // open connections, with their session
  std::list<Worker> workers_;  // finished ones are joined as new connections come
  std::thread acceptor_;
};

// A loopback port on which every connection is refused: bound for the whole process but never
// listening, so nobody else can start listening on it meanwhile.
int ClosedPort();

}  // namespace tarn::filehost
