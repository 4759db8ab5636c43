// The world of a download over several connections, at the size of a test: GetWorld with a
// file of a little over 8 MiB that has a strong tag and ranges, four connections for anything
// from 4 MiB, pieces of 512 KiB, pauses of milliseconds (a busy host's Retry-After held to a
// tenth of a second), and a fresh directory to download into; with the rules the split tests
// share: what an earlier run leaves, and how a failed run leaves the target. Header-only, as
// get_world.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/service/settings.h"
#include "platform/fs/record.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/temp_dir.h"

namespace tarn::testing {

class SplitWorld : public GetWorld {
 public:
  static constexpr const char* kTag = "\"s1\"";
  static constexpr std::int64_t kSize = (8 << 20) + 12345;
  static constexpr std::int64_t kPiece = 512 << 10;
  // Each connection of the host held to this rate, as a host's link holds it: bytes the host
  // sends then reach the client as they go, and the count of what it sent is what the client
  // fetched, not what loopback buffers took in a burst.
  static constexpr std::int64_t kLinkPace = 16 << 20;

  // What an earlier run left beside the target: a partial file and its record.
  struct Left {
    std::vector<fs::Span> missing = {};  // what the record says is missing
    std::int64_t total = kSize;          // the length the record gives the file
    std::int64_t length = -1;            // of the partial file; -1: the total
    bool zeros = false;                  // all zeros, and sparse (made with truncate)
    std::string validator = kTag;
  };

  // How many times `what` shows in `text`.
  static std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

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

  // The partial file an earlier run left of the file at `url` (its bytes, zeros where
  // missing), and its record.
  void LeavePartial(const Left& left, const std::string& url) const {
    const std::int64_t length = left.length >= 0 ? left.length : left.total;
    if (left.zeros) {
      WriteFile(Partial(), "");
      std::filesystem::resize_file(Partial(), static_cast<std::uintmax_t>(length));
    } else {
      std::string bytes = FileHost::Content(length);
      for (const fs::Span& s : left.missing) {
        std::fill(bytes.begin() + std::min(s.start, length),
                  bytes.begin() + std::min(s.end, length), '\0');
      }
      WriteFile(Partial(), bytes);
    }
    WriteFile(Sidecar(),
              fs::EncodeRecord({url, left.validator, left.total, fs::RangeSet(left.missing)}));
  }

  // A failed run: the old target ("good") untouched, and one line that says why: the copy
  // failed, or, where nothing of the file was taken, the host's status as it stands.
  void ExpectOldTarget(const std::string& out) const {
    EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
    EXPECT_EQ(
        Occurrences(out, "Download failed. error: ") + Occurrences(out, "\nGranary server is "), 1u)
        << out;
  }

  const std::string dir_;
};

}  // namespace tarn::testing
