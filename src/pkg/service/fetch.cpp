// The transfer task of a download kept in a partial file beside its target, over one
// connection or several. A run that finds a partial file with its record asks only for what is
// missing, on the condition that the file is still the one recorded (If-Range), and takes an
// answer only when it fits exactly. A big file from a host that serves ranges is split over
// several connections, each on its own TCP connection, all driven from this one thread; a
// connection that breaks is picked up again from the bytes on disk. Every answer is judged by
// Decide, every pause by a RetryPolicy (resume.h), every span by the SegmentPlan
// (segments.h): this loop only acts on what they say, and it alone draws the tracker and
// prints the lines.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/service/errors.h"
#include "pkg/service/requests.h"
#include "pkg/service/resume.h"
#include "pkg/service/segments.h"
#include "pkg/service/transfer.h"
#include "platform/fs/partial_file.h"
#include "platform/fs/record.h"
#include "platform/http/multi.h"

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

std::vector<Span> SpansOf(const std::vector<fs::Span>& spans) {
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.push_back({s.start, s.end});
  return out;
}

class Engine {
 public:
  Engine(http::Client& client, const Settings& settings, Clock& clock, fs::PartialFile& part,
         progress::Renderer& pw, const std::string& url, const std::string& name)
      : client_(client),
        settings_(settings),
        clock_(clock),
        part_(part),
        pw_(pw),
        url_(url),
        key_(UrlKey(url)),
        message_("Downloading [" + name + "]"),
        multi_(client) {}

  Result<void> Run();

 private:
  struct Conn;

  // One connection's answer: its head is judged and handed to the engine, its body written
  // by the engine where it belongs.
  class Sink : public http::BodySink {
   public:
    Sink(Engine& engine, Conn& conn) : engine_(engine), conn_(conn) {}
    bool OnResponse(long status, std::int64_t length,
                    const std::vector<http::Header>& headers) override {
      return engine_.OnHead(conn_, Decide(conn_.asked, Head::Of(status, length, headers)));
    }
    bool OnData(std::string_view chunk) override { return engine_.OnBody(conn_, chunk); }
    std::string AbortText() const override {
      return conn_.overrun.empty() ? conn_.disk_error : conn_.overrun;
    }

   private:
    Engine& engine_;
    Conn& conn_;
  };

  // What is done with a connection once its transfer has ended, beyond its own result.
  enum class After { kNothing, kGiveBack, kNoMore };

  struct Conn {
    std::size_t slot = 0;
    std::optional<SegmentPlan::Id> id;  // none: a single stream of unknown length
    Asked asked;
    std::unique_ptr<Sink> sink;
    Decision decision{};
    bool cancelled = false;    // another connection restarted the file: nothing more is written
    bool reached_end = false;  // its span is written whole (maybe shortened by another)
    After after = After::kNothing;
    std::string disk_error, overrun;
  };

  // A place for one connection at a time, with its own count of fruitless attempts.
  struct Slot {
    RetryPolicy retries;
    std::chrono::steady_clock::time_point not_before{};
    bool busy = false;
    bool gone = false;  // gave up, or the host refused it: never used again this run
  };

  bool OnHead(Conn& c, const Decision& d);
  bool OnBody(Conn& c, std::string_view chunk);
  // Starts a connection on `slot`; false when there is nothing for it to fetch.
  bool Start(std::size_t slot);
  // Ends the run with the line `why` (as a failed copy); every connection is cancelled.
  std::unexpected<Error> Fail(const std::string& why);
  std::unexpected<Error> FailBeforeTracker(std::string_view line);
  // Room for `n` connections at once, each with a count of its own.
  void AddSlots(int n) {
    while (slots_.size() < static_cast<std::size_t>(n)) {
      slots_.push_back(Slot{RetryPolicy(settings_.resume, clock_, Present())});
    }
  }
  Result<void> Commit();
  void ShowResumed(std::int64_t at, std::int64_t total);
  void CancelAllBut(const Conn* keep);
  bool AnyOtherRunning(const Conn& c) const {
    return std::any_of(conns_.begin(), conns_.end(), [&](const auto& e) {
      return e.second.get() != &c && !e.second->cancelled;
    });
  }
  std::int64_t Present() const { return part_.present(); }
  // Starts as many connections as may run now; when a slot waits out a pause, the time its
  // pause ends.
  std::optional<std::chrono::steady_clock::time_point> TopUp(
      std::chrono::steady_clock::time_point now);
  // Handles one ended transfer; an error ends the run.
  Result<void> Ended(Conn& c, const http::HttpResult<long>& result);
  // A connection that fell short for `why`: retried after a pause when it may be.
  Result<void> Retry(Conn& c, const std::string& why, bool may_retry,
                     std::optional<std::chrono::seconds> retry_after);

