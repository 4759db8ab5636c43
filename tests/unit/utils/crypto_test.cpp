/*
 * Checks the Base64, padding, AES-CBC sealing and MD5 helpers against fixed vectors and against
 * the openssl tool, which serves as an independent reference. One wrapper strips the tool's
 * newline; the two sealing helpers build on it, one producing the reference for whole sealings,
 * the other encrypting blocks with no padding added. That second route lets a test choose the last
 * plain byte itself and so reach the padding checks of AesDecryptCBC with input that AesEncryptCBC
 * does not produce. Results that can fail are asserted before they are dereferenced.
 */
#include "pkg/utils/crypto.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/text/ascii.h"
#include "support/openssl_cli.h"

namespace tarn::utils {
namespace {

// Letters and digits only, as the build setting requires; a test key, not the product's.
const std::string kKey = "T3stSealKey0abcd";

using text::HexEncode;

// The tool's output without its final newline (text output only).
std::string Openssl(const std::string& args, std::string_view input) {
  std::string out = testing::Openssl(args, input);
  // At most one newline goes. Raw bytes must not pass through here, since a binary result that
  // happened to end in 0x0a would lose a byte of data.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The reference sealing: AES-CBC with PKCS #7 padding, IV = the key's first 16 bytes.
std::string OpensslSeal(std::string_view plain, std::string_view key) {
  // The key length picks the cipher: 16 bytes give "128", 24 give "192" and 32 give "256".
  std::string bits = std::to_string(key.size() * 8);
  // The tool pads by default, and -A keeps the Base64 on one line, which an exact comparison
  // needs. The IV is one block long whatever the key size, hence the cut to 16 bytes for the
  // longer keys.
  return Openssl("enc -aes-" + bits + "-cbc -base64 -A -K " + HexEncode(key) + " -iv " +
                     HexEncode(key.substr(0, 16)),
                 plain);
}

// Cipher text of exactly these blocks, without padding of its own, as Base64.
std::string OpensslSealRaw(std::string_view blocks, std::string_view key) {
  // With -nopad the input must be a multiple of 16 bytes. The whole key doubles as the IV and the
  // cipher is fixed at 128 bits, so only a 16-byte key such as kKey fits here.
  return Openssl(
      "enc -aes-128-cbc -nopad -base64 -A -K " + HexEncode(key) + " -iv " + HexEncode(key), blocks);
}

TEST(Base64, RoundTripsTheStandardVectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  // The last row gives its length because a view made from the bare literal would end at the NUL.
  // Its first three bytes split into the 6-bit values 62, 63, 62, 63, which covers both
  // non-alphanumeric characters, "+/+/".
  for (const auto& c : {
           Case{"", ""},
           Case{"f", "Zg=="},
           Case{"fo", "Zm8="},
           Case{"foo", "Zm9v"},
           Case{"foob", "Zm9vYg=="},
           Case{"fooba", "Zm9vYmE="},
           Case{"foobar", "Zm9vYmFy"},
           Case{std::string_view("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
       }) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, c.plain);
  }
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  for (std::string_view text :
       {"Zm9v\r\nYmFy", "\nZm9vYmFy\n", "Zm\r9vY\nmFy\r\n", "Zm9vYg=\r\n="}) {
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << decoded.error().text;
    // Only four bytes are compared because the last row decodes to "foob" and the others to
    // "foobar". That last row has its break between the two padding characters.
    EXPECT_EQ(decoded->substr(0, 4), "foob");
  }
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (std::string_view text : {
           "Zm9v!",        // outside the alphabet
           "Zm 9v",        // blanks are not skipped
           "Zm9v\t",       // nor tabs
           "Zm-_",         // the URL alphabet
           "Zm9\xc3\xa9",  // non-ASCII
           "Zg",           // missing padding
           "Zg=",          // short padding
           "Zg===",        // too much padding
           "Z===",         // three '=' in one quantum
           "====",         // padding alone
           "=Zg=",         // padding first
           "Zm9v=",        // padding after a whole quantum
           "Zg==Zg==",     // data after padding
           "Zm=v",         // padding inside a quantum
           "Zm9vY",        // a lone trailing character
       }) {
    auto decoded = Base64Decode(text);
    EXPECT_FALSE(decoded) << "accepted: " << text;
  }
}

TEST(Padding, AddsOneToAWholeBlockOfItsCount) {
  struct Case {
    std::size_t length, block, pad;
  };
  // The pad is block - length % block, so it runs from 1 to the block size and is never 0: 17
  // bytes in blocks of 16 need 15, and 16 bytes need a whole further block.
  for (const auto& c : {Case{0, 16, 16}, Case{1, 16, 15}, Case{15, 16, 1}, Case{16, 16, 16},
                        Case{17, 16, 15}, Case{31, 16, 1}, Case{5, 8, 3}}) {
    std::string padded = pkcs5Padding(std::string(c.length, 'a'), c.block);
    ASSERT_EQ(padded.size(), c.length + c.pad) << c.length << "/" << c.block;
    // Each added byte holds the count itself, so 5 bytes in blocks of 8 end in three bytes of
    // value 3.
    EXPECT_EQ(padded.substr(c.length), std::string(c.pad, static_cast<char>(c.pad)));
  }
}

TEST(Sealing, RoundTripsAnyBytesWithTheSizeOfWholeBlocks) {
  std::string every_byte;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  struct Case {
    const char* name;
    std::string plain;
  };
  // The lengths sit on both sides of a block boundary. The last row is 7 bytes that end like
  // padding; the real padding, nine bytes of 9, comes after them, so they must survive opening.
  for (const auto& c : {
           Case{"empty", ""},
           Case{"15 bytes", std::string(15, 'p')},
           Case{"16 bytes", std::string(16, 'p')},
           Case{"17 bytes", std::string(17, 'p')},
           Case{"1000 bytes", std::string(1000, 'p')},
           Case{"multibyte UTF-8", "p\xc3\xa4ss \xe2\x82\xac \xf0\x9f\x94\x91 \xe5\xaf\x86"},
           Case{"every byte value", every_byte},
           Case{"blanks and a pad-like tail", " pw \x01\x02\x10"},
       }) {
    SCOPED_TRACE(c.name);
    auto sealed = AesEncryptCBC(c.plain, kKey);
    ASSERT_TRUE(sealed) << sealed.error().text;
    // Padding always adds at least a byte, so 15 bytes make one block and 16 make two. Base64 then
    // turns each started group of 3 bytes into 4 characters: 16 cipher bytes give 18 / 3 * 4 = 24,
    // and 32 give 34 / 3 * 4 = 44. The division must come before the multiplication.
    std::size_t cipher_bytes = 16 * (c.plain.size() / 16 + 1);
    EXPECT_EQ(sealed->size(), (cipher_bytes + 2) / 3 * 4);
    EXPECT_EQ(sealed->find_first_of("\r\n"), std::string::npos);
    auto opened = AesDecryptCBC(*sealed, kKey);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, c.plain);
  }
}

TEST(Sealing, MatchesOpensslUnderTheKeyAsItsOwnIv) {
  struct Case {
    std::string plain, key;
  };
  for (const auto& c : {
           Case{"", kKey},
           Case{"alice", kKey},
           Case{"exactly16bytes!!", kKey},
           Case{"knot904 with a longer tail of text", kKey},
           Case{"\xe5\xaf\x86\xe7\xa0\x81", kKey},
           Case{"a 24-byte key", "abcdefghijklmnopqrstuvwx"},
           Case{"a 32-byte key", "abcdefghijklmnopqrstuvwxyz012345"},
       }) {
    auto sealed = AesEncryptCBC(c.plain, c.key);
    ASSERT_TRUE(sealed) << sealed.error().text;
    // Comparing the full text works only because key and plain text alone determine the result;
    // nothing random goes into it.
    EXPECT_EQ(*sealed, OpensslSeal(c.plain, c.key)) << c.plain;
    // And the other way: what the reference sealed, we open.
    auto opened = AesDecryptCBC(OpensslSeal(c.plain, c.key), c.key);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, c.plain);
  }
  // The one fixed point everyone can check by hand: the empty text.
  auto empty = AesEncryptCBC("", kKey);
  ASSERT_TRUE(empty);
  // The empty text becomes one block of padding, 16 cipher bytes. That is five groups of 3 and one
  // byte over, hence 24 characters with "==" at the end.
  EXPECT_EQ(empty->size(), 24u);
  EXPECT_EQ(empty->substr(22), "==");
}

TEST(Sealing, IsDeterministicBlockByBlock) {
  auto first = AesEncryptCBC("sixteen-byte-pfxTAIL-ONE", kKey);
  auto again = AesEncryptCBC("sixteen-byte-pfxTAIL-ONE", kKey);
  auto other = AesEncryptCBC("sixteen-byte-pfxother tail", kKey);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  // The two texts share their first 16 bytes, and in CBC the first cipher block depends only on
  // the key, the IV and that block. The comparison is made on decoded bytes because 16 is not a
  // multiple of 3, so the block ends in the middle of a Base64 character.
  auto a = Base64Decode(*first);
  auto b = Base64Decode(*other);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 16), b->substr(0, 16));
}

