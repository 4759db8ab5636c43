/*
 * Splits a URL into scheme, host and port, and works out from environment variables which proxy a
 * request goes through and which hosts bypass it. ReadEnvironment copies the variables into an
 * Environment, and ProxyFor and NoProxyList work from that copy alone. ProxyFor relies on the form
 * ParseUrl gives its parts: a lower-case scheme and an IPv6 host without brackets. No state is
 * kept between calls.
 */
#include "platform/http/environment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/text/ascii.h"

namespace tarn::http {
namespace {

// The upper-case name wins, as elsewhere on the platform; an empty value counts as unset.
std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // A null name stands for a variable that has no lower-case form.
    if (!name) continue;
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::size_t first_special = url.find_first_of("/?#");
  if (sep == std::string_view::npos || sep == 0 || first_special < sep) {
    return Fail("unsupported URL (no scheme)");
  }
  UrlParts parts;
  parts.scheme = text::AsciiLower(url.substr(0, sep));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Fail("unsupported protocol scheme \"" + std::string(url.substr(0, sep)) + "\"");
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last '@' and is dropped, so it reaches neither host nor port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8080" gives "::1" and
  // "8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("unsupported URL (bad IPv6 host)");
    parts.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parts.host.empty()) return Fail("unsupported URL (no host)");
  parts.port = port.empty() ? (parts.scheme == "https" ? "443" : "80") : std::string(port);
  return parts;
}

Environment ReadEnvironment() {
  Environment env;
  env.http_proxy = Getenv("HTTP_PROXY", "http_proxy");
  env.https_proxy = Getenv("HTTPS_PROXY", "https_proxy");
  env.no_proxy = Getenv("NO_PROXY", "no_proxy");
  env.cert_file = Getenv("SSL_CERT_FILE", nullptr);
  env.cert_dir = Getenv("SSL_CERT_DIR", nullptr);
  return env;
}

bool IsLoopback(std::string_view host) {
  // "localhost." is the same host written fully qualified.
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = text::AsciiLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  return false;
}

std::string ProxyFor(const Environment& env, const UrlParts& url) {
  if (IsLoopback(url.host)) return "";
  return url.scheme == "https" ? env.https_proxy : env.http_proxy;
}

std::string NoProxyList(const Environment& env) {
  // ProxyFor already keeps loopback off the proxy; the names stay here because libcurl's own
  // matching also covers names under localhost, which it resolves to loopback itself.
  std::string list = env.no_proxy;
  if (!list.empty()) list += ',';
  list += "127.0.0.1,localhost,::1";
  return list;
}

}  // namespace tarn::http