  http::Client& client_;
  const Settings& settings_;
  Clock& clock_;
  fs::PartialFile& part_;
  progress::Renderer& pw_;
  const std::string& url_;
  const std::string key_;
  const std::string message_;
  http::Multi multi_;

  std::shared_ptr<progress::Tracker> tracker_;
  std::optional<fs::PartialRecord> rec_;  // what the run continues, while it does
  std::optional<SegmentPlan> plan_;
  std::map<http::Multi::Id, std::unique_ptr<Conn>> conns_;
  std::vector<Slot> slots_;
  bool started_over_ = false;  // the file was begun anew from byte 0 in this run
  bool verified_ = false;      // an answer of this run showed the file is the recorded one
  bool check_end_ = false;     // every byte is on disk: one request past the end confirms it
  bool finished_ = false;      // every byte is on disk and the server agrees
  bool restart_whole_ = false;  // the next request asks for the whole file
  bool no_split_ = false;       // this host's ranges failed once: one stream for the rest of the run
  std::string last_why_;
};

void Engine::ShowResumed(std::int64_t at, std::int64_t total) {
  if (tracker_) return;
  pw_.PrintLine("Resuming the download at " + progress::FormatBytes(at) + " of " +
                progress::FormatBytes(total));
  tracker_ = std::make_shared<progress::Tracker>(message_, total, at);
  pw_.AppendTracker(tracker_);
}

std::unexpected<Error> Engine::Fail(const std::string& why) {
  CancelAllBut(nullptr);
  std::string line = std::string(kCopyFailed) + " " + why;
  pw_.PrintLine(line);
  if (tracker_) {
    tracker_->MarkAsErrored();
  } else {
    pw_.Stop();
  }
  return Shown(std::move(line));
}

std::unexpected<Error> Engine::FailBeforeTracker(std::string_view line) {
  CancelAllBut(nullptr);
  pw_.PrintLine(line);
  pw_.Stop();
  return Shown(std::string(line));
}

Result<void> Engine::Commit() {
  if (!tracker_) ShowResumed(Present(), rec_ ? rec_->total : Present());
  if (auto committed = part_.Commit(); !committed) {
    // Shown by Download once the renderer has drawn the tracker's final line, below it.
    tracker_->MarkAsErrored();
    return tarn::Fail(std::string(kCopyFailed) + " " + committed.error().text);
  }
  tracker_->MarkAsDone();
  return {};
}

void Engine::CancelAllBut(const Conn* keep) {
  for (auto& [id, c] : conns_) {
    if (c.get() == keep || c->cancelled) continue;
    c->cancelled = true;
  }
}

bool Engine::OnHead(Conn& c, const Decision& d) {
  c.decision = d;
  if (c.cancelled) return false;
  switch (d.take) {
    case Take::kAppend:
      verified_ = true;
      ShowResumed(Present(), c.asked.total);
      return true;
    case Take::kWhole: {
      if (c.asked.ranged() && verified_ && AnyOtherRunning(c)) {
        // A segment answered with the whole file: this host gets no more connections this run,
        // and the others finish. The last one left takes such an answer as the whole file.
        c.after = After::kNoMore;
        return false;
      }
      if (c.asked.ranged()) no_split_ = true;
      // The whole file on this connection: whatever any other writes is no longer wanted.
      CancelAllBut(&c);
      if (c.asked.ranged()) {
        pw_.PrintLine(
            "The server sent the whole file instead of the rest: starting again from the "
            "beginning");
        started_over_ = true;
      }
      // Never a whole file after the bytes of an earlier one.
      if (part_.size() > 0 || part_.kept()) {
        if (auto emptied = part_.StartOver(); !emptied) {
          c.disk_error = std::move(emptied.error().text);
          return false;
        }
      }
      plan_.reset();
      rec_.reset();
      verified_ = true;
      const std::int64_t total = d.expected;
      if (!d.validator.empty()) {
        // Best effort: a record that cannot be written now is tried again as the run ends.
        (void)part_.Keep(fs::PartialRecord{key_, d.validator, total, {{0, total}}});
      }
      if (tracker_) {
        tracker_->Restart(std::max<std::int64_t>(total, 0));
      } else {
        tracker_ = std::make_shared<progress::Tracker>(message_, std::max<std::int64_t>(total, 0));
        pw_.AppendTracker(tracker_);
      }
      if (total >= 0) {
        int n = 1;
        if (d.splittable && !no_split_ && part_.kept() && total >= settings_.split.threshold) {
          n = std::clamp(settings_.split.connections, 1, 16);
        }
        if (n > 1) {
          // The whole length up front: a full disk shows now, not at 90 %.
          if (auto reserved = part_.Reserve(total); !reserved) {
            c.disk_error = std::move(reserved.error().text);
            return false;
          }
        }
        plan_.emplace(std::vector<Span>{{0, total}}, n, settings_.split.min_piece);
        c.id = plan_->AdoptRunning({0, total});
        AddSlots(n);
        // The other connections start now, before this one has run off with the file.
        if (n > 1) (void)TopUp(clock_.Now());
      }
      return true;
    }
    case Take::kDiscard:
    case Take::kStatus:
      if (c.asked.ranged() && verified_ && d.take == Take::kDiscard && AnyOtherRunning(c)) {
        c.after = After::kNoMore;
      }
      return false;
    default:
      return false;
  }
}

