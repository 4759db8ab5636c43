// A libcurl.so.4 that says it is 7.58.0 and has nothing else: what a board with a libcurl too
// old for tarn offers. Only ever loaded by tarn in libraries_test.cpp, which must refuse it
// before calling anything but curl_version_info.
#include <curl/curl.h>

extern "C" curl_version_info_data* curl_version_info(CURLversion) {
  static char version[] = "7.58.0";
  static curl_version_info_data data = [] {
    curl_version_info_data d{};
    d.age = CURLVERSION_FIRST;
    d.version = version;
    d.version_num = 0x073a00;
    return d;
  }();
  return &data;
}
