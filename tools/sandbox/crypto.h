// The digest of the sandbox's users' passwords, which the log-in service compares with what a
// client sends. It is OpenSSL's own, not tarn's (pkg/utils), so that a log-in against the
// sandbox checks tarn's digest against another.
#pragma once

#include <string>
#include <string_view>

namespace tarn::sandbox {

// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);

}  // namespace tarn::sandbox
