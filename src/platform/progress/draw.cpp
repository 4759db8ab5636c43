/*
 * Turns one tracker snapshot into one line of text: the message, then a verdict for a finished
 * tracker or a percentage and bar for a running one, then the bracketed figures. The helpers
 * append to one string, so the order of calls is the order on screen. The caller's IndicatorState
 * is the one thing a drawing changes for the next. The cut to width comes last, so a narrow
 * terminal loses the end of the line first.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/progress/progress.h"
#include "platform/text/unicode.h"

namespace tarn::progress {
namespace {

using std::chrono::nanoseconds;

// Rounds to the nearest multiple of m, halves away from zero.
nanoseconds Round(nanoseconds d, nanoseconds m) {
  // The remainder takes the sign of n, so negative durations are handled apart. With m = 1000,
  // 1499 gives 1000, 1500 gives 2000 and -1500 gives -2000.
  const std::int64_t n = d.count(), q = m.count();
  std::int64_t r = n % q;
  if (n < 0) {
    r = -r;
    return nanoseconds(r + r < q ? n + r : n + r - q);
  }
  return nanoseconds(r + r < q ? n - r : n + q - r);
}

// A tab or carriage return would move the cursor in a way Cut does not count, so the one becomes
// four spaces and the other is dropped.
void AppendMessage(std::string& out, std::string_view message) {
  for (char c : message) {
    if (c == '\t') {
      out += "    ";
    } else if (c != '\r') {
      out += c;
    }
  }
}

void AppendPercentage(std::string& out, const TrackerState& s) {
  if (s.total == 0) {
    out += " ??? ";
    return;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%5.2f%%",
                static_cast<double>(s.value) * 100.0 / static_cast<double>(s.total));
  out += buf;
}

void MoveIndicator(IndicatorState& ind, TimePoint now) {
  // The lines of one redraw pass the same time, so the first that shows the indicator moves it and
  // the others find no time gone by.
  if (now - ind.last_move <= std::chrono::milliseconds(125)) return;
  ind.last_move = now;
  if (ind.moving_right) {
    if (++ind.position >= IndicatorState::kLast) ind.moving_right = false;
  } else {
    if (--ind.position <= 0) ind.moving_right = true;
  }
}

void AppendBar(std::string& out, const TrackerState& s, TimePoint now, const Options& o,
               IndicatorState& ind) {
  const int columns = o.tracker_length > 2 ? o.tracker_length - 2 : 0;
  out += " [";
  // A count beyond the total gets the indicator, as an unknown total does. Otherwise 1 of 2 in 23
  // columns fills floor(11.5) = 11 of them.
  if (s.total > 0 && s.value <= s.total) {
    // count * columns / total rather than count / (total / columns): the same quotient, but a
    // full count gives exactly every column.
    const double filled =
        std::floor(static_cast<double>(s.value) * columns / static_cast<double>(s.total));
    // The bounds also keep columns - n from going negative, which as a size_t would be huge.
    const int n = filled < 0 ? 0 : filled > columns ? columns : static_cast<int>(filled);
    out.append(static_cast<std::size_t>(n), '#');
    out.append(static_cast<std::size_t>(columns - n), '.');
  } else {
    MoveIndicator(ind, now);
    const int p = std::min(ind.position, columns >= 3 ? columns - 3 : 0);
    out.append(static_cast<std::size_t>(p), '.');
    out += "<#>";
    if (columns - p - 3 > 0) out.append(static_cast<std::size_t>(columns - p - 3), '.');
  }
  out += ']';
}

// "; " between figures inside the brackets.
void AppendFigure(std::string& out, bool& first, std::string_view text) {
  if (!first) out += "; ";
  first = false;
  out += text;
}

void AppendFigures(std::string& out, const TrackerState& s, TimePoint now) {
  const nanoseconds elapsed = now - s.start;
  std::string figures;
  bool first = true;
  AppendFigure(
      figures, first,
      FormatBytes(s.value) + " in " +
          (s.finished() ? FormatDuration(Round(s.stop - s.start, std::chrono::milliseconds(1)))
                        : FormatDuration(Round(elapsed, std::chrono::microseconds(1)))));
  if (!s.finished() && s.total > 0) {
    // This run's share of this run's work: bytes that were already there took no time.
    const std::int64_t work = s.total - s.initial;
    // With 40 of 100 bytes there at the start and 55 now, pct is 15 * 100 / 60 = 25.
    const auto pct =
        work <= 0 ? std::int64_t{0}
                  : static_cast<std::int64_t>(std::floor(static_cast<double>(s.value - s.initial) *
                                                         100.0 / static_cast<double>(work)));
    std::optional<nanoseconds> eta;
    if (s.left) {
      // The job's own reckoning, counting down since it was made.
      eta = Round(std::max(*s.left - (now - s.estimated_at), nanoseconds(0)),
                  std::chrono::seconds(1));
    } else if (pct > 0) {
      // At 25 percent after 10 s this gives 10 / 25 * 75 = 30 s. Dividing first keeps the product
      // small, and the nanoseconds it loses vanish in the rounding.
      eta = Round(nanoseconds(elapsed.count() / pct * (100 - pct)), std::chrono::seconds(1));
    }
    // This also hides the negative estimate that a pct above 100 gives.
    if (eta && *eta > std::chrono::seconds(1)) {
      AppendFigure(figures, first, "~ETA: " + FormatDuration(*eta));
    }
  }
  const nanoseconds rounded = Round(elapsed, std::chrono::microseconds(1));
  // Right after the start the elapsed time can be zero, which must not become the divisor below.
  if (rounded > std::chrono::microseconds(1)) {
    const double seconds = std::chrono::duration<double>(rounded).count();
    const auto per_second =
        static_cast<std::int64_t>(std::floor(static_cast<double>(s.value - s.initial) / seconds));
    AppendFigure(figures, first, FormatBytes(per_second) + "/s");
  }
  out += " [";
  out += figures;
  out += ']';
}

// Keeps the first `width` characters (code points; an invalid byte counts as one).
void Cut(std::string& line, int width) {
  // Steps over whole characters, so the cut never splits one: "aµb" cut to 2 keeps three bytes,
  // "aµ".
  std::size_t i = 0;
  for (int n = 0; n < width && i < line.size(); ++n) i += text::DecodeRune(line, i).len;
  line.resize(i);
}

}  // namespace

std::string DrawTracker(const TrackerState& s, TimePoint now, const Options& o, IndicatorState& ind,
                        int width) {
  std::string out;
  out.reserve(s.message.size() + 128);
  AppendMessage(out, s.message);
  out += " ... ";
  if (s.finished()) {
    out += s.errored ? "fail!" : "done!";
  } else {
    AppendPercentage(out, s);
    AppendBar(out, s, now, o, ind);
  }
  AppendFigures(out, s, now);
  // Renderer::Redraw goes up one row per active line, so a line that wrapped would leave rows
  // behind.
  if (width > 0) Cut(out, width);
  return out;
}

std::string DrawTracker(const TrackerState& s, TimePoint now, const Options& o,
                        IndicatorState& ind) {
  return DrawTracker(s, now, o, ind, 0);
}

}  // namespace tarn::progress
