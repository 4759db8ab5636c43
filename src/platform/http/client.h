// HTTP/1.1 over libcurl, which is opened only when the first request is made.
//
// One shared client reuses connections for every request; a fresh client with an overall
// time-out serves callers that ask for one. Connect time-out 30 s; a request fails once any
// whole window of it moved less than 1 KiB/s on average (30 s for API requests, 60 s for a
// file), bursts being counted like a steady trickle, and a small request also fails after
// 60 s whatever moves; an answer read whole stops at its cap (16 MiB,
// counted after unpacking, so a small packed answer cannot inflate past it); an answer whose
// framing contradicts itself (two different Content-Length, Content-Length beside
// Transfer-Encoding) is refused before its body is read; certificates checked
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

// The first field named `name` in any case, as field names are compared; nullptr when none is.
const Header* FindHeader(const std::vector<Header>& headers, std::string_view name);

// Why a body is short: "unexpected EOF: the body ended after GOT of OF bytes".
std::string BodyEndedEarly(std::int64_t got, std::int64_t of);

// What no server can push a client past, unless the client is built with other values.
// The floor is far below any link worth using (a 2 MB file takes half an hour at it) and far
// above what a server dripping bytes to hold a connection open sends.
inline constexpr std::int64_t kMinRate = 1024;  // bytes per second
inline constexpr std::chrono::seconds kStallLimit{60};
inline constexpr std::chrono::seconds kSlowLimit{30};
inline constexpr std::chrono::milliseconds kSmallTimeout{60000};
inline constexpr std::int64_t kAnswerLimit = std::int64_t{16} << 20;

// How long a request may take and how slowly it may move.
enum class Pace {
  kSmall,  // an API request with a small answer: the floor over kSlowLimit, and kSmallTimeout
  kBulk,   // an answer that may be large (the catalogue): the floor only, over kSlowLimit
  kFile,   // a file: the floor only, over the stall limit; falling below it is a stall
};

struct ClientOptions {
  // Every request of this client, covering connect, send, wait and body; 0: none.
  std::chrono::milliseconds timeout{0};
  // Bytes per second, both directions together, below which a request is too slow; 0: none.
  std::int64_t min_rate = kMinRate;
  // The window of a file: once any whole window of it moved less than min_rate on average,
  // it counts as stalled; 0: no limit.
  std::chrono::seconds stall_limit = kStallLimit;
  // The same window for every other request; 0: no limit.
  std::chrono::seconds slow_limit = kSlowLimit;
  // The ceiling of a small request (on top of `timeout`); 0: none.
  std::chrono::milliseconds small_timeout = kSmallTimeout;
  // Unpacked bytes Send reads of one answer before the request fails; 0: no limit.
  std::int64_t answer_limit = kAnswerLimit;
};

struct Request {
  std::string method{};  // "GET", "POST", "DELETE"
  std::string url{};
  std::vector<Header> headers{};
  std::optional<std::string> body{};  // nullopt: no body; "": an empty body (Content-Length: 0)
  bool accept_gzip = true;            // API requests; a file download asks for the bytes as stored
  // Unpacked bytes of the answer read before the request fails. 0: Send takes the client's
  // answer_limit and Stream reads without a cap (a file goes to disk, not to memory).
  std::int64_t max_answer = 0;
  Pace pace = Pace::kSmall;
};

struct Response {
  long status = 0;
  std::string body{};  // empty unless the body was read
};

// Why a request failed. Transport: no answer at all (refused, unresolved, TLS, time-out or
// stall before the status line); the text is `Post "URL": cause`. Body: the status line
// arrived but the body could not be read whole (cut short, time-out or stall while reading);
// the text describes it. TooLarge: the answer passed its cap; the text is `Post "URL": cause`
// naming the cap, meant to be shown as it is. An answer whose framing contradicts itself is a
// Transport failure: nothing of it is used.
struct Failure {
  enum class Kind { Transport, Body, TooLarge };
  Kind kind;
  std::string text;
  // The request moved less than the floor over its window (nothing at all, or a trickle):
  // the server is still there, so a caller that can resume may try again.
  bool stalled = false;
  // The request ended at its time-out: the ceiling of a small request, or the client's own.
  // (Not the connect time-out: that is no answer at all.)
  bool timed_out = false;
  // A Transport failure where the server took the connection and closed it without a word of
  // answer: the server refusing, as opposed to a network that never reached it.
  bool hung_up = false;
  // The request as the Transport and TooLarge texts name it (`Post "URL"`), for a caller that
  // shows a Body failure with the request it belongs to.
  std::string request{};
};

template <class T>
using HttpResult = std::expected<T, Failure>;

// Receives a response as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, with the status, the declared length (-1 when none) and the header fields of
  // the answer (names as sent, values trimmed). Return false to skip the body: the exchange
  // then ends successfully without reading it.
  virtual bool OnResponse(long status, std::int64_t content_length,
                          const std::vector<Header>& headers) = 0;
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
  explicit Client(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the whole body when the status is 200, or for any status when read_any_status.
  HttpResult<Response> Send(const Request& request, bool read_any_status = false);
  // Streams the response into sink; gives the status.
  HttpResult<long> Stream(const Request& request, BodySink& sink);

  ClientOptions options() const;

 private:
  HttpResult<long> Perform(const Request& request, BodySink& sink, std::int64_t limit);

  struct Impl;
  Impl* impl_;
};

// Succeeds when `url` parses, as libcurl will parse it for the request, into the scheme, host
// and port of `base`: a path glued to a base URL cannot then take the request elsewhere.
Result<void> SameOrigin(std::string_view base, std::string_view url);

// The standard reason phrase of a status ("Not Found" for 404), empty for unknown codes.
std::string_view ReasonPhrase(long status);

}  // namespace tarn::http
