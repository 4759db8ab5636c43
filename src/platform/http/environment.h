// What the environment says about reaching a server: proxies and certificate stores, read
// afresh for every request, as the platform convention has it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::http {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without brackets for IPv6
  std::string port;    // the default port of the scheme when none is given
};

// Splits an absolute http or https URL; anything else (a bare path, another scheme, no host)
// is an error whose text names the problem.
Result<UrlParts> ParseUrl(std::string_view url);

struct Environment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  std::string cert_file;    // SSL_CERT_FILE
  std::string cert_dir;     // SSL_CERT_DIR
};

Environment ReadEnvironment();

bool IsLoopback(std::string_view host);
// The proxy for this URL, "" for none. Loopback is never proxied.
std::string ProxyFor(const Environment& env, const UrlParts& url);
// The hosts that bypass the proxy: the environment's list plus loopback.
std::string NoProxyList(const Environment& env);

}  // namespace tarn::http
