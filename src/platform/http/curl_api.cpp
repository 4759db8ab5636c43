#include "platform/http/curl_api.h"

#include "platform/dl/library.h"

namespace tarn::http {
namespace {

Result<CurlApi> Load() {
  auto lib = dl::Library::Open("libcurl.so.4");
  if (!lib) return std::unexpected(lib.error());
  CurlApi api{};
  CURLcode (*global_init)(long) = nullptr;
  Result<void> ok;
  auto get = [&](auto& slot, const char* name) {
    if (!ok) return;
    auto f = lib->Function<std::remove_reference_t<decltype(slot)>>(name);
    if (!f) {
      ok = std::unexpected(f.error());
    } else {
      slot = *f;
    }
  };
  get(global_init, "curl_global_init");
  get(api.easy_init, "curl_easy_init");
  get(api.easy_cleanup, "curl_easy_cleanup");
  get(api.easy_reset, "curl_easy_reset");
  get(api.easy_setopt, "curl_easy_setopt");
  get(api.easy_perform, "curl_easy_perform");
  get(api.easy_getinfo, "curl_easy_getinfo");
  get(api.easy_strerror, "curl_easy_strerror");
  get(api.slist_append, "curl_slist_append");
  get(api.slist_free_all, "curl_slist_free_all");
  if (!ok) return std::unexpected(ok.error());
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(std::string("cannot initialise libcurl: ") + api.easy_strerror(rc));
  }
  return api;
}

}  // namespace

Result<const CurlApi*> Curl() {
  // A function-local static: initialised exactly once, even when threads race to it.
  static const Result<CurlApi> api = Load();
  if (!api) return std::unexpected(api.error());
  return &*api;
}

}  // namespace tarn::http
