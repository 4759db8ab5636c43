// A service on 127.0.0.1: real HTTP/1.1 over real sockets (plain, or TLS through the layer its
// owner supplies), every connection on its own thread over the file host's ServerLoop, each
// request answered by the Router it is. The tests' stand-ins are these servers with scripted
// replies; granary-sandbox serves the local agent and the log-in service on them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "filehost/server_loop.h"
#include "services/router.h"

namespace tarn::services {

using filehost::ClosedPort;  // a loopback port on which every connection is refused

struct ServerOptions {
  std::string name = "stand-in";  // in the error when it cannot listen
  int port = 0;                   // 0: an ephemeral one
  std::shared_ptr<filehost::Tls> tls{};
  std::size_t max_body = 0;  // a longer body is read, dropped and refused (Router)
};

class Server : public Router {
 public:
  // Listens and serves at once; throws std::runtime_error when it cannot listen.
  explicit Server(ServerOptions options = {});
  ~Server();

  int port() const { return loop_.port(); }
  std::string url() const;  // "http://127.0.0.1:PORT" (https with a Tls)
  // Connections accepted so far.
  std::size_t connections() const { return loop_.accepted(); }

 private:
  void Serve(int fd, std::size_t connection);
  bool ReadBody(int fd, std::string& buf, RecordedRequest& req);

  filehost::ServerLoop loop_;
};

}  // namespace tarn::services
