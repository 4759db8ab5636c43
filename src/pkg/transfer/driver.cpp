// The transfer engine: one loop over libcurl's multi interface (http::Multi) that drives every
// connection of a download, one or several, each on a TCP connection of its own. It acts and
// decides nothing: each answer's head is judged by Decide against what its request asked,
// every head and every end of a transfer goes through Step (step.h), which says what to do,
// and the SegmentPlan (segments.h) says which bytes each connection asks for and when a range
// is asked again. The partial file holds the one account of the bytes still missing. The loop
// writes each body where it belongs, keeps the tracker and its lines, and times the
// connections, so that a slow one is relieved and the ETA tells what is really left.
#include "pkg/transfer/driver.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/transfer/file_name.h"
#include "pkg/transfer/plan.h"
#include "pkg/transfer/step.h"
#include "pkg/utils/errors.h"
#include "platform/http/multi.h"

namespace tarn::transfer {
namespace {

constexpr std::string_view kCopyFailed = "Download failed. error: ";
// No run prints more retry lines than fit on a screen; the failure line says the last cause.
constexpr int kMostRetryLines = 20;
// A connection is timed over windows of at least this long, and judged only once it has run
// for two of them.
constexpr auto kSampleEvery = std::chrono::seconds(1);
// Rates of connections that have finished, kept to tell what a healthy connection does.
constexpr std::size_t kRatesKept = 16;

std::unexpected<Error> Shown(std::string line) {
  return std::unexpected(Error{std::move(line), /*reported=*/true});
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

class Engine {
 public:
  explicit Engine(const Transfer& t)
      : t_(t),
        key_(WithoutQuery(t.url)),
        message_("Downloading [" + t.name + "]"),
        multi_(t.client) {
    run_.connections = std::clamp(t.split.connections, 1, SegmentPlan::kMaxConnections);
    run_.threshold = t.split.threshold;
  }

  Result<void> Run();

 private:
  struct Conn;
  using TimePoint = std::chrono::steady_clock::time_point;

  class Sink : public http::BodySink {
   public:
    Sink(Engine& engine, Conn& conn) : engine_(engine), conn_(conn) {}
    bool OnResponse(long status, std::int64_t length,
                    const std::vector<http::Header>& headers) override {
      return engine_.OnHead(conn_, Decide(conn_.asked, Head::Of(status, length, headers)));
    }
    bool OnData(std::string_view chunk) override { return engine_.OnBody(conn_, chunk); }
    std::string AbortText() const override { return conn_.why; }

   private:
    Engine& engine_;
    Conn& conn_;
  };

  struct Conn {
    http::Multi::Id mid = 0;
    std::optional<SegmentPlan::Id> id;  // its span in the plan; none: a stream of unknown length
    Asked asked;
    Decision decision{};
    std::unique_ptr<Sink> sink;
    bool taken = false;          // its answer is being written
    bool streams = false;        // its answer runs to the end of the file: it may go past its span
    bool skips = false;          // bytes already on disk ahead of it are dropped, not refused
    bool settled = false;        // its head or its body decided its end: nothing more to do then
    std::int64_t first = 0;      // the file offset of its first body byte
    std::int64_t at = 0;         // the file offset of its next body byte
    std::optional<Ending> stop;  // why the engine stopped its body
    std::string why;
    // Timing: bytes moved, and the window they are counted over.
    TimePoint began{};
    TimePoint window{};
    std::int64_t window_bytes = 0;
    std::int64_t received = 0;  // body bytes in all
    double rate = -1;           // bytes a second over the last window; -1: not yet timed
  };

  void Begin();
  bool OnHead(Conn& c, const Decision& d);
  bool OnBody(Conn& c, std::string_view chunk);
  bool Head(Conn& c, const Decision& d);
  bool Body(Conn& c, std::string_view chunk);
  void Ended(Conn& c, const http::HttpResult<long>& result);

  Action Judge(const Conn& c, const Event& e);
  // Acts on what Step said of connection `c`; true when its body is to be written.
  bool Apply(Conn& c, const Action& a);
  bool TakeFirst(const Action& a);
  bool NewFile(Conn& c, const Action& a);
  // Gives the connection's range its pause, and shows it when the download as a whole stops.
  std::optional<RetryPolicy::Pause> AskAgain(Conn& c, const Action& a);
  void WrittenWhole(Conn& c);

  void TopUp(TimePoint now);
  void Start(std::optional<SegmentPlan::Grant> grant);
  void Cancel(const Conn* keep);
  void Fail(const std::string& text, bool plain);
  Result<void> Commit();
  void ShowResumed();
  void Sample(TimePoint now);
  bool AnyOther(const Conn& c) const;
  const RangeSet& missing() const { return t_.part.missing(); }

  const Transfer& t_;
  const std::string key_;
  const std::string message_;
  http::Multi multi_;

  RunState run_;
  std::optional<SegmentPlan> plan_;
  std::optional<fs::PartialRecord> source_;  // the file as kept: url, validator, total
  std::map<http::Multi::Id, std::unique_ptr<Conn>> conns_;
  TimePoint not_before_{};  // the next single request (the end confirmed) waits until then
  std::shared_ptr<progress::Tracker> tracker_;
  std::optional<Result<void>> outcome_;  // the run's end, once decided
  std::string last_why_;
  int retry_lines_ = 0;
  const Conn* current_ = nullptr;  // the connection whose callback runs
  std::vector<double> finished_rates_;
  TimePoint last_sample_{};
};

void Engine::Begin() {
  fs::PartialFile& part = t_.part;
  run_.keepable = part.keepable();
  // What an earlier run left is continued only when its record vouches for it in full.
  auto rec = part.ReadRecord();
  if (rec && rec->url == key_ && Sendable(rec->validator) && !rec->validator.starts_with("W/") &&
      rec->total > 0 && fs::PresentBytes(*rec) > 0 && part.Adopt(*rec)) {
    source_ = part.source();
    run_.kept = true;
    run_.strong = StrongTag(source_->validator);
    run_.segmented = !fs::OnlyTailMissing(part.missing(), source_->total);
    run_.missing = part.missing().bytes();
    if (part.missing().empty()) {
      run_.phase = Phase::kConfirmEnd;
    } else {
      // One request until the first answer shows how the host serves ranges.
      plan_.emplace(part.missing(), 1, t_.split.min_piece, t_.resume);
    }
    return;
  }
  if (part.size() > 0 || rec) (void)part.StartOver();
}

Action Engine::Judge(const Conn& c, const Event& e) {
  run_.missing = source_ ? missing().bytes() : 0;
  return Step(run_, ConnView{.ranged = c.asked.ranged(), .others = AnyOther(c)}, e);
}

bool Engine::AnyOther(const Conn& c) const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [&](const auto& e) { return e.second.get() != &c && !e.second->settled; });
}

// The connection whose callback runs is never cancelled from inside it (its sink is on the
// stack): it stops by its own answer, false.
bool Engine::OnHead(Conn& c, const Decision& d) {
  current_ = &c;
  const bool go_on = Head(c, d);
  current_ = nullptr;
  return go_on;
}

bool Engine::OnBody(Conn& c, std::string_view chunk) {
  current_ = &c;
  const bool go_on = Body(c, chunk);
  current_ = nullptr;
  return go_on;
}

bool Engine::Head(Conn& c, const Decision& d) {
  c.decision = d;
  return Apply(c, Judge(c, Event{.head = d}));
}

bool Engine::Apply(Conn& c, const Action& a) {
  const Phase was = run_.phase;
  run_ = a.run;
  if (!a.line.empty()) t_.pw.PrintLine(a.line);
  bool go_on = false;
  switch (a.act) {
    case Act::kWrite:
      c.taken = true;
      ShowResumed();
      go_on = was != Phase::kFirst || TakeFirst(a);
      break;
    case Act::kNewFile:
      go_on = NewFile(c, a);
      break;
    case Act::kStream:
      // The whole file from byte 0, the same one: only what is missing is written.
      c.taken = c.streams = c.skips = true;
      c.first = c.at = 0;
      ShowResumed();
      go_on = true;
      break;
    case Act::kFinished:
      WrittenWhole(c);
      break;
    case Act::kAskAgain:
      AskAgain(c, a);
      break;
    case Act::kOneFewer:
      if (c.id) plan_->GiveBack(*c.id, true);
      break;
    case Act::kNoMore:
    case Act::kFallBack:
      if (c.id) plan_->GiveBack(*c.id, false);
      if (plan_) plan_->NoMoreConnections();
      break;
    case Act::kRestartWhole:
      Cancel(&c);
      plan_.reset();
      source_.reset();
      if (auto emptied = t_.part.StartOver(); !emptied) Fail(emptied.error().text, false);
      break;
    case Act::kConfirmEnd:
      // As a retry: the request past the end waits out the pause.
      if (const auto pause = AskAgain(c, a)) not_before_ = t_.clock.Now() + pause->pause;
      break;
    case Act::kComplete:
      break;
    case Act::kFail:
      Fail(a.text, a.plain);
      break;
  }
  c.settled = !go_on;
  return go_on;
}

// The first answer of a resumed run served its range: the rest may come over several
// connections, each asking for a share.
bool Engine::TakeFirst(const Action& a) {
  if (a.connections <= 1) return true;
  plan_->Allow(a.connections, missing());
  // The whole length up front: a full disk shows now, not at 90 %.
  if (auto reserved = t_.part.Reserve(source_->total); !reserved) {
    Fail(reserved.error().text, false);
    return false;
  }
  TopUp(t_.clock.Now());
  return true;
}

// A new file from byte 0 on this connection: whatever any other writes is no longer wanted,
// and nothing of an earlier file stays.
bool Engine::NewFile(Conn& c, const Action& a) {
  fs::PartialFile& part = t_.part;
  Cancel(&c);
  plan_.reset();
  source_.reset();
  if (part.size() > 0 || part.kept()) {
    if (auto emptied = part.StartOver(); !emptied) {
      Fail(emptied.error().text, false);
      return false;
    }
  }
  const Decision& d = c.decision;
  const std::int64_t total = d.expected;
  if (total >= 0) {
    // Kept when it has a validator. Best effort: a record that cannot be written now is tried
    // again as the run ends.
    (void)part.Keep(fs::PartialRecord{key_, run_.kept ? d.validator : std::string(), total, {}});
    source_ = part.source();
  }
  if (tracker_) {
    tracker_->Restart(std::max<std::int64_t>(total, 0));
  } else {
    tracker_ = std::make_shared<progress::Tracker>(message_, std::max<std::int64_t>(total, 0));
    t_.pw.AppendTracker(tracker_);
  }
  c.taken = c.streams = true;
  c.first = c.at = 0;
  // A stream of unknown length is written in order; an empty file is whole as it ends.
  if (!source_ || total == 0) return true;
  plan_.emplace(part.missing(), a.connections, t_.split.min_piece, t_.resume);
  c.id = plan_->AdoptRunning({0, total}, part.missing());
  if (a.connections > 1) {
    // The whole length up front: a full disk shows now, not at 90 %.
    if (auto reserved = part.Reserve(total); !reserved) {
      Fail(reserved.error().text, false);
      return false;
    }
    // The other connections start now, before this one has run off with the file.
    TopUp(t_.clock.Now());
  }
  return true;
}

bool Engine::Body(Conn& c, std::string_view chunk) {
  if (c.settled || !c.taken) return false;
  fs::PartialFile& part = t_.part;
  c.window_bytes += static_cast<std::int64_t>(chunk.size());
  c.received += static_cast<std::int64_t>(chunk.size());
  // Nothing is written past the answer's own promise.
  const std::int64_t promised = c.decision.expected;
  const bool over = promised >= 0 && c.at + static_cast<std::int64_t>(chunk.size()) > promised;
  std::string_view data =
      over ? chunk.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(promised - c.at, 0)))
           : chunk;
  auto write = [&](std::int64_t at, std::string_view bytes) {
    if (auto wrote = part.Write(at, bytes); !wrote) {
      c.stop = Ending::kDisk;
      c.why = std::move(wrote.error().text);
      return false;
    }
    if (tracker_) tracker_->Increment(static_cast<std::int64_t>(bytes.size()));
    return true;
  };
  if (!c.id) {
    // A stream of unknown length: every byte in order.
    if (!write(c.at, data)) return false;
    c.at += static_cast<std::int64_t>(data.size());
  }
  while (c.id && !data.empty()) {
    const Span span = plan_->span(*c.id);
    const std::int64_t pos = plan_->position(*c.id, missing());
    if (pos == span.end) {
      // Its span is written; an answer that runs on may go on with what follows.
      const auto more = c.streams ? plan_->Extend(*c.id, missing(), c.skips) : std::nullopt;
      if (!more) {
        WrittenWhole(c);
        return false;
      }
      continue;
    }
    if (c.at < pos) {
      // Bytes another connection has written: dropped.
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(pos - c.at, data.size()));
      data.remove_prefix(n);
      c.at += static_cast<std::int64_t>(n);
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(span.end - pos, data.size()));
    if (!write(pos, data.substr(0, n))) return false;
    data.remove_prefix(n);
    c.at += static_cast<std::int64_t>(n);
  }
  if (over) {
    c.stop = Ending::kOverrun;
    c.why = "the server sent more than the " + std::to_string(promised) + " bytes it announced";
    return false;
  }
  // Its span written just as its answer ends: the end is the answer's own.
  if (c.id && plan_->position(*c.id, missing()) == plan_->span(*c.id).end && c.at != promised) {
    const auto more = c.streams ? plan_->Extend(*c.id, missing(), c.skips) : std::nullopt;
    if (!more) {
      WrittenWhole(c);
      return false;
    }
  }
  return true;
}

