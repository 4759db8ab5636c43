#include "platform/crypto/crypto.h"

#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "platform/dl/library.h"

namespace tarn::crypto {
namespace {

// What a user without a usable libcrypto is told to do, after the library's name.
constexpr const char* kInstall =
    "install OpenSSL 3 or 1.1.1 (Debian, Ubuntu: the package libssl3, or libssl1.1 on older "
    "releases)";

// Binds the table from one library. `unloadable` tells the caller to try the next name.
Result<Evp> Bind(const char* soname, bool& unloadable) {
  // Never closed: the table stays in use until the process ends.
  auto library = dl::Library::Open(soname);
  unloadable = !library;
  if (!library) return Fail(std::string("cannot load ") + soname + ": " + kInstall);
  Evp evp{};
  evp.library = soname;
  dl::SymbolBinder bind(*library);
  bind.Bind(evp.CIPHER_CTX_new, "EVP_CIPHER_CTX_new");
  bind.Bind(evp.CIPHER_CTX_free, "EVP_CIPHER_CTX_free");
  bind.Bind(evp.CIPHER_CTX_set_padding, "EVP_CIPHER_CTX_set_padding");
  bind.Bind(evp.aes_128_cbc, "EVP_aes_128_cbc");
  bind.Bind(evp.aes_192_cbc, "EVP_aes_192_cbc");
  bind.Bind(evp.aes_256_cbc, "EVP_aes_256_cbc");
  bind.Bind(evp.CIPHER_get_block_size, "EVP_CIPHER_get_block_size", "EVP_CIPHER_block_size");
  bind.Bind(evp.CipherInit_ex, "EVP_CipherInit_ex");
  bind.Bind(evp.CipherUpdate, "EVP_CipherUpdate");
  bind.Bind(evp.CipherFinal_ex, "EVP_CipherFinal_ex");
  bind.Bind(evp.MD_CTX_new, "EVP_MD_CTX_new");
  bind.Bind(evp.MD_CTX_free, "EVP_MD_CTX_free");
  bind.Bind(evp.md5, "EVP_md5");
  bind.Bind(evp.DigestInit_ex, "EVP_DigestInit_ex");
  bind.Bind(evp.DigestUpdate, "EVP_DigestUpdate");
  bind.Bind(evp.DigestFinal_ex, "EVP_DigestFinal_ex");
  if (bind.missing()) {
    return Fail(std::string(soname) + " lacks " + bind.missing() + ": " + kInstall);
  }
  return evp;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<Evp> LoadEvp(std::initializer_list<const char*> sonames) {
  std::string tried;
  for (const char* soname : sonames) {
    bool unloadable = false;
    auto evp = Bind(soname, unloadable);
    // A library that loads but lacks a function is reported as it is: the next name would
    // only hide it.
    if (evp || !unloadable) return evp;
    tried += (tried.empty() ? "" : " or ") + std::string(soname);
  }
  return Fail("cannot load " + tried + ": " + kInstall);
}

Result<const Evp*> Libcrypto() {
  // 3 first: where both are installed, the maintained one serves.
  static const Result<Evp> table = LoadEvp({"libcrypto.so.3", "libcrypto.so.1.1"});
  if (!table) return Fail(table.error());
  return &*table;
}

Result<AesCipher> AesForKey(std::size_t key_size) {
  auto evp = Libcrypto();
  if (!evp) return Fail(evp.error());
  return AesForKey(**evp, key_size);
}

Result<AesCipher> AesForKey(const Evp& evp, std::size_t key_size) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key_size) {
    case 16:
      cipher = evp.aes_128_cbc();
      break;
    case 24:
      cipher = evp.aes_192_cbc();
      break;
    case 32:
      cipher = evp.aes_256_cbc();
      break;
    default:
      return Fail("invalid AES key size " + std::to_string(key_size));
  }
  if (cipher == nullptr) return Fail("AES is not available in " + evp.library);
  int block = evp.CIPHER_get_block_size(cipher);
  if (block <= 0) return Fail("AES reports no block size");
  return AesCipher{&evp, cipher, key_size, static_cast<std::size_t>(block)};
}

Result<std::string> AesCbc(Direction direction, const AesCipher& aes, std::string_view key,
                           std::string_view iv, std::string_view data) {
  // EVP reads as many key and iv bytes as the cipher wants, whatever we hold.
  if (key.size() != aes.key_size) return Fail("AES key does not fit the cipher");
  if (iv.size() != aes.block_size) return Fail("AES initialisation vector must be one block");
  // A partial last block needs no check here: with padding off EVP refuses it in the final
  // step, and a caller that can meet one says so in its own words. EVP counts in int, though:
  // refuse what it cannot hold rather than truncate.
  if (data.size() > static_cast<std::size_t>(INT_MAX) - aes.block_size) {
    return Fail("AES input is too large");
  }
  const Evp& evp = *aes.evp;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(evp.CIPHER_CTX_free)> ctx(evp.CIPHER_CTX_new(),
                                                                     evp.CIPHER_CTX_free);
  if (!ctx) return Fail("cannot create an AES context");
  int enc = direction == Direction::kEncrypt ? 1 : 0;
  if (evp.CipherInit_ex(ctx.get(), aes.cipher, nullptr, Bytes(key), Bytes(iv), enc) != 1 ||
      evp.CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail("cannot set up AES");
  }
  std::string out(data.size() + aes.block_size, '\0');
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
  return Md5(**loaded, data);
}

Result<Md5Digest> Md5(const Evp& evp, std::string_view data) {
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
