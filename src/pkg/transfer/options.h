// How a download is kept across runs, continued after a connection broke, and split over
// several connections: the settings of the transfer, which the program's settings carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::transfer {

// How a download is kept and continued: across runs through its partial file, and within a
// run after its connection broke. Tests shorten the pauses; the defaults are the product's.
struct ResumeOptions {
  // The pause before each attempt that continues a broken download, by the number of attempts
  // in a row that brought no new byte; their count is how many such attempts are made before
  // giving up.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4), std::chrono::seconds(8),
                                                 std::chrono::seconds(16)};
  // A server's Retry-After (on 429 and 503) is honoured up to this.
  std::chrono::milliseconds retry_after_cap{std::chrono::seconds(60)};
  // No attempt begins once this long has passed without a new byte, so that a dead link ends
  // the command within minutes whatever each attempt costs.
  std::chrono::milliseconds give_up_after{std::chrono::seconds(180)};
  // Data synced and the record brought forward at least every this many bytes (and every
  // eighth of a smaller file).
  std::int64_t durable_every = std::int64_t{64} << 20;
  // Partial files left this long by a run that never came back are removed by the next
  // download into the same directory.
  std::chrono::seconds stale_after{std::chrono::hours(24 * 14)};
};

// How a big file is split over several connections.
struct SplitOptions {
  // The most connections one download may use.
  static constexpr int kMaxConnections = 16;
  // The most connections one download opens (1: a single stream); TARN_CONNECTIONS overrides.
  int connections = 8;
  // A file is split only from this length on, and only when its host serves ranges of it.
  std::int64_t threshold = std::int64_t{64} << 20;
  // A connection that finishes early takes half of the largest span still open, never less
  // than this.
  std::int64_t min_piece = std::int64_t{4} << 20;
  // Why TARN_CONNECTIONS could not be taken ("" when it was, or is not set): a get refuses to
  // start with this line rather than guess.
  std::string refused{};
};

}  // namespace tarn::transfer
