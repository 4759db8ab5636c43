// One request on one libcurl easy handle, the part every way of running a request shares:
// the checks before libcurl sees it, every option set on the handle (limits by pace, the rate
// floor, time-outs, TLS checks, proxies, the head that refuses a length in doubt, the body
// into its sink), and what a finished transfer's code means (the Failure and its text).
// Client::Stream drives the handle with easy_perform, Multi with the multi interface; neither
// has a copy of any of this. Private to platform/http.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/http/curl_api.h"
#include "platform/http/environment.h"

namespace tarn::http::internal {

// A request that may be sent: named as its failures name it, its URL split, libcurl loaded.
struct Checked {
  std::string name;  // `Get "URL"`
  UrlParts url;
  const CurlApi* api = nullptr;
};

// A Transport failure of the request `name`, whose text is `name: cause`.
Failure TransportFailure(const std::string& name, std::string cause);

// Refuses a request that cannot be sent as given (a control character in its URL, a header
// field that would add lines, a URL libcurl would not take) before libcurl is loaded, then
// loads libcurl. The failure is the Transport failure the request ends with.
HttpResult<Checked> Check(const Request& request);

class Exchange {
 public:
  // `request` and `sink` must outlive the exchange; `limit` is the unpacked body bytes allowed
  // (0: no limit).
  Exchange(const Checked& checked, const Request& request, BodySink& sink,
           const ClientOptions& options, std::int64_t limit);
  // Unhooks a handle that was configured and never finished.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Forgets the handle's last request (its connections stay) and sets every option of this
  // one on it, the callbacks pointing at this exchange. The failure: out of memory.
  HttpResult<void> Configure(CURL* easy);
  // Marks the moment libcurl starts on the handle: the clocks of the rate floor and of the
  // last byte run from here. Configure marks it too; a driver that starts the transfer later
  // marks it again.
  void Begin();
  // From now on the callbacks stop the transfer without a word to the sink.
  void Silence();
  // Once libcurl is done with the handle, with the code it ended on: unhooks the handle and
  // says what came of the request.
  HttpResult<long> Finish(CURLcode rc);

  struct State;  // what the callbacks keep, known only to exchange.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarn::http::internal
