// The request shapes the services send, built in one place so they cannot drift apart.
#pragma once

#include <string>
#include <utility>

#include "platform/http/client.h"

namespace tarn::service {

inline http::Request Get(std::string url) {
  return http::Request{"GET", std::move(url), {}, {}};
}

// A POST whose body goes without a content type.
inline http::Request Post(std::string url, std::string body) {
  return http::Request{"POST", std::move(url), {}, std::move(body)};
}

inline http::Request JsonPost(std::string url, std::string body) {
  http::Request request = Post(std::move(url), std::move(body));
  request.headers.push_back({"Content-Type", "application/json"});
  return request;
}

}  // namespace tarn::service
