// What the simulated host does, as data: the file's versions and when it switches between
// them, how it serves ranges, how fast and how soon each connection answers, and which faults
// it plays. A plan is drawn from a seed (each fault enabled or not, and each enabled one with a
// chance of its own per request: swarm testing, so that no seed is drowned in every fault at
// once), and printed one knob a line for a replayed seed's trace.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/random.h"

namespace tarn::sim {

// One version of the file on the host. Its bytes are Content(seed, size).
struct Version {
  std::string etag{};           // strong "\"...\"", weak "W/\"...\"", or "" for none
  std::string last_modified{};  // an HTTP date, or "" for none
  std::int64_t size = 0;
  std::uint64_t seed = 0;

  friend bool operator==(const Version&, const Version&) = default;
};
std::string VersionText(const Version& v);

// A misbehaviour the host can play on one answer; one at most per answer.
enum class Fault : std::uint8_t {
  kTooMany,        // 429, with the plan's Retry-After
  kUnavailable,    // 503, with the plan's Retry-After
  kRefused,        // the connection is refused: no answer at all
  kHangUp,         // the connection is taken and closed without a word
  kReset,          // the connection is reset mid-body
  kShortBody,      // the connection closes before Content-Length
  kOverrun,        // chunked, running past the range (or the file kept) it answers
  kTwoLengths,     // two different Content-Length: the client refuses the head
  kTrickle,        // below the client's floor: fails after its window
  kSlow,           // just above the floor: slow but alive
  kStall,          // no byte at all, before the head or mid-body
  kRedirect,       // the plan's redirect status with a Location, and no file
  kWholeForRange,  // a range answered 200 with the whole file
  kWrongRange,     // a 206 of another range than the one asked
  kMultipart,      // a 206 as multipart/byteranges around the one range
  kOtherTotal,     // a 206 naming another total
  kUnsatisfiable,  // a 416 for a range inside the file
  kOtherTag,       // the answer is of another file: another validator, other bytes
  kOtherLength,    // the answer is of the file grown or cut: the same validator, another size
  kNoTag,          // a 206 without its ETag
  kGzip,           // Content-Encoding: gzip, bytes other than the stored ones
};
inline constexpr std::size_t kFaults = static_cast<std::size_t>(Fault::kGzip) + 1;
std::string_view FaultName(Fault f);

// A Retry-After past any number a client could hold in 64 bits.
inline constexpr std::string_view kOverflowingRetryAfter = "18446744073709552";

struct HostPlan {
  // The versions the plan switches between; the first is served from the plan's start.
  std::vector<Version> versions{};
  // The host serves versions[to] from the `at`-th request received on (counted from 0 since
  // the plan began), or from `at` milliseconds after the plan began.
  struct Switch {
    bool by_time = false;
    std::int64_t at = 0;
    std::size_t to = 0;
  };
  std::vector<Switch> switches{};   // in the order they happen
  bool ranges = true;               // Accept-Ranges and 206s; else every GET gets 200
  bool if_range = true;             // an If-Range that does not match gets the whole file
  std::size_t max_connections = 0;  // open at once; past it 503 and no body; 0: no cap
  // Each connection's pace, drawn between these (bytes a second), and how long its head takes
  // at most.
  std::int64_t rate_min = 1 << 20;
  std::int64_t rate_max = 1 << 20;
  std::chrono::milliseconds latency_max{0};
  // Each fault's chance per answer it can apply to; 0: never.
  std::array<double, kFaults> chance{};
  std::string retry_after{};  // sent with 429 and 503; "" for none
  int redirect = 302;

  double& Chance(Fault f) { return chance[static_cast<std::size_t>(f)]; }
  double Chance(Fault f) const { return chance[static_cast<std::size_t>(f)]; }

  // A plan drawn from `rng`: sizes up to a few MiB, one to three versions, a random subset of
  // the faults.
  static HostPlan Draw(Random& rng);
  // One version served correctly, in ranges, briskly, with no fault at all.
  static HostPlan Healthy(Version v);
  // One line per knob.
  std::string Text() const;
};

}  // namespace tarn::sim
