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
constexpr std::string_view kFiles = "files";

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::string Bearer(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

}  // namespace

unsigned char FileByte(std::string_view name, std::size_t offset) {
  const std::uint64_t word = SplitMix(Fnv1a(name) ^ (offset / 8));
  return static_cast<unsigned char>(word >> (8 * (offset % 8)));
}

std::uint64_t FileSeed(std::string_view name) {
  return Fnv1a(name);
}

void FillFile(std::uint64_t seed, std::size_t offset, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t at = offset + done;
    // A request may start anywhere inside a word: skip the bytes of it that lie before.
    const std::size_t skip = at % 8;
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
      if (static_cast<unsigned char>(got[i]) != FileByte(c.name, c.offset + i)) {
        return "byte " + std::to_string(c.offset + i) + " of \"" + std::string(c.name) +
               "\" differs when generated from offset " + std::to_string(c.offset);
      }
    }
  }
  return std::nullopt;
}

ModelService::ModelService(const Catalogue& catalogue, const TokenBook& tokens,
                           std::size_t file_size, std::size_t file_rate, FileFaults faults)
    : catalogue_(catalogue),
      tokens_(tokens),
      file_size_(file_size),
      file_rate_(file_rate),
      faults_(faults) {}

void ModelService::Mount(httplib::Server& server) {
  server.Post("/api/v1/model/front-end/list",
              [this](const httplib::Request& req, httplib::Response& res) { List(req, res); });
  server.Post(
      "/api/v1/performance-reference/download",
      [this](const httplib::Request& req, httplib::Response& res) { DownloadReference(req, res); });
  server.Get("/files/([^/]+)",
             [this](const httplib::Request& req, httplib::Response& res) { File(req, res); });
}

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
    SendJson(res, Envelope(404, "message", Bilingual("模型版本不存在", "No such model variant")));
    Log(kModel, "download reference for unknown variant " + std::to_string(*id));
    return;
  }
  const std::string path = "/files/" + FileName(*model);
  json::object answer = Envelope(200, "message", "success");
  answer["data"] = path;
  SendJson(res, answer);
  Log(kModel, "download reference " + std::to_string(*id) + " -> " + path);
}

void ModelService::File(const httplib::Request& req, httplib::Response& res) const {
  const std::string name = req.matches[1];
  if (!catalogue_.HasFile(name)) {
    res.status = 404;
    Log(kFiles, "no file " + name);
    return;
  }
  // A strong validator that changes with the bytes, and a fixed date, as a static file has.
  const std::uint64_t seed = FileSeed(name) ^ (faults_.new_validator ? 0x9e3779b97f4a7c15ULL : 0);
  char tag[40];
  std::snprintf(tag, sizeof tag, "\"%016llx-%zx\"", static_cast<unsigned long long>(seed),
                file_size_);
  const std::string etag = tag;
  const std::string modified =
      faults_.new_validator ? "Wed, 16 Dec 2026 12:00:00 GMT" : "Tue, 15 Dec 2026 12:00:00 GMT";
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", modified);
  // Ranges are answered here, not by the server library, which knows nothing of If-Range.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  std::size_t from = 0;
  std::size_t end = file_size_;  // one past the last byte sent
  bool partial = false;
  // One range, open ("N-"), closed ("N-M") or a suffix ("-N"); several get the whole file.
  if (ranges.size() == 1 && !faults_.ignore_ranges &&
      (ranges[0].first >= 0 || ranges[0].second >= 0)) {
    const std::string validator = req.get_header_value("If-Range");
    if (validator.empty() || validator == etag || validator == modified) {
      const auto [a, b] = ranges[0];
      std::size_t first = 0;
      if (a < 0) {
        first = file_size_ - std::min(file_size_, static_cast<std::size_t>(b));
      } else {
        first = static_cast<std::size_t>(a);
        if (b >= 0) end = std::min(file_size_, static_cast<std::size_t>(b) + 1);
      }
      if (first >= file_size_ || first >= end) {
        ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file_size_));
        res.set_content("Range Not Satisfiable\n", "text/plain");
        Log(kFiles, "range past the end of " + name);
        return;
      }
      from = std::min(end, first + (faults_.wrong_range ? 4096 : 0));
      partial = true;
    }
  }
  ranges.clear();
  if (partial) {
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(end - 1) + "/" + std::to_string(file_size_));
  }
  // Generated piece by piece, so a large file never sits in memory whole. With a rate, each
  // piece waits until the bytes before it have had their time, counted from the first.
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t piece =
      file_rate_ == 0 ? kPiece : std::clamp<std::size_t>(file_rate_ / 20, 1, kPiece);
  const std::int64_t drop_at = faults_.drop_at;
  res.set_content_provider(
      end - from, "application/zip",
      [this, seed, from, drop_at, piece, buffer = std::vector<char>(piece), rate = file_rate_,
       first = std::optional<std::size_t>(), start = std::chrono::steady_clock::time_point()](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
        offset += from;
        if (rate != 0) {
          if (!first) {
            first = offset;
            start = std::chrono::steady_clock::now();
          }
          const double due = static_cast<double>(offset - *first) / static_cast<double>(rate);
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(due)));
        }
        std::size_t size = std::min(length, piece);
        if (drop_at >= 0 && !dropped_ && static_cast<std::int64_t>(offset + size) > drop_at) {
          // Up to the byte, then the connection goes as a broken link would take it.
          const auto rest =
              static_cast<std::size_t>(drop_at) - std::min<std::size_t>(offset, drop_at);
          if (dropped_.exchange(true)) return false;
          FillFile(seed, offset, buffer.data(), rest);
          if (rest > 0) sink.write(buffer.data(), rest);
          return false;
        }
        FillFile(seed, offset, buffer.data(), size);
        return sink.write(buffer.data(), size);
      });
  Log(kFiles, "serving " + name);
}

}  // namespace tarn::sandbox
