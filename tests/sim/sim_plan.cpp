#include "sim/sim_plan.h"

#include <array>
#include <cstdio>

namespace tarn::sim {
namespace {

constexpr std::string_view kFaultNames[kFaults] = {
    "429",           "503",         "refused",   "hang-up",     "reset", "short-body",
    "overrun",       "two-lengths", "trickle",   "slow",        "stall", "redirect",
    "200-for-range", "wrong-range", "multipart", "other-total", "416",   "other-tag",
    "other-length",  "no-tag",      "gzip"};

// Sizes up to a few MiB, weighted to where the transfer decides differently: an empty file,
// one smaller than a chunk, one below the split threshold of a test, and files that split.
std::int64_t DrawSize(Random& rng) {
  const std::uint64_t kind = rng.Below(20);
  if (kind == 0) return 0;
  if (kind <= 2) return rng.Between(1, 16 << 10);
  if (kind <= 7) return rng.Between(16 << 10, 512 << 10);
  return rng.Between(512 << 10, 4 << 20);
}

std::string Date(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "Sun, %02u Mar 2026 %02u:%02u:%02u GMT",
                static_cast<unsigned>(1 + n / 86400 % 28), static_cast<unsigned>(n / 3600 % 24),
                static_cast<unsigned>(n / 60 % 60), static_cast<unsigned>(n % 60));
  return text;
}

// How the versions of one file are validated: the same way for all of them, as one host
// does. Dates of different versions always differ: two versions under one date cannot be told
// apart by any client.
struct Validators {
  int tag = 0;  // 0 strong, 1 weak, 2 none
  bool date = true;
};

Version DrawVersion(Random& rng, const Validators& kind, std::int64_t size, std::uint64_t when) {
  Version v;
  v.seed = rng.Next();
  v.size = size;
  char tag[24];
  std::snprintf(tag, sizeof tag, "\"%08llx\"", static_cast<unsigned long long>(v.seed >> 32));
  if (kind.tag == 0) v.etag = tag;
  if (kind.tag == 1) v.etag = std::string("W/") + tag;
  if (kind.date) v.last_modified = Date(when);
  return v;
}

std::vector<HostPlan::Switch> DrawSwitches(Random& rng, std::size_t versions) {
  std::vector<HostPlan::Switch> out;
  if (versions < 2) return out;
  // Once, twice (through a third version, or back), or back and forth again.
  std::vector<std::size_t> to{1};
  const std::uint64_t shape = rng.Below(3);
  if (shape >= 1) to.push_back(versions > 2 ? 2 : 0);
  if (shape == 2) to.push_back(versions > 2 ? 0 : 1);
  const bool by_time = rng.Chance(0.5);
  std::int64_t at = 0;
  for (const std::size_t v : to) {
    at += by_time ? rng.Between(0, 20000) : rng.Between(1, 8);
    out.push_back({by_time, at, v});
  }
  return out;
}

std::string RetryAfter(Random& rng) {
  switch (rng.Below(6)) {
    case 0:
      return "";
    case 1:
      return "0";
    case 2:
      return std::to_string(rng.Between(1, 10));
    case 3:
      return std::to_string(rng.Between(11, 120));
    case 4:
      return std::to_string(rng.Between(121, 86400));
    default:
      return std::string(kOverflowingRetryAfter);
  }
}

}  // namespace

std::string_view FaultName(Fault f) {
  return kFaultNames[static_cast<std::size_t>(f)];
}

std::string VersionText(const Version& v) {
  char seed[24];
  std::snprintf(seed, sizeof seed, "%016llx", static_cast<unsigned long long>(v.seed));
  return "size " + std::to_string(v.size) + " seed " + seed + " etag " +
         (v.etag.empty() ? "-" : v.etag) + " date " +
         (v.last_modified.empty() ? "-" : v.last_modified);
}

HostPlan HostPlan::Draw(Random& rng) {
  HostPlan p;
  // Mostly strong tags; weak ones and none, where nothing can be resumed or split.
  static constexpr std::array kTags{0, 0, 0, 0, 0, 0, 0, 1, 2, 2};
  const Validators kind{rng.Pick(kTags), rng.Chance(0.7)};
  const std::size_t versions = rng.Chance(0.6) ? 1 : 2 + rng.Below(2);
  const std::int64_t size = DrawSize(rng);
  const std::uint64_t when = rng.Below(1u << 20);
  for (std::size_t i = 0; i < versions; ++i) {
    const std::int64_t this_size = i == 0 || rng.Chance(0.5) ? size : DrawSize(rng);
    p.versions.push_back(DrawVersion(rng, kind, this_size, when + 1000 * i));
  }
  p.switches = DrawSwitches(rng, versions);
  p.ranges = rng.Chance(0.85);
  p.if_range = rng.Chance(0.8);
  p.max_connections = rng.Chance(0.3) ? static_cast<std::size_t>(rng.Between(1, 4)) : 0;
  // From a few KiB/s to tens of MiB/s, each connection somewhere up to four times its floor.
  p.rate_min = std::int64_t{4 << 10} << rng.Below(14);
  p.rate_max = p.rate_min * rng.Between(1, 4);
  static constexpr std::array kLatencies{0, 20, 200, 1000, 3000};
  p.latency_max = std::chrono::milliseconds(rng.Pick(kLatencies));
  for (double& c : p.chance) {
    if (rng.Chance(1.0 / 3)) c = static_cast<double>(rng.Between(1, 50)) / 100;
  }
  p.retry_after = RetryAfter(rng);
  p.redirect = rng.Chance(0.5) ? 302 : 307;
  return p;
}

HostPlan HostPlan::Healthy(Version v) {
  HostPlan p;
  p.versions = {std::move(v)};
  p.rate_min = 2 << 20;
  p.rate_max = 8 << 20;
  p.latency_max = std::chrono::milliseconds(50);
  return p;
}

std::string HostPlan::Text() const {
  std::string out;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    out += "version " + std::to_string(i) + ": " + VersionText(versions[i]) + "\n";
  }
  for (const Switch& s : switches) {
    out += "switch to version " + std::to_string(s.to) + (s.by_time ? " at ms " : " at request ") +
           std::to_string(s.at) + "\n";
  }
  out += std::string("ranges: ") + (ranges ? "served" : "not served") + "\n";
  out += std::string("if-range: ") + (if_range ? "honoured" : "ignored") + "\n";
  out += "max connections: " + (max_connections ? std::to_string(max_connections) : "-") + "\n";
  out += "rate: " + std::to_string(rate_min) + " to " + std::to_string(rate_max) + " B/s\n";
  out += "head latency: up to " + std::to_string(latency_max.count()) + " ms\n";
  out += "retry-after: " + (retry_after.empty() ? "-" : retry_after) + "\n";
  out += "redirect: " + std::to_string(redirect) + "\n";
  for (std::size_t i = 0; i < kFaults; ++i) {
    if (chance[i] <= 0) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", chance[i]);
    out += "fault " + std::string(kFaultNames[i]) + ": " + text + "\n";
  }
  return out;
}

}  // namespace tarn::sim
