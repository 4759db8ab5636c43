// AES in CBC mode and MD5 from OpenSSL's libcrypto, which is opened on first use: tarn is not
// linked against it, so commands that never seal anything never load it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::crypto {

// The EVP entry points tarn uses. The member types come from the OpenSSL headers, so a
// mismatch between our table and the library's declarations fails to compile.
struct Evp {
  decltype(&::EVP_CIPHER_CTX_new) CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_set_padding) CIPHER_CTX_set_padding;
  decltype(&::EVP_aes_128_cbc) aes_128_cbc;
  decltype(&::EVP_aes_192_cbc) aes_192_cbc;
  decltype(&::EVP_aes_256_cbc) aes_256_cbc;
  decltype(&::EVP_CIPHER_get_block_size) CIPHER_get_block_size;
  decltype(&::EVP_CipherInit_ex) CipherInit_ex;
  decltype(&::EVP_CipherUpdate) CipherUpdate;
  decltype(&::EVP_CipherFinal_ex) CipherFinal_ex;
  decltype(&::EVP_MD_CTX_new) MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) MD_CTX_free;
  decltype(&::EVP_md5) md5;
  decltype(&::EVP_DigestInit_ex) DigestInit_ex;
  decltype(&::EVP_DigestUpdate) DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) DigestFinal_ex;
};

// The table, loading libcrypto.so.3 on the first call; safe to call from any thread. When the
// library or one of its functions is missing, every call gives the same error.
Result<const Evp*> Libcrypto();

// The AES variant for a key of 16, 24 or 32 bytes; any other size is an error. Looked up once
// and handed to each pass that uses the same key.
struct AesCipher {
  const Evp* evp;
  const EVP_CIPHER* cipher;
  std::size_t key_size;
  std::size_t block_size;
};
Result<AesCipher> AesForKey(std::size_t key_size);

enum class Direction { kEncrypt, kDecrypt };

// One CBC pass over whole blocks, without padding of its own: the caller pads and unpads.
// key must be aes.key_size long, iv one block long, data a whole number of blocks.
Result<std::string> AesCbc(Direction direction, const AesCipher& aes, std::string_view key,
                           std::string_view iv, std::string_view data);

using Md5Digest = std::array<unsigned char, 16>;
Result<Md5Digest> Md5(std::string_view data);

}  // namespace tarn::crypto
