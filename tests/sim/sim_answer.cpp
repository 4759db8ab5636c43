/*
 * Turns one arriving request into a full description of the host's answer. AnswerOf gives unknown
 * files and connections over the cap a plain status; otherwise Natural reads the range with WantOf
 * and builds the correct answer with FileAnswer. The faults that apply are then drawn by their
 * chances, and Play edits or replaces the answer with one that fired. The body is held as a
 * prefix, a slice of a version and a suffix, from which Answer::Body writes any stretch. Headers,
 * length and slice must change together unless the fault lies in their mismatch.
 */
#include "sim/sim_answer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/text/ascii.h"
#include "sim/content.h"

namespace tarn::sim {
namespace {

constexpr std::string_view kBoundary = "sim-host-boundary";

std::optional<std::string> FieldOf(const http::Request& r, std::string_view name) {
  const http::Header* h = http::FindHeader(r.headers, name);
  if (!h) return std::nullopt;
  return h->value;
}

// What a GET asks of a version, as an HTTP/1.1 server that serves ranges reads it.
struct Want {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  std::int64_t first = 0;
  std::int64_t end = 0;  // one past the last byte
};

// An If-Range matches a strong tag equal to the version's, or its date exactly.
bool Matches(const Version& v, std::string_view validator) {
  // The emptiness tests matter: without them an empty If-Range would match a version that has no
  // tag or no date.
  if (!v.etag.empty() && !v.etag.starts_with("W/") && validator == v.etag) return true;
  return !v.last_modified.empty() && validator == v.last_modified;
}

Want WantOf(const Version& v, const http::Request& r, const HostPlan& plan) {
  const Want whole{Want::kWhole, 0, v.size};
  const std::optional<std::string> field = FieldOf(r, "Range");
  if (!plan.ranges || !field || !field->starts_with("bytes=")) return whole;
  const std::string_view asked = std::string_view(*field).substr(6);
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) return whole;
  const std::string_view a = asked.substr(0, dash);
  const std::string_view b = asked.substr(dash + 1);
  const auto first = text::PlainDecimal(a);
  const auto last = text::PlainDecimal(b);
  // One side may be empty but not both, and a side with text must be a number. "5-" and "-5" pass;
  // "-", "x-5" and "9-3" fall back to the whole file.
  if ((!a.empty() && !first) || (!b.empty() && !last) || (!first && !last) ||
      (first && last && *last < *first)) {
    return whole;  // not a range: ignored
  }
  // Checked only once the range has parsed. With plan.if_range off the field is ignored and the
  // range is served whatever the validator says.
  if (const auto validator = FieldOf(r, "If-Range");
      validator && plan.if_range && !Matches(v, *validator)) {
    return whole;  // another file now: the whole of it
  }
  if (!first) {  // the last n bytes
    if (*last == 0) return {Want::kUnsatisfiable};
    // For a size of 100, "-30" gives [70, 100); "-500" is clamped to start at 0 and still counts
    // as a part.
    return {Want::kPart, std::max<std::int64_t>(0, v.size - *last), v.size};
  }
  if (*first >= v.size) return {Want::kUnsatisfiable};
  // The field's last byte is inclusive and `end` is not, hence the + 1: "90-200" of 100 bytes
  // gives [90, 100).
  return {Want::kPart, *first, last ? std::min(v.size, *last + 1) : v.size};
}

// Takes a half-open range and writes an inclusive one: 70, 100, 100 gives "bytes 70-99/100".
std::string RangeText(std::int64_t first, std::int64_t end, std::int64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
         std::to_string(total);
}

void SetLength(Answer& a, std::int64_t length) {
  a.length = length;
  a.headers.push_back({"Content-Length", std::to_string(length)});
}

// An answer with no file: the status, its reason phrase for a body, and `fields`.
Answer StatusAnswer(long status, std::vector<http::Header> fields) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Content-Type", "text/plain"});
  for (auto& f : fields) a.headers.push_back(std::move(f));
  a.prefix = std::string(http::ReasonPhrase(status)) + "\n";
  SetLength(a, static_cast<std::int64_t>(a.prefix.size()));
  a.summary = std::to_string(status);
  return a;
}

