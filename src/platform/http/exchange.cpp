#include "platform/http/exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/curl_api.h"
#include "platform/http/environment.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "platform/text/size_text.h"

namespace tarn::http::internal {
namespace {

constexpr long kConnectTimeoutMs = 30000;
// libcurl's default receive buffer (16 KiB) makes a large answer cost one system call and
// one round through the body sink per 16 KiB; a larger one lets a fast connection hand over
// what the kernel holds in far fewer calls, and a slow one still delivers what has arrived.
constexpr long kReceiveBuffer = 1024 * 1024;

// "Post", "Get", "Delete": how a failed request is named in its error.
std::string MethodWord(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    word += i == 0 ? text::AsciiUpper(c) : text::AsciiLower(c);
  }
  return word;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why the request cannot be sent as given, "" when it can. A URL or header taken from a
// server's answer must not add lines or fields to the request it ends up in, so such a
// request is refused before libcurl sees any of it.
std::string MalformedPart(const Request& request) {
  if (text::HasControl(request.url)) return "invalid control character in URL";
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::ranges::all_of(h.name, IsTokenChar)) {
      return "invalid header field name " + text::Quote(h.name);
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for " + text::Quote(h.name);
    }
  }
  return "";
}

std::string Duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// What the head of the answer being read says about its framing. RFC 9112 section 6: a body's
// length must be known one way only, or a wrong length is taken for the right one (libcurl
// keeps the last of two different Content-Length and reads "7, 20" as 7).
struct Framing {
  bool http10 = false;       // the status line says HTTP/1.0
  std::int64_t length = -1;  // the one Content-Length, once seen
  std::string error{};       // why the head cannot be trusted, once known
  int codings = 0;           // transfer codings named, over every Transfer-Encoding field
  bool chunked_only = true;  // every one of them is "chunked"
};

