#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/http/curl_api.h"
#include "platform/http/environment.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"

namespace tarn::http {
namespace {

// Split by libcurl itself, so the check sees the URL exactly as the request will. ParseUrl
// (environment.cpp) splits into the same parts without libcurl, to choose a proxy and to name
// a malformed URL in the user's words before the library is loaded; where a request really
// goes is libcurl's reading, and that is the one a same-origin check must trust.
Result<UrlParts> OriginOf(const CurlApi& api, std::string_view url) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> handle(api.url(), api.url_cleanup);
  if (!handle) return Fail("out of memory");
  const std::string text(url);
  if (const CURLUcode rc = api.url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(text::Quote(url) + ": " + text::ToLower(api.url_strerror(rc)));
  }
  UrlParts origin;
  const struct {
    CURLUPart part;
    std::string* into;
  } parts[] = {{CURLUPART_SCHEME, &origin.scheme},
               {CURLUPART_HOST, &origin.host},
               {CURLUPART_PORT, &origin.port}};
  for (const auto& p : parts) {
    char* value = nullptr;
    if (const CURLUcode rc = api.url_get(handle.get(), p.part, &value, CURLU_DEFAULT_PORT);
        rc != CURLUE_OK) {
      return Fail(text::Quote(url) + ": " + text::ToLower(api.url_strerror(rc)));
    }
    *p.into = text::ToLower(value);
    api.free(value);
  }
  return origin;
}

}  // namespace

Result<void> SameOrigin(std::string_view base, std::string_view url) {
  const auto api = Curl();
  if (!api) return Fail(api.error());
  const auto want = OriginOf(**api, base);
  if (!want) return Fail(want.error());
  const auto got = OriginOf(**api, url);
  if (!got) return Fail(got.error());
  if (got->scheme != want->scheme || got->host != want->host || got->port != want->port) {
    return Fail(text::Quote(url) + " leads to " + got->scheme + "://" + got->host + ":" +
                got->port + ", not to " + want->scheme + "://" + want->host + ":" + want->port);
  }
  return {};
}

}  // namespace tarn::http
