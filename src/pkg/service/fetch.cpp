// The transfer task of a download kept in a partial file beside its target. A run that finds
// a partial file with its record asks only for the rest, on the condition that the file is
// still the one recorded (If-Range), and takes the answer only when it fits exactly; a
// connection that breaks after bytes have arrived is picked up again from the bytes on disk.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/service/errors.h"
#include "pkg/service/requests.h"
#include "pkg/service/transfer.h"
#include "platform/fs/partial_file.h"
#include "platform/fs/record.h"
#include "platform/text/ascii.h"

namespace tarn::service {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kCopyFailed = "Download failed. error: ";

std::string_view Field(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

bool HasField(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualsIgnoreCase(h.name, name)) return true;
  }
  return false;
}

// A validator a later request can carry in If-Range: one short line of visible text. Anything
// else would be refused by our own client at every resumed request.
constexpr std::size_t kMaxValidator = 1024;
bool Sendable(std::string_view validator) {
  return !validator.empty() && validator.size() <= kMaxValidator &&
         std::none_of(validator.begin(), validator.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b < 0x20 || b == 0x7f;
         });
}

// What the next run may send in If-Range: a strong entity tag, else the modification date. A
// weak tag ("W/") must never go there, and without either nothing can be resumed safely.
std::string ValidatorOf(const std::vector<http::Header>& headers) {
  const std::string_view tag = Field(headers, "ETag");
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && Sendable(tag)) {
    return std::string(tag);
  }
  const std::string_view date = Field(headers, "Last-Modified");
  return Sendable(date) ? std::string(date) : std::string();
}

