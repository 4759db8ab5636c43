#include "crypto.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/text/ascii.h"

namespace tarn::sandbox {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t n) {
  return text::HexEncode({reinterpret_cast<const char*>(bytes), n});
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  EVP_DecodeInit(ctx);
  int n = 0;
  int tail = 0;
  const bool ok =
      EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) >= 0 &&
      EVP_DecodeFinal(ctx, out.data() + n, &tail) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n + tail));
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

std::optional<std::string> Unseal(std::string_view sealed, std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  auto cipher = DecodeBase64(sealed);
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::string plain(cipher->size() + 16, '\0');
  int n = 0;
  int tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher->data()),
                        static_cast<int>(cipher->size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

}  // namespace tarn::sandbox
