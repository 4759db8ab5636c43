// The transfer task of a download kept in a partial file beside its target. A run that finds
// a partial file with its record asks only for the rest, on the condition that the file is
// still the one recorded (If-Range), and takes the answer only when it fits exactly; a
// connection that breaks after bytes have arrived is picked up again from the bytes on disk.
// Every answer is judged by Decide and every pause by the RetryPolicy (resume.h): this loop
// only acts on what they say, and it alone draws the tracker and prints the lines.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pkg/service/errors.h"
#include "pkg/service/requests.h"
#include "pkg/service/resume.h"
#include "pkg/service/transfer.h"
#include "platform/fs/partial_file.h"
#include "platform/fs/record.h"

namespace tarn::service {
namespace {

constexpr std::string_view kCopyFailed = "Download failed. error: ";

// A partial file belongs to the file, not to one signed link to it: the query goes.
std::string UrlKey(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::unexpected<Error> Shown(std::string line) {
  return std::unexpected(Error{std::move(line), /*reported=*/true});
}

// One request's answer, straight into the partial file as it arrives. The head is judged once
// and handed to the loop, which acts on it (and says whether the body is wanted); the body is
// written only as far as the answer promised.
class Answer : public http::BodySink {
 public:
  using OnHead = std::function<bool(const Decision&)>;
  Answer(fs::PartialFile& part, const Asked& asked, OnHead on_head,
         std::shared_ptr<progress::Tracker>& tracker)
      : part_(part), asked_(asked), on_head_(std::move(on_head)), tracker_(tracker) {}

  bool OnStatus(long status, std::int64_t length) override {
    return OnResponse(status, length, {});
  }

  bool OnResponse(long status, std::int64_t length,
                  const std::vector<http::Header>& headers) override {
    decision_ = Decide(asked_, Head::Of(status, length, headers));
    return on_head_(decision_);
  }

  bool OnData(std::string_view chunk) override {
    // Never a byte past the length the answer promised: the excess fails the answer.
    const std::int64_t room = decision_.expected < 0
                                  ? static_cast<std::int64_t>(chunk.size())
                                  : std::max<std::int64_t>(0, decision_.expected - part_.size());
    const bool over = static_cast<std::int64_t>(chunk.size()) > room;
    if (over) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    if (auto written = part_.Write(chunk); !written) {
      disk_error_ = std::move(written.error().text);
      return false;
    }
    tracker_->Increment(static_cast<std::int64_t>(chunk.size()));
    if (over) {
      overrun_ = "the server sent more than the " + std::to_string(decision_.expected) +
                 " bytes it announced";
      return false;
    }
    return true;
  }

  std::string AbortText() const override { return overrun_.empty() ? disk_error_ : overrun_; }

  // Set by the loop when acting on the head failed on the disk.
  void FailOnDisk(std::string text) { disk_error_ = std::move(text); }

  const Decision& decision() const { return decision_; }
  const std::string& disk_error() const { return disk_error_; }
  const std::string& overrun() const { return overrun_; }

 private:
  fs::PartialFile& part_;
  const Asked asked_;
  const OnHead on_head_;
  std::shared_ptr<progress::Tracker>& tracker_;
  Decision decision_{};
  std::string disk_error_;
  std::string overrun_;
};

}  // namespace

Result<void> TransferService::fetchResumable(const std::string& file_url,
                                             const std::string& file_name, fs::PartialFile& part,
                                             progress::Renderer& pw) {
  const std::string key = UrlKey(file_url);
  const std::string message = "Downloading [" + file_name + "]";
  std::shared_ptr<progress::Tracker> tracker;

  // What an earlier run left is continued only when its record vouches for it in full.
  std::optional<fs::PartialRecord> rec = part.ReadRecord();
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
  auto show_resumed = [&](std::int64_t at, std::int64_t total) {
    if (tracker) return;
    pw.PrintLine("Resuming the download at " + progress::FormatBytes(at) + " of " +
                 progress::FormatBytes(total));
    tracker = std::make_shared<progress::Tracker>(message, total, at);
    pw.AppendTracker(tracker);
  };

  RetryPolicy retries(settings_.resume, clock_, part.size());
  bool started_over = false;
  for (;;) {
    const Asked asked{.from = rec ? part.size() : 0,
                      .last = -1,
                      .total = rec ? rec->total : 0,
                      .may_start_over = !started_over};
    http::Request request = Get(file_url);
    request.accept_gzip = false;       // the bytes as stored, so that ranges and counts match
    request.pace = http::Pace::kFile;  // no ceiling; below the floor for the stall limit: stalled
    if (asked.ranged()) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(asked.from) + "-"});
      request.headers.push_back({"If-Range", rec->validator});
    }
    Answer* answer = nullptr;
    // What the head says is acted on here, before any byte of the body is written.
    auto on_head = [&](const Decision& d) {
      switch (d.take) {
        case Take::kAppend:
          show_resumed(asked.from, asked.total);
          return true;
        case Take::kWhole: {
          if (asked.ranged()) {
            pw.PrintLine(
                "The server sent the whole file instead of the rest: starting again "
                "from the beginning");
          }
          // Never a whole file after the bytes of an earlier one.
          if (part.size() > 0 || part.kept()) {
            if (auto emptied = part.StartOver(); !emptied) {
              answer->FailOnDisk(std::move(emptied.error().text));
              return false;
            }
          }
          if (!d.validator.empty()) {
            // Best effort: a record that cannot be written now is tried again as the run ends.
            (void)part.Keep(fs::PartialRecord{key, d.validator, d.expected, {}});
          }
          const std::int64_t total = std::max<std::int64_t>(d.expected, 0);
          if (tracker) {
            tracker->Restart(total);
          } else {
            tracker = std::make_shared<progress::Tracker>(message, total);
            pw.AppendTracker(tracker);
          }
          return true;
        }
        default:
          return false;
      }
    };
    Answer sink(part, asked, on_head, tracker);
    answer = &sink;
    const auto sent = client_.Stream(request, sink);
    const Decision& d = sink.decision();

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
      switch (d.take) {
        case Take::kAppend:
        case Take::kWhole:
          if (d.expected >= 0 && part.size() != d.expected) {
            why = "unexpected EOF: the body ended after " + std::to_string(part.size()) + " of " +
                  std::to_string(d.expected) + " bytes";
            may_retry = true;
            break;
          }
          if (auto committed = part.Commit(); !committed) {
            return commit_failed(committed.error().text);
          }
          tracker->MarkAsDone();
          return {};
        case Take::kComplete:
          show_resumed(part.size(), rec->total);
          if (auto committed = part.Commit(); !committed) {
            return commit_failed(committed.error().text);
          }
          tracker->MarkAsDone();
          return {};
        case Take::kDiscard:
          // Not the rest of the recorded file: drop it all and fetch the file whole, once.
          if (started_over) return copy_failed("the server's answer does not continue the file");
          started_over = true;
          rec.reset();
          pw.PrintLine(
              "The server's answer does not continue the file: starting again from "
              "the beginning");
          if (auto emptied = part.StartOver(); !emptied) return copy_failed(emptied.error().text);
          continue;
        case Take::kTwice:
          return copy_failed("the server sent the whole file again instead of the rest");
        case Take::kUnasked:
          return copy_failed("the server sent a part of the file (206) to a request for all of it");
        case Take::kStatus:
          why = GranaryServerStatus(*sent).text;
          if (!tracker) return fail_before_tracker(why);
          if (!d.transient) {
            pw.PrintLine(why);
            tracker->MarkAsErrored();
            return Shown(why);
          }
          may_retry = true;
          retry_after = d.retry_after;
          break;
      }
    }
    if (d.take == Take::kWhole) started_over = started_over || asked.ranged();
    // Continuing needs a record of what is on disk; a file without one cannot be resumed.
    if (!may_retry || settings_.resume.backoff.empty()) return copy_failed(why);
    rec = part.record();
    if (!rec) return copy_failed(why);
    const auto pause = retries.After(part.size(), retry_after);
    if (!pause) return copy_failed(why);
    pw.PrintLine("Download interrupted at " + progress::FormatBytes(part.size()) + " (" + why +
                 "); resuming in " + progress::FormatDuration(pause->pause) + " (attempt " +
                 std::to_string(pause->attempt) + " of " + std::to_string(pause->attempts) + ")");
    clock_.Sleep(pause->pause);
  }
}

}  // namespace tarn::service
