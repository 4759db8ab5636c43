#include "platform/http/curl_api.h"

#include "platform/dl/library.h"

namespace tarn::http {
namespace {

Result<CurlApi> Load() {
  auto lib = dl::Library::Open("libcurl.so.4");
  if (!lib) return std::unexpected(lib.error());
  CurlApi api{};
  CURLcode (*global_init)(long) = nullptr;
  dl::SymbolBinder bind(*lib);
  bind.Bind(global_init, "curl_global_init");
  bind.Bind(api.easy_init, "curl_easy_init");
  bind.Bind(api.easy_cleanup, "curl_easy_cleanup");
  bind.Bind(api.easy_reset, "curl_easy_reset");
  bind.Bind(api.easy_setopt, "curl_easy_setopt");
  bind.Bind(api.easy_perform, "curl_easy_perform");
  bind.Bind(api.easy_getinfo, "curl_easy_getinfo");
  bind.Bind(api.easy_strerror, "curl_easy_strerror");
  bind.Bind(api.slist_append, "curl_slist_append");
  bind.Bind(api.slist_free_all, "curl_slist_free_all");
  bind.Bind(api.url, "curl_url");
  bind.Bind(api.url_cleanup, "curl_url_cleanup");
  bind.Bind(api.url_set, "curl_url_set");
  bind.Bind(api.url_get, "curl_url_get");
  bind.Bind(api.url_strerror, "curl_url_strerror");
  bind.Bind(api.free, "curl_free");
  if (auto ok = bind.result(); !ok) return std::unexpected(ok.error());
  dl::SymbolBinder multi(*lib);
  multi.Bind(api.multi_init, "curl_multi_init");
  multi.Bind(api.multi_cleanup, "curl_multi_cleanup");
  multi.Bind(api.multi_setopt, "curl_multi_setopt");
  multi.Bind(api.multi_add_handle, "curl_multi_add_handle");
  multi.Bind(api.multi_remove_handle, "curl_multi_remove_handle");
  multi.Bind(api.multi_perform, "curl_multi_perform");
  multi.Bind(api.multi_poll, "curl_multi_poll");
  multi.Bind(api.multi_info_read, "curl_multi_info_read");
  multi.Bind(api.multi_strerror, "curl_multi_strerror");
  if (auto ok = multi.result(); !ok) api.no_multi = ok.error().text;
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