// The correct answer to a request of `v`, as `want` reads it.
Answer FileAnswer(const Version& v, const Want& want, const HostPlan& plan) {
  std::vector<http::Header> fields;
  if (plan.ranges) fields.push_back({"Accept-Ranges", "bytes"});
  if (!v.etag.empty()) fields.push_back({"ETag", v.etag});
  if (!v.last_modified.empty()) fields.push_back({"Last-Modified", v.last_modified});
  if (want.kind == Want::kUnsatisfiable) {
    fields.push_back({"Content-Range", "bytes */" + std::to_string(v.size)});
    Answer a = StatusAnswer(416, std::move(fields));
    a.summary += " bytes */" + std::to_string(v.size);
    return a;
  }
  Answer a;
  a.headers.push_back({"Content-Type", "application/octet-stream"});
  for (auto& f : fields) a.headers.push_back(std::move(f));
  a.file = v;
  if (want.kind == Want::kPart) {
    a.status = 206;
    a.from = want.first;
    a.n = want.end - want.first;
    const std::string range = RangeText(want.first, want.end, v.size);
    a.headers.push_back({"Content-Range", range});
    a.summary = "206 " + range;
  } else {
    a.status = 200;
    a.n = v.size;
    a.summary = "200 of " + std::to_string(v.size);
  }
  SetLength(a, a.n);
  return a;
}

// Play calls this again with an altered version, so range, validators and size are all judged
// afresh against that version.
Answer Natural(const Version& v, const http::Request& r, const HostPlan& plan) {
  return FileAnswer(v, WantOf(v, r, plan), plan);
}

