/*
 * Checks the AES-CBC and MD5 calls, and the loading of the OpenSSL library beneath them, against
 * results from outside the code: the openssl command-line tool and known digests. A table of
 * library functions is loaded first, a cipher is then looked up by key size, and AesCbc runs that
 * cipher in one direction. Some tests pass a table loaded from a named library, the others use the
 * calls that take no table. Failures come back as values with a text, so tests check a result
 * before they read it.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ascii.h"
#include "support/openssl_cli.h"

namespace tarn::crypto {
namespace {

using testing::Openssl;
using text::HexEncode;

TEST(Libcrypto, LoadsEveryEntryPoint) {
  auto evp = Libcrypto();
  ASSERT_TRUE(evp) << evp.error().text;
  EXPECT_NE((*evp)->CIPHER_CTX_new, nullptr);
  EXPECT_NE((*evp)->DigestFinal_ex, nullptr);
  // Later calls share the one table.
  EXPECT_EQ(*Libcrypto(), *evp);
}

// Each OpenSSL tarn may meet: this machine's libcrypto.so.3, and each library the variable
// TARN_TEST_LIBCRYPTO names (paths, separated by colons): scripts/prove-portable names Debian
// 11's libcrypto.so.1.1 there. Every one seals and opens at each key size as the openssl tool
// does, and digests alike; the calls 3.0 renamed are found by either name.
TEST(Libcrypto, EveryLibraryRoundTripsAndDigestsAlike) {
  std::vector<std::string> libraries = {"libcrypto.so.3"};
  if (const char* more = std::getenv("TARN_TEST_LIBCRYPTO")) {
    std::string list = more;
    // Splits at colons and skips empty parts: "a::b" gives "a" at 0, nothing at 2 and "b" at 3,
    // and then at is 5, past the size of 4. Without the min, a missing colon would leave end at
    // npos, and end + 1 would wrap to 0 and start over.
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t end = std::min(list.find(':', at), list.size());
      if (end > at) libraries.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  const std::string iv = "0123456789abcdef";
  // The explicit count keeps the leading zero byte, which would otherwise end the string at once,
  // and cuts off the two exclamation marks. That makes 32 + 16 = 48 bytes, three whole blocks, as
  // a cipher without padding requires.
  const std::string data = std::string(32, 'x') + std::string("\0\xff\x10 seal me here!!", 16);
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    auto evp = LoadEvp({library.c_str()});
    ASSERT_TRUE(evp) << evp.error().text;
    EXPECT_EQ(evp->library, library);
    for (const std::string key :
         {"k16-abcdefghijkl", "k24-abcdefghijklmnopqrst", "k32-abcdefghijklmnopqrstuvwxyz01"}) {
      SCOPED_TRACE(key.size());
      auto aes = AesForKey(*evp, key.size());
      ASSERT_TRUE(aes) << aes.error().text;
      EXPECT_EQ(aes->block_size, 16u);
      auto sealed = AesCbc(Direction::kEncrypt, *aes, key, iv, data);
      ASSERT_TRUE(sealed) << sealed.error().text;
      // The tool gets the same key and IV in hex, and key bytes times 8 names the cipher: 16 gives
      // aes-128. Without -nopad it would add a block that AesCbc does not produce.
      const std::string args = "enc -aes-" + std::to_string(key.size() * 8) + "-cbc -nopad -K " +
                               HexEncode(key) + " -iv " + HexEncode(iv);
      EXPECT_EQ(HexEncode(*sealed), HexEncode(Openssl(args, data)));
      auto opened = AesCbc(Direction::kDecrypt, *aes, key, iv, *sealed);
      ASSERT_TRUE(opened) << opened.error().text;
      EXPECT_EQ(*opened, data);
    }
    auto digest = Md5(*evp, "message digest");
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(HexEncode({reinterpret_cast<const char*>(digest->data()), digest->size()}),
              "f96b697d7cb7938d525a2f31aaf161d0");
  }
}

TEST(Libcrypto, WhatCannotServeIsOneLineSayingWhatToInstall) {
  const std::string install =
      ": install OpenSSL 3 or 1.1.1 (Debian, Ubuntu: the package libssl3, or libssl1.1 on older "
      "releases)";
  // Every name tried appears in the message, joined by "or", so the user sees all that was looked
  // for.
  auto none = LoadEvp({"libtarn-none.so.3", "libtarn-none.so.1.1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "cannot load libtarn-none.so.3 or libtarn-none.so.1.1" + install);
  // A library that loads but lacks the calls is named as it is, not passed over for the next.
  auto lacking = LoadEvp({"libc.so.6", "libcrypto.so.3"});
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().text, "libc.so.6 lacks EVP_CIPHER_CTX_new" + install);
}

TEST(Md5, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  // The last input has 80 bytes, more than one 64-byte MD5 block, so the digest has to carry its
  // state from one block to the next.
  for (const auto& c : {
           Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
           Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"},
       }) {
    auto digest = Md5(c.input);
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(HexEncode({reinterpret_cast<const char*>(digest->data()), digest->size()}), c.hex)
        << c.input;
  }
}

// One pass with the cipher looked up from the key's size, as sealing uses it.
Result<std::string> ByKey(Direction direction, std::string_view key, std::string_view iv,
                          std::string_view data) {
  // A key size with no cipher ends here with the lookup's error, before AesCbc is reached.
  auto aes = AesForKey(key.size());
  if (!aes) return std::unexpected(aes.error());
  return AesCbc(direction, *aes, key, iv, data);
}

TEST(AesCbc, MatchesOpensslForEveryKeySize) {
  const std::string iv = "0123456789abcdef";
  // 48 + 16 = 64 bytes, four whole blocks. The long run of one letter also shows chaining at work:
  // equal plain blocks must still match the tool's differing sealed ones.
  const std::string data = std::string(48, 'x') + std::string("\0\xff\x10 seal me here!!", 16);
  for (const std::string key :
       {"k16-abcdefghijkl", "k24-abcdefghijklmnopqrst", "k32-abcdefghijklmnopqrstuvwxyz01"}) {
    SCOPED_TRACE(key);
    auto sealed = ByKey(Direction::kEncrypt, key, iv, data);
    ASSERT_TRUE(sealed) << sealed.error().text;
    std::string bits = std::to_string(key.size() * 8);
    const std::string args =
        "enc -aes-" + bits + "-cbc -nopad -K " + HexEncode(key) + " -iv " + HexEncode(iv);
    EXPECT_EQ(HexEncode(*sealed), HexEncode(Openssl(args, data)));
    auto opened = ByKey(Direction::kDecrypt, key, iv, *sealed);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, data);
  }
}

TEST(AesCbc, RefusesWhatItCannotProcess) {
  struct Case {
    const char* name;
    std::string key, iv, data;
  };
  const std::string block(16, 'b');
  // Each case spoils one input and keeps the other two valid, so a refusal can only be due to that
  // one. The sizes lie next to allowed ones: 15 and 17 around 16, and 33 just above 32.
  for (const auto& c : {
           Case{"empty key", "", block, block},
           Case{"short key", std::string(15, 'k'), block, block},
           Case{"odd key", std::string(17, 'k'), block, block},
           Case{"long key", std::string(33, 'k'), block, block},
           Case{"short iv", std::string(16, 'k'), std::string(15, 'i'), block},
           Case{"partial block", std::string(16, 'k'), block, std::string(17, 'd')},
       }) {
    for (auto direction : {Direction::kEncrypt, Direction::kDecrypt}) {
      EXPECT_FALSE(ByKey(direction, c.key, c.iv, c.data)) << c.name;
    }
  }
  // A cipher looked up once is used only with a key of its own size: EVP would read past a
  // shorter one.
  auto aes128 = AesForKey(16);
  ASSERT_TRUE(aes128) << aes128.error().text;
  // 15 bytes is too short for any AES key, while 24 is a valid AES size but not this cipher's.
  // Both must be refused.
  for (const std::string& key : {std::string(15, 'k'), std::string(24, 'k')}) {
    EXPECT_FALSE(AesCbc(Direction::kEncrypt, *aes128, key, block, block)) << key.size();
  }
  // The same cipher with a 16-byte key works and agrees with ByKey, so the refusals above were
  // about the key's size and not about the cipher.
  auto sealed = AesCbc(Direction::kEncrypt, *aes128, std::string(16, 'k'), block, block);
  ASSERT_TRUE(sealed) << sealed.error().text;
  auto by_key = ByKey(Direction::kEncrypt, std::string(16, 'k'), block, block);
  ASSERT_TRUE(by_key) << by_key.error().text;
  EXPECT_EQ(*sealed, *by_key);
  auto bad_key = AesForKey(20);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text, "invalid AES key size 20");
}

// Zero bytes count as a whole number of blocks. No padding is added, so the result is empty too; a
// padding scheme such as PKCS#7 would have given 16 bytes.
TEST(AesCbc, EmptyInputGivesEmptyOutput) {
  auto sealed = ByKey(Direction::kEncrypt, std::string(16, 'k'), std::string(16, 'i'), "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "");
}

}  // namespace
}  // namespace tarn::crypto