// A partial file belongs to the file, not to one signed link to it: the query goes.
std::string UrlKey(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

bool ParseCount(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" (unsatisfied): nothing looser is accepted.
struct ContentRange {
  bool unsatisfied = false;
  std::int64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  if (!ParseCount(v.substr(slash + 1), r.total)) return std::nullopt;
  const std::string_view span = v.substr(0, slash);
  if (span == "*") {
    r.unsatisfied = true;
    return r;
  }
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos || !ParseCount(span.substr(0, dash), r.first) ||
      !ParseCount(span.substr(dash + 1), r.last) || r.first > r.last || r.last >= r.total) {
    return std::nullopt;
  }
  return r;
}

std::unexpected<Error> Shown(std::string line) {
  return std::unexpected(Error{std::move(line), /*reported=*/true});
}

// How one answer is taken.
enum class Plan {
  kNone,       // not decided yet
  kAppend,     // the rest of the recorded file: appended
  kFromStart,  // the whole file: written from byte 0
  kComplete,   // the recorded file is already whole on disk
  kDiscard,    // an answer to a resumed request that does not fit: nothing of it is written
  kTwice,      // a second whole file in one run for a resumed request: not taken
  kUnasked,    // a part of the file for a request of the whole: not taken
  kStatus,     // a status that carries no file
};

// One request's answer, straight into the partial file as it arrives.
class ResumeSink : public http::BodySink {
 public:
  ResumeSink(fs::PartialFile& part, std::int64_t from, const std::optional<fs::PartialRecord>& rec,
             bool may_start_over, const std::string& url_key, const std::string& message,
             std::shared_ptr<progress::Tracker>& tracker, progress::Renderer& pw)
      : part_(part),
        from_(from),
        rec_(rec),
        may_start_over_(may_start_over),
        url_key_(url_key),
        message_(message),
        tracker_(tracker),
        pw_(pw) {}

  bool OnStatus(long status, std::int64_t length) override {
    return OnResponse(status, length, {});
  }

  bool OnResponse(long status, std::int64_t length,
                  const std::vector<http::Header>& headers) override {
    status_ = status;
    retry_after_ = RetryAfter(headers);
    if (from_ > 0) {
      if (status == 206) return TakeRest(length, headers);
      if (status == 416) {
        const auto range = ParseContentRange(Field(headers, "Content-Range"));
        plan_ = range && range->unsatisfied && range->total == rec_->total && from_ == rec_->total
                    ? Plan::kComplete
                    : Plan::kDiscard;
        return false;
      }
      if (status == 200) {
        if (!may_start_over_) {
          plan_ = Plan::kTwice;
          return false;
        }
        pw_.PrintLine(
            "The server sent the whole file instead of the rest: starting again "
            "from the beginning");
        return TakeWhole(length, headers);
      }
      plan_ = Plan::kStatus;
      return false;
    }
    if (status != 200) {
      plan_ = status == 206 ? Plan::kUnasked : Plan::kStatus;
      return false;
    }
    return TakeWhole(length, headers);
  }

  bool OnData(std::string_view chunk) override {
    // Never a byte past the length the answer promised: the excess fails the answer.
    bool over = false;
    if (expected_ >= 0 && static_cast<std::int64_t>(chunk.size()) > expected_ - part_.size()) {
      over = true;
      chunk = chunk.substr(
          0, static_cast<std::size_t>(std::max<std::int64_t>(0, expected_ - part_.size())));
    }
    if (auto written = part_.Write(chunk); !written) {
      disk_error_ = std::move(written.error().text);
      return false;
    }
    tracker_->Increment(static_cast<std::int64_t>(chunk.size()));
    if (over) {
      overrun_ =
          "the server sent more than the " + std::to_string(expected_) + " bytes it announced";
      return false;
    }
    return true;
  }

  std::string AbortText() const override { return overrun_.empty() ? disk_error_ : overrun_; }

  Plan plan() const { return plan_; }
  long status() const { return status_; }
  std::int64_t expected() const { return expected_; }
  const std::string& disk_error() const { return disk_error_; }
  const std::string& overrun() const { return overrun_; }
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

 private:
  static std::optional<std::chrono::seconds> RetryAfter(const std::vector<http::Header>& h) {
    std::int64_t seconds = 0;
    if (!ParseCount(Field(h, "Retry-After"), seconds)) return std::nullopt;
    return std::chrono::seconds(seconds);
  }

  bool TakeRest(std::int64_t length, const std::vector<http::Header>& headers) {
    const auto range = ParseContentRange(Field(headers, "Content-Range"));
    // Ranges count encoded bytes: a packed answer cannot continue the stored bytes on disk.
    const std::string_view coding = Field(headers, "Content-Encoding");
    const bool packed =
        HasField(headers, "Content-Encoding") && !text::EqualsIgnoreCase(coding, "identity");
    if (!range || range->unsatisfied || packed || range->first != from_ ||
        range->total != rec_->total || range->last != rec_->total - 1 ||
        (length >= 0 && length != rec_->total - from_)) {
      plan_ = Plan::kDiscard;
      return false;
    }
    plan_ = Plan::kAppend;
    expected_ = rec_->total;
    if (!tracker_) {
      pw_.PrintLine("Resuming the download at " + progress::FormatBytes(from_) + " of " +
                    progress::FormatBytes(rec_->total));
      tracker_ = std::make_shared<progress::Tracker>(message_, rec_->total, from_);
      pw_.AppendTracker(tracker_);
    }
    return true;
  }

  bool TakeWhole(std::int64_t length, const std::vector<http::Header>& headers) {
    // Never a whole file after the bytes of an earlier one.
    if (part_.size() > 0 || part_.kept()) {
      if (auto emptied = part_.StartOver(); !emptied) {
        disk_error_ = std::move(emptied.error().text);
        plan_ = Plan::kFromStart;
        return false;
      }
    }
    plan_ = Plan::kFromStart;
    expected_ = length;
    const std::string validator = ValidatorOf(headers);
    if (!validator.empty() && length > 0 && !HasField(headers, "Content-Encoding")) {
      // Best effort: a record that cannot be written now is tried again as the run ends.
      (void)part_.Keep(fs::PartialRecord{url_key_, validator, length, {}});
    }
    const std::int64_t total = length < 0 ? 0 : length;
    if (tracker_) {
      tracker_->Restart(total);
    } else {
      tracker_ = std::make_shared<progress::Tracker>(message_, total);
      pw_.AppendTracker(tracker_);
    }
    return true;
  }

  fs::PartialFile& part_;
  const std::int64_t from_;
  const std::optional<fs::PartialRecord>& rec_;
  const bool may_start_over_;
  const std::string& url_key_;
  const std::string& message_;
  std::shared_ptr<progress::Tracker>& tracker_;
  progress::Renderer& pw_;
  Plan plan_ = Plan::kNone;
  long status_ = 0;
  std::int64_t expected_ = -1;
  std::string disk_error_;
  std::string overrun_;
  std::optional<std::chrono::seconds> retry_after_;
};

// A status worth asking again for after a pause: the server says it is busy or failing for
// now, not that the request is wrong.
bool TransientStatus(long status) {
  return status == 408 || status == 429 || status >= 500;
}

}  // namespace

