#include "platform/http/curl_api.h"

#include "platform/dl/library.h"

namespace tarn::http {
namespace {

constexpr const char* kSoname = "libcurl.so.4";
// What a user without a usable libcurl is told to do, after the library's name.
constexpr const char* kInstall =
    "install libcurl 7.68 or newer (Debian, Ubuntu: the package libcurl4)";
// 7.68.0, the oldest libcurl of the boards tarn is proven on (Ubuntu 20.04's), and newer than
// every call tarn makes (curl_multi_poll, 7.66, came last): every download runs through the
// multi interface, even over one connection.
constexpr unsigned int kOldest = 0x074400;

// curl_url_strerror came in 7.80; before it, the code's own name says what went wrong.
const char* UrlCodeText(CURLUcode code) {
  switch (code) {
    case CURLUE_OK:
      return "No error";
    case CURLUE_BAD_HANDLE:
      return "An invalid CURLU pointer was passed as argument";
    case CURLUE_BAD_PARTPOINTER:
      return "An invalid 'part' argument was passed as argument";
    case CURLUE_MALFORMED_INPUT:
      return "Malformed input to a URL function";
    case CURLUE_BAD_PORT_NUMBER:
      return "Port number was not a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Unsupported URL scheme";
    case CURLUE_URLDECODE:
      return "URL decode error, most likely because of rubbish in the input";
    case CURLUE_OUT_OF_MEMORY:
      return "A memory function failed";
    case CURLUE_USER_NOT_ALLOWED:
      return "Credentials was passed in the URL when prohibited";
    case CURLUE_UNKNOWN_PART:
      return "An unknown part ID was passed to a URL API function";
    case CURLUE_NO_SCHEME:
      return "No scheme part in the URL";
    case CURLUE_NO_USER:
      return "No user part in the URL";
    case CURLUE_NO_PASSWORD:
      return "No password part in the URL";
    case CURLUE_NO_OPTIONS:
      return "No options part in the URL";
    case CURLUE_NO_HOST:
      return "No host part in the URL";
    case CURLUE_NO_PORT:
      return "No port part in the URL";
    case CURLUE_NO_QUERY:
      return "No query part in the URL";
    case CURLUE_NO_FRAGMENT:
      return "No fragment part in the URL";
    default:
      return "Error in the URL";
  }
}

Result<CurlApi> Load() {
  // The loader's own reason is left out: it names files and symbols, not what to install.
  auto lib = dl::Library::Open(kSoname);
  if (!lib) return Fail(std::string("cannot load ") + kSoname + ": " + kInstall);
  // Asked first: an old library may lack the newer calls, and its version says more than
  // the first one missing would.
  const auto version_info =
      lib->Function<curl_version_info_data* (*)(CURLversion)>("curl_version_info");
  if (!version_info) return Fail(std::string(kSoname) + " lacks curl_version_info: " + kInstall);
  if (const curl_version_info_data* v = (*version_info)(CURLVERSION_FIRST);
      v == nullptr || v->version_num < kOldest) {
    const std::string version = v != nullptr && v->version != nullptr ? v->version : "unknown";
    return Fail(std::string(kSoname) + " is libcurl " + version + ", older than 7.68: " + kInstall);
  }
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
  bind.Bind(api.free, "curl_free");
  bind.Bind(api.multi_init, "curl_multi_init");
  bind.Bind(api.multi_cleanup, "curl_multi_cleanup");
  bind.Bind(api.multi_setopt, "curl_multi_setopt");
  bind.Bind(api.multi_add_handle, "curl_multi_add_handle");
  bind.Bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind.Bind(api.multi_perform, "curl_multi_perform");
  bind.Bind(api.multi_poll, "curl_multi_poll");
  bind.Bind(api.multi_info_read, "curl_multi_info_read");
  bind.Bind(api.multi_strerror, "curl_multi_strerror");
  if (bind.missing())
    return Fail(std::string(kSoname) + " lacks " + bind.missing() + ": " + kInstall);
  if (auto text = lib->Function<const char* (*)(CURLUcode)>("curl_url_strerror")) {
    api.url_strerror = *text;
  } else {
    api.url_strerror = &UrlCodeText;
  }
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
