/*
 * Answers catalogue listings and download references over httplib, and describes to the file host
 * the generated files those references name. A client lists models, posts a variant id with a
 * bearer token to get a /files/ path, then requests that path, which FileReplyFor turns into a
 * FileReply. File contents are not stored: each byte is computed from a seed and its position, so
 * a range can be produced without the bytes before it. FileByte defines the bytes one at a time,
 * FillFile produces them by words, and CheckFillFile holds the two against each other.
 */
#include "models.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace tarn::sandbox {
namespace {

constexpr std::string_view kModel = "model";

// Xors each byte in before multiplying, and the product wraps modulo 2^64. Reading the text as
// unsigned char keeps bytes above 127 from being sign-extended into the high bits of h.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Scrambles x so that neighbouring word indexes, which differ in a few bits, give words that look
// unrelated. The result depends on x alone, with no running state, and that is what lets a word be
// computed without its predecessors.
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Gives an empty string when the header is absent or uses another scheme. The prefix is compared
// with its case, so "bearer x" counts as no token.
std::string Bearer(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

}  // namespace

// Words are laid out lowest byte first. Offset 13 is byte 5 of word 1, so that word is shifted
// right by 40 bits and the cast keeps the low eight.
unsigned char FileByte(std::string_view name, std::size_t offset) {
  const std::uint64_t word = SplitMix(Fnv1a(name) ^ (offset / 8));
  return static_cast<unsigned char>(word >> (8 * (offset % 8)));
}

// FileByte hashes the name itself instead of calling this, so a change of hash has to be made in
// both places.
std::uint64_t FileSeed(std::string_view name) {
  return Fnv1a(name);
}

// Each round writes what is wanted of one word and ends at a word boundary or at the end of the
// request. For offset 5 and size 12 the rounds take 3, 8 and 1 bytes. A size of zero writes
// nothing.
void FillFile(std::uint64_t seed, std::size_t offset, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t at = offset + done;
    // A request may start anywhere inside a word: skip the bytes of it that lie before.
    const std::size_t skip = at % 8;
    // The shift brings the first wanted byte to the bottom. As skip is at most 7, it shifts by at
    // most 56 bits, below the width of the word.
    std::uint64_t word = SplitMix(seed ^ (at / 8)) >> (8 * skip);
    const std::size_t take = std::min<std::size_t>(8 - skip, size - done);
    for (std::size_t k = 0; k < take; ++k, word >>= 8) {
      out[done + k] = static_cast<char>(word & 0xFF);
    }
    done += take;
  }
}

std::optional<std::string> CheckFillFile() {
  // Starts and lengths on and off word boundaries, a single byte, and a span of many words.
  struct Case {
    std::string_view name;
    std::size_t offset, size;
  };
  // Offset 65535 is the last byte of its word, and the offset above 2^33 would expose a position
  // cut to 32 bits.
  constexpr Case kCases[] = {
      {"granary_yolov6l.zip", 0, 64},        {"granary_yolov6l.zip", 3, 1},
      {"granary_yolov6l.zip", 5, 12},        {"granary_yolov6l.zip", 8, 8},
      {"granary_yolov6l.zip", 13, 3},        {"granary_yolov6l.zip", 65535, 70000},
      {"a", (std::size_t{1} << 33) + 7, 29}, {"", 1, 15},
  };
  for (const Case& c : kCases) {
    std::string got(c.size, '\0');
    FillFile(FileSeed(c.name), c.offset, got.data(), got.size());
    for (std::size_t i = 0; i < c.size; ++i) {
      // Without the cast, a byte above 127 would be negative where char is signed and would not
      // equal the unsigned one.
      if (static_cast<unsigned char>(got[i]) != FileByte(c.name, c.offset + i)) {
        return "byte " + std::to_string(c.offset + i) + " of \"" + std::string(c.name) +
               "\" differs when generated from offset " + std::to_string(c.offset);
      }
    }
  }
  return std::nullopt;
}

// Both arguments are kept as references, so the catalogue and the token book must outlive the
// service.
ModelService::ModelService(const Catalogue& catalogue, const TokenBook& tokens)
    : catalogue_(catalogue), tokens_(tokens) {}

// The handlers capture this, so the service must stay alive and at its address for as long as the
// server may call them.
void ModelService::Mount(httplib::Server& server) {
  server.Post("/api/v1/model/front-end/list",
              [this](const httplib::Request& req, httplib::Response& res) { List(req, res); });
  server.Post(
      "/api/v1/performance-reference/download",
      [this](const httplib::Request& req, httplib::Response& res) { DownloadReference(req, res); });
}