Result<void> TransferService::fetchResumable(const std::string& file_url,
                                             const std::string& file_name, fs::PartialFile& part,
                                             progress::Renderer& pw) {
  const ResumeOptions& opt = settings_.resume;
  const std::string key = UrlKey(file_url);
  const std::string message = "Downloading [" + file_name + "]";
  std::shared_ptr<progress::Tracker> tracker;

  // What an earlier run left is continued only when its record vouches for it in full.
  std::optional<fs::PartialRecord> rec = part.ReadRecord();
  // One stream continues only a file whose missing bytes are all at its end.
  if (rec && rec->url == key && Sendable(rec->validator) && !rec->validator.starts_with("W/") &&
      rec->total > 0 && fs::OnlyTailMissing(rec->missing, rec->total) &&
      fs::PresentPrefix(rec->missing, rec->total) > 0 &&
      fs::PresentPrefix(rec->missing, rec->total) <= part.size()) {
    if (!part.Adopt(*rec)) rec.reset();
  } else {
    rec.reset();
  }
  if (!rec && (part.size() > 0 || part.ReadRecord())) (void)part.StartOver();

  auto fail_before_tracker = [&](std::string_view line) {
    pw.PrintLine(line);
    pw.Stop();
    return Shown(std::string(line));
  };
  auto copy_failed = [&](const std::string& why) {
    std::string line = std::string(kCopyFailed) + " " + why;
    pw.PrintLine(line);
    if (tracker) {
      tracker->MarkAsErrored();
    } else {
      pw.Stop();
    }
    return Shown(std::move(line));
  };
  // Putting the file in place comes after its tracker has finished: Download shows why it
  // failed once the renderer has drawn the tracker's final line, below it.
  auto commit_failed = [&](const std::string& why) {
    tracker->MarkAsErrored();
    return Fail(std::string(kCopyFailed) + " " + why);
  };

  bool started_over = false;
  int misses = 0;  // attempts in a row that brought no new byte
  std::int64_t furthest = part.size();
  Clock::time_point last_progress = Clock::now();
  for (;;) {
    const std::int64_t from = rec ? part.size() : 0;
    http::Request request = Get(file_url);
    request.accept_gzip = false;       // the bytes as stored, so that ranges and counts match
    request.pace = http::Pace::kFile;  // no ceiling; below the floor for the stall limit: stalled
    if (from > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-"});
      request.headers.push_back({"If-Range", rec->validator});
    }
    ResumeSink sink(part, from, rec, !started_over, key, message, tracker, pw);
    const auto sent = client_.Stream(request, sink);

    if (!sink.disk_error().empty()) return copy_failed(sink.disk_error());

    // Why this attempt fell short, and whether another may continue it.
    std::string why;
    bool may_retry = false;
    std::optional<std::chrono::seconds> retry_after;
    if (!sink.overrun().empty()) {
      // The promised bytes are in the file and nothing past them: the next attempt asks for
      // what may still be missing, as after a broken connection.
      why = sink.overrun();
      may_retry = true;
    } else if (!sent) {
      const http::Failure& f = sent.error();
      if (!tracker) {
        // Nothing has arrived in this run: the failure reads as it always has.
        return fail_before_tracker(RequestFailure(f, Wording::kNetworkHint, kNetworkError).text);
      }
      why = RequestFailure(f, Wording::kNetworkHint).text;
      may_retry = f.kind != http::Failure::Kind::TooLarge;
    } else {
      switch (sink.plan()) {
        case Plan::kAppend:
        case Plan::kFromStart:
          if (sink.expected() >= 0 && part.size() != sink.expected()) {
            why = "unexpected EOF: the body ended after " + std::to_string(part.size()) + " of " +
                  std::to_string(sink.expected()) + " bytes";
            may_retry = true;
            break;
          }
          if (auto committed = part.Commit(); !committed) {
            return commit_failed(committed.error().text);
          }
          tracker->MarkAsDone();
          return {};
        case Plan::kComplete: {
          if (!tracker) {
            pw.PrintLine("Resuming the download at " + progress::FormatBytes(part.size()) + " of " +
                         progress::FormatBytes(rec->total));
            tracker = std::make_shared<progress::Tracker>(message, rec->total, part.size());
            pw.AppendTracker(tracker);
          }
          if (auto committed = part.Commit(); !committed) {
            return commit_failed(committed.error().text);
          }
          tracker->MarkAsDone();
          return {};
        }
        case Plan::kDiscard:
          // Not the rest of the recorded file: drop it all and fetch the file whole, once.
          if (started_over) return copy_failed("the server's answer does not continue the file");
          started_over = true;
          rec.reset();
          pw.PrintLine(
              "The server's answer does not continue the file: starting again from "
              "the beginning");
          if (auto emptied = part.StartOver(); !emptied) return copy_failed(emptied.error().text);
          continue;
        case Plan::kTwice:
          return copy_failed("the server sent the whole file again instead of the rest");
        case Plan::kUnasked:
          return copy_failed("the server sent a part of the file (206) to a request for all of it");
        case Plan::kStatus:
        case Plan::kNone:
          why = GranaryServerStatus(*sent).text;
          if (!tracker) return fail_before_tracker(why);
          if (!TransientStatus(*sent)) {
            pw.PrintLine(why);
            tracker->MarkAsErrored();
            return Shown(why);
          }
          may_retry = true;
          if (*sent == 429 || *sent == 503) retry_after = sink.retry_after();
          break;
      }
    }
    if (sink.plan() == Plan::kFromStart) started_over = started_over || from > 0;
    // Continuing needs a record of what is on disk; a file without one cannot be resumed.
    if (!may_retry || opt.backoff.empty()) return copy_failed(why);
    rec = part.record();
    if (!rec) return copy_failed(why);

    const auto now = Clock::now();
    if (part.size() > furthest) {
      furthest = part.size();
      misses = 0;
      last_progress = now;
    } else {
      ++misses;
    }
    if (misses >= static_cast<int>(opt.backoff.size())) return copy_failed(why);
    std::chrono::milliseconds pause = opt.backoff[static_cast<std::size_t>(misses)];
    if (retry_after) {
      pause =
          std::max(pause, std::min<std::chrono::milliseconds>(*retry_after, opt.retry_after_cap));
    }
    if (now + pause - last_progress > opt.give_up_after) return copy_failed(why);
    pw.PrintLine("Download interrupted at " + progress::FormatBytes(part.size()) + " (" + why +
                 "); resuming in " + progress::FormatDuration(pause) + " (attempt " +
                 std::to_string(misses + 1) + " of " + std::to_string(opt.backoff.size()) + ")");
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarn::service
