/*
 * Generates the bytes of served files from their names instead of storing them. A name is hashed
 * to a seed, and each eight-byte word mixes that seed with the word's index, so a range can start
 * anywhere without producing what precedes it. FileReplyFor answers a request with size,
 * validators and a callback that fills such bytes on demand; CheckFillFile holds that bulk path to
 * the byte-by-byte definition in FileByte.
 */
#include "files.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarn::sandbox {
namespace {

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Each step can be undone, so different word indexes under one seed give different words.
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// The plain definition: byte 13 is byte 5, counted from the lowest, of word 1. FillFile must agree
// with it.
unsigned char FileByte(std::string_view name, std::size_t offset) {
  const std::uint64_t word = SplitMix(Fnv1a(name) ^ (offset / 8));
  return static_cast<unsigned char>(word >> (8 * (offset % 8)));
}

std::uint64_t FileSeed(std::string_view name) {
  return Fnv1a(name);
}

// Keeps nothing between calls, so ranges may be filled in any order. For offset 5 and size 12 the
// rounds take 3, 8 and 1 bytes.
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

// Returns nullopt when every case agrees, otherwise a description of the first differing byte.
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

// Gives nullopt for a path outside the prefix, a method other than GET or HEAD, or a name the
// catalogue lacks.
std::optional<filehost::FileReply> FileReplyFor(const services::Catalogue& catalogue,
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
  // At most 32 hex digits, a dash, two quotes and the terminator: 36 of the 40 bytes.
  std::snprintf(tag, sizeof tag, "\"%016llx-%zx\"", static_cast<unsigned long long>(seed),
                settings.size);
  return filehost::FileReply{.size = static_cast<std::int64_t>(settings.size),
                             .etag = tag,
                             .last_modified = faults.new_validator
                                                  ? "Wed, 16 Dec 2026 12:00:00 GMT"
                                                  : "Tue, 15 Dec 2026 12:00:00 GMT",
                             .ranges = true,
                             .drop_at = faults.drop_at,
                             .ignore_ranges = faults.ignore_ranges,
                             .shift_start = faults.wrong_range ? 4096 : 0,
                             .pace = settings.pace,
                             .content_type = "application/zip",
                             .fill = [seed](std::int64_t offset, char* out, std::size_t n) {
                               // The seed is captured by value and already carries the
                               // new_validator change, so tag and bytes change together.
                               FillFile(seed, static_cast<std::size_t>(offset), out, n);
                             }};
}

}  // namespace tarn::sandbox
