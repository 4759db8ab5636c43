#include "pkg/transfer/core.h"

#include <algorithm>
#include <utility>

#include "pkg/utils/errors.h"
#include "platform/core/overload.h"
#include "platform/fs/record.h"
#include "platform/progress/progress.h"

namespace tarn::transfer {
namespace {

constexpr std::string_view kCopyFailed = "Download failed. error: ";
constexpr std::string_view kNoneLeft = "no connection is left to fetch the rest";
// No run prints more retry lines than fit on a screen; the failure line says the last cause.
constexpr int kMostRetryLines = 20;

}  // namespace

Core::Core(CoreOptions options, const fs::RangeSet& missing)
    : o_(std::move(options)), missing_(missing) {}

void Core::Handle(TimePoint now, const Event& event, std::vector<Command>& out) {
  if (over()) return;
  std::visit(Overload{[&](const Began& e) { OnBegan(now, e, out); },
                      [&](const Answered& e) { OnAnswered(now, e, out); },
                      [&](const Arrived& e) { OnArrived(now, e, out); },
                      [&](const Ended& e) { OnEnded(now, e, out); },
                      [&](const Done& e) { OnDone(now, e, out); },
                      [&](const Woken&) { OnWoken(now, out); }},
             event);
  Settle(now, out);
  expiry_ = NextWake(now);
}

// ---- What an earlier run left ----

void Core::OnBegan(TimePoint now, const Began& b, std::vector<Command>& out) {
  keepable_ = b.keepable;
  fresh_ = b.size == 0 && !b.record;
  const auto& rec = b.record;
  // What an earlier run left is continued only when its record vouches for it in full.
  if (keepable_ && rec && rec->url == o_.key && Sendable(rec->validator) &&
      !rec->validator.starts_with("W/") && rec->total > 0 && fs::PresentBytes(*rec) > 0) {
    file_ = File{rec->total, rec->validator};
    pending_ = {.what = Awaiting::kAdopt};
    out.push_back(Adopt{*rec});
    return;
  }
  if (!fresh_) {
    pending_ = {.what = Awaiting::kCleared};
    out.push_back(StartOver{});
    return;
  }
  RunState first = run_;
  first.phase = Phase::kFirst;
  Enter(first);
  Open(now, Asked{}, out);
}

void Core::OnDone(TimePoint now, const Done& d, std::vector<Command>& out) {
  const Pending p = std::exchange(pending_, {});
  switch (p.what) {
    case Awaiting::kNothing:
      return;
    case Awaiting::kAdopt: {
      if (d.error) {
        // A record that does not fit its file: nothing of it is kept.
        file_.reset();
        pending_ = {.what = Awaiting::kCleared};
        out.push_back(StartOver{});
        return;
      }
      fresh_ = false;
      RunState kept = run_;
      kept.kept = true;
      kept.phase = missing_.empty() ? Phase::kConfirmEnd : Phase::kFirst;
      Enter(kept);
      // One request until the first answer shows how the host serves ranges.
      if (!missing_.empty()) {
        plan_.emplace(missing_, 1, o_.split.min_piece, o_.resume);
      }
      return;
    }
    case Awaiting::kCleared: {
      fresh_ = !d.error;
      RunState first = run_;
      first.phase = Phase::kFirst;
      Enter(first);
      Open(now, Asked{}, out);
      return;
    }
    case Awaiting::kNewFile:
      if (d.error) return Fail(d.error->text, false, out);
      fresh_ = true;
      return Name(p.conn, p.connections, out);
    case Awaiting::kKeep: {
      Conn& c = conns_.at(p.conn);
      if (d.error) {
        // A file that cannot be named is written in order, and not kept.
        RunState unkept = run_;
        unkept.kept = false;
        Enter(unkept);
        return;
      }
      fresh_ = false;
      const std::int64_t total = c.decision.expected;
      file_ = File{total, run_.kept ? c.decision.validator : std::string()};
      if (total == 0) return;  // an empty file is whole as its answer ends
      plan_.emplace(missing_, p.connections, o_.split.min_piece, o_.resume);
      c.claim = plan_->AdoptRunning({0, total}, missing_);
      c.state = State::kWriting;
      if (p.connections > 1) {
        // The whole length up front: a full disk shows now, not at 90 %.
        pending_ = {.what = Awaiting::kReserve};
        out.push_back(Reserve{total});
      }
      return;
    }
    case Awaiting::kReserve:
      if (d.error) Fail(d.error->text, false, out);
      return;
    case Awaiting::kRestart:
      if (d.error) return Fail(d.error->text, false, out);
      fresh_ = true;
      return;
    case Awaiting::kWrite:
      if (d.error) return Fail(d.error->text, false, out);
      fresh_ = false;
      pending_.chunk = p.chunk;
      return Place(now, out);
    case Awaiting::kCommit: {
      RunState over = run_;
      over.phase = Phase::kOver;
      Enter(over);
      if (d.error) {
        out.push_back(Finish{std::string(kCopyFailed) + " " + d.error->text, false});
      } else {
        out.push_back(Finish{});
      }
      return;
    }
  }
}

// ---- Answers ----

void Core::OnAnswered(TimePoint now, const Answered& a, std::vector<Command>& out) {
  auto it = conns_.find(a.conn);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  c.decision = Decide(c.asked, a.head);
  if (c.decision.status == 429 || c.decision.status == 503) {
    // The host asked for a pause: no new request of this run goes before it is over, whatever
    // range it would ask for.
    std::chrono::milliseconds pause =
        o_.resume.backoff.empty() ? std::chrono::milliseconds(0) : o_.resume.backoff.front();
    if (c.decision.retry_after) {
      pause = std::max(pause, std::min<std::chrono::milliseconds>(*c.decision.retry_after,
                                                                  o_.resume.retry_after_cap));
    }
    hold_until_ = std::max(hold_until_, now + pause);
  }
  Apply(now, a.conn, Step(run_, ViewOf(a.conn), ConnEvent{.head = c.decision}), false, out);
}

void Core::OnEnded(TimePoint now, const Ended& e, std::vector<Command>& out) {
  auto it = conns_.find(e.conn);
  if (it == conns_.end()) return;
  const Conn& c = it->second;
  ConnEvent ev;
  if (e.failure) {
    const http::Failure& f = *e.failure;
    ev.ending = f.kind == http::Failure::Kind::TooLarge    ? Ending::kTooLarge
                : f.kind == http::Failure::Kind::Transport ? Ending::kNoAnswer
                                                           : Ending::kShort;
    ev.hung_up = f.hung_up;
    ev.why = utils::RequestFailure(f, utils::Wording::kNetworkHint,
                                   run_.shown ? "" : utils::kNetworkError)
                 .text;
  } else if (c.state == State::kInOrder) {
    // A stream written in order: whole once its body has ended, if it said how long.
    const std::int64_t expected = c.decision.expected;
    ev.ending = expected >= 0 && c.at != expected ? Ending::kShort : Ending::kBodyEnded;
    ev.why = http::BodyEndedEarly(c.at, expected);
  } else if (c.state == State::kWriting &&
             plan_->position(*c.claim, missing_) == plan_->span(*c.claim).end) {
    ev.ending = Ending::kSpanWritten;
  } else {
    const std::int64_t first = c.decision.whole ? 0 : c.asked.from;
    ev.ending = Ending::kShort;
    ev.why = http::BodyEndedEarly(c.at - first, c.decision.expected - first);
  }
  Apply(now, e.conn, Step(run_, ViewOf(e.conn), ev), true, out);
}

// Carries out what Step said of connection `id`: the one place where an answer is taken or a
// connection stops. `ended`: its transfer has ended already.
void Core::Apply(TimePoint now, ConnId id, const Action& a, bool ended, std::vector<Command>& out) {
  const bool was_shown = run_.shown;
  const Phase was = run_.phase;
  Enter(a.run);
  if (!a.line.empty()) out.push_back(Line{a.line});
  Conn& c = conns_.at(id);
  bool goes_on = false;
  switch (a.act) {
    case Act::kWrite:
      c.state = State::kWriting;
      c.at = c.asked.from;
      c.meter.Start(now);
      if (!was_shown) ShowFile(out);
      goes_on = true;
      if (was == Phase::kFirst && a.connections > 1) {
        // The first answer of a resumed run served its range: the rest may come over
        // several connections, the whole length given first.
        plan_->Allow(a.connections, missing_);
        pending_ = {.what = Awaiting::kReserve};
        out.push_back(Reserve{file_->total});
      }
      break;
    case Act::kNewFile:
      NewFile(now, id, a.connections, out);
      goes_on = true;
      break;
    case Act::kStream:
      // The same file whole from byte 0: only what is missing is written.
      c.state = State::kWriting;
      c.at = 0;
      c.meter.Start(now);
      if (!was_shown) ShowFile(out);
      goes_on = true;
      break;
    case Act::kFinished:
      Finished(now, id, out);
      break;
    case Act::kAskAgain:
    case Act::kFallBack:
    case Act::kConfirmEnd:
      Again(now, c, a, out);
      break;
    case Act::kOneFewer:
    case Act::kNoMore:
      if (c.claim) plan_->GiveBack(*c.claim, missing_, now, a.act == Act::kOneFewer);
      c.claim.reset();
      if (a.act == Act::kNoMore && plan_) plan_->NoMoreConnections();
      break;
    case Act::kDropTwin:
      plan_->DropTwin(*c.claim, now, a.retry_after, a.refused);
      c.claim.reset();
      break;
    case Act::kRestartWhole:
      c.claim.reset();
      DropAllBut(id, out);
      plan_.reset();
      file_.reset();
      pending_ = {.what = Awaiting::kRestart};
      out.push_back(StartOver{});
      break;
    case Act::kComplete:
      if (c.claim && plan_) plan_->GiveBack(*c.claim, missing_, now, false);
      c.claim.reset();
      break;
    case Act::kFail:
      return Fail(a.text, a.plain, out);
  }
  if (!goes_on) {
    if (!ended) out.push_back(Cancel{id});
    conns_.erase(id);
  }
}

// A new file from byte 0 on connection `id`: whatever any other writes is no longer wanted,
// and nothing of an earlier file stays.
void Core::NewFile(TimePoint now, ConnId id, int connections, std::vector<Command>& out) {
  Conn& c = conns_.at(id);
  c.claim.reset();
  DropAllBut(id, out);
  plan_.reset();
  file_.reset();
  c.state = State::kInOrder;
  c.at = 0;
  c.meter.Start(now);
  if (next_sample_ <= now) next_sample_ = now + kWindow;
  out.push_back(Show{std::max<std::int64_t>(c.decision.expected, 0), 0});
  if (!fresh_) {
    pending_ = {.what = Awaiting::kNewFile, .conn = id, .connections = connections};
    out.push_back(StartOver{});
    return;
  }
  Name(id, connections, out);
}

// The new file is cleared: it is named, and kept when it has a validator. A body of unknown
// length is written in order and named by nothing.
void Core::Name(ConnId id, int connections, std::vector<Command>& out) {
  const Conn& c = conns_.at(id);
  const std::int64_t total = c.decision.expected;
  if (total < 0) return;
  pending_ = {.what = Awaiting::kKeep, .conn = id, .connections = connections};
  out.push_back(
      Keep{fs::PartialRecord{o_.key, run_.kept ? c.decision.validator : std::string(), total, {}}});
}

// A connection fell short: its attempt counts on its range, or, for a request of the whole
// file (the fall-back, the file again, the end confirmed), on the run's own budget of those,
// where progress is any new byte on disk. The range waits out its pause; only a download that
// stops shows it.
void Core::Again(TimePoint now, Conn& c, const Action& a, std::vector<Command>& out) {
  last_why_ = a.text;
  const bool alone = conns_.size() == 1;
  const bool whole = run_.phase == Phase::kFallBack || run_.phase == Phase::kWholeAgain ||
                     run_.phase == Phase::kConfirmEnd;
  std::optional<RetryPolicy::Pause> pause;
  if (c.claim && (!whole || a.act == Act::kFallBack)) {
    const std::int64_t at = plan_->position(*c.claim, missing_);
    pause = plan_->Retry(*c.claim, missing_, now, a.retry_after);
    if (!pause && a.refused && a.act == Act::kAskAgain) {
      // A range the host would not serve is given up on ranges: the whole file is its last
      // attempt, once nothing else runs.
      lone_ = plan_->Budget(at);
      if (lone_) lone_->Rebase(Present(&c));
      RunState fall = run_;
      fall.phase = Phase::kFallBack;
      fall.ranges_refused = true;
      Enter(fall);
      if (!o_.resume.backoff.empty()) not_before_ = now + o_.resume.backoff.back();
      c.claim.reset();
      return;
    }
    if (a.act == Act::kFallBack) {
      // The whole file takes over the range's attempts, counted from here in bytes on disk.
      if (!pause) return Fail(a.text, false, out);
      lone_ = plan_->Budget(at);
      if (lone_) lone_->Rebase(Present(&c));
      not_before_ = now + pause->pause;
    }
  } else {
    if (c.claim) plan_->GiveBack(*c.claim, missing_, now, false);
    const std::int64_t present = Present(&c);
    if (!lone_) lone_.emplace(o_.resume, now, present);
    pause = lone_->After(now, present, a.retry_after);
    if (!pause) return Fail(a.text, false, out);
    not_before_ = now + pause->pause;
  }
  c.claim.reset();
  if (pause && alone) RetryLine(a.text, *pause, out);
}

void Core::RetryLine(const std::string& why, const RetryPolicy::Pause& pause,
                     std::vector<Command>& out) {
  if (retry_lines_ >= kMostRetryLines) return;
  ++retry_lines_;
  out.push_back(Line{"Download interrupted at " + progress::FormatBytes(Present(nullptr)) + " (" +
                     why + "); resuming in " + progress::FormatDuration(pause.pause) +
                     " (attempt " + std::to_string(pause.attempt) + " of " +
                     std::to_string(pause.attempts) + ")"});
}

// ---- The run as a whole ----

void Core::OnWoken(TimePoint now, std::vector<Command>& out) {
  if (now < next_sample_) return;
  Sample(now, out);
  DropSlowTwins(now, out);
}

// A twin as slow as the connection it relieves (stalled, or trickling itself) relieves
// nothing: it goes as a failed twin, and another may be tried after its pause.
void Core::DropSlowTwins(TimePoint now, std::vector<Command>& out) {
  if (!plan_) return;
  const SegmentPlan::Pace pace = PaceNow(now);
  std::vector<ConnId> slow;
  for (const auto& [id, c] : conns_) {
    if (c.state != State::kWriting || !Twin(c) || !c.meter.judged(now)) continue;
    if (c.meter.rate * SegmentPlan::kSlowBy < pace.typical) slow.push_back(id);
  }
  for (const ConnId id : slow) {
    plan_->DropTwin(*conns_.at(id).claim, now, std::nullopt, false);
    conns_.at(id).claim.reset();
    Drop(id, out);
  }
}

// After every event: the file goes in place once every byte is on disk and the host agreed, a
// run that cannot go on fails, and free connections are put to work.
void Core::Settle(TimePoint now, std::vector<Command>& out) {
  if (over() || pending_.what != Awaiting::kNothing) return;
  if (conns_.empty()) {
    // Every byte on disk is the file the host agreed to, unless the end is still to be
    // confirmed (an answer that went wrong after the last byte).
    const bool whole =
        run_.phase == Phase::kComplete ||
        (run_.phase != Phase::kConfirmEnd && file_ && plan_ && missing_.empty() && run_.shown);
    if (whole) return Commit(out);
    if (plan_ && run_.phase != Phase::kFallBack && plan_->stuck(missing_)) {
      return Fail(last_why_.empty() ? std::string(kNoneLeft) : last_why_, false, out);
    }
  }
  TopUp(now, out);
  if (!over() && pending_.what == Awaiting::kNothing && conns_.empty() && !NextWake(now)) {
    Fail(last_why_.empty() ? std::string(kNoneLeft) : last_why_, false, out);
  }
}

void Core::TopUp(TimePoint now, std::vector<Command>& out) {
  if (now < hold_until_) return;
  switch (run_.phase) {
    case Phase::kFirst:
    case Phase::kFetching: {
      if (!plan_ || !file_) return;
      const SegmentPlan::Pace pace = PaceNow(now);
      while (auto grant = plan_->Next(missing_, now, pace)) Start(now, *grant, out);
      return;
    }
    case Phase::kFallBack:
      if (!conns_.empty() || !plan_ || now < not_before_) return;
      if (auto grant = plan_->First(missing_)) Start(now, *grant, out);
      return;
    case Phase::kWholeAgain:
      if (conns_.empty() && now >= not_before_) Open(now, Asked{}, out);
      return;
    case Phase::kConfirmEnd:
      if (!conns_.empty() || now < not_before_ || !file_) return;
      // Every byte is on disk: a request past the end, which a file still the same refuses;
      // or, where that cannot tell, the whole file, whose head alone says it.
      if (run_.ranges_refused) {
        Open(now, Asked{.total = file_->total, .validator = file_->validator}, out);
      } else {
        Open(now,
             Asked{.from = file_->total,
                   .last = -1,
                   .total = file_->total,
                   .validator = file_->validator},
             out);
      }
      return;
    default:
      return;
  }
}

void Core::Start(TimePoint now, const SegmentPlan::Grant& grant, std::vector<Command>& out) {
  Asked asked{.total = file_->total, .validator = file_->validator};
  if (run_.phase != Phase::kFallBack && !grant.whole) {
    // One connection on the tail of the file asks for the rest as a single stream always has.
    const bool open = grant.span.end == file_->total && plan_->allowed() == 1;
    asked.from = grant.span.start;
    asked.last = open ? -1 : grant.span.end - 1;
  }
  const ConnId id = Open(now, asked, out);
  conns_.at(id).claim = grant.id;
}

ConnId Core::Open(TimePoint now, Asked asked, std::vector<Command>& out) {
  const ConnId id = next_++;
  Conn c;
  c.asked = asked;
  c.asked_at = now;
  conns_.emplace(id, std::move(c));
  out.push_back(Ask{id, std::move(asked)});
  return id;
}

void Core::Drop(ConnId id, std::vector<Command>& out) {
  out.push_back(Cancel{id});
  conns_.erase(id);
}

void Core::DropAllBut(std::optional<ConnId> keep, std::vector<Command>& out) {
  std::vector<ConnId> ids;
  for (const auto& [id, c] : conns_) {
    if (id != keep) ids.push_back(id);
  }
  for (const ConnId id : ids) Drop(id, out);
}

// Each connection's rate over its last window, and from them how long the download still
// takes: the span that needs longest (a twin pair by its faster half), or all of them together
// for what nobody holds yet, whichever is later. One stream's ETA follows its rate so far, as
// the tracker reckons it.
void Core::Sample(TimePoint now, std::vector<Command>& out) {
  next_sample_ = now + kWindow;
  for (auto& [id, c] : conns_) {
    if (c.state != State::kAsking) c.meter.Sample(now);
  }
  if (!plan_ || !plan_->split() || !run_.shown) return;
  std::vector<Ahead> spans;
  for (const auto& [id, c] : conns_) {
    if (c.state != State::kWriting || !c.claim || Twin(c)) continue;
    double rate = std::max(c.meter.rate, 0.0);
    if (c.meter.rate < 0) rate = 0;
    if (const auto partner = plan_->partner(*c.claim)) {
      if (const auto other = ByClaim(*partner)) {
        rate = std::max(rate, conns_.at(*other).meter.rate);
      }
    }
    spans.push_back({plan_->span(*c.claim).end - plan_->position(*c.claim, missing_), rate});
  }
  if (const auto left = Estimate(spans, plan_->Unassigned(missing_).bytes())) {
    out.push_back(Eta{*left});
  }
}

void Core::Commit(std::vector<Command>& out) {
  if (!run_.shown) {
    RunState shown = run_;
    shown.shown = true;
    Enter(shown);
    ShowFile(out);
  }
  pending_ = {.what = Awaiting::kCommit};
  out.push_back(transfer::Commit{});
}

void Core::Fail(const std::string& text, bool plain, std::vector<Command>& out) {
  DropAllBut(std::nullopt, out);
  RunState over = run_;
  over.phase = Phase::kOver;
  Enter(over);
  pending_ = {};
  out.push_back(Finish{plain ? text : std::string(kCopyFailed) + " " + text, true});
}

// The one place where the run's state changes.
void Core::Enter(const RunState& run) {
  run_ = run;
}

// The tracker of a run that continues a kept file, shown with a line that says so.
void Core::ShowFile(std::vector<Command>& out) {
  const std::int64_t total = file_ ? file_->total : 0;
  const std::int64_t at = Present(nullptr);
  out.push_back(Line{"Resuming the download at " + progress::FormatBytes(at) + " of " +
                     progress::FormatBytes(total)});
  out.push_back(Show{total, at});
}

std::optional<TimePoint> Core::NextWake(TimePoint now) const {
  if (over() || pending_.what != Awaiting::kNothing) return std::nullopt;
  std::optional<TimePoint> first;
  auto consider = [&](TimePoint t) {
    if (t > now && (!first || t < *first)) first = t;
  };
  const bool writing = std::any_of(conns_.begin(), conns_.end(),
                                   [](const auto& e) { return e.second.state != State::kAsking; });
  if (writing) consider(std::max(next_sample_, now + std::chrono::nanoseconds(1)));
  if (plan_ && (run_.phase == Phase::kFirst || run_.phase == Phase::kFetching) &&
      plan_->running() < plan_->allowed()) {
    if (const auto t = plan_->wake(missing_)) consider(*t);
  }
  if ((run_.phase == Phase::kWholeAgain || run_.phase == Phase::kConfirmEnd ||
       run_.phase == Phase::kFallBack) &&
      conns_.empty()) {
    consider(not_before_);
  }
  consider(hold_until_);
  return first;
}

// ---- Reading the state ----

View Core::ViewOf(ConnId id) const {
  const Conn& c = conns_.at(id);
  View v;
  v.ranged = c.asked.ranged();
  v.others = conns_.size() > 1;
  v.twin = Twin(c);
  v.streaming = std::any_of(conns_.begin(), conns_.end(), [&](const auto& e) {
    return e.first != id && e.second.state == State::kWriting && e.second.decision.whole;
  });
  v.strong = file_ && StrongTag(file_->validator);
  v.segmented =
      (plan_ && plan_->split()) || (file_ && !fs::OnlyTailMissing(missing_, file_->total));
  v.fruitless = c.meter.bytes == 0;
  v.keepable = keepable_;
  v.missing = file_ ? missing_.bytes() : 0;
  v.connections = o_.split.connections;
  v.threshold = o_.split.threshold;
  return v;
}

std::optional<ConnId> Core::ByClaim(SegmentPlan::Id claim) const {
  for (const auto& [id, c] : conns_) {
    if (c.claim == claim) return id;
  }
  return std::nullopt;
}

// The later of a twin pair is the twin: a claim's id grows with each grant.
bool Core::Twin(const Conn& c) const {
  if (!c.claim || !plan_) return false;
  const std::optional<SegmentPlan::Id> partner = plan_->partner(*c.claim);
  return partner && *partner < *c.claim;
}

std::int64_t Core::Present(const Conn* c) const {
  if (file_) return file_->total - missing_.bytes();
  return c ? c->at : 0;
}

SegmentPlan::Pace Core::PaceNow(TimePoint now) const {
  SegmentPlan::Pace pace;
  std::vector<double> judged;
  for (const auto& [id, c] : conns_) {
    if (c.state != State::kWriting || !c.claim || !c.meter.judged(now)) continue;
    pace.rate[*c.claim] = c.meter.rate;
    judged.push_back(c.meter.rate);
  }
  pace.typical = typical_.Rate(std::move(judged));
  return pace;
}

}  // namespace tarn::transfer