bool Engine::OnBody(Conn& c, std::string_view chunk) {
  if (c.cancelled) return false;
  // Nothing is written past the answer's own promise, nor past the end of this connection's
  // span, which another connection may have shortened meanwhile.
  const std::int64_t pos = c.id ? plan_->position(*c.id) : part_.size();
  const std::int64_t promised = c.decision.expected;
  const std::int64_t span_end = c.id ? plan_->span(*c.id).end : -1;
  const bool shortened = span_end >= 0 && (promised < 0 || span_end < promised);
  const std::int64_t limit = shortened ? span_end : promised;
  const auto size = static_cast<std::int64_t>(chunk.size());
  const std::int64_t n = limit < 0 ? size : std::clamp<std::int64_t>(limit - pos, 0, size);
  if (n > 0) {
    const std::string_view bytes = chunk.substr(0, static_cast<std::size_t>(n));
    // In order, the bytes simply go on; a segment's go where they belong.
    auto written = pos == part_.size() ? part_.Write(bytes) : part_.WriteAt(pos, bytes);
    if (!written) {
      c.disk_error = std::move(written.error().text);
      return false;
    }
    if (c.id) plan_->Advanced(*c.id, n);
    tracker_->Increment(n);
  }
  if (shortened && pos + n == span_end) {
    // Its span is done before its answer is: another connection has the rest.
    c.reached_end = true;
    return false;
  }
  if (n < size) {
    c.overrun =
        "the server sent more than the " + std::to_string(promised) + " bytes it announced";
    return false;
  }
  return true;
}

bool Engine::Start(std::size_t slot) {
  auto c = std::make_unique<Conn>();
  c->slot = slot;
  const auto kept = part_.record();
  if (check_end_ && kept) {
    // Every byte is on disk: a request past the end, which a file still the same refuses.
    c->asked = {.from = kept->total, .last = -1, .total = kept->total,
                .may_start_over = !started_over_};
  } else if (restart_whole_ || !plan_) {
    c->asked = {.may_start_over = !started_over_};
  } else {
    if (!kept) return false;  // ranges go only with a record that names the file
    auto grant = plan_->Next();
    if (!grant) return false;
    c->id = grant->id;
    // The partial file keeps its missing bytes as the plan hands them out (a no-op where the
    // span already starts one).
    (void)part_.Split(grant->span.start);
    // One connection on the tail of the file asks for the rest as a single stream always has.
    const bool open = grant->span.end == kept->total && plan_->allowed() == 1;
    c->asked = {.from = grant->span.start,
                .last = open ? -1 : grant->span.end - 1,
                .total = kept->total,
                .may_start_over = !started_over_};
  }
  restart_whole_ = false;
  http::Request request = Get(url_);
  request.accept_gzip = false;       // the bytes as stored, so that ranges and counts match
  request.pace = http::Pace::kFile;  // no ceiling; below the floor for the stall limit: stalled
  if (c->asked.ranged()) {
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(c->asked.from) + "-" +
                      (c->asked.last >= 0 ? std::to_string(c->asked.last) : std::string())});
    request.headers.push_back({"If-Range", kept->validator});
  }
  c->sink = std::make_unique<Sink>(*this, *c);
  slots_[slot].busy = true;
  const auto id = multi_.Add(request, *c->sink);
  conns_.emplace(id, std::move(c));
  return true;
}