// The connection's span is written: it is done, and a twin still asking for the same bytes
// has lost.
void Engine::WrittenWhole(Conn& c) {
  c.settled = true;
  // What a healthy connection does: its rate over its last window, or over its whole life
  // when that was shorter than a window.
  const double lived = std::chrono::duration<double>(t_.clock.Now() - c.began).count();
  const double rate = c.rate >= 0 ? c.rate
                      : lived > 0 ? static_cast<double>(c.received) / lived
                                  : -1;
  if (rate >= 0) {
    finished_rates_.push_back(rate);
    if (finished_rates_.size() > kRatesKept) finished_rates_.erase(finished_rates_.begin());
  }
  const std::optional<SegmentPlan::Id> twin = plan_->Finished(*c.id, missing());
  c.id.reset();
  if (!twin) return;
  if (auto it = std::find_if(conns_.begin(), conns_.end(),
                             [&](const auto& e) { return e.second->id == twin; });
      it != conns_.end()) {
    multi_.Cancel(it->first);
    conns_.erase(it);
  }
}

std::optional<RetryPolicy::Pause> Engine::AskAgain(Conn& c, const Action& a) {
  last_why_ = a.text;
  if (!c.id) return std::nullopt;
  const auto pause = plan_->Retry(*c.id, missing(), t_.clock.Now(), a.retry_after);
  c.id.reset();
  // A connection that falls short while others go on is the download going on: only a
  // download that stops shows it.
  if (!pause || AnyOther(c) || retry_lines_ >= kMostRetryLines) return pause;
  ++retry_lines_;
  t_.pw.PrintLine("Download interrupted at " + progress::FormatBytes(t_.part.present()) + " (" +
                  a.text + "); resuming in " + progress::FormatDuration(pause->pause) +
                  " (attempt " + std::to_string(pause->attempt) + " of " +
                  std::to_string(pause->attempts) + ")");
  return pause;
}