// A field value without the blanks around it, nor the line end a head's line arrives with.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Calls each(item) for every comma-separated item of a field value, blanks trimmed.
template <class F>
void EachListItem(std::string_view value, F&& each) {
  for (;;) {
    const std::size_t comma = value.find(',');
    each(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Takes one line of a head into `f`. A list of equal lengths ("7, 7", or the field twice)
// stands for that length, as the RFC allows; anything else but one plain number is refused.
void ReadFramingLine(Framing& f, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  if (text::EqualsIgnoreCase(name, "content-length")) {
    EachListItem(value, [&](std::string_view item) {
      if (!f.error.empty()) return;
      const auto n = text::PlainDecimal(item);
      if (!n) {
        f.error = "invalid Content-Length " + text::Quote(TrimBlanks(value));
      } else if (f.length >= 0 && *n != f.length) {
        f.error = "conflicting Content-Length values " + std::to_string(f.length) + " and " +
                  std::to_string(*n);
      } else {
        f.length = *n;
      }
    });
  } else if (text::EqualsIgnoreCase(name, "transfer-encoding")) {
    EachListItem(value, [&](std::string_view item) {
      ++f.codings;
      if (!text::EqualsIgnoreCase(item, "chunked")) f.chunked_only = false;
    });
  }
}

// Why a complete head cannot be trusted, "" when it can.
std::string FramingError(const Framing& f) {
  if (!f.error.empty()) return f.error;
  if (f.codings == 0) return "";
  // A response that names a transfer coding and a length could be read either way: the
  // smuggling the RFC warns of.
  if (f.length >= 0) return "both Transfer-Encoding and Content-Length";
  if (f.http10) return "Transfer-Encoding in an HTTP/1.0 answer";
  // No coding but chunked, applied once, was asked for; nothing else has a length to trust.
  if (f.codings != 1 || !f.chunked_only) return "unsupported Transfer-Encoding";
  return "";
}

// The rate floor of one request: the bytes it moved (both directions together) over the last
// window, measured from samples of the running total. A burst followed by silence is judged
// over the whole window like a steady trickle, where a speed taken over the last few seconds
// would let bursts keep a request open for ever. At most one sample a second is kept, and
// only as far back as the window reaches, in a ring allocated before the transfer starts.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;

  RateFloor(std::chrono::seconds window, std::int64_t min_rate)
      : window_(window),
        floor_bytes_(window.count() * min_rate),
        ring_(window.count() > 0 && min_rate > 0 ? static_cast<std::size_t>(window.count()) + 2
                                                 : 0) {}

  bool active() const { return !ring_.empty(); }
  bool started() const { return count_ > 0; }
  // The window opens once the request is about to be sent; before that, the connect time-out
  // governs.
  void Start(Clock::time_point at) { Push({at, 0}); }

  // Takes the running total at `now`; false once the last whole window moved less than the
  // floor.
  bool Keep(Clock::time_point now, std::int64_t total) {
    if (now - Newest().at >= std::chrono::seconds{1}) Push({now, total});
    // The newest sample at least a window old is the one to measure from; older ones go.
    const Clock::time_point window_start = now - window_;
    while (count_ >= 2 && At(1).at <= window_start) Pop();
    if (At(0).at > window_start) return true;  // not a whole window yet
    return total - At(0).bytes >= floor_bytes_;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t bytes;
  };
  const Sample& At(std::size_t i) const { return ring_[(first_ + i) % ring_.size()]; }
  const Sample& Newest() const { return At(count_ - 1); }
  void Pop() {
    first_ = (first_ + 1) % ring_.size();
    --count_;
  }
  // Samples a second or more apart within a window plus the one before it fill at most
  // window + 1 places, so the ring never overflows; were it full, the oldest would go.
  void Push(Sample s) {
    if (count_ == ring_.size()) Pop();
    ring_[(first_ + count_) % ring_.size()] = s;
    ++count_;
  }

  std::chrono::seconds window_;
  std::int64_t floor_bytes_;
  std::vector<Sample> ring_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// Owns the header list of one request.
class HeaderList {
 public:
  explicit HeaderList(const CurlApi& api) : api_(api) {}
  ~HeaderList() {
    if (list_) api_.slist_free_all(list_);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Add(const std::string& line) {
    curl_slist* next = api_.slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

// The limits one request runs under, from its client's options and its pace.
struct Limits {
  std::chrono::milliseconds timeout{0};  // overall; 0: none
  std::chrono::seconds window{0};        // below the floor this long fails; 0: no floor
  std::int64_t min_rate = 0;

  Limits(const ClientOptions& o, Pace pace) {
    timeout = o.timeout;
    if (pace == Pace::kSmall && o.small_timeout.count() > 0 &&
        (timeout.count() == 0 || o.small_timeout < timeout)) {
      timeout = o.small_timeout;
    }
    window = pace == Pace::kFile ? o.stall_limit : o.slow_limit;
    min_rate = o.min_rate;
    if (min_rate <= 0) window = std::chrono::seconds{0};
  }
};

}  // namespace

struct Exchange::State {
  State(const Checked& checked, const Request& request, BodySink& sink,
        const ClientOptions& options, std::int64_t limit)
      : api(checked.api),
        request(&request),
        url(checked.url),
        name(checked.name),
        prefix(checked.name + ": "),
        limits(options, request.pace),
        sink(&sink),
        decoding(request.accept_gzip),
        limit(limit),
        floor(limits.window, limits.min_rate),
        header_list(*checked.api) {}

  const CurlApi* api;
  CURL* easy = nullptr;  // the handle configured for this request, until Finish
  const Request* request;
  UrlParts url;
  std::string name;    // `Get "URL"`
  std::string prefix;  // `Get "URL": `, before the text of a Transport failure
  Limits limits;       // from the client's options and the request's pace
  BodySink* sink;
  bool silenced = false;      // the driver stopped the transfer: the sink hears no more
  bool decoding;              // the request asked libcurl to unpack a compressed body
  std::int64_t limit;         // unpacked body bytes allowed; 0: no limit
  RateFloor floor;            // the least a request must move over its window
  std::int64_t received = 0;  // unpacked body bytes so far
  bool encoded = false;       // the answer declared a content coding
  bool headers_done = false;  // the whole head of the final answer has arrived
  bool skipped = false;       // the sink declined the body
  bool aborted = false;       // the sink stopped the body, or the body passed its limit
  Failure::Kind abort_kind = Failure::Kind::Body;
  std::string abort_text{};
  long status = 0;
  Framing framing{};                                // of the answer whose head is arriving
  std::vector<Header> headers{};                    // of the answer whose head is arriving
  bool below_floor = false;                         // the floor ended the transfer
  std::chrono::steady_clock::time_point started{};  // when the exchange began
  std::chrono::steady_clock::time_point moved{};    // when the last byte arrived
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderList header_list;  // the request's header fields, which libcurl reads as it sends
};

namespace {

using State = Exchange::State;

void Abort(State& ex, std::string text) {
  ex.aborted = true;
  ex.abort_text = std::move(text);
}

void AbortTooLarge(State& ex) {
  Abort(ex, "the answer is larger than the limit of " + text::SizeText(ex.limit));
  ex.abort_kind = Failure::Kind::TooLarge;
}

// Runs the part of a libcurl callback that calls into the sink. Nothing may unwind through
// libcurl's C frames, so any exception ends the transfer with its text instead.
template <class F>
size_t Guarded(State& ex, F&& step) noexcept {
  try {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      Abort(ex, "out of memory");
    } catch (const std::exception& e) {
      Abort(ex, e.what());
    } catch (...) {
      Abort(ex, "unknown error");
    }
  } catch (...) {
    // Copying the text ran out of memory: the transfer still stops.
    ex.aborted = true;
  }
  return 0;
}

// Notes one line of a head for the sink; a line that is not a field is left out.
void KeepHeaderLine(State& ex, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  ex.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1)))});
}