Result<void> Engine::Retry(Conn& c, const std::string& why, bool may_retry,
                           std::optional<std::chrono::seconds> retry_after) {
  last_why_ = why;
  Slot& slot = slots_[c.slot];
  const bool others = AnyOtherRunning(c);
  // Continuing needs a record of what is on disk; a file without one cannot be resumed.
  std::optional<RetryPolicy::Pause> pause;
  if (may_retry && !settings_.resume.backoff.empty() && part_.kept()) {
    pause = slot.retries.After(Present(), retry_after);
  }
  // A connection that gives up leaves its range to the others, one fewer.
  if (c.id && plan_) {
    plan_->GiveBack(*c.id, !pause && others);
    // Every byte arrived before the answer went wrong: a request past the end says whether
    // the file is still the one they belong to.
    if (plan_->done()) check_end_ = true;
  }
  if (!pause) {
    if (!others) return Fail(why);
    slot.gone = true;
    return {};
  }
  pw_.PrintLine("Download interrupted at " + progress::FormatBytes(Present()) + " (" + why +
                "); resuming in " + progress::FormatDuration(pause->pause) + " (attempt " +
                std::to_string(pause->attempt) + " of " + std::to_string(pause->attempts) + ")");
  slot.not_before = clock_.Now() + pause->pause;
  return {};
}

Result<void> Engine::Ended(Conn& c, const http::HttpResult<long>& result) {
  slots_[c.slot].busy = false;
  if (c.cancelled) return {};
  if (!c.disk_error.empty()) return Fail(c.disk_error);
  if (c.reached_end) {
    plan_->Finished(*c.id);
    return {};
  }
  if (!c.overrun.empty()) return Retry(c, c.overrun, true, {});
  const bool others = AnyOtherRunning(c);
  if (!result) {
    const http::Failure& f = result.error();
    if (!tracker_) {
      // Nothing has arrived in this run: the failure reads as it always has.
      return FailBeforeTracker(RequestFailure(f, Wording::kNetworkHint, kNetworkError).text);
    }
    if (others && f.kind == http::Failure::Kind::Transport && c.id) {
      // A connection the host would not take: this range goes back, and it gets one fewer.
      plan_->GiveBack(*c.id, true);
      slots_[c.slot].gone = true;
      return {};
    }
    return Retry(c, RequestFailure(f, Wording::kNetworkHint).text,
                 f.kind != http::Failure::Kind::TooLarge, {});
  }
  const Decision& d = c.decision;
  switch (d.take) {
    case Take::kAppend:
    case Take::kWhole:
      if (c.after == After::kNoMore) {
        plan_->GiveBack(*c.id, false);
        plan_->NoMoreConnections();
        return {};
      }
      if (c.id) {
        if (plan_->position(*c.id) == plan_->span(*c.id).end) {
          plan_->Finished(*c.id);
          return {};
        }
        return Retry(c,
                     "unexpected EOF: the body ended after " +
                         std::to_string(plan_->position(*c.id) - c.asked.from) + " of " +
                         std::to_string(plan_->span(*c.id).end - c.asked.from) + " bytes",
                     true, {});
      }
      if (d.expected >= 0 && part_.size() != d.expected) {
        return Retry(c,
                     "unexpected EOF: the body ended after " + std::to_string(part_.size()) +
                         " of " + std::to_string(d.expected) + " bytes",
                     true, {});
      }
      finished_ = true;  // a file of unknown length, whole once its body ended
      return {};
    case Take::kComplete:
      check_end_ = false;
      finished_ = true;
      return {};
    case Take::kDiscard:
      if (c.after == After::kNoMore) {
        plan_->GiveBack(*c.id, false);
        plan_->NoMoreConnections();
        return {};
      }
      // Not the rest of the recorded file: drop it all and fetch the file whole, once, and in
      // one stream: this host's ranges cannot be trusted.
      if (started_over_) return Fail("the server's answer does not continue the file");
      no_split_ = true;
      CancelAllBut(nullptr);
      started_over_ = true;
      rec_.reset();
      plan_.reset();
      pw_.PrintLine(
          "The server's answer does not continue the file: starting again from the beginning");
      if (auto emptied = part_.StartOver(); !emptied) return Fail(emptied.error().text);
      restart_whole_ = true;
      return {};
    case Take::kTwice:
      return Fail("the server sent the whole file again instead of the rest");
    case Take::kUnasked:
      return Fail("the server sent a part of the file (206) to a request for all of it");
    case Take::kStatus: {
      const std::string why = GranaryServerStatus(*result).text;
      if (!tracker_) return FailBeforeTracker(why);
      if (!d.transient) {
        CancelAllBut(nullptr);
        pw_.PrintLine(why);
        tracker_->MarkAsErrored();
        return Shown(why);
      }
      if (others && c.id && (*result == 429 || *result == 503)) {
        // The host allows fewer connections: this range goes back, and it gets one fewer.
        plan_->GiveBack(*c.id, true);
        slots_[c.slot].gone = true;
        return {};
      }
      return Retry(c, why, true, d.retry_after);
    }
  }
  return {};
}