// Null when the field is absent. Play dereferences the result unchecked, which holds because
// Applies admits those faults only on a 206, and FileAnswer gives a 206 the fields they ask for. A
// push or erase on the headers may invalidate the pointer.
http::Header* Field(Answer& a, std::string_view name) {
  for (auto& h : a.headers) {
    if (text::EqualsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

void Remove(Answer& a, std::string_view name) {
  std::erase_if(a.headers,
                [&](const http::Header& h) { return text::EqualsIgnoreCase(h.name, name); });
}

// The same file under another name: another validator and other bytes, as a second origin
// behind one address might serve it. Its date, like any file's, tells its bytes apart from every
// other file's: a date shared by two contents would be a validator no client could trust.
Version Ghost(const Version& v) {
  Version g = v;
  g.seed = v.seed ^ 0x5851f42d4c957f2d;
  // Goes in before the closing quote: "abc" becomes "abc-2".
  if (!g.etag.empty()) g.etag.insert(g.etag.size() - 1, "-2");
  if (!g.last_modified.empty()) {
    char text[40];
    const std::uint64_t n = g.seed;
    std::snprintf(text, sizeof text, "Sat, %02u Feb 2026 %02u:%02u:%02u GMT",
                  static_cast<unsigned>(1 + n % 28), static_cast<unsigned>((n >> 8) % 24),
                  static_cast<unsigned>((n >> 16) % 60), static_cast<unsigned>((n >> 24) % 60));
    g.last_modified = text;
  }
  return g;
}

// The file grown or cut under the same validator.
Version Resized(const Version& v, Random& rng) {
  Version r = v;
  const std::int64_t delta = rng.Between(1, std::max<std::int64_t>(1, v.size / 4));
  // Cuts only when something would be left: a size of 1 has a delta of 1 and must grow to 2.
  r.size = v.size > delta && rng.Chance(0.5) ? v.size - delta : v.size + delta;
  return r;
}

// Which faults can be played on `a`, the correct answer to `r`.
bool Applies(Fault f, const Answer& a, const http::Request& r) {
  const bool ranged = http::FindHeader(r.headers, "Range") != nullptr;
  switch (f) {
    case Fault::kReset:
    case Fault::kShortBody:
    case Fault::kSlow:
      return a.body() > 0;
    case Fault::kOverrun: {
      // Past a length the client knows: the range it asked for, or the file it keeps (a 200
      // of another file has no length the client could know but its own).
      if (!ranged || !a.file || a.n == 0) return false;
      const auto validator = FieldOf(r, "If-Range");
      return a.status == 206 || (validator && Matches(*a.file, *validator));
    }
    case Fault::kWholeForRange:
    case Fault::kMultipart:
    case Fault::kOtherTotal:
    case Fault::kUnsatisfiable:
      return a.status == 206;
    case Fault::kWrongRange:
      // The start moves forward within the slice or back by one byte, so a single byte at offset 0
      // leaves no room.
      return a.status == 206 && (a.n >= 2 || a.from >= 1);
    case Fault::kNoTag:
      return a.status == 206 && http::FindHeader(a.headers, "ETag") != nullptr;
    case Fault::kGzip:
      return a.file.has_value();
    default:
      return true;
  }
}

// Expects a fault that Applies accepted for this same answer. Some faults edit `a` in place;
// others assign a new Answer, which drops everything the old one held.
void Play(Fault f, Answer& a, const Arrival& in, Random& rng) {
  const Version& v = in.version;
  const HostPlan& plan = in.plan;
  switch (f) {
    case Fault::kTooMany:
    case Fault::kUnavailable: {
      std::vector<http::Header> fields;
      if (!plan.retry_after.empty()) fields.push_back({"Retry-After", plan.retry_after});
      a = StatusAnswer(f == Fault::kTooMany ? 429 : 503, std::move(fields));
      return;
    }
    case Fault::kRefused:
      a = Answer{.kind = Answer::Kind::kRefused};
      return;
    case Fault::kHangUp:
      a = Answer{.kind = Answer::Kind::kHangUp};
      return;
    case Fault::kReset:
    case Fault::kShortBody:
      // Below body(), so at least one byte is missing, while the declared length still promises
      // all of them.
      a.stop = rng.Between(0, a.body() - 1);
      a.end = f == Fault::kReset ? Answer::End::kReset : Answer::End::kDone;
      return;
    case Fault::kOverrun:
      // With chunked coding no length is declared, so the extra bytes show only against the length
      // the client already knows. `n` may run past the file's end, and a Content-Range stays as it
      // was.
      Remove(a, "Content-Length");
      a.headers.push_back({"Transfer-Encoding", "chunked"});
      a.length = -1;
      a.n += rng.Between(1, 64 << 10);
      return;
    case Fault::kTwoLengths: {
      const std::int64_t other = a.length + rng.Between(1, 1000);
      a.headers.push_back({"Content-Length", std::to_string(other)});
      a.refusal = "invalid answer: conflicting Content-Length values " + std::to_string(a.length) +
                  " and " + std::to_string(other);
      return;
    }
    case Fault::kTrickle:
      if (a.body() == 0 || rng.Chance(0.2)) {
        a = Answer{.kind = Answer::Kind::kNoHead, .drip_head = true};
      } else {
        // Between a quarter and seven eighths of http::kMinRate, so below it; kSlow's 23/20 to 8/5
        // stays above.
        a.rate = rng.Between(http::kMinRate / 4, http::kMinRate * 7 / 8);
      }
      return;
    case Fault::kSlow:
      a.rate = rng.Between(http::kMinRate * 23 / 20, http::kMinRate * 8 / 5);
      return;
    case Fault::kStall:
      if (a.body() == 0 || rng.Chance(0.3)) {
        a = Answer{.kind = Answer::Kind::kNoHead};
      } else {
        a.stop = rng.Between(0, a.body() - 1);
        a.end = Answer::End::kStall;
      }
      return;
    case Fault::kRedirect: {
      const std::string& url = in.request.url;
      const std::string there = url + (url.find('?') == std::string::npos ? "?" : "&") + "moved=1";
      a = StatusAnswer(plan.redirect, {{"Location", there}});
      return;
    }
    case Fault::kWholeForRange:
      a = FileAnswer(v, {Want::kWhole, 0, v.size}, plan);
      return;
    case Fault::kWrongRange: {
      // Taken before `from` moves, as the end stays put. With from 100 and n 50, a draw of 10
      // gives from 110, n 40 and "bytes 110-149". Fields, length and bytes agree with each other
      // and contradict only the request.
      const std::int64_t end = a.from + a.n;
      a.from =
          a.n >= 2 ? a.from + rng.Between(1, std::min<std::int64_t>(a.n - 1, 4096)) : a.from - 1;
      a.n = end - a.from;
      Field(a, "Content-Range")->value = RangeText(a.from, end, v.size);
      Field(a, "Content-Length")->value = std::to_string(a.n);
      a.length = a.n;
      return;
    }
    case Fault::kMultipart: {
      // Copied out first, because Remove destroys the field it comes from.
      const std::string range = Field(a, "Content-Range")->value;
      Remove(a, "Content-Range");
      Field(a, "Content-Type")->value = "multipart/byteranges; boundary=" + std::string(kBoundary);
      a.prefix = "--" + std::string(kBoundary) +
                 "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range +
                 "\r\n\r\n";
      a.suffix = "\r\n--" + std::string(kBoundary) + "--\r\n";
      a.length = a.body();
      Field(a, "Content-Length")->value = std::to_string(a.length);
      return;
    }
    case Fault::kOtherTotal:
      Field(a, "Content-Range")->value =
          RangeText(a.from, a.from + a.n, v.size + rng.Between(1, 4096));
      return;
    case Fault::kUnsatisfiable:
      a = FileAnswer(v, {Want::kUnsatisfiable}, plan);
      return;
    case Fault::kOtherTag:
      // An If-Range with the old tag does not match the ghost's, so the client can get a 200 of
      // other bytes, or a 206 under another tag where plan.if_range is off.
      a = Natural(Ghost(v), in.request, plan);
      return;
    case Fault::kOtherLength:
      // The validators are kept, so an If-Range that matched still does, and the range is measured
      // against the new size; it may now be clipped or past the end.
      a = Natural(Resized(v, rng), in.request, plan);
      return;
    case Fault::kNoTag:
      Remove(a, "ETag");
      return;
    case Fault::kGzip: {
      const Version packed = Encoded(*a.file);
      // A 200 is rebuilt at the packed size. A 206 keeps its range, total and length and swaps
      // only the bytes behind them.
      if (a.status == 200) {
        a = FileAnswer(packed, {Want::kWhole, 0, packed.size}, plan);
      } else {
        a.file = packed;
      }
      a.headers.push_back({"Content-Encoding", "gzip"});
      return;
    }
  }
}

}  // namespace

// Each pass copies from one of the three pieces and moves on, so a request may span them. It must
// stay within body(): past the suffix nothing is copied and `count` would never reach zero.
void Answer::Body(std::int64_t at, char* out, std::size_t count) const {
  const auto head = static_cast<std::int64_t>(prefix.size());
  while (count > 0) {
    std::size_t k = 0;
    if (at < head) {
      k = std::min(count, static_cast<std::size_t>(head - at));
      std::memcpy(out, prefix.data() + at, k);
    } else if (at < head + n) {
      k = std::min(count, static_cast<std::size_t>(head + n - at));
      // Reached only when n is above 0, which needs `file` to be set. With an 80-byte prefix and
      // from 1000, body byte 90 is file byte 1010.
      Fill(file->seed, from + (at - head), out, k);
    } else {
      const auto tail = static_cast<std::size_t>(at - head - n);
      k = std::min(count, suffix.size() - tail);
      std::memcpy(out, suffix.data() + tail, k);
    }
    out += k;
    at += static_cast<std::int64_t>(k);
    count -= k;
  }
}

Version Encoded(const Version& v) {
  Version e = v;
  e.seed = v.seed ^ 0x2545f4914f6cdd1d;
  e.size = v.size / 2 + 20;  // what gzip makes of it, near enough: another length
  return e;
}

Answer AnswerOf(const Arrival& in, Random& rng) {
  if (!in.found) return StatusAnswer(404, {});
  if (in.over_cap) {
    Answer a = StatusAnswer(503, {{"Connection", "close"}});
    a.summary = "503 over the cap";
    return a;
  }
  Answer a = Natural(in.version, in.request, in.plan);
  // Every fault that fires on this answer is drawn in a fixed order, then one of them plays.
  std::vector<Fault> firing;
  for (std::size_t i = 0; i < kFaults; ++i) {
    const auto f = static_cast<Fault>(i);
    // The draw comes last, so a fault that has no chance or does not apply takes nothing from rng.
    // The cast needs the faults numbered from 0.
    if (in.plan.chance[i] > 0 && Applies(f, a, in.request) && rng.Chance(in.plan.chance[i])) {
      firing.push_back(f);
    }
  }
  if (firing.empty()) return a;
  const Fault f = rng.Pick(firing);
  Play(f, a, in, rng);
  // Set after Play, which may have replaced the whole answer.
  a.fault = f;
  if (a.summary.empty())
    a.summary = std::string(FaultName(f));
  else
    a.summary += " (" + std::string(FaultName(f)) + ")";
  return a;
}

}  // namespace tarn::sim