void KeepHeader(State& ex, std::string_view line) noexcept {
  try {
    KeepHeaderLine(ex, line);
  } catch (...) {
    // Out of memory: the sink sees fewer fields, and a sink that needs one refuses the answer.
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<State*>(user);
  if (ex.silenced) return 0;
  const size_t len = size * count;
  const std::string_view line(data, len);
  ex.moved = std::chrono::steady_clock::now();
  if (ex.headers_done) return len;  // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    // Each answer, interim or final, brings a head of its own.
    ex.framing = Framing{.http10 = line.starts_with("HTTP/1.0 ")};
    ex.headers.clear();
    return len;
  }
  ReadFramingLine(ex.framing, line);
  constexpr std::string_view kEncoding = "content-encoding:";
  if (line.size() > kEncoding.size() &&
      text::EqualsIgnoreCase(line.substr(0, kEncoding.size()), kEncoding)) {
    ex.encoded = true;
  }
  // The blank line that ends a head.
  if (line != "\r\n" && line != "\n") {
    KeepHeader(ex, line);
    return len;
  }
  long code = 0;
  ex.api->easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) {
    ex.encoded = false;  // an interim answer; the final one follows
    return len;
  }
  // Refused before the sink hears of the answer: nothing of it reaches a file.
  if (std::string why = FramingError(ex.framing); !why.empty()) {
    Abort(ex, "invalid answer: " + why);
    ex.abort_kind = Failure::Kind::Transport;
    return 0;
  }
  ex.headers_done = true;
  ex.status = code;
  curl_off_t length = -1;
  ex.api->easy_getinfo(ex.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The sink receives unpacked bytes: a declared packed length would mislead it.
  if (ex.decoding && ex.encoded) length = -1;
  return Guarded(ex, [&]() -> size_t {
    if (!ex.sink->OnResponse(code, length < 0 ? -1 : static_cast<std::int64_t>(length),
                             ex.headers)) {
      ex.skipped = true;
      return 0;
    }
    // A declared length is exact for a body that is not unpacked: one past the limit need
    // not be read to be refused.
    if (ex.limit > 0 && length > ex.limit) {
      AbortTooLarge(ex);
      return 0;
    }
    return len;
  });
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<State*>(user);
  if (ex.silenced) return 0;
  const size_t len = size * count;
  ex.moved = std::chrono::steady_clock::now();
  // Counted as unpacked, whatever the wire carried: a small packed answer can unpack to
  // any size.
  ex.received += static_cast<std::int64_t>(len);
  if (ex.limit > 0 && ex.received > ex.limit) {
    AbortTooLarge(ex);
    return 0;
  }
  return Guarded(ex, [&]() -> size_t {
    if (!ex.sink->OnData(std::string_view(data, len))) {
      Abort(ex, ex.sink->AbortText());
      return 0;
    }
    return len;
  });
}