void Engine::Ended(Conn& c, const http::HttpResult<long>& result) {
  if (c.settled) return;
  Event e;
  if (c.stop) {
    e.ending = *c.stop;
    e.why = c.why;
  } else if (!result) {
    const http::Failure& f = result.error();
    e.ending = f.kind == http::Failure::Kind::TooLarge    ? Ending::kTooLarge
               : f.kind == http::Failure::Kind::Transport ? Ending::kNoAnswer
                                                          : Ending::kShort;
    e.why = utils::RequestFailure(f, utils::Wording::kNetworkHint,
                                  run_.shown ? "" : utils::kNetworkError)
                .text;
  } else if (!c.id) {
    // A stream written in order: whole once its body has ended, if it said how long.
    const std::int64_t expected = c.decision.expected;
    e.ending = expected >= 0 && c.at != expected ? Ending::kShort : Ending::kBodyEnded;
    e.why = http::BodyEndedEarly(c.at, expected);
  } else if (plan_->position(*c.id, missing()) == plan_->span(*c.id).end) {
    e.ending = Ending::kSpanWritten;
  } else {
    e.ending = Ending::kShort;
    e.why = http::BodyEndedEarly(c.at - c.first, c.decision.expected - c.first);
  }
  (void)Apply(c, Judge(c, e));
}

