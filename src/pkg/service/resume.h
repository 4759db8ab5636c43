// What a download does with each answer, and when it tries again: pure decisions, so that the
// loop around them only acts, and a table test can hold every rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/service/settings.h"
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

// What was asked for.
struct Asked {
  // The first byte asked for; 0 with `total` unknown: the whole file, without Range.
  std::int64_t from = 0;
  // The last byte asked for, -1: to the end of the file.
  std::int64_t last = -1;
  // The file's whole length as recorded, for a ranged request.
  std::int64_t total = 0;
  // No answer of this run has yet made the download start again from byte 0.
  bool may_start_over = true;

  bool ranged() const { return from > 0 || last >= 0; }
};

// The parts of an answer's head that decide.
struct Head {
  long status = 0;
  std::int64_t length = -1;  // Content-Length, -1 when none
  std::string content_range{};
  std::string etag{};
  std::string last_modified{};
  bool encoded = false;       // a Content-Encoding other than identity
  bool coding_named = false;  // any Content-Encoding at all, identity too
  bool accepts_ranges = false;  // Accept-Ranges: bytes
  std::optional<std::chrono::seconds> retry_after{};

  static Head Of(long status, std::int64_t length, const std::vector<http::Header>& headers);
};

// How an answer is taken.
enum class Take {
  kAppend,    // the bytes asked for, exactly: written where they belong
  kWhole,     // the whole file: written from byte 0
  kComplete,  // a ranged request past the end of a file that is whole on disk (416 */T)
  kDiscard,   // an answer to a ranged request that does not fit: nothing of it is written
  kTwice,     // a second whole file in one run for a ranged request: not taken
  kUnasked,   // a part of the file for a request of the whole: not taken
  kStatus,    // a status that carries no file
};

struct Decision {
  Take take = Take::kStatus;
  // The bytes the file holds once the body has arrived (the total, or the length of a whole
  // file; -1 when the answer does not say). Nothing past it is ever written.
  std::int64_t expected = -1;
  // kWhole: what the file can be kept and resumed as, "" when it cannot (no strong validator, no
  // length, or a packed body). A weak tag is never kept.
  std::string validator{};
  // kWhole: the file can be fetched in ranges by several connections (a strong validator, a
  // length, Accept-Ranges: bytes, no Content-Encoding).
  bool splittable = false;
  // kStatus: worth asking again after a pause (the server is busy or failing for now), with
  // the pause the server asked for on 429 and 503.
  bool transient = false;
  std::optional<std::chrono::seconds> retry_after{};
};

// The one place where an answer is judged.
Decision Decide(const Asked& asked, const Head& head);

// Time, for the retry policy: the real one, or a test's.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
  static Clock& Real();
};

// When a download that fell short tries again: after each attempt that brought no new byte the
// pause grows along the backoff (1, 2, 4, 8, 16 s), a busy server's Retry-After is honoured up
// to its cap, and the download gives up after as many fruitless attempts in a row as the
// backoff has pauses, or when the next attempt would begin past the window without progress.
class RetryPolicy {
 public:
  // `reached`: the bytes on disk as the download begins.
  RetryPolicy(const ResumeOptions& options, Clock& clock, std::int64_t reached);

  struct Pause {
    std::chrono::milliseconds pause;
    int attempt;   // 1-based, among `attempts`
    int attempts;
  };
  // After an attempt that fell short with `reached` bytes on disk: the pause before the next,
  // or nullopt to give up.
  std::optional<Pause> After(std::int64_t reached,
                             std::optional<std::chrono::seconds> retry_after = {});

 private:
  const ResumeOptions& options_;
  Clock& clock_;
  std::int64_t furthest_;
  int misses_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace tarn::service