// libcurl's progress callback, called often while bytes move and about once a second when
// none do: where the rate floor is kept.
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<State*>(user);
  if (ex.silenced) return 1;
  if (!ex.floor.active()) return 0;
  if (!ex.floor.started()) {
    curl_off_t pretransfer_us = 0;
    ex.api->easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    if (pretransfer_us <= 0) return 0;  // still connecting
    ex.floor.Start(ex.started + std::chrono::microseconds(pretransfer_us));
  }
  if (ex.floor.Keep(std::chrono::steady_clock::now(), static_cast<std::int64_t>(down + up))) {
    return 0;
  }
  ex.below_floor = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// Fills the header list: the request's own headers, and blanks that remove what libcurl
// would add by itself (Accept, Expect, a form content type).
bool BuildHeaders(const Request& request, bool has_body, HeaderList& list) {
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
    if (!list.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
  }
  if (!FindHeader(request.headers, "Accept") && !list.Add("Accept:")) return false;
  if (has_body) {
    if (!FindHeader(request.headers, "Expect") && !list.Add("Expect:")) return false;
    if (!FindHeader(request.headers, "Content-Type") && !list.Add("Content-Type:")) return false;
  }
  return true;
}

std::string OsError(const CurlApi& api, CURL* easy) {
  long err = 0;
  api.easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
  if (err == 0) return "";
  return text::LowerFirst(std::strerror(static_cast<int>(err)));
}

// Where the connection went: the address libcurl tried, or the URL's own host and port.
std::string Peer(const CurlApi& api, CURL* easy, const UrlParts& url) {
  char* ip = nullptr;
  long port = 0;
  api.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  api.easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip && port > 0) return std::string(ip) + " port " + std::to_string(port);
  return url.host + " port " + url.port;
}

std::string CurlText(const CurlApi& api, CURLcode rc, const State& ex) {
  return text::LowerFirst(ex.errbuf[0] ? ex.errbuf : api.easy_strerror(rc));
}

// Which time-out ended a request: the connect time-out or its overall one. (The rate floor
// ends a request through the progress callback, and the exchange says so.)
enum class Expiry { Connect, Overall };

Expiry WhichLimit(const CurlApi& api, CURL* easy, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) return Expiry::Connect;
  // The connect time alone cannot tell, being zero on a reused connection too; a request
  // that got as far as being sent was connected.
  curl_off_t connected_us = 0;
  curl_off_t pretransfer_us = 0;
  api.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  api.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  const auto connect_limit = std::chrono::milliseconds(kConnectTimeoutMs);
  if (connected_us == 0 && pretransfer_us == 0 && timeout > connect_limit) return Expiry::Connect;
  return Expiry::Overall;
}

// Nothing at all over the window reads as before; a trickle names the floor it stayed under.
std::string StallText(const State& ex, const Limits& limits) {
  const std::string window = std::to_string(limits.window.count()) + " s";
  if (std::chrono::steady_clock::now() - ex.moved >= limits.window) return "no data for " + window;
  return "less than " + text::SizeText(limits.min_rate) + "/s for " + window;
}

