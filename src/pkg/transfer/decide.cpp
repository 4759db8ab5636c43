#include "pkg/transfer/decide.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace tarn::transfer {
namespace {

constexpr std::size_t kMaxValidator = 1024;
// A Retry-After longer than this (a day) is read as this, before it becomes any duration that
// could overflow: no pause of ours comes near it anyway.
constexpr std::int64_t kLongestRetryAfter = 24 * 60 * 60;

std::string_view Field(const std::vector<http::Header>& headers, std::string_view name) {
  const http::Header* h = http::FindHeader(headers, name);
  return h ? std::string_view(h->value) : std::string_view();
}

// What the next run may send in If-Range: a strong entity tag, else the modification date. A
// weak tag ("W/") must never go there, and without either nothing can be resumed safely.
std::string ValidatorOf(const Head& head) {
  if (StrongTag(head.etag) && Sendable(head.etag)) return head.etag;
  return Sendable(head.last_modified) ? head.last_modified : std::string();
}

// Whether an answer is of the file a request asked about, as far as its validator tells: a
// strong tag asked about is compared with the answer's tag, a date with its date.
enum class Same { kYes, kNo, kUnknown };
Same SameFile(const Asked& asked, const Head& head) {
  if (asked.validator.empty()) return Same::kUnknown;
  const std::string& theirs = StrongTag(asked.validator) ? head.etag : head.last_modified;
  if (theirs.empty()) return Same::kUnknown;
  return theirs == asked.validator ? Same::kYes : Same::kNo;
}

// A whole answer to a request that expects the file kept: the same file only when its
// validator says so, its length is the file's (a body of unknown length is held to it) and its
// bytes are the stored ones. Another length is another file, whatever its tag (or a record that
// cannot be true): what is kept goes. A packed body may be the same file but cannot fill its
// holes: it is not taken.
Take WholeOfTheKept(const Asked& asked, const Head& head, Same same) {
  if (same != Same::kYes) return Take::kChanged;
  if (head.length >= 0 && head.length != asked.total) return Take::kChanged;
  if (head.encoded) return Take::kDiscard;
  return Take::kSameWhole;
}

// The rest of the recorded file, or the closed range a connection asked for, exactly.
bool FitsTheRange(const Asked& asked, const Head& head, const ContentRange& range) {
  const std::int64_t last = asked.last >= 0 ? asked.last : asked.total - 1;
  // Ranges count encoded bytes: a packed answer cannot continue the stored bytes on disk.
  return !range.unsatisfied && !head.encoded && range.first == asked.from && range.last == last &&
         (head.length < 0 || head.length == last - asked.from + 1);
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  const auto total = text::PlainDecimal(v.substr(slash + 1));
  if (!total) return std::nullopt;
  r.total = *total;
  const std::string_view span = v.substr(0, slash);
  if (span == "*") {
    r.unsatisfied = true;
    return r;
  }
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = text::PlainDecimal(span.substr(0, dash));
  const auto last = text::PlainDecimal(span.substr(dash + 1));
  if (!first || !last || *first > *last || *last >= r.total) return std::nullopt;
  r.first = *first;
  r.last = *last;
  return r;
}

bool StrongTag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

bool Sendable(std::string_view validator) {
  return !validator.empty() && validator.size() <= kMaxValidator && !text::HasControl(validator);
}

Head Head::Of(long status, std::int64_t length, const std::vector<http::Header>& headers) {
  Head h;
  h.status = status;
  h.length = length;
  h.content_range = std::string(Field(headers, "Content-Range"));
  h.etag = std::string(Field(headers, "ETag"));
  h.last_modified = std::string(Field(headers, "Last-Modified"));
  const http::Header* coding = http::FindHeader(headers, "Content-Encoding");
  h.encoded = coding && !text::EqualsIgnoreCase(coding->value, "identity");
  h.coding_named = coding != nullptr;
  h.accepts_ranges = text::EqualsIgnoreCase(Field(headers, "Accept-Ranges"), "bytes");
  if (const auto seconds = text::PlainDecimal(Field(headers, "Retry-After"))) {
    h.retry_after = std::chrono::seconds(std::min(*seconds, kLongestRetryAfter));
  }
  return h;
}

Decision Decide(const Asked& asked, const Head& head) {
  Decision d;
  d.status = head.status;
  const Same same = SameFile(asked, head);
  auto whole = [&](Take take) {
    d.take = take;
    d.whole = true;
    // The same file kept whole is held to the length recorded, whatever its body says.
    d.expected = take == Take::kSameWhole ? asked.total : head.length;
    // A packed body's length is not the file's: such a file is neither kept nor split.
    if (head.length > 0 && !head.coding_named) {
      d.validator = ValidatorOf(head);
      d.splittable = !d.validator.empty() && StrongTag(d.validator) && head.accepts_ranges;
    }
    return d;
  };
  auto status = [&] {
    d.take = Take::kStatus;
    d.transient = head.status == 408 || head.status == 429 || head.status >= 500;
    if (head.status == 429 || head.status == 503) d.retry_after = head.retry_after;
    return d;
  };
  auto take = [&](Take t) {
    d.take = t;
    return d;
  };
  if (!asked.ranged()) {
    if (head.status == 200) {
      // A whole file with no file expected is simply the file; one expected part kept must be
      // that file.
      if (asked.validator.empty()) return whole(Take::kWhole);
      return whole(WholeOfTheKept(asked, head, same));
    }
    if (head.status == 206) return take(Take::kUnasked);
    return status();
  }
  // Another length for the file is another file, unless its strong tag vouches that it is the
  // same one: then the answer is only wrong.
  auto other_length = [&] { return take(same == Same::kYes ? Take::kDiscard : Take::kChanged); };
  switch (head.status) {
    case 206: {
      if (same == Same::kNo) return take(Take::kChanged);
      const auto range = ParseContentRange(head.content_range);
      if (range && range->total != asked.total) return other_length();
      if (!range || !FitsTheRange(asked, head, *range)) return take(Take::kDiscard);
      // A part without the strong tag its request named cannot vouch that it is of the file
      // kept: not taken, though the file may be the same (a whole answer will tell).
      if (same == Same::kUnknown && StrongTag(asked.validator)) return take(Take::kDiscard);
      d.take = Take::kAppend;
      d.expected = asked.last >= 0 ? asked.last + 1 : asked.total;
      return d;
    }
    case 416: {
      if (same == Same::kNo) return take(Take::kChanged);
      // Past the end of a file whose every byte is on disk: nothing is missing.
      const auto range = ParseContentRange(head.content_range);
      if (range && range->unsatisfied && range->total != asked.total) return other_length();
      return take(range && range->unsatisfied && asked.from == asked.total && asked.last < 0
                      ? Take::kComplete
                      : Take::kDiscard);
    }
    case 200:
      return whole(WholeOfTheKept(asked, head, same));
    default:
      return status();
  }
}

}  // namespace tarn::transfer
