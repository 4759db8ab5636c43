/*
 * Builds and reads the services' JSON, does their Base64, AES and MD5 work through OpenSSL, and
 * writes the log. Answers go from Bilingual and Envelope into SendJson. Requests go through
 * ParseObject and then the member readers, whose nullopt leaves the choice between a default and a
 * refusal to the handler. Threads share the quiet flag, the log mutex and the fallback counter in
 * RandomHex.
 */
#include "wire.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/text/ascii.h"

namespace tarn::sandbox {
namespace {

std::atomic<bool> quiet{false};
std::mutex log_mu;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  return text::HexEncode({reinterpret_cast<const char*>(bytes), n});
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Four characters decode to at most three bytes, and three more leave room for a remainder: 24
  // characters get 21 bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  EVP_DecodeInit(ctx);
  int n = 0;
  int tail = 0;
  // EVP_DecodeUpdate returns 0 at the end of the data and 1 when more may follow, so only a
  // negative result is an error. EVP_DecodeFinal then rejects an incomplete last group.
  const bool ok =
      EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) >= 0 &&
      EVP_DecodeFinal(ctx, out.data() + n, &tail) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n + tail));
}

}  // namespace

// The result is a string that itself holds JSON. Inside an envelope it is escaped once more, so a
// client has to parse it a second time.
std::string Bilingual(std::string_view zh, std::string_view en) {
  return json::serialize(json::object{{"zh", zh}, {"en", en}});
}

void SendJson(httplib::Response& res, const json::value& body, int status) {
  res.status = status;
  res.set_content(json::serialize(body), "application/json");
}

// The text goes in only when both it and its key are non-empty, so Envelope(200) gives
// {"code":200}. Callers add "data" to the returned object themselves.
json::object Envelope(std::int64_t code, std::string_view text_key, std::string_view text) {
  json::object out{{"code", code}};
  if (!text_key.empty() && !text.empty()) out[text_key] = text;
  return out;
}

// With an error_code, json::parse reports malformed input there instead of throwing.
std::optional<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<std::string> StringMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Boost.JSON holds an integer above INT64_MAX as uint64. Such a value is rejected, since the cast
// would make it negative. A number written 1.0 is a double and gives nullopt too.
std::optional<std::int64_t> IntMember(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

// The size checks come before any decryption: AES-128 takes a 16-byte key, and CBC output with
// padding is a non-zero multiple of 16 bytes.
std::optional<std::string> Unseal(std::string_view sealed, std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  auto cipher = DecodeBase64(sealed);
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // EVP_DecryptUpdate may write up to one block more than its input, hence the spare 16 bytes.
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
  // Update holds back the last block until Final has checked and removed the padding. A 20-byte
  // text sealed into 32 bytes gives n = 16 and tail = 4.
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // Tokens only have to differ between log-ins of one sandbox run.
    static std::atomic<unsigned long> counter{0};
    const std::string fallback = std::to_string(++counter);
    // Clearing first makes the result depend on the counter alone. With 4 bytes, the first
    // fallback is the character '1' and three zeros, or 31000000.
    std::fill(buf.begin(), buf.end(), 0);
    std::copy_n(fallback.begin(), std::min(fallback.size(), buf.size()), buf.begin());
  }
  return Hex(buf.data(), buf.size());
}

// Changes A to Z whatever the locale. Bytes of multi-byte UTF-8 characters pass through untouched.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void SetQuiet(bool q) {
  quiet = q;
}

// The whole line is put together before the lock is taken, so the lock covers just the output. A
// single write under it keeps lines of different threads from mixing.
void Log(std::string_view component, std::string_view line) {
  if (quiet) return;
  std::string text;
  text.reserve(component.size() + line.size() + 3);
  text.append(component).append(": ").append(line).push_back('\n');
  std::lock_guard lock(log_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarn::sandbox