TEST(Sealing, RefusesKeysAesCannotUse) {
  // The lengths are 0, 5, 15, 17 and 33, close to or outside the 16, 24 and 32 bytes that AES
  // takes.
  for (std::string_view key :
       {"", "short", "fifteen-bytes!!", "seventeen-bytes!!", "thirty-three-bytes-of-key-text!!!"}) {
    auto sealed = AesEncryptCBC("secret", key);
    ASSERT_FALSE(sealed) << key.size();
    // The error text is compared in full: it names the size of the key and not its content.
    EXPECT_EQ(sealed.error().text, "invalid AES key size " + std::to_string(key.size()));
    EXPECT_FALSE(AesDecryptCBC("AAAAAAAAAAAAAAAAAAAAAA==", key));
  }
}

TEST(Unsealing, RefusesWhatSealingCannotHaveProduced) {
  struct Case {
    const char* name;
    std::string sealed;
  };
  const std::string block15(15, 'b');
  // Fifteen bytes and one chosen byte fill a block exactly, so that byte is read as the pad count.
  // It is appended as a char, since the literal "\x00" would append nothing. In the last row the
  // blank is 0x20, a count of 32: it does not exceed the 32 bytes present, but it does exceed a
  // block, which is the limit that counts.
  for (const auto& c : {
           Case{"not Base64", "not base64!"},
           Case{"wrong padding", "AAAAAAAAAAAAAAAAAAAAAA="},
           Case{"empty", ""},
           Case{"line breaks only", "\r\n"},
           Case{"half a block", Base64Encode(std::string(8, 'x'))},
           Case{"a block and a byte", Base64Encode(std::string(17, 'x'))},
           Case{"pad count 0", OpensslSealRaw(block15 + '\x00', kKey)},
           Case{"pad count 17", OpensslSealRaw(block15 + '\x11', kKey)},
           Case{"pad count 255", OpensslSealRaw(block15 + '\xff', kKey)},
           Case{"pad count 32 over two blocks", OpensslSealRaw(std::string(31, 'b') + ' ', kKey)},
       }) {
    auto opened = AesDecryptCBC(c.sealed, kKey);
    ASSERT_FALSE(opened) << c.name;
    // Nothing of what was handed in comes back in the text.
    if (c.sealed.size() > 4) {
      // The size guard is needed because searching for an empty string finds it at position 0,
      // which would fail this check.
      EXPECT_EQ(opened.error().text.find(c.sealed), std::string::npos) << c.name;
    }
  }
  // A whole block of padding is the largest count and still fine.
  auto full = AesDecryptCBC(OpensslSealRaw(std::string(16, '\x10'), kKey), kKey);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(*full, "");
}