std::optional<std::chrono::steady_clock::time_point> Engine::TopUp(
    std::chrono::steady_clock::time_point now) {
  // Until the file is known (its first answer, or a check past its end) one request; then as
  // many connections as the plan allows, each on a free slot whose pause has passed.
  auto can_start = [&] {
    if (finished_) return false;
    if (!plan_ || restart_whole_ || check_end_) return conns_.empty();
    return !plan_->done() && plan_->running() < plan_->allowed();
  };
  std::optional<std::chrono::steady_clock::time_point> wake;
  for (std::size_t i = 0; i < slots_.size() && can_start(); ++i) {
    Slot& s = slots_[i];
    if (s.busy || s.gone) continue;
    if (s.not_before > now) {
      if (!wake || s.not_before < *wake) wake = s.not_before;
      continue;
    }
    if (!Start(i)) break;
  }
  return wake;
}

Result<void> Engine::Run() {
  // What an earlier run left is continued only when its record vouches for it in full.
  rec_ = part_.ReadRecord();
  if (rec_ && rec_->url == key_ && Sendable(rec_->validator) &&
      !rec_->validator.starts_with("W/") && rec_->total > 0 && fs::PresentBytes(*rec_) > 0) {
    if (!part_.Adopt(*rec_)) rec_.reset();
  } else {
    rec_.reset();
  }
  if (!rec_ && (part_.size() > 0 || part_.ReadRecord())) (void)part_.StartOver();

  if (rec_) {
    rec_ = part_.record();
    if (!rec_) return Fail("the record of the partial file cannot be read back");
    const auto missing = SpansOf(rec_->missing);
    std::int64_t left = 0;
    for (const auto& s : missing) left += s.end - s.start;
    if (missing.empty()) {
      check_end_ = true;
    } else {
      int n = std::clamp(settings_.split.connections, 1, 16);
      if (missing.size() == 1 && left < settings_.split.threshold) n = 1;
      plan_.emplace(missing, n, settings_.split.min_piece);
    }
  }
  AddSlots(plan_ ? plan_->allowed() : 1);

  for (;;) {
    if (conns_.empty() && !check_end_ && (finished_ || (plan_ && plan_->done()))) {
      return Commit();
    }
    const auto now = clock_.Now();
    const auto wake = TopUp(now);
    if (conns_.empty() && !wake) {
      return Fail(last_why_.empty() ? "no connection is left to fetch the rest" : last_why_);
    }
    auto timeout = std::chrono::milliseconds(1000);
    if (wake) {
      timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now),
                           std::chrono::milliseconds(0), timeout);
    }
    for (auto& ended : multi_.Run(timeout)) {
      auto it = conns_.find(ended.id);
      if (it == conns_.end()) continue;
      std::unique_ptr<Conn> c = std::move(it->second);
      conns_.erase(it);
      if (auto handled = Ended(*c, ended.result); !handled) return handled;
    }
    // Connections cancelled by another's answer are stopped between two runs of the driver.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->cancelled) {
        multi_.Cancel(it->first);
        slots_[it->second->slot].busy = false;
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

Result<void> TransferService::fetchResumable(const std::string& file_url,
                                             const std::string& file_name, fs::PartialFile& part,
                                             progress::Renderer& pw) {
  Engine engine(client_, settings_, clock_, part, pw, file_url, file_name);
  return engine.Run();
}

}  // namespace tarn::service
