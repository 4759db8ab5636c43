// The world of a download over several connections, at the size of a test: GetWorld with a
// file of a little over 8 MiB that has a strong tag and ranges, four connections for anything
// from 4 MiB, pieces of 512 KiB, pauses of milliseconds (a busy host's Retry-After held to a
// tenth of a second), and a fresh directory to download into. Header-only, as get_world.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/service/settings.h"
#include "support/file_host.h"
#include "support/get_world.h"

namespace tarn::testing {

class SplitWorld : public GetWorld {
 public:
  static constexpr const char* kTag = "\"s1\"";
  static constexpr std::int64_t kSize = (8 << 20) + 12345;
  static constexpr std::int64_t kPiece = 512 << 10;

  // A file served in ranges under a strong tag, kSize bytes unless `r` says otherwise.
  static FileReply Splittable(FileReply r = {}) {
    if (r.size == 0) r.size = kSize;
    r.etag = kTag;
    r.ranges = true;
    return r;
  }

  // "bytes=a-b" as the pair (a, b); (-1, -1) without Range, b -1 for an open range.
  static std::pair<std::int64_t, std::int64_t> RangeOf(const RecordedRequest& r) {
    const std::string range = r.Header("Range");
    if (range.empty()) return {-1, -1};
    const std::size_t dash = range.find('-');
    const std::string last = range.substr(dash + 1);
    return {std::stoll(range.substr(6, dash - 6)), last.empty() ? -1 : std::stoll(last)};
  }

 protected:
  explicit SplitWorld(std::string_view prefix) : GetWorld(prefix), dir_(root_ + "/dl") {
    std::filesystem::create_directories(dir_);
  }

  service::Settings Settings(int connections = 4) const {
    service::Settings s = QuickSettings();
    s.resume.retry_after_cap = std::chrono::milliseconds(100);
    s.split.connections = connections;
    s.split.threshold = 4 << 20;
    s.split.min_piece = kPiece;
    return s;
  }

  std::string Target() const { return dir_ + "/model.zip"; }
  std::string Partial() const { return dir_ + "/.model.zip.tarn-partial"; }
  std::string Sidecar() const { return dir_ + "/.model.zip.tarn-partial.meta"; }

  const std::string dir_;
};

}  // namespace tarn::testing
