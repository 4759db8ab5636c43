/*
 * Takes an MD5 digest in one OpenSSL call and hex-encodes only the bytes that call reports as
 * written.
 */
#include "crypto.h"

#include <openssl/evp.h>

#include "platform/text/ascii.h"

namespace tarn::sandbox {

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return text::HexEncode({reinterpret_cast<const char*>(digest), n});
}

}  // namespace tarn::sandbox