void Engine::Start(std::optional<SegmentPlan::Grant> grant) {
  auto c = std::make_unique<Conn>();
  const std::int64_t total = source_ ? source_->total : 0;
  const std::string validator = source_ ? source_->validator : std::string();
  if (grant) {
    c->id = grant->id;
    if (run_.phase == Phase::kFallBack) {
      // The whole file, which must be the one kept: it streams past what is on disk.
      c->asked = {.total = total, .validator = validator};
    } else {
      // One connection on the tail of the file asks for the rest as a single stream always has.
      const bool open = grant->span.end == total && plan_->allowed() == 1;
      c->asked = {.from = grant->span.start,
                  .last = open ? -1 : grant->span.end - 1,
                  .total = total,
                  .validator = validator};
    }
  } else if (run_.phase == Phase::kConfirmEnd) {
    // Every byte is on disk: a request past the end, which a file still the same refuses.
    c->asked = {.from = total, .last = -1, .total = total, .validator = validator};
  }
  c->first = c->at = c->asked.from;
  http::Request request{"GET", t_.url, {}, {}};
  request.accept_gzip = false;       // the bytes as stored, so that ranges and counts match
  request.pace = http::Pace::kFile;  // no ceiling; below the floor for the stall limit: stalled
  if (c->asked.ranged()) {
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(c->asked.from) + "-" +
                      (c->asked.last >= 0 ? std::to_string(c->asked.last) : std::string())});
    request.headers.push_back({"If-Range", validator});
  }
  c->began = c->window = t_.clock.Now();
  c->sink = std::make_unique<Sink>(*this, *c);
  c->mid = multi_.Add(request, *c->sink);
  conns_.emplace(c->mid, std::move(c));
}

