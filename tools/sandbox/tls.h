// HTTPS for the file host's connections (filehost::Tls) with OpenSSL, which the sandbox links
// for its other services anyway.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "filehost/server_loop.h"

namespace tarn::sandbox {

// A server context with the certificate chain and the key, both PEM files; the error text
// when they are unreadable, not PEM, or not a pair.
std::expected<std::shared_ptr<filehost::Tls>, std::string> ServerTls(const std::string& cert,
                                                                      const std::string& key);

}  // namespace tarn::sandbox