TEST(Unsealing, OnlyTheCountByteIsRead) {
  // The other pad bytes are not compared with the count: "abc" then 12 arbitrary bytes, then
  // a count of 13.
  std::string block = "abc" + std::string(12, 'z') + '\x0d';
  // Of the 16 bytes, 13 are cut and three remain. Comparing all the pad bytes with the count would
  // refuse this block.
  auto opened = AesDecryptCBC(OpensslSealRaw(block, kKey), kKey);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, "abc");
}

TEST(Digest, IsLowerCaseHexOfMd5) {
  struct Case {
    std::string_view text, hex;
  };
  for (const auto& c : {
           Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
           Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
           Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           Case{"ABC", "902fbdd2b1df0c4f70b4a5d23525e932"},
       }) {
    auto digest = Md5Str(c.text);
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, c.hex);
  }
  for (std::string_view text : {" padded ", "\xe5\xaf\x86\xe7\xa0\x81", "knot904"}) {
    auto digest = Md5Str(text);
    ASSERT_TRUE(digest);
    // With -r the tool prints the digest first and the input's name after it, so the first 32
    // characters are the 16 digest bytes in hex. The text with blanks at both ends shows that
    // input is hashed untrimmed.
    EXPECT_EQ(*digest, Openssl("dgst -md5 -r", text).substr(0, 32)) << text;
  }
}

}  // namespace
}  // namespace tarn::utils