void Engine::TopUp(TimePoint now) {
  if (outcome_ || run_.phase == Phase::kComplete) return;
  const bool ranges = plan_ && (run_.phase == Phase::kFetching || run_.phase == Phase::kFirst ||
                                run_.phase == Phase::kFallBack);
  if (!ranges) {
    // Until the file is known (the first answer of a fresh run, the whole file again, a check
    // past its end) one request.
    if (conns_.empty() && now >= not_before_) Start(std::nullopt);
    return;
  }
  // A resumed run asks first for the first range missing, alone (the plan allows one until
  // its answer has come).
  SegmentPlan::Pace pace;
  std::vector<double> rates = finished_rates_;
  for (const auto& [mid, c] : conns_) {
    if (!c->id || c->rate < 0 || now - c->began < 2 * kSampleEvery) continue;
    pace.rate[*c->id] = c->rate;
    rates.push_back(c->rate);
  }
  pace.typical = Median(std::move(rates));
  if (run_.phase == Phase::kFallBack) {
    if (conns_.empty()) {
      if (auto grant = plan_->First(missing(), now)) Start(grant);
    }
    return;
  }
  while (auto grant = plan_->Next(missing(), now, pace)) Start(grant);
}

void Engine::Cancel(const Conn* keep) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second.get() == keep) {
      ++it;
      continue;
    }
    multi_.Cancel(it->first);
    it = conns_.erase(it);
  }
}

