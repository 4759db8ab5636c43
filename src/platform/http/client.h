// HTTP/1.1 over libcurl, which is opened only when the first request is made.
//
// One shared client reuses connections for every request; a fresh client with an overall
// time-out serves callers that ask for one. Connect time-out 30 s; certificates checked
// against the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured); proxies from HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (upper or lower case), loopback never proxied; no User-Agent and no
// "Expect: 100-continue" of our own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace tarn::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method{};  // "GET", "POST", "DELETE"
  std::string url{};
  std::vector<Header> headers{};
  std::optional<std::string> body{};  // nullopt: no body; "": an empty body (Content-Length: 0)
  bool accept_gzip = true;            // API requests; a file download asks for the bytes as stored
};

struct Response {
  long status = 0;
  std::string body{};  // empty unless the body was read
};

// Why a request failed. Transport: no answer at all (refused, unresolved, TLS, time-out
// before the status line); the text is `Post "URL": cause`. Body: the status line arrived but
// the body could not be read whole (cut short, time-out while reading); the text describes it.
struct Failure {
  enum class Kind { Transport, Body };
  Kind kind;
  std::string text;
};

template <class T>
using HttpResult = std::expected<T, Failure>;

// Receives a response as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the status and the declared length (-1 when none). Return false to
  // skip the body: the exchange then ends successfully without reading it.
  virtual bool OnStatus(long status, std::int64_t content_length) = 0;
  // Called for each chunk of the body. Return false to abort (the request then fails with
  // Kind::Body and the text of AbortText()).
  virtual bool OnData(std::string_view chunk) = 0;
  virtual std::string AbortText() const { return "aborted"; }
};

class Client {
 public:
  // The process-wide client without overall time-out.
  static Client& Shared();
  // A client of its own, not shared with anyone, with an overall time-out covering connect,
  // send, wait and body (0: none).
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the whole body when the status is 200, or for any status when read_any_status.
  HttpResult<Response> Send(const Request& request, bool read_any_status = false);
  // Streams the response into sink; gives the status.
  HttpResult<long> Stream(const Request& request, BodySink& sink);

 private:
  struct Impl;
  Impl* impl_;
};

// The standard reason phrase of a status ("Not Found" for 404), empty for unknown codes.
std::string_view ReasonPhrase(long status);

}  // namespace tarn::http
