#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

TEST(Md5, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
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
  auto aes = AesForKey(key.size());
  if (!aes) return std::unexpected(aes.error());
  return AesCbc(direction, *aes, key, iv, data);
}

TEST(AesCbc, MatchesOpensslForEveryKeySize) {
  const std::string iv = "0123456789abcdef";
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
  for (const std::string& key : {std::string(15, 'k'), std::string(24, 'k')}) {
    EXPECT_FALSE(AesCbc(Direction::kEncrypt, *aes128, key, block, block)) << key.size();
  }
  auto sealed = AesCbc(Direction::kEncrypt, *aes128, std::string(16, 'k'), block, block);
  ASSERT_TRUE(sealed) << sealed.error().text;
  auto by_key = ByKey(Direction::kEncrypt, std::string(16, 'k'), block, block);
  ASSERT_TRUE(by_key) << by_key.error().text;
  EXPECT_EQ(*sealed, *by_key);
  auto bad_key = AesForKey(20);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text, "invalid AES key size 20");
}

TEST(AesCbc, EmptyInputGivesEmptyOutput) {
  auto sealed = ByKey(Direction::kEncrypt, std::string(16, 'k'), std::string(16, 'i'), "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, "");
}

}  // namespace
}  // namespace tarn::crypto
