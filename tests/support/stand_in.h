// A scripted HTTP server on 127.0.0.1 with an ephemeral port: real HTTP over real sockets,
// scripted answers per method and path, faults on demand, and a record of every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filehost/request.h"
#include "filehost/server_loop.h"

namespace tarn::testing {

using filehost::RecordedRequest;

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the status line
  enum class Fault {
    None,
    CloseWithoutAnswer,  // read the request, then close the connection
    HangBeforeHeaders,   // read the request, never answer (until the server stops)
    CutBodyShort,        // declare the full length, send half the body, close
    StallBody,           // send the headers and half the body, then never send more
  } fault = Fault::None;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent after Content-Type
  bool chunked = false;  // chunked transfer coding instead of Content-Length
  std::string raw{};     // when not empty: sent as the whole answer, then the connection closes
  // When set, the body is what this returns, call after call, until it returns "" or the
  // client goes away: an answer without end. Without `chunked` the body simply runs until
  // the connection closes.
  std::function<std::string()> stream{};
  // When set, the Content-Length sent whatever the body is; the connection closes after it.
  std::optional<std::uint64_t> declared_length{};
  // When set: called once the head and the first half of the body have gone; the rest follows
  // when it returns. Lets a test see what the client makes of a body that has not ended.
  std::function<void()> midway{};
};

using filehost::ClosedPort;  // a loopback port on which every connection is refused

class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Later scripts for the same method and path replace earlier ones. Unscripted: 404.
  void On(std::string method, std::string path, Reply reply);
  void On(std::string method, std::string path,
          std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Blocks until at least n requests have been recorded since the last clear (false when the
  // server stops first). A request is recorded before its answer starts.
  bool WaitForRequests(std::size_t n) const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing
