/*
 * Plays a set of transfers against a simulated clock. Add settles a request's answer, pace and
 * head time up front and stores the transfer in live_, or puts a failure straight into ended_ when
 * the request is malformed. Run then alternates between delivering what is due and moving the
 * clock to the nearest event. NextOf dates a transfer's next event and Step picks its handler from
 * the same state, so the two must agree. A transfer leaves live_ through End, which queues a
 * result for Run, or through Forget, which reports nothing; both destroy the Live, so a reference
 * to it is dead afterwards.
 */
#include "sim/sim_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/quote.h"
#include "platform/text/size_text.h"

namespace tarn::sim {
namespace {

using std::chrono::nanoseconds;

// Also the size of buffer_: DrawNext clamps to it, and Chunk relies on that when it fills the
// buffer.
constexpr std::int64_t kLargestChunk = 16 << 10;
// The neutral value for std::min over event times; Run caps it with its deadline before moving the
// clock.
constexpr TimePoint kNever = TimePoint::max();

// "Get": how the client names a request in its failures.
std::string MethodWord(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    word += i == 0 ? text::AsciiUpper(method[i]) : text::AsciiLower(method[i]);
  }
  return word;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What the client refuses to send, as it words it; "" when the request may go.
std::string Malformed(const http::Request& request) {
  if (text::HasControl(request.url)) return "invalid control character in URL";
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::ranges::all_of(h.name, IsTokenChar)) {
      return "invalid header field name " + text::Quote(h.name);
    }
    // The length is given because the set holds a NUL, which would otherwise end the literal and
    // go unsearched.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid header field value for " + text::Quote(h.name);
    }
  }
  return "";
}

// "HOST port PORT" of a URL, as a refused connection names where it went.
std::string PeerOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const bool secure = url.starts_with("https");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A ']' after the last colon means the colon belongs to a bracketed IPv6 address: "[::1]" gets
  // the default port, while "[::1]:8080" splits into "[::1]" and "8080".
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    return std::string(rest.substr(0, colon)) + " port " + std::string(rest.substr(colon + 1));
  }
  return std::string(rest) + " port " + (secure ? "443" : "80");
}

// The time `bytes` take at `rate` bytes a second, rounded up, without overflow for any file.
nanoseconds TimeFor(std::int64_t bytes, std::int64_t rate) {
  // Whole seconds and the remainder are scaled apart, since bytes * 1e9 would overflow 64 bits
  // from about 9.2 GB. 3 bytes at 2 a second give 1 s plus 500,000,000 ns; 1 byte at 3 a second
  // rounds up to 333,333,334 ns. The rate must not be zero.
  const std::int64_t whole = bytes / rate;
  const std::int64_t rest = bytes % rate;
  return nanoseconds(whole * 1'000'000'000 + (rest * 1'000'000'000 + rate - 1) / rate);
}

// Puts the request's name before the cause, while Body passes its text on as it is.
http::Failure Transport(const std::string& name, const std::string& cause, bool stalled = false,
                        bool hung_up = false) {
  return http::Failure{.kind = http::Failure::Kind::Transport,
                       .text = name + ": " + cause,
                       .stalled = stalled,
                       .hung_up = hung_up,
                       .request = name};
}

http::Failure Body(const std::string& name, std::string text, bool stalled = false) {
  return http::Failure{.kind = http::Failure::Kind::Body,
                       .text = std::move(text),
                       .stalled = stalled,
                       .request = name};
}

std::string Stamp(nanoseconds elapsed) {
  char text[32];
  // Seconds, then the microseconds within the second: 1,234,567,890 ns prints as 1.234567.
  std::snprintf(text, sizeof text, "[%6" PRId64 ".%06" PRId64 "] ", elapsed.count() / 1'000'000'000,
                elapsed.count() / 1000 % 1'000'000);
  return text;
}

}  // namespace

SimHost::SimHost(SimClock& clock, Random rng, HostPlan plan, std::string url)
    : clock_(clock), rng_(rng), url_(std::move(url)), buffer_(kLargestChunk) {
  SetPlan(std::move(plan));
}

SimHost::~SimHost() = default;

void SimHost::Note(std::string_view line) {
  if (trace_) trace_(Stamp(clock_.Elapsed()) + std::string(line));
}

void SimHost::SetVersion(Version v) {
  current_ = std::move(v);
  if (tracing()) Note("serving " + VersionText(current_));
}

void SimHost::SetPlan(HostPlan plan) {
  plan_ = std::move(plan);
  // A plan without versions leaves the one being served in place.
  if (!plan_.versions.empty()) current_ = plan_.versions.front();
  next_switch_ = 0;
  plan_start_ = clock_.Now();
  plan_requests_ = 0;
  if (tracing()) Note("plan:\n" + plan_.Text() + "serving " + VersionText(current_));
}

void SimHost::Interrupt(TimePoint at) {
  interrupt_ = at;
}

// Looks at the next switch alone. One that waits for a request count gives no time and holds back
// timed ones behind it, just as Switch stops at the first that is not due.
std::optional<TimePoint> SimHost::NextSwitch() const {
  if (next_switch_ >= plan_.switches.size()) return std::nullopt;
  const HostPlan::Switch& s = plan_.switches[next_switch_];
  if (!s.by_time) return std::nullopt;
  return plan_start_ + std::chrono::milliseconds(s.at);
}

// Switches whose time or request count has come, in their order.
void SimHost::Switch(TimePoint now) {
  while (next_switch_ < plan_.switches.size()) {
    const HostPlan::Switch& s = plan_.switches[next_switch_];
    // Add calls this before it counts its own request, so a switch at count 2 has happened by the
    // time the third request is answered.
    const bool due = s.by_time ? now >= plan_start_ + std::chrono::milliseconds(s.at)
                               : plan_requests_ >= static_cast<std::size_t>(s.at);
    if (!due) return;
    ++next_switch_;
    // An index past the plan's versions uses up the switch and changes nothing.
    if (s.to < plan_.versions.size()) SetVersion(plan_.versions[s.to]);
  }
}

SimHost::Id SimHost::Add(const http::Request& request, http::BodySink& sink) {
  const Id id = next_id_++;
  const TimePoint now = clock_.Now();
  const std::string name = MethodWord(request.method) + " " + text::Quote(request.url);
  // A malformed request takes an id and is reported by Run, but it leaves no record in received_,
  // does not count towards the plan's switches, and its sink is never called.
  if (const std::string why = Malformed(request); !why.empty()) {
    ended_.push_back(Ended{id, std::unexpected(Transport(name, why))});
    if (tracing()) Note("#" + std::to_string(id) + " not sent: " + why);
    return id;
  }
  // Before AnswerOf, so that the request is answered from the version due at its arrival.
  Switch(now);
  // The answer, the fork for chunk sizes, the rate and the latency draw from this generator in
  // that order; reordering them changes what a seed replays.
  Random rng = rng_.Fork();
  // live_ does not hold this request yet: with a cap of 2, a third transfer at once is over it.
  // Zero means no cap.
  const bool over_cap = plan_.max_connections != 0 && live_.size() >= plan_.max_connections;
  Answer answer = AnswerOf({request, current_, plan_, over_cap, request.url == url_}, rng);
  ++plan_requests_;

  Received r{.id = id, .at = now, .version = current_, .fault = answer.fault};
  if (const http::Header* h = http::FindHeader(request.headers, "Range")) r.range = h->value;
  if (const http::Header* h = http::FindHeader(request.headers, "If-Range")) r.if_range = h->value;
  r.answer = answer.summary;
  r.file = answer.file;
  received_.push_back(std::move(r));

  // Built after the record is stored, because Connect reads it for the trace, and after the
  // summary and file are copied, because the answer is moved here. The record is kept as an index,
  // since received_ may reallocate as it grows.
  Live l{.id = id,
         .sink = &sink,
         .record = received_.size() - 1,
         .name = name,
         .peer = PeerOf(request.url),
         .answer = std::move(answer),
         .rng = rng.Fork()};
  Connect(l, request, rng);
  // Map nodes stay put, so a sink may Add while Step and its handlers hold a reference to another
  // Live.
  live_.emplace(id, std::move(l));
  return id;
}

// The connection's pace, the client's floor and when the head comes.
void SimHost::Connect(Live& l, const http::Request& request, Random& rng) {
  const TimePoint now = clock_.Now();
  // A maximum below the minimum counts as the minimum, and the floor of 1 keeps TimeFor from
  // dividing by zero.
  l.rate = std::max<std::int64_t>(
      1, rng.Between(plan_.rate_min, std::max(plan_.rate_min, plan_.rate_max)));
  l.limit = request.max_answer;
  l.window = request.pace == http::Pace::kFile ? http::kStallLimit : http::kSlowLimit;
  l.floor = SimFloor(l.window, http::kMinRate);
  // Needed before the first Keep, which reads the last sample without checking that there is one.
  l.floor.Start(now);
  l.moved = now;
  l.next_tick = now + std::chrono::seconds(1);
  const auto latency = std::chrono::duration_cast<nanoseconds>(plan_.latency_max).count();
  l.head_at = now + nanoseconds(rng.Between(0, latency));
  if (tracing()) {
    const Received& r = received_[l.record];
    Note("#" + std::to_string(l.id) + " " + request.method + " range " +
         (r.range.empty() ? "-" : r.range) + " if-range " + r.if_range.value_or("-") + " -> " +
         r.answer + ", " + std::to_string(l.answer.rate ? l.answer.rate : l.rate) +
         " B/s, head after " + std::to_string((l.head_at - now).count() / 1000) + " us");
  }
}

void SimHost::Cancel(Id id) {
  // A transfer that has ended but was not yet returned by Run is dropped here, so its result is
  // never reported.
  std::erase_if(ended_, [id](const Ended& e) { return e.id == id; });
  if (!live_.contains(id)) return;
  if (current_call_ == id) {
    cancelled_in_call_ = true;  // its sink is on the stack: forgotten as the call returns
    return;
  }
  Forget(id, "cancelled");
}

// The id must be in live_: the lookup is not checked. End has the same precondition.
void SimHost::Forget(Id id, std::string why) {
  const auto it = live_.find(id);
  Received& r = received_[it->second.record];
  r.ended = clock_.Now();
  r.end = std::move(why);
  if (tracing())
    Note("#" + std::to_string(id) + " " + r.end + " after " + std::to_string(r.sent) + " bytes");
  live_.erase(it);
}

// Callers must return without touching their Live again, as it is erased here. The result joins
// ended_, which makes Run stop after the current round of deliveries.
void SimHost::End(Id id, http::HttpResult<long> result) {
  const auto it = live_.find(id);
  Received& r = received_[it->second.record];
  r.ended = clock_.Now();
  r.end = result ? "ok " + std::to_string(*result) : result.error().text;
  if (tracing())
    Note("#" + std::to_string(id) + " ended after " + std::to_string(r.sent) + " bytes: " + r.end);
  live_.erase(it);
  ended_.push_back(Ended{id, std::move(result)});
}

std::vector<SimHost::Ended> SimHost::Run(std::chrono::milliseconds timeout) {
  if (in_run_) return {};  // from inside a sink, as Multi refuses it
  in_run_ = true;
  // Clears the flag on every way out, including the throw of Interrupted, so that a later Run is
  // not refused.
  struct Leave {
    bool& in_run;
    ~Leave() { in_run = false; }
  } leave{in_run_};
  // A negative timeout counts as zero: what is due now is delivered and the clock stays where it
  // is.
  const TimePoint deadline = clock_.Now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    // Delivery comes before the deadline check, so events that fall exactly on the deadline still
    // go out in this call.
    DeliverDue(clock_.Now());
    if (!ended_.empty() || clock_.Now() >= deadline) break;
    TimePoint next = std::min(NextEvent(), deadline);
    // A switch already overdue is taken at the present time, so the clock is never asked to go
    // back for it.
    if (const auto s = NextSwitch()) next = std::min(next, std::max(*s, clock_.Now()));
    if (interrupt_ && next >= *interrupt_) {
      clock_.AdvanceTo(*interrupt_);
      // Cleared before the throw, so one Interrupt stops one Run.
      interrupt_.reset();
      while (!live_.empty()) Forget(live_.begin()->first, "interrupted");
      ended_.clear();
      if (tracing()) Note("interrupted");
      throw Interrupted{};
    }
    clock_.AdvanceTo(next);
    // Switches due at the new time take effect before the loop delivers that time's events.
    Switch(clock_.Now());
  }
  return std::exchange(ended_, {});
}

TimePoint SimHost::NextEvent() const {
  TimePoint next = kNever;
  for (const auto& [id, l] : live_) next = std::min(next, NextOf(l));
  return next;
}

// Every transfer's events due by `now`, in the order of their ids; a transfer added by a sink
// meanwhile has its turn too.
void SimHost::DeliverDue(TimePoint now) {
  // The walk resumes by id rather than by iterator, because Step may erase this transfer and its
  // sink may cancel others. New ids are higher than all earlier ones, so added transfers lie
  // ahead.
  for (auto it = live_.begin(); it != live_.end();) {
    const Id id = it->first;
    Step(id, now);
    it = live_.upper_bound(id);
  }
}

void SimHost::Step(Id id, TimePoint now) {
  for (;;) {
    // Looked up afresh each round, since the handler of the round before may have ended the
    // transfer.
    const auto it = live_.find(id);
    if (it == live_.end()) return;
    Live& l = it->second;
    if (NextOf(l) > now) return;
    // When several events fall on the same time, a head or chunk goes before the floor's look.
    // Tick is left for last because, past the check above, it is then the event that is due; it
    // sets next_tick a second on, so the loop advances.
    const bool connects =
        l.answer.kind == Answer::Kind::kRefused || l.answer.kind == Answer::Kind::kHangUp;
    if (connects && l.head_at <= now) {
      if (l.answer.kind == Answer::Kind::kRefused) {
        End(id,
            std::unexpected(Transport(l.name, "connect to " + l.peer + ": connection refused")));
      } else {
        End(id, std::unexpected(Transport(
                    l.name, "the server closed the connection without answering", false, true)));
      }
    } else if (!l.headed && l.answer.kind == Answer::Kind::kHead && l.head_at <= now) {
      Head(l, now);
    } else if (l.headed && l.pos < l.answer.last() && ChunkAt(l) <= now) {
      Chunk(l, now);
    } else {
      Tick(l, now);
    }
  }
}

TimePoint SimHost::NextOf(const Live& l) const {
  // With an inactive floor, an answer that never sends a head or that stalls has no event at all,
  // and Run simply reaches its deadline.
  const TimePoint tick = l.floor.active() ? l.next_tick : kNever;
  switch (l.answer.kind) {
    case Answer::Kind::kRefused:
    case Answer::Kind::kHangUp:
      return l.head_at;
    case Answer::Kind::kNoHead:
      return tick;
    case Answer::Kind::kHead:
      break;
  }
  if (!l.headed) return std::min(l.head_at, tick);
  if (l.pos < l.answer.last()) return std::min(ChunkAt(l), tick);
  return tick;  // a stalled body: only the floor ends it
}

TimePoint SimHost::ChunkAt(const Live& l) const {
  // Counted from the start of the body, not from the last chunk, so rounding does not add up. At
  // 1000 bytes a second with 500 delivered and 700 next, the chunk is due 1.2 s after the head.
  return l.body_from + TimeFor(l.pos + l.next, l.answer.rate ? l.answer.rate : l.rate);
}

// The next chunk: up to a second of the pace, never more than 16 KiB, of a size drawn so that
// chunks fall anywhere in the file.
void SimHost::DrawNext(Live& l) {
  const std::int64_t rate = l.answer.rate ? l.answer.rate : l.rate;
  const std::int64_t most = std::clamp<std::int64_t>(rate, 1, kLargestChunk);
  // Between half the most and the most: 5000 to 10000 bytes at 10000 a second, 8192 to 16384 at 1
  // MiB a second. The last chunk is cut to what remains, so callers draw only while bytes are
  // left; a size of zero would make no progress.
  const std::int64_t size = l.rng.Between(std::max<std::int64_t>(1, most / 2), most);
  l.next = std::min(size, l.answer.last() - l.pos);
}

// Calls a sink as libcurl's callbacks call it: an exception ends the transfer with its text;
// a transfer cancelled from inside its own call is forgotten as the call returns.
template <class F>
SimHost::Said SimHost::Call(Live& l, F&& callback) {
  const Id id = l.id;
  // One slot is enough: a sink that calls Run gets an empty result and Add calls no sink, so calls
  // do not nest.
  current_call_ = id;
  cancelled_in_call_ = false;
  std::optional<std::string> threw;
  bool yes = false;
  try {
    yes = callback();
  } catch (const std::bad_alloc&) {
    threw = "out of memory";
  } catch (const std::exception& e) {
    threw = e.what();
  } catch (...) {
    threw = "unknown error";
  }
  current_call_.reset();
  // Checked before the exception and the sink's answer: a transfer cancelled in its own call is
  // not reported even if the sink then threw. On kGone the Live no longer exists.
  if (cancelled_in_call_) {
    Forget(id, "cancelled");
    return Said::kGone;
  }
  if (threw) {
    End(id, std::unexpected(Body(l.name, *threw)));
    return Said::kGone;
  }
  return yes ? Said::kYes : Said::kNo;
}

void SimHost::Head(Live& l, TimePoint now) {
  const Id id = l.id;
  l.moved = now;
  // A refusal fails the transfer before the sink hears of a head, and the record keeps no head
  // time.
  if (!l.answer.refusal.empty()) {
    End(id, std::unexpected(Transport(l.name, l.answer.refusal)));
    return;
  }
  l.headed = true;
  l.body_from = now;
  received_[l.record].head = now;
  // The file goes out with its head: an empty one has no byte to show for it.
  if (l.answer.file && std::ranges::find(sent_versions_, *l.answer.file) == sent_versions_.end()) {
    sent_versions_.push_back(*l.answer.file);
  }
  if (tracing()) {
    Note("#" + std::to_string(id) + " head " + std::to_string(l.answer.status) + " length " +
         std::to_string(l.answer.length));
  }
  const Said said = Call(
      l, [&] { return l.sink->OnResponse(l.answer.status, l.answer.length, l.answer.headers); });
  if (said == Said::kGone) return;
  if (said == Said::kNo) {  // the body is skipped: the exchange ends well
    End(id, l.answer.status);
    return;
  }
  // Comes after the sink has seen the head. An unknown length is negative and passes here; Chunk
  // then catches the excess as it arrives. A length equal to the limit is allowed.
  if (l.limit > 0 && l.answer.length > l.limit) {
    End(id, std::unexpected(http::Failure{
                http::Failure::Kind::TooLarge,
                l.name + ": the answer is larger than the limit of " + text::SizeText(l.limit),
                false, false, false, l.name}));
    return;
  }
  // With no bytes to send, no chunk event would ever come, so the end is settled now.
  if (l.pos == l.answer.last()) {
    AfterBody(l);
  } else {
    DrawNext(l);
  }
}

void SimHost::Chunk(Live& l, TimePoint now) {
  const Id id = l.id;
  const auto n = static_cast<std::size_t>(l.next);
  l.answer.Body(l.pos, buffer_.data(), n);
  l.pos += l.next;
  l.moved = now;
  // Counted before the limit check and the sink's call, so bytes the client turns away still count
  // as sent.
  sent_ += l.next;
  received_[l.record].sent += l.next;
  if (l.limit > 0 && l.pos > l.limit) {
    End(id, std::unexpected(http::Failure{
                http::Failure::Kind::TooLarge,
                l.name + ": the answer is larger than the limit of " + text::SizeText(l.limit),
                false, false, false, l.name}));
    return;
  }
  const Said said = Call(l, [&] { return l.sink->OnData(std::string_view(buffer_.data(), n)); });
  if (said == Said::kGone) return;
  if (said == Said::kNo) {
    End(id, std::unexpected(Body(l.name, l.sink->AbortText())));
    return;
  }
  // The client looks at its floor as the bytes arrive.
  l.next_tick = now + std::chrono::seconds(1);
  // Asked before the end of the body is considered, so a last chunk that arrives below the floor
  // fails the transfer. Keep gives the same answer again for the same time and total, so Tick does
  // end it.
  if (l.floor.active() && !l.floor.Keep(now, l.pos)) {
    Tick(l, now);  // ends it
    return;
  }
  if (l.pos == l.answer.last()) {
    AfterBody(l);
  } else {
    DrawNext(l);
  }
}

// The client's look at its floor while nothing arrives; a head that drips counts as bytes
// moving, though not as bytes of the body.
void SimHost::Tick(Live& l, TimePoint now) {
  l.next_tick = now + std::chrono::seconds(1);
  // This affects the wording alone: Keep is still given the body's bytes, so a dripping head fails
  // as too slow rather than as no data.
  if (l.answer.drip_head) l.moved = now;
  if (l.floor.Keep(now, l.pos)) return;
  const std::string window = std::to_string(l.window.count()) + " s";
  const std::string why = now - l.moved >= l.window
                              ? "no data for " + window
                              : "less than " + text::SizeText(http::kMinRate) + "/s for " + window;
  // Before the head the failure is one of transport, after it one of the body; both are marked as
  // stalled.
  if (!l.headed) {
    End(l.id, std::unexpected(Transport(l.name, why, true)));
  } else {
    End(l.id, std::unexpected(Body(l.name, why + " while reading the body", true)));
  }
}

// The body has sent all it will.
void SimHost::AfterBody(Live& l) {
  const Answer& a = l.answer;
  switch (a.end) {
    case Answer::End::kStall:
      return;  // nothing more comes: the floor ends it
    case Answer::End::kReset:
      End(l.id, std::unexpected(Body(l.name, "reading the body: connection reset by peer")));
      return;
    case Answer::End::kDone:
      break;
  }
  // A declared length is compared with what was delivered; without one, the answer's own body size
  // shows whether it was cut short.
  if (a.length >= 0 && l.pos < a.length) {
    End(l.id, std::unexpected(Body(l.name, http::BodyEndedEarly(l.pos, a.length))));
  } else if (a.length < 0 && l.pos < a.body()) {
    End(l.id, std::unexpected(Body(l.name, "unexpected EOF: the body ended early")));
  } else {
    // Any status ends well here, a 404 included: the result carries the status and leaves its
    // meaning to the caller.
    End(l.id, a.status);
  }
}

}  // namespace tarn::sim
