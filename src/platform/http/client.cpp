#include "platform/http/client.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "platform/http/curl_api.h"
#include "platform/http/environment.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "platform/text/size_text.h"

namespace tarn::http {
namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr std::int64_t kMaxReserve = std::int64_t{64} << 20;
// libcurl's default receive buffer (16 KiB) makes a large answer cost one system call and
// one round through the body sink per 16 KiB; a larger one lets a fast connection hand over
// what the kernel holds in far fewer calls, and a slow one still delivers what has arrived.
constexpr long kReceiveBuffer = 1024 * 1024;

// Sentence case to run on after a colon; a name ("URL", "OpenSSL") keeps its capitals.
std::string LowerFirst(std::string s) {
  const std::size_t word_end = std::min(s.find_first_of(" :/"), s.size());
  for (std::size_t i = 1; i < word_end; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return s;
  }
  if (!s.empty()) s[0] = text::AsciiLower(s[0]);
  return s;
}

// "Post", "Get", "Delete": how a failed request is named in its error.
std::string MethodWord(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    word += i == 0 ? text::AsciiUpper(c) : text::AsciiLower(c);
  }
  return word;
}

// A URL or header taken from a server's answer must not add lines or fields to the request
// it ends up in, so such a request is refused before libcurl sees any of it.
bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why the request cannot be sent as given, "" when it can.
std::string MalformedPart(const Request& request) {
  if (std::ranges::any_of(request.url, IsControl)) return "invalid control character in URL";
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

struct Exchange {
  const CurlApi* api;
  CURL* easy;
  BodySink* sink;
  bool decoding;              // the request asked libcurl to unpack a compressed body
  std::int64_t limit;         // unpacked body bytes allowed; 0: no limit
  std::int64_t received = 0;  // unpacked body bytes so far
  bool encoded = false;       // the answer declared a content coding
  bool headers_done = false;  // the whole head of the final answer has arrived
  bool skipped = false;       // the sink declined the body
  bool aborted = false;       // the sink stopped the body, or the body passed its limit
  Failure::Kind abort_kind = Failure::Kind::Body;
  std::string abort_text{};
  long status = 0;
  std::vector<Header> headers{};                  // of the answer whose head is arriving
  std::chrono::steady_clock::duration elapsed{};  // of the whole exchange
  char errbuf[CURL_ERROR_SIZE] = {};
};

void Abort(Exchange& ex, std::string text) {
  ex.aborted = true;
  ex.abort_text = std::move(text);
}

void AbortTooLarge(Exchange& ex) {
  Abort(ex, "the answer is larger than the limit of " + text::SizeText(ex.limit));
  ex.abort_kind = Failure::Kind::TooLarge;
}

// Runs the part of a libcurl callback that calls into the sink. Nothing may unwind through
// libcurl's C frames, so any exception ends the transfer with its text instead.
template <class F>
size_t Guarded(Exchange& ex, F&& step) noexcept {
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

// Notes one line of a head for the sink; a status line starts a new head (after an interim
// answer), and a line that is not a field is left out.
void KeepHeaderLine(Exchange& ex, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    ex.headers.clear();
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
      v.remove_suffix(1);
    }
    return v;
  };
  ex.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
}

