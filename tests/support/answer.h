// One HTTP answer as a test keeps it: the status, the header fields, the body and whether it
// came whole; and the plain GET that fills one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"

namespace tarn::testing {

struct Answer : http::BodySink {
  long status = 0;
  std::vector<http::Header> headers;
  std::string body;
  bool whole = false;

  bool OnResponse(long s, std::int64_t, const std::vector<http::Header>& h) override {
    status = s;
    headers = h;
    return true;
  }
  bool OnData(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  // The value of the first field named `name`, or "".
  std::string Field(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name == name) return h.value;
    }
    return "";
  }
};

// GET `url` with `headers`, the body as sent (no coding asked for).
inline Answer Fetch(http::Client& client, const std::string& url,
                    std::vector<http::Header> headers = {}) {
  http::Request r{.method = "GET", .url = url, .headers = std::move(headers)};
  r.accept_gzip = false;
  Answer a;
  a.whole = client.Stream(r, a).has_value();
  return a;
}

}  // namespace tarn::testing