// Needs no token, unlike DownloadReference. Members that are absent or of the wrong type take
// defaults instead of being refused, so a body of {} asks for index 1 and limit 10 with an empty
// filter. Zero or negative numbers go to Page as they are.
void ModelService::List(const httplib::Request& req, httplib::Response& res) const {
  auto body = ParseObject(req.body);
  if (!body) {
    SendJson(res, Envelope(400, "message", Bilingual("请求格式错误", "Malformed list request")),
             400);
    Log(kModel, "malformed list request");
    return;
  }
  const std::string filter = StringMember(*body, "model_name").value_or("");
  json::object answer = Envelope(200, "message", "success");
  answer["data"] = catalogue_.Page(filter, IntMember(*body, "index").value_or(1),
                                   IntMember(*body, "limit").value_or(10));
  SendJson(res, answer);
  Log(kModel, "listed models matching \"" + filter + "\"");
}

// The token is checked before the body and the variant, so a caller without a valid one does not
// learn which ids exist.
void ModelService::DownloadReference(const httplib::Request& req, httplib::Response& res) const {
  if (const std::string token = Bearer(req); token.empty() || !tokens_.Holds(token)) {
    SendJson(res,
             Envelope(401, "message", Bilingual("令牌无效或已过期", "Invalid or expired token")),
             401);
    Log(kModel, "download reference refused: no valid token");
    return;
  }
  auto body = ParseObject(req.body);
  auto id = body ? IntMember(*body, "id") : std::nullopt;
  if (!id) {
    SendJson(res, Envelope(400, "message", Bilingual("请求格式错误", "Malformed download request")),
             400);
    Log(kModel, "malformed download request");
    return;
  }
  const auto model = catalogue_.ModelOfVariant(*id);
  if (!model) {
    // Only the envelope says 404 here: SendJson keeps its default status of 200, while the two
    // refusals above set the HTTP status as well.
    SendJson(res, Envelope(404, "message", Bilingual("模型版本不存在", "No such model variant")));
    Log(kModel, "download reference for unknown variant " + std::to_string(*id));
    return;
  }
  // The prefix must stay equal to kPrefix in FileReplyFor, which strips it to get the file name
  // back.
  const std::string path = "/files/" + FileName(*model);
  json::object answer = Envelope(200, "message", "success");
  answer["data"] = path;
  SendJson(res, answer);
  Log(kModel, "download reference " + std::to_string(*id) + " -> " + path);
}

// Returns nullopt when the request is not for one of these files: a path outside /files/, a method
// other than GET or HEAD, or a name the catalogue does not have.
std::optional<filehost::FileReply> FileReplyFor(const Catalogue& catalogue,
                                                const FileSettings& settings,
                                                const filehost::RecordedRequest& req) {
  constexpr std::string_view kPrefix = "/files/";
  if (!req.path.starts_with(kPrefix)) return std::nullopt;
  const std::string name = req.path.substr(kPrefix.size());
  if ((req.method != "GET" && req.method != "HEAD") || !catalogue.HasFile(name)) {
    return std::nullopt;
  }
  const FileFaults& faults = settings.faults;
  // A strong validator that changes with the bytes, and a fixed date, as a static file has.
  const std::uint64_t seed = FileSeed(name) ^ (faults.new_validator ? 0x9e3779b97f4a7c15ULL : 0);
  char tag[40];
  // Two quotes, 16 digits, a dash and up to 16 digits of a 64-bit size make 35 characters, which
  // fits in tag with its terminating zero.
  std::snprintf(tag, sizeof tag, "\"%016llx-%zx\"", static_cast<unsigned long long>(seed),
                settings.size);
  return filehost::FileReply{
      .size = static_cast<std::int64_t>(settings.size),
      .etag = tag,
      .last_modified =
          faults.new_validator ? "Wed, 16 Dec 2026 12:00:00 GMT" : "Tue, 15 Dec 2026 12:00:00 GMT",
      .ranges = true,
      .drop_at = faults.drop_at,
      .ignore_ranges = faults.ignore_ranges,
      .shift_start = faults.wrong_range ? 4096 : 0,
      .pace = settings.pace,
      .content_type = "application/zip",
      .fill = [seed](std::int64_t offset, char* out, std::size_t n) {
        // The lambda carries its own copy of seed because it is called after this function has
        // returned. A negative offset would become a huge position in the cast.
        FillFile(seed, static_cast<std::size_t>(offset), out, n);
      }};
}

}  // namespace tarn::sandbox
