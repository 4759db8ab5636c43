#include "platform/crypto/crypto.h"

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/dl/library.h"

namespace tarn::crypto {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

template <class F>
void Resolve(const dl::Library& library, const char* name, F& slot, std::optional<Error>& missing) {
  auto function = library.Function<F>(name);
  if (function) {
    slot = *function;
  } else if (!missing) {
    missing = function.error();
  }
}

Result<Evp> Load() {
  // Never closed: the table stays in use until the process ends.
  auto library = dl::Library::Open(kLibrary);
  if (!library) return Fail(library.error());
  Evp evp{};
  std::optional<Error> missing;
  Resolve(*library, "EVP_CIPHER_CTX_new", evp.CIPHER_CTX_new, missing);
  Resolve(*library, "EVP_CIPHER_CTX_free", evp.CIPHER_CTX_free, missing);
  Resolve(*library, "EVP_CIPHER_CTX_set_padding", evp.CIPHER_CTX_set_padding, missing);
  Resolve(*library, "EVP_aes_128_cbc", evp.aes_128_cbc, missing);
  Resolve(*library, "EVP_aes_192_cbc", evp.aes_192_cbc, missing);
  Resolve(*library, "EVP_aes_256_cbc", evp.aes_256_cbc, missing);
  Resolve(*library, "EVP_CIPHER_get_block_size", evp.CIPHER_get_block_size, missing);
  Resolve(*library, "EVP_CIPHER_get_key_length", evp.CIPHER_get_key_length, missing);
  Resolve(*library, "EVP_CipherInit_ex", evp.CipherInit_ex, missing);
  Resolve(*library, "EVP_CipherUpdate", evp.CipherUpdate, missing);
  Resolve(*library, "EVP_CipherFinal_ex", evp.CipherFinal_ex, missing);
  Resolve(*library, "EVP_MD_CTX_new", evp.MD_CTX_new, missing);
  Resolve(*library, "EVP_MD_CTX_free", evp.MD_CTX_free, missing);
  Resolve(*library, "EVP_md5", evp.md5, missing);
  Resolve(*library, "EVP_DigestInit_ex", evp.DigestInit_ex, missing);
  Resolve(*library, "EVP_DigestUpdate", evp.DigestUpdate, missing);
  Resolve(*library, "EVP_DigestFinal_ex", evp.DigestFinal_ex, missing);
  if (missing) return Fail(*missing);
  return evp;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<const Evp*> Libcrypto() {
  static const Result<Evp> table = Load();
  if (!table) return Fail(table.error());
  return &*table;
}

Result<AesCipher> AesForKey(std::size_t key_size) {
  auto evp = Libcrypto();
  if (!evp) return Fail(evp.error());
  const EVP_CIPHER* cipher = nullptr;
  switch (key_size) {
    case 16:
      cipher = (*evp)->aes_128_cbc();
      break;
    case 24:
      cipher = (*evp)->aes_192_cbc();
      break;
    case 32:
      cipher = (*evp)->aes_256_cbc();
      break;
    default:
      return Fail("invalid AES key size " + std::to_string(key_size));
  }
  if (cipher == nullptr) return Fail("AES is not available in " + std::string(kLibrary));
  int block = (*evp)->CIPHER_get_block_size(cipher);
  if (block <= 0) return Fail("AES reports no block size");
  return AesCipher{cipher, static_cast<std::size_t>(block)};
}

Result<std::string> AesCbc(Direction direction, std::string_view key, std::string_view iv,
                           std::string_view data) {
  auto aes = AesForKey(key.size());
  if (!aes) return Fail(aes.error());
  if (iv.size() != aes->block_size) return Fail("AES initialisation vector must be one block");
  if (data.size() % aes->block_size != 0) return Fail("AES input is not a whole number of blocks");
  // EVP counts in int; refuse what it cannot hold rather than truncate.
  if (data.size() > static_cast<std::size_t>(INT_MAX) - aes->block_size) {
    return Fail("AES input is too large");
  }
  const Evp& evp = **Libcrypto();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(evp.CIPHER_CTX_free)> ctx(evp.CIPHER_CTX_new(),
                                                                     evp.CIPHER_CTX_free);
  if (!ctx) return Fail("cannot create an AES context");
  int enc = direction == Direction::kEncrypt ? 1 : 0;
  if (evp.CipherInit_ex(ctx.get(), aes->cipher, nullptr, Bytes(key), Bytes(iv), enc) != 1 ||
      evp.CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail("cannot set up AES");
  }
  std::string out(data.size() + aes->block_size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int tail = 0;
  if (evp.CipherUpdate(ctx.get(), dst, &written, Bytes(data), static_cast<int>(data.size())) != 1 ||
      evp.CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    return Fail("AES failed");
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return out;
}

Result<Md5Digest> Md5(std::string_view data) {
  auto loaded = Libcrypto();
  if (!loaded) return Fail(loaded.error());
  const Evp& evp = **loaded;
  std::unique_ptr<EVP_MD_CTX, decltype(evp.MD_CTX_free)> ctx(evp.MD_CTX_new(), evp.MD_CTX_free);
  if (!ctx) return Fail("cannot create an MD5 context");
  Md5Digest digest{};
  unsigned int size = 0;
  if (evp.DigestInit_ex(ctx.get(), evp.md5(), nullptr) != 1 ||
      evp.DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      evp.DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return Fail("MD5 failed");
  }
  return digest;
}

}  // namespace tarn::crypto
