// Credential sealing shared with the local agent, the password digest sent at log-in, and the
// strict Base64 that carries sealed texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::utils {

// Seals plain bytes with AES-CBC under a 16-, 24- or 32-byte key (the first block of the key
// doubles as the initialisation vector) and gives the cipher text as padded standard Base64.
Result<std::string> AesEncryptCBC(std::string_view plain, std::string_view key);
// The inverse. Anything that sealing cannot have produced is an error, never a crash: bad
// Base64, an empty or partial block, a pad count of 0, above the block size or above the data.
Result<std::string> AesDecryptCBC(std::string_view sealed, std::string_view key);
// PKCS #7: appends p bytes of value p, p = block_size - len % block_size (1..block_size).
// block_size must be 1..255; another value leaves data unpadded.
std::string pkcs5Padding(std::string_view data, std::size_t block_size);
// The MD5 digest of text's bytes as 32 lower-case hexadecimal digits. Fails only when
// libcrypto cannot be loaded.
Result<std::string> Md5Str(std::string_view text);

// RFC 4648 standard alphabet, '=' padded, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Strict: CR and LF are skipped anywhere; every other character must be in the alphabet, and
// the text must be whole quanta with '=' only as the one or two final characters.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tarn::utils
