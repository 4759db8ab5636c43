/*
 * Turns a PartialRecord into text and back, and answers questions about its missing ranges.
 * Decoding recognises one of two heads, then takes the lines in fixed order off the front of a
 * shrinking view, and refuses the record if any text is left over. Both versions come out as the
 * same kind of missing set.
 */
#include "platform/fs/record.h"

#include <string>
#include <vector>

#include "platform/text/ascii.h"

namespace tarn::fs {
namespace {

constexpr std::string_view kHeadV1 = "tarn-partial 1\n";
constexpr std::string_view kHeadV2 = "tarn-partial 2\n";

// A plain decimal written the one way the record writes it: no leading zero (but "0" itself),
// so that one number has one spelling and a record reads back only as it was written.
bool ParseDecimal(std::string_view text, std::int64_t& out) {
  if (text.size() > 1 && text.front() == '0') return false;
  const auto n = text::PlainDecimal(text);
  if (!n) return false;
  out = *n;
  return true;
}

// The value of the next line, which must start with `key`; the line is taken off `text`.
std::optional<std::string_view> TakeLine(std::string_view& text, std::string_view key) {
  const std::size_t eol = text.find('\n');
  // A line without its newline is refused, so a record cut off mid-line does not decode. The keys
  // hold no newline, so after a match eol lies at or past the key's end and the subtraction below
  // cannot wrap.
  if (eol == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
  const std::string_view value = text.substr(key.size(), eol - key.size());
  text.remove_prefix(eol + 1);
  return value;
}

std::optional<std::vector<Span>> ParseSpans(std::string_view text) {
  std::vector<Span> spans;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    Span s;
    if (dash == std::string_view::npos || !ParseDecimal(item.substr(0, dash), s.start) ||
        !ParseDecimal(item.substr(dash + 1), s.end)) {
      return std::nullopt;
    }
    spans.push_back(s);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return std::nullopt;  // a trailing comma
  }
  return spans;
}

// In order, disjoint (touching is allowed), none empty, within [0, total).
bool ValidSpans(const std::vector<Span>& spans, std::int64_t total) {
  // Starting at 0 also refuses a negative start. With total 9, "0-5,5-9" passes, but "0-5,4-9"
  // fails because 4 is below the last end, 5.
  std::int64_t last_end = 0;
  for (const Span& s : spans) {
    if (s.start < last_end || s.start >= s.end || s.end > total) return false;
    last_end = s.end;
  }
  // With no spans the loop checks nothing, so a negative total is caught here.
  return total >= 0;
}

}  // namespace

bool RecordableField(std::string_view value) {
  return !text::HasControl(value);
}

// Looks only at the first start and the last end, which relies on the set keeping its ranges in
// order.
bool WithinFile(const RangeSet& missing, std::int64_t total) {
  return total >= 0 &&
         (missing.empty() || (missing.front().start >= 0 && missing.back().end <= total));
}

std::string EncodeRecord(const PartialRecord& r) {
  std::string missing;
  for (const Span& s : r.missing) {
    if (!missing.empty()) missing += ',';
    missing += std::to_string(s.start) + "-" + std::to_string(s.end);
  }
  // The url and validator go in unescaped: a newline in either would split its line, which
  // RecordableField tests for.
  return std::string(kHeadV2) + "url=" + r.url + "\nvalidator=" + r.validator +
         "\ntotal=" + std::to_string(r.total) + "\nmissing=" + missing + "\n";
}

std::optional<PartialRecord> DecodeRecord(std::string_view text) {
  const bool v1 = text.starts_with(kHeadV1);
  if (!v1 && !text.starts_with(kHeadV2)) return std::nullopt;
  // Both heads are 15 characters long, so one size serves either version.
  text.remove_prefix(kHeadV2.size());
  PartialRecord r;
  const auto url = TakeLine(text, "url=");
  // A line that fails leaves the later ones nullopt, so the single test of total covers all three.
  const auto validator = url ? TakeLine(text, "validator=") : std::nullopt;
  const auto total = validator ? TakeLine(text, "total=") : std::nullopt;
  if (!total || !ParseDecimal(*total, r.total)) return std::nullopt;
  r.url = std::string(*url);
  r.validator = std::string(*validator);
  if (v1) {
    const auto durable = TakeLine(text, "durable=");
    std::int64_t d = 0;
    if (!durable || !ParseDecimal(*durable, d) || d > r.total) return std::nullopt;
    // With durable=30 and total=100, the missing range is [30, 100).
    r.missing.Add({d, r.total});
  } else {
    const auto missing = TakeLine(text, "missing=");
    auto spans = missing ? ParseSpans(*missing) : std::nullopt;
    if (!spans || !ValidSpans(*spans, r.total)) return std::nullopt;
    r.missing = RangeSet(*spans);
  }
  if (!text.empty()) return std::nullopt;
  return r;
}

std::int64_t PresentBytes(const PartialRecord& r) {
  return r.total - r.missing.bytes();
}

bool OnlyTailMissing(const RangeSet& missing, std::int64_t total) {
  return missing.empty() || (missing.spans().size() == 1 && missing.front().end == total);
}

// With 30-50 missing of 100 this gives 30, while PresentBytes gives 80.
std::int64_t PresentPrefix(const RangeSet& missing, std::int64_t total) {
  return missing.empty() ? total : missing.front().start;
}

}  // namespace tarn::fs
