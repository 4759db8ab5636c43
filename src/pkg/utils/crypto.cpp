/*
 * Turns bytes into Base64 text and back, and builds the AES-CBC sealing and the MD5 hex digest on
 * top. Sealing picks the cipher from the key length, pads, encrypts and encodes. Opening runs the
 * same path backwards, with length checks between the steps because later steps rely on them.
 * Failures travel as Result values, and the first one ends the call.
 */
#include "pkg/utils/crypto.h"

#include <array>
#include <cstdint>

#include "platform/crypto/crypto.h"
#include "platform/text/ascii.h"

namespace tarn::utils {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: a byte indexes its sextet ('A' gives 0, '/' gives 63), and a
// byte outside the alphabet gives -1, which is why the element type is signed.
constexpr std::array<std::int8_t, 256> DecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = DecodeTable();

// `at` counts from 0 in the text as given, skipped line breaks included; a text that ends too
// early reports its own length.
Error BadBase64(std::size_t at) {
  return Error{"invalid Base64 text at byte " + std::to_string(at)};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Three bytes become one 24-bit number, read as four sextets from the top: "Man" is 0x4D616E,
  // sextets 19, 22, 5, 46, so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left. The missing low bits count as zero, and '=' fills the group to
  // four: "M" gives "TQ==", "Ma" gives "TWE=".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen so far; once non-zero only '=' may follow
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // A quantum holds two or three sextets before its padding, and at most two '='.
      if (have + padding < 2 || have + padding >= 4) return Fail(BadBase64(i));
      ++padding;
      continue;
    }
    std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    // The second test refuses data after padding: "TQ=A" fails at byte 3.
    if (v < 0 || padding > 0) return Fail(BadBase64(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // Ends on a whole quantum. Empty text, or text of line breaks alone, also comes here and
  // succeeds with an empty result, so callers that need data must check for it.
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4) return Fail(BadBase64(text.size()));
  // Moves the sextets to where a full quantum would have them: "TQ==" leaves 0x4D0, which becomes
  // 0x4D0000 after 12 bits, and its top byte is 'M'.
  acc <<= 6 * padding;
  out += static_cast<char>((acc >> 16) & 0xFF);
  if (padding == 1) out += static_cast<char>((acc >> 8) & 0xFF);
  return out;
}

std::string pkcs5Padding(std::string_view data, std::size_t block_size) {
  std::string out(data);
  // The count has to fit in one byte, and a zero size would divide by zero below.
  if (block_size == 0 || block_size > 255) return out;
  // Data that already fills its blocks gets a whole extra block, so the last byte is a count for
  // every length: with 16-byte blocks, 20 bytes get 12 more and 16 bytes get 16.
  std::size_t p = block_size - data.size() % block_size;
  out.append(p, static_cast<char>(p));
  return out;
}

Result<std::string> AesEncryptCBC(std::string_view plain, std::string_view key) {
  auto aes = crypto::AesForKey(key.size());
  if (!aes) return Fail(aes.error());
  std::string padded = pkcs5Padding(plain, aes->block_size);
  auto sealed = crypto::AesCbc(crypto::Direction::kEncrypt, *aes, key,
                               key.substr(0, aes->block_size), padded);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(*sealed);
}

Result<std::string> AesDecryptCBC(std::string_view sealed, std::string_view key) {
  auto cipher_text = Base64Decode(sealed);
  if (!cipher_text) return Fail(cipher_text.error());
  auto aes = crypto::AesForKey(key.size());
  if (!aes) return Fail(aes.error());
  // Must come before the call to back() below, which needs at least one byte. Sealing an empty
  // text still yields one block of padding, so no sealed text is empty.
  if (cipher_text->empty()) return Fail("sealed text is empty");
  if (cipher_text->size() % aes->block_size != 0) {
    return Fail("sealed text is not a whole number of cipher blocks");
  }
  auto plain = crypto::AesCbc(crypto::Direction::kDecrypt, *aes, key,
                              key.substr(0, aes->block_size), *cipher_text);
  if (!plain) return Fail(plain.error());
  // Only the count byte is read; what a wrong key yields is caught here nearly always, and
  // never read past.
  std::size_t pad = static_cast<unsigned char>(plain->back());
  if (pad == 0 || pad > aes->block_size || pad > plain->size()) {
    return Fail("sealed text has invalid padding");
  }
  plain->resize(plain->size() - pad);
  return std::move(*plain);
}

Result<std::string> Md5Str(std::string_view text) {
  auto digest = crypto::Md5(text);
  if (!digest) return Fail(digest.error());
  return text::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

}  // namespace tarn::utils
