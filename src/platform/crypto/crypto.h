// AES in CBC mode and MD5 from OpenSSL's libcrypto, which is opened on first use: tarn is not
// linked against it, so commands that never seal anything never load it. OpenSSL 3
// (libcrypto.so.3) and 1.1.1 (libcrypto.so.1.1) both serve, so one program runs on old boards
// and new systems alike; it builds against the headers of either.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tarn::crypto {

// The EVP entry points tarn uses. The member types come from the OpenSSL headers, so a
// mismatch between our table and the library's declarations fails to compile. Calls that
// OpenSSL 3 renamed are named as the headers at hand spell them: 3's headers keep the 1.1
// name as an alias of the new one.
struct Evp {
  std::string library;  // the soname or path it came from
  decltype(&::EVP_CIPHER_CTX_new) CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) CIPHER_CTX_free;
  decltype(&::EVP_CIPHER_CTX_set_padding) CIPHER_CTX_set_padding;
  decltype(&::EVP_aes_128_cbc) aes_128_cbc;
  decltype(&::EVP_aes_192_cbc) aes_192_cbc;
  decltype(&::EVP_aes_256_cbc) aes_256_cbc;
  decltype(&::EVP_CIPHER_block_size) CIPHER_get_block_size;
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

// The table from the first of `sonames` that loads (each a soname or a path). The error is one
// line for the user, naming the library and what to install, never the loader's own text.
Result<Evp> LoadEvp(std::initializer_list<const char*> sonames);

// The table, loading libcrypto.so.3 or else libcrypto.so.1.1 on the first call; safe to call
// from any thread. When neither loads, or the one that does lacks a function, every call
// gives the same error.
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
// The same from the given table rather than the process's.
Result<AesCipher> AesForKey(const Evp& evp, std::size_t key_size);

enum class Direction { kEncrypt, kDecrypt };

// One CBC pass over whole blocks, without padding of its own: the caller pads and unpads.
// key must be aes.key_size long, iv one block long, data a whole number of blocks.
Result<std::string> AesCbc(Direction direction, const AesCipher& aes, std::string_view key,
                           std::string_view iv, std::string_view data);

using Md5Digest = std::array<unsigned char, 16>;
Result<Md5Digest> Md5(std::string_view data);
Result<Md5Digest> Md5(const Evp& evp, std::string_view data);

}  // namespace tarn::crypto
