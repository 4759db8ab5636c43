/*
 * Formats byte counts and durations for the progress lines. FormatBytes takes the largest decimal
 * unit that fits and rounds to two decimals. FormatDuration chooses its unit by magnitude and
 * works in unsigned integers, so no digit is lost to floating point; its decimals come from
 * AppendFraction, directly for seconds and through AppendScaled for the smaller units.
 */
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/progress/progress.h"

namespace tarn::progress {

std::string FormatBytes(std::int64_t n) {
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  // Must stay ordered from largest to smallest, because the first unit that fits wins: 41'234'567
  // passes PB, TB and GB and gives 41.23MB. Negative counts fit none and are written in bytes.
  static constexpr std::array<Unit, 5> kUnits{{
      {1'000'000'000'000'000, "PB"},
      {1'000'000'000'000, "TB"},
      {1'000'000'000, "GB"},
      {1'000'000, "MB"},
      {1'000, "KB"},
  }};
  char buf[64];
  for (const Unit& u : kUnits) {
    if (n >= u.size) {
      std::snprintf(buf, sizeof buf, "%.2f%s", static_cast<double>(n) / static_cast<double>(u.size),
                    u.name);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%" PRId64 "B", n);
  return buf;
}

namespace {

// Appends the `digits` low decimal digits of `frac` after a point, without trailing zeros
// (and without the point when none are left).
void AppendFraction(std::string& out, std::uint64_t frac, int digits) {
  // Filled from the right so that leading zeros survive: 50'000 with 6 digits becomes "050000" and
  // is written as ".05".
  std::string d(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    d[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  const auto last = d.find_last_not_of('0');
  if (last == std::string::npos) return;
  out += '.';
  out.append(d, 0, last + 1);
}

// Writes u / 10^digits with its decimals.
void AppendScaled(std::string& out, std::uint64_t u, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(u / scale);
  AppendFraction(out, u % scale, digits);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negated as unsigned so that the most negative value keeps its magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    // Two's complement negation; negating ns itself would overflow for the minimum.
    u = ~u + 1;
  }
  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kMicro) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMilli) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kSecond) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t total_seconds = u / kSecond;
    const std::uint64_t hours = total_seconds / 3600;
    const std::uint64_t minutes = total_seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are written once there are hours: 3605 s gives 1h0m5s, while 5 s gives just 5s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(total_seconds % 60);
    AppendFraction(out, u % kSecond, 9);
    out += 's';
  }
  return out;
}

}  // namespace tarn::progress
