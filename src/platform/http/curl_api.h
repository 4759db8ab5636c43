// The few libcurl functions the client uses, resolved from libcurl.so.4 on first use. The
// program is not linked against libcurl: commands that make no request never load it, and one
// program runs with whatever libcurl 7.68 or newer the system has.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "platform/core/result.h"

namespace tarn::http {

struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  // libcurl's own text from 7.80 on; before, a text of ours for each code.
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);

  // The multi interface, for several transfers driven from one thread: every download runs
  // through it, so a library without all of it is refused like one without any other call.
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
};

// Loads and initialises libcurl once for the process; safe to call from any thread. A
// missing, unloadable or too old library, or a missing symbol, is an error every time it is
// asked for: one line naming the library and what to install, never the loader's text.
Result<const CurlApi*> Curl();

}  // namespace tarn::http
