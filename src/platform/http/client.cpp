#include "platform/http/client.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/http/curl_api.h"
#include "platform/http/exchange.h"
#include "platform/text/ascii.h"

namespace tarn::http {
namespace {

constexpr std::int64_t kMaxReserve = std::int64_t{64} << 20;

// Gathers the body when the status is one the caller reads.
class Collector : public BodySink {
 public:
  Collector(bool any_status, std::int64_t limit) : any_status_(any_status), limit_(limit) {}
  bool OnResponse(long status, std::int64_t length, const std::vector<Header>&) override {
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

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (text::EqualsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

std::string BodyEndedEarly(std::int64_t got, std::int64_t of) {
  return "unexpected EOF: the body ended after " + std::to_string(got) + " of " +
         std::to_string(of) + " bytes";
}

struct Client::Impl {
  explicit Impl(const ClientOptions& o) : options(o) {}
  ~Impl() {
    if (easy) api->easy_cleanup(easy);
  }

  const ClientOptions options;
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
  return impl_->options;
}

Client::~Client() {
  delete impl_;
}

HttpResult<long> Client::Stream(const Request& request, BodySink& sink) {
  return Perform(request, sink, request.max_answer);
}

HttpResult<long> Client::Perform(const Request& request, BodySink& sink, std::int64_t limit) {
  const auto checked = internal::Check(request);
  if (!checked) return std::unexpected(checked.error());
  const CurlApi& api = *checked->api;

  // A client's handle serves one request at a time. A request that finds it busy (another
  // thread, or a sink that itself makes a request) takes a handle of its own rather than wait.
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  CURL* own = nullptr;
  CURL* easy = nullptr;
  if (lock.owns_lock()) {
    if (!impl_->easy) {
      impl_->api = &api;
      impl_->easy = api.easy_init();
    }
    easy = impl_->easy;
  } else {
    easy = own = api.easy_init();
  }
  if (!easy)
    return std::unexpected(
        internal::TransportFailure(checked->name, "cannot create a libcurl handle"));
  HttpResult<long> result;
  {
    internal::Exchange exchange(*checked, request, sink, impl_->options, limit);
    if (auto configured = exchange.Configure(easy); !configured) {
      result = std::unexpected(configured.error());
    } else {
      result = exchange.Finish(api.easy_perform(easy));
    }
  }
  if (own) api.easy_cleanup(own);
  return result;
}

HttpResult<Response> Client::Send(const Request& request, bool read_any_status) {
  const std::int64_t limit =
      request.max_answer > 0 ? request.max_answer : impl_->options.answer_limit;
  Collector collector(read_any_status, limit);
  auto status = Perform(request, collector, limit);
  if (!status) return std::unexpected(status.error());
  return Response{*status, std::move(collector.body)};
}

}  // namespace tarn::http