// Why no answer arrived.
std::string TransportCause(const CurlApi& api, CURL* easy, CURLcode rc, const State& ex,
                           const UrlParts& url, const Limits& limits) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT: {
      const std::string os = OsError(api, easy);
      return "connect to " + Peer(api, easy, url) + ": " +
             (os.empty() ? CurlText(api, rc, ex) : os);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve host " + url.host;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve the proxy: " + CurlText(api, rc, ex);
    case CURLE_OPERATION_TIMEDOUT:
      if (WhichLimit(api, easy, limits.timeout) == Expiry::Connect) {
        return "connect to " + Peer(api, easy, url) + ": timed out after " +
               Duration(std::chrono::milliseconds(kConnectTimeoutMs));
      }
      return "timed out after " + Duration(limits.timeout);
    case CURLE_PEER_FAILED_VERIFICATION:
      return "certificate verification failed: " + CurlText(api, rc, ex);
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed: " + CurlText(api, rc, ex);
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot read the CA certificates: " + CurlText(api, rc, ex);
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      const std::string os = OsError(api, easy);
      return "connection broken: " + (os.empty() ? CurlText(api, rc, ex) : os);
    }
    case CURLE_URL_MALFORMAT:
      return "unsupported URL: " + CurlText(api, rc, ex);
    default:
      return CurlText(api, rc, ex);
  }
}

// Why a body that had begun did not arrive whole.
std::string BodyCause(const CurlApi& api, CURL* easy, CURLcode rc, const State& ex,
                      const Limits& limits) {
  switch (rc) {
    case CURLE_PARTIAL_FILE: {
      curl_off_t got = 0;
      curl_off_t declared = -1;
      api.easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
      api.easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared >= 0) return BodyEndedEarly(got, declared);
      return "unexpected EOF: the body ended early";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out after " + Duration(limits.timeout) + " while reading the body";
    case CURLE_BAD_CONTENT_ENCODING:
      return "cannot unpack the body: " + CurlText(api, rc, ex);
    case CURLE_RECV_ERROR: {
      const std::string os = OsError(api, easy);
      if (os.empty()) return "unexpected EOF: " + CurlText(api, rc, ex);
      return "reading the body: " + os;
    }
    default:
      return "reading the body: " + CurlText(api, rc, ex);
  }
}

template <class T>
void Set(const CurlApi& api, CURL* easy, CURLoption option, T value) {
  api.easy_setopt(easy, option, value);
}