void KeepHeader(Exchange& ex, std::string_view line) noexcept {
  try {
    KeepHeaderLine(ex, line);
  } catch (...) {
    // Out of memory: the sink sees fewer fields, and a sink that needs one refuses the answer.
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  const std::string_view line(data, len);
  constexpr std::string_view kEncoding = "content-encoding:";
  if (line.size() > kEncoding.size() &&
      text::EqualsIgnoreCase(line.substr(0, kEncoding.size()), kEncoding)) {
    ex.encoded = true;
  }
  // The blank line that ends a head; trailers after a chunked body end with one too.
  if ((line != "\r\n" && line != "\n") || ex.headers_done) {
    if (!ex.headers_done) KeepHeader(ex, line);
    return len;
  }
  long code = 0;
  ex.api->easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) {
    ex.encoded = false;  // an interim answer; the final one follows
    return len;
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
  auto& ex = *static_cast<Exchange*>(user);
  const size_t len = size * count;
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

bool HasHeader(const Request& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (text::EqualsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

// Fills the header list: the request's own headers, and blanks that remove what libcurl
// would add by itself (Accept, Expect, a form content type).
bool BuildHeaders(const Request& request, bool has_body, HeaderList& list) {
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove it.
    if (!list.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return false;
  }
  if (!HasHeader(request, "Accept") && !list.Add("Accept:")) return false;
  if (has_body) {
    if (!HasHeader(request, "Expect") && !list.Add("Expect:")) return false;
    if (!HasHeader(request, "Content-Type") && !list.Add("Content-Type:")) return false;
  }
  return true;
}

std::string OsError(const CurlApi& api, CURL* easy) {
  long err = 0;
  api.easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
  if (err == 0) return "";
  return LowerFirst(std::strerror(static_cast<int>(err)));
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

std::string CurlText(const CurlApi& api, CURLcode rc, const Exchange& ex) {
  return LowerFirst(ex.errbuf[0] ? ex.errbuf : api.easy_strerror(rc));
}

// Which limit ended a request that timed out.
enum class Expiry { Connect, Overall, Stall };

Expiry WhichLimit(const CurlApi& api, CURL* easy, const Exchange& ex,
                  std::chrono::milliseconds timeout) {
  // libcurl names the stall limit in its text ("Operation too slow"); the connect time alone
  // cannot tell, being zero on a reused connection too.
  if (std::string_view(ex.errbuf).find("too slow") != std::string_view::npos) {
    return Expiry::Stall;
  }
  curl_off_t connected_us = 0;
  api.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  const auto connect_limit = std::chrono::milliseconds(kConnectTimeoutMs);
  if (connected_us == 0 && (timeout.count() == 0 || timeout > connect_limit)) {
    return Expiry::Connect;
  }
  if (timeout.count() > 0 && (connected_us == 0 || ex.errbuf[0] != 0 || ex.elapsed >= timeout)) {
    return Expiry::Overall;
  }
  return Expiry::Stall;
}

std::string StallText(std::chrono::seconds stall) {
  return "no data for " + std::to_string(stall.count()) + " s";
}

// Why no answer arrived.
std::string TransportCause(const CurlApi& api, CURL* easy, CURLcode rc, const Exchange& ex,
                           const UrlParts& url, const ClientOptions& options) {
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
      switch (WhichLimit(api, easy, ex, options.timeout)) {
        case Expiry::Connect:
          return "connect to " + Peer(api, easy, url) + ": timed out after " +
                 Duration(std::chrono::milliseconds(kConnectTimeoutMs));
        case Expiry::Overall:
          return "timed out after " + Duration(options.timeout);
        case Expiry::Stall:
          return StallText(options.stall_limit);
      }
      return CurlText(api, rc, ex);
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
std::string BodyCause(const CurlApi& api, CURL* easy, CURLcode rc, const Exchange& ex,
                      const ClientOptions& options) {
  switch (rc) {
    case CURLE_PARTIAL_FILE: {
      curl_off_t got = 0;
      curl_off_t declared = -1;
      api.easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
      api.easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared >= 0) {
        return "unexpected EOF: the body ended after " + std::to_string(got) + " of " +
               std::to_string(declared) + " bytes";
      }
      return "unexpected EOF: the body ended early";
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (WhichLimit(api, easy, ex, options.timeout) == Expiry::Stall) {
        return StallText(options.stall_limit) + " while reading the body";
      }
      return "timed out after " + Duration(options.timeout) + " while reading the body";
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

HttpResult<long> Run(const CurlApi& api, CURL* easy, const Request& request, const UrlParts& url,
                     BodySink& sink, const ClientOptions& options, std::int64_t limit,
                     const std::string& prefix) {
  auto transport = [&](std::string cause) {
    return std::unexpected(Failure{Failure::Kind::Transport, prefix + cause});
  };
  const std::chrono::milliseconds timeout = options.timeout;

  Exchange ex{&api, easy, &sink, request.accept_gzip, limit};
  api.easy_reset(easy);  // keeps the open connections, forgets the last request's options
  Set(api, easy, CURLOPT_URL, request.url.c_str());
  Set(api, easy, CURLOPT_NOSIGNAL, 1L);
  Set(api, easy, CURLOPT_ERRORBUFFER, ex.errbuf);
  Set(api, easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(api, easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (timeout.count() > 0) Set(api, easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.stall_limit.count() > 0) {
    // Less than one byte a second, in either direction, over the whole limit: nothing moves.
    Set(api, easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(api, easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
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

  const Environment env = ReadEnvironment();
  const std::string proxy = ProxyFor(env, url);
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

  HeaderList headers(api);
  if (!BuildHeaders(request, has_body, headers)) return transport("out of memory");
  Set(api, easy, CURLOPT_HTTPHEADER, headers.get());

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = api.easy_perform(easy);
  ex.elapsed = std::chrono::steady_clock::now() - started;
  // Nothing of ours may point into this frame once it is gone.
  Set(api, easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  Set(api, easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  if (rc == CURLE_OK || (ex.skipped && rc == CURLE_WRITE_ERROR)) {
    if (!ex.headers_done)
      return transport("the connection closed before the end of the answer's head");
    return ex.status;
  }
  if (ex.aborted) {
    if (ex.abort_kind == Failure::Kind::TooLarge) {
      return std::unexpected(Failure{Failure::Kind::TooLarge, prefix + ex.abort_text});
    }
    return std::unexpected(Failure{ex.abort_kind, ex.abort_text});
  }
  if (!ex.headers_done) return transport(TransportCause(api, easy, rc, ex, url, options));
  return std::unexpected(Failure{Failure::Kind::Body, BodyCause(api, easy, rc, ex, options)});
}

// Gathers the body when the status is one the caller reads.
class Collector : public BodySink {
 public:
  Collector(bool any_status, std::int64_t limit) : any_status_(any_status), limit_(limit) {}
  bool OnStatus(long status, std::int64_t length) override {
    if (!any_status_ && status != 200) return false;
    // A length past the limit is refused before anything is kept.
    if (length > 0 && (limit_ <= 0 || length <= limit_)) {
      body.reserve(static_cast<std::size_t>(std::min(length, kMaxReserve)));
    }
    return true;
  }
  bool OnData(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  std::string body;

 private:
  bool any_status_;
  std::int64_t limit_;
};

}  // namespace

struct Client::Impl {
  explicit Impl(const ClientOptions& o) : options(o) {}
  ~Impl() {
    if (easy) api->easy_cleanup(easy);
  }

  ClientOptions Options() const {
    std::lock_guard lock(options_mu);
    return options;
  }

  mutable std::mutex options_mu;
  ClientOptions options;
  std::mutex mu;
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;  // created on first use, reused for its open connections
};

Client& Client::Shared() {
  // Never destroyed: a request may still run on another thread while the process ends.
  static Client* shared = new Client();
  return *shared;
}

Client::Client(std::chrono::milliseconds timeout)
    : impl_(new Impl(ClientOptions{.timeout = timeout})) {}

Client::Client(const ClientOptions& options) : impl_(new Impl(options)) {}

ClientOptions Client::options() const {
  return impl_->Options();
}

void Client::set_options(const ClientOptions& options) {
  std::lock_guard lock(impl_->options_mu);
  impl_->options = options;
}

Client::~Client() {
  delete impl_;
}

HttpResult<long> Client::Stream(const Request& request, BodySink& sink) {
  return Perform(request, sink, request.max_answer);
}

HttpResult<long> Client::Perform(const Request& request, BodySink& sink, std::int64_t limit) {
  const std::string prefix = MethodWord(request.method) + " " + text::Quote(request.url) + ": ";
  auto transport = [&](std::string cause) {
    return std::unexpected(Failure{Failure::Kind::Transport, prefix + cause});
  };
  // Checked before the URL is parsed or libcurl loaded: nothing of a malformed request is used.
  if (std::string why = MalformedPart(request); !why.empty()) return transport(std::move(why));
  const auto url = ParseUrl(request.url);
  if (!url) return transport(url.error().text);
  const auto api = Curl();
  if (!api) return transport(api.error().text);

  // A client's handle serves one request at a time. A request that finds it busy (another
  // thread, or a sink that itself makes a request) takes a handle of its own rather than wait.
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  CURL* own = nullptr;
  CURL* easy = nullptr;
  if (lock.owns_lock()) {
    if (!impl_->easy) {
      impl_->api = *api;
      impl_->easy = (*api)->easy_init();
    }
    easy = impl_->easy;
  } else {
    easy = own = (*api)->easy_init();
  }
  if (!easy) return transport("cannot create a libcurl handle");
  auto result = Run(**api, easy, request, *url, sink, impl_->Options(), limit, prefix);
  if (own) (*api)->easy_cleanup(own);
  return result;
}

HttpResult<Response> Client::Send(const Request& request, bool read_any_status) {
  const std::int64_t limit =
      request.max_answer > 0 ? request.max_answer : impl_->Options().answer_limit;
  Collector collector(read_any_status, limit);
  auto status = Perform(request, collector, limit);
  if (!status) return std::unexpected(status.error());
  return Response{*status, std::move(collector.body)};
}

}  // namespace tarn::http