void Engine::Fail(const std::string& text, bool plain) {
  if (outcome_) return;
  Cancel(current_);
  const std::string line = plain ? text : std::string(kCopyFailed) + " " + text;
  t_.pw.PrintLine(line);
  if (tracker_) {
    tracker_->MarkAsErrored();
  } else {
    t_.pw.Stop();
  }
  outcome_ = Shown(line);
}

Result<void> Engine::Commit() {
  ShowResumed();
  if (auto committed = t_.part.Commit(); !committed) {
    // Shown by Download once the renderer has drawn the tracker's final line, below it.
    tracker_->MarkAsErrored();
    return tarn::Fail(std::string(kCopyFailed) + " " + committed.error().text);
  }
  tracker_->MarkAsDone();
  return {};
}

// The tracker of a run that continues a kept file, shown with a line that says so.
void Engine::ShowResumed() {
  if (tracker_) return;
  const std::int64_t at = t_.part.present();
  const std::int64_t total = source_ ? source_->total : at;
  t_.pw.PrintLine("Resuming the download at " + progress::FormatBytes(at) + " of " +
                  progress::FormatBytes(total));
  tracker_ = std::make_shared<progress::Tracker>(message_, total, at);
  t_.pw.AppendTracker(tracker_);
}

// Each connection's rate over its last window, and from them how long the download still
// takes: the connection that needs longest for what it holds, or all of them together for what
// nobody holds yet, whichever is later.
void Engine::Sample(TimePoint now) {
  if (now - last_sample_ < kSampleEvery) return;
  last_sample_ = now;
  double total_rate = 0;
  double longest = 0;
  bool known = plan_.has_value() && tracker_ != nullptr;
  for (auto& [mid, c] : conns_) {
    const double seconds = std::chrono::duration<double>(now - c->window).count();
    if (seconds <= 0) continue;
    c->rate = static_cast<double>(c->window_bytes) / seconds;
    c->window = now;
    c->window_bytes = 0;
    if (!c->id || !plan_) continue;
    total_rate += c->rate;
    const auto ahead =
        static_cast<double>(plan_->span(*c->id).end - plan_->position(*c->id, missing()));
    if (ahead <= 0) continue;
    if (c->rate <= 0) {
      known = false;
      continue;
    }
    longest = std::max(longest, ahead / c->rate);
  }
  // One stream's ETA follows its rate so far, as the tracker reckons it.
  if (!known || !run_.segmented || total_rate <= 0) return;
  const auto unassigned = static_cast<double>(plan_->Unassigned(missing()).bytes());
  const double left = std::max(longest, unassigned / total_rate);
  tracker_->Estimate(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)));
}

Result<void> Engine::Run() {
  Begin();
  for (;;) {
    if (outcome_) return *outcome_;
    if (conns_.empty()) {
      if (run_.phase == Phase::kComplete ||
          (run_.phase == Phase::kFetching && plan_ && plan_->done(missing()))) {
        return Commit();
      }
      if (plan_ && plan_->stuck(missing())) {
        Fail(last_why_.empty() ? "no connection is left to fetch the rest" : last_why_, false);
        continue;
      }
    }
    const auto now = t_.clock.Now();
    Sample(now);
    TopUp(now);
    if (outcome_) continue;
    std::optional<TimePoint> wake = plan_ ? plan_->wake(missing()) : std::nullopt;
    if (not_before_ > now) wake = not_before_;
    if (conns_.empty() && !wake) {
      Fail(last_why_.empty() ? "no connection is left to fetch the rest" : last_why_, false);
      continue;
    }
    auto timeout = std::chrono::milliseconds(1000);
    if (wake) {
      timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now),
                           std::chrono::milliseconds(0), timeout);
    }
    for (auto& ended : multi_.Run(timeout)) {
      if (outcome_) break;
      auto it = conns_.find(ended.id);
      if (it == conns_.end()) continue;
      std::unique_ptr<Conn> c = std::move(it->second);
      conns_.erase(it);
      Ended(*c, ended.result);
    }
  }
}

}  // namespace

Result<void> fetchResumable(const Transfer& transfer) {
  Engine engine(transfer);
  return engine.Run();
}

}  // namespace tarn::transfer
