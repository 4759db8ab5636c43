// One answer of a service, and how it goes on the wire: as an honest server sends it, or with
// a fault a test asks for (a delay, no answer, a body cut short or stalled, raw bytes, a body
// without end). The services' handlers give plain replies; the tests script the faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filehost/request.h"
#include "filehost/server_loop.h"

namespace tarn::services {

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

// The answer to req as bytes, its faults and stream left out: what a server that passes
// requests on (the file host) sends back on its own connection, which stays open.
std::string AnswerBytes(const Reply& reply, const RecordedRequest& req);

// Sends the reply on connection fd of loop, or plays its fault, after its delay; false when
// the connection must close after it. `keep_alive`: the request lets the connection go on.
bool Play(const filehost::ServerLoop& loop, int fd, const RecordedRequest& req, const Reply& reply,
          bool keep_alive);

}  // namespace tarn::services