// Nothing of the exchange may be reached through the handle once the exchange is done with it.
void Unhook(State& ex) {
  Set(*ex.api, ex.easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  Set(*ex.api, ex.easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  ex.easy = nullptr;
}

// What came of a transfer that libcurl ended with `rc`.
HttpResult<long> Outcome(const State& ex, CURLcode rc) {
  const CurlApi& api = *ex.api;
  CURL* easy = ex.easy;
  const std::string& prefix = ex.prefix;
  if (rc == CURLE_OK || (ex.skipped && rc == CURLE_WRITE_ERROR)) {
    if (!ex.headers_done) {
      return std::unexpected(Failure{.kind = Failure::Kind::Transport,
                                     .text = prefix + "the connection closed before the end of the "
                                                      "answer's head",
                                     .hung_up = true});
    }
    return ex.status;
  }
  if (ex.aborted) {
    if (ex.abort_kind != Failure::Kind::Body) {
      return std::unexpected(Failure{ex.abort_kind, prefix + ex.abort_text});
    }
    return std::unexpected(Failure{ex.abort_kind, ex.abort_text});
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ex.below_floor) {
    if (!ex.headers_done) {
      return std::unexpected(
          Failure{Failure::Kind::Transport, prefix + StallText(ex, ex.limits), true});
    }
    return std::unexpected(
        Failure{Failure::Kind::Body, StallText(ex, ex.limits) + " while reading the body", true});
  }
  const bool timed_out =
      rc == CURLE_OPERATION_TIMEDOUT && WhichLimit(api, easy, ex.limits.timeout) == Expiry::Overall;
  if (!ex.headers_done) {
    return std::unexpected(
        Failure{.kind = Failure::Kind::Transport,
                .text = prefix + TransportCause(api, easy, rc, ex, ex.url, ex.limits),
                .timed_out = timed_out,
                .hung_up = rc == CURLE_GOT_NOTHING});
  }
  return std::unexpected(
      Failure{Failure::Kind::Body, BodyCause(api, easy, rc, ex, ex.limits), false, timed_out});
}

}  // namespace

Failure TransportFailure(const std::string& name, std::string cause) {
  return Failure{.kind = Failure::Kind::Transport, .text = name + ": " + cause, .request = name};
}

HttpResult<Checked> Check(const Request& request) {
  std::string name = MethodWord(request.method) + " " + text::Quote(request.url);
  // Checked before the URL is parsed or libcurl loaded: nothing of a malformed request is used.
  if (std::string why = MalformedPart(request); !why.empty()) {
    return std::unexpected(TransportFailure(name, std::move(why)));
  }
  auto url = ParseUrl(request.url);
  if (!url) return std::unexpected(TransportFailure(name, url.error().text));
  const auto api = Curl();
  if (!api) return std::unexpected(TransportFailure(name, api.error().text));
  return Checked{std::move(name), std::move(*url), *api};
}

Exchange::Exchange(const Checked& checked, const Request& request, BodySink& sink,
                   const ClientOptions& options, std::int64_t limit)
    : state_(std::make_unique<State>(checked, request, sink, options, limit)) {}

Exchange::~Exchange() {
  if (state_->easy) Unhook(*state_);
}

HttpResult<void> Exchange::Configure(CURL* easy) {
  State& ex = *state_;
  const CurlApi& api = *ex.api;
  const Request& request = *ex.request;
  const std::chrono::milliseconds timeout = ex.limits.timeout;
  ex.easy = easy;
  api.easy_reset(easy);  // keeps the open connections, forgets the last request's options
  Set(api, easy, CURLOPT_URL, request.url.c_str());
  Set(api, easy, CURLOPT_NOSIGNAL, 1L);
  Set(api, easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  Set(api, easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(api, easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (timeout.count() > 0) Set(api, easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (ex.floor.active()) {
    // Below the floor, both directions together, over any whole window: a stall, or a server
    // that drips or bursts bytes to keep the request open.
    Set(api, easy, CURLOPT_NOPROGRESS, 0L);
    Set(api, easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Set(api, easy, CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
  }
  Set(api, easy, CURLOPT_FOLLOWLOCATION, 0L);
  Set(api, easy, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(api, easy, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(api, easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(api, easy, CURLOPT_TCP_KEEPIDLE, 30L);
  Set(api, easy, CURLOPT_TCP_KEEPINTVL, 15L);
  Set(api, easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Set(api, easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(api, easy, CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  Set(api, easy, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(api, easy, CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  Set(api, easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  // libcurl copies every string option but the body, which the request keeps.
  const Environment env = ReadEnvironment();
  const std::string proxy = ProxyFor(env, ex.url);
  const std::string no_proxy = NoProxyList(env);
  Set(api, easy, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl off the environment
  Set(api, easy, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!env.cert_file.empty()) Set(api, easy, CURLOPT_CAINFO, env.cert_file.c_str());
  if (!env.cert_dir.empty()) Set(api, easy, CURLOPT_CAPATH, env.cert_dir.c_str());

  if (request.accept_gzip) {
    Set(api, easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    Set(api, easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the bytes as stored
  }

  // A POST always carries a body, empty when none is given, so its length is always sent.
  const bool is_post = request.method == "POST";
  const bool has_body = is_post || request.body.has_value();
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  // After the reset the handle makes a GET unless told otherwise.
  if (request.method != "GET" && !is_post) {
    Set(api, easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    if (is_post) Set(api, easy, CURLOPT_POST, 1L);
    Set(api, easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(api, easy, CURLOPT_POSTFIELDS, body.data());
  }

  if (!BuildHeaders(request, has_body, ex.header_list)) {
    return std::unexpected(TransportFailure(ex.name, "out of memory"));
  }
  Set(api, easy, CURLOPT_HTTPHEADER, ex.header_list.get());
  Begin();
  return {};
}

void Exchange::Begin() {
  state_->started = std::chrono::steady_clock::now();
  state_->moved = state_->started;
}

void Exchange::Silence() {
  state_->silenced = true;
}

HttpResult<long> Exchange::Finish(CURLcode rc) {
  State& ex = *state_;
  auto result = Outcome(ex, rc);
  Unhook(ex);
  if (!result) result.error().request = ex.name;
  return result;
}

}  // namespace tarn::http::internal
