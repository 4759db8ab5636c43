// How a download judges each answer against what it asked, and when a range is asked again:
// pure decisions, so that the loop around them only acts, and a table test holds every rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/service/settings.h"
#include "platform/core/clock.h"
#include "platform/http/client.h"

namespace tarn::service {

// "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" (unsatisfied): nothing looser is accepted.
struct ContentRange {
  bool unsatisfied = false;
  std::int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// A validator a later request can carry in If-Range: one short line of visible text. Anything
// else would be refused by our own client at every resumed request.
bool Sendable(std::string_view validator);
// A strong entity tag ("..."), the one validator that vouches for every byte.
bool StrongTag(std::string_view validator);

// What was asked for.
struct Asked {
  // The first byte asked for; 0 with `total` unknown: the whole file, without Range.
  std::int64_t from = 0;
  // The last byte asked for, -1: to the end of the file.
  std::int64_t last = -1;
  // The file's whole length as recorded, for a ranged request.
  std::int64_t total = 0;
  // The file the answer must be of: the validator a ranged request sent in If-Range, or the one
  // a request of the whole file expects because part of the file is kept. "": any file.
  std::string validator{};

  bool ranged() const { return from > 0 || last >= 0; }
};

// The parts of an answer's head that decide.
struct Head {
  long status = 0;
  std::int64_t length = -1;  // Content-Length, -1 when none
  std::string content_range{};
  std::string etag{};
  std::string last_modified{};
  bool encoded = false;         // a Content-Encoding other than identity
  bool coding_named = false;    // any Content-Encoding at all, identity too
  bool accepts_ranges = false;  // Accept-Ranges: bytes
  std::optional<std::chrono::seconds> retry_after{};

  static Head Of(long status, std::int64_t length, const std::vector<http::Header>& headers);
};

// How an answer is taken.
enum class Take {
  kAppend,     // the bytes asked for, exactly: written where they belong
  kWhole,      // the whole file, asked for with no file expected: written from byte 0
  kSameWhole,  // the whole file, and the one expected (a host that ignored the range)
  kChanged,    // an answer of another file than the one asked about: another validator, or
               // another length where no validator vouches for the file
  kComplete,   // a ranged request past the end of a file that is whole on disk (416 */T)
  kDiscard,    // an answer of the same file that does not serve the range: nothing of it is kept
  kUnasked,    // a part of the file for a request of the whole: not taken
  kStatus,     // a status that carries no file
};

struct Decision {
  Take take = Take::kStatus;
  long status = 0;
  // The body is the whole file from byte 0 (a 200).
  bool whole = false;
  // The bytes the file holds once the body has arrived (the total, or the length of a whole
  // file; -1 when the answer does not say). Nothing past it is ever written.
  std::int64_t expected = -1;
  // A whole body: what the file can be kept and resumed as, "" when it cannot (no strong
  // validator, no length, or a packed body). A weak tag is never kept.
  std::string validator{};
  // A whole body: the file can be fetched in ranges by several connections (a strong
  // validator, a length, Accept-Ranges: bytes, no Content-Encoding).
  bool splittable = false;
  // kStatus: worth asking again after a pause (the server is busy or failing for now), with
  // the pause the server asked for on 429 and 503.
  bool transient = false;
  std::optional<std::chrono::seconds> retry_after{};
};

// The one place where an answer is judged.
Decision Decide(const Asked& asked, const Head& head);

using Clock = tarn::Clock;

// When a range that fell short is asked for again: after each attempt that brought no new byte
// the pause grows along the backoff (1, 2, 4, 8, 16 s), a busy server's Retry-After is honoured
// up to its cap, and the range is given up after as many fruitless attempts in a row as the
// backoff has pauses, or when the next attempt would begin past the window without progress.
// Pure: the time is handed in.
class RetryPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `reached`: how far the range had come as it was first asked for.
  RetryPolicy(const ResumeOptions& options, TimePoint now, std::int64_t reached);

  struct Pause {
    std::chrono::milliseconds pause;
    int attempt;  // 1-based, among `attempts`
    int attempts;
  };
  // After an attempt that fell short having come to `reached`: the pause before the next, or
  // nullopt to give up.
  std::optional<Pause> After(TimePoint now, std::int64_t reached,
                             std::optional<std::chrono::seconds> retry_after = {});

 private:
  std::vector<std::chrono::milliseconds> backoff_;
  std::chrono::milliseconds retry_after_cap_;
  std::chrono::milliseconds give_up_after_;
  std::int64_t furthest_;
  int misses_ = 0;
  TimePoint last_progress_;
};

}  // namespace tarn::service
