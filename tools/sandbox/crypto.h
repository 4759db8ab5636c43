// What the sandbox does with OpenSSL besides TLS: the digest of its users' passwords, which
// the log-in service compares, and the unsealing of a stored account, for its log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::sandbox {

// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
// Reverses the sealing of an account field (AES-128-CBC, the key doubling as the IV, Base64);
// nullopt when the text does not unseal under this key.
std::optional<std::string> Unseal(std::string_view sealed, std::string_view key);

}  // namespace tarn::sandbox
