// The simulated file host: http::Transfers over simulated time, so that the product's own
// driver, core and partial file download from a host whose every answer, pace and fault one
// seed decides. It answers as an HTTP/1.1 server does (sim_answer.h) and plays the faults of
// its plan (sim_plan.h); and it stands in for the client's side of the wire as Multi does
// (multi.h, exchange.cpp): the same calls, the same order of callbacks, the same failures
// with the same texts, and the client's rate floor as the only limit.
//
// One thread, no real time: Run moves the SimClock from one event to the next (a head, a
// chunk of 16 KiB or less, an end, or the client's once-a-second look at its floor), calls
// the sinks of every transfer due at that time in the order of their ids, and returns once a
// transfer has ended or the time is up. A sink may Add and Cancel from inside its callbacks, as
// with Multi; a transfer added there starts at once, one cancelled hears nothing more. The host
// serves one URL (404 for any other); a request is taken as the driver makes it, a GET of the
// bytes as stored: a gzip answer is handed over packed, as the client would with decoding off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/transfers.h"
#include "sim/random.h"
#include "sim/sim_answer.h"
#include "sim/sim_clock.h"
#include "sim/sim_floor.h"
#include "sim/sim_plan.h"

namespace tarn::sim {

// Thrown by Run at the time set by Interrupt: the run ends there, as Ctrl-C ends it.
struct Interrupted {};

class SimHost final : public http::Transfers {
 public:
  // A request as the host received it, and what came of it.
  struct Received {
    Id id = 0;
    TimePoint at{};
    std::string range{};                    // the Range field, "" without one
    std::optional<std::string> if_range{};  // the If-Range field, if sent
    Version version{};                      // the version served when it arrived
    std::optional<Fault> fault{};           // played on its answer
    std::string answer{};                   // "206 bytes 0-99/100 (reset)", "refused"...
    std::optional<Version> file{};          // whose bytes its body carried
    std::optional<TimePoint> head{};        // when its head went out
    std::int64_t sent = 0;                  // body bytes sent
    std::optional<TimePoint> ended{};       // when it ended, was cancelled or interrupted
    std::string end{};                      // "ok 206", the failure's text, "cancelled"...
  };

  SimHost(SimClock& clock, Random rng, HostPlan plan, std::string url);
  ~SimHost() override;
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  Id Add(const http::Request& request, http::BodySink& sink) override;
  void Cancel(Id id) override;
  std::vector<Ended> Run(std::chrono::milliseconds timeout) override;

  // Between runs: the version served from now on; a new plan, whose first version is served
  // from now on and whose switches count from now.
  void SetVersion(Version v);
  void SetPlan(HostPlan plan);
  // The first Run that would move the clock to `at` or past it moves it to `at`, forgets
  // every transfer (the client is gone) and throws Interrupted.
  void Interrupt(TimePoint at);
  // A line per request, head, end, cancel, switch and interruption, with its time.
  void Trace(std::function<void(std::string_view)> out) { trace_ = std::move(out); }

  const std::vector<Received>& requests() const { return received_; }
  // Body bytes that left the host, used or not.
  std::int64_t sent() const { return sent_; }
  // Every version (gzip's bytes and a ghost's count as versions) whose bytes went out, in the
  // order their heads did: the files a download may rightly end with.
  const std::vector<Version>& sent_versions() const { return sent_versions_; }
  const Version& version() const { return current_; }
  const HostPlan& plan() const { return plan_; }
  // Transfers running now (added, neither ended nor cancelled).
  std::size_t running() const { return live_.size(); }

 private:
  // A transfer running: its answer and how far it has come.
  struct Live {
    Id id = 0;
    http::BodySink* sink = nullptr;
    std::size_t record = 0;  // in received_
    std::string name{};      // `Get "URL"`, as its failures name it
    std::string peer{};      // "HOST port PORT"
    Answer answer{};
    Random rng{0};
    std::int64_t rate = 0;   // bytes a second
    std::int64_t limit = 0;  // body bytes the request takes at most; 0: any
    std::chrono::seconds window{0};
    TimePoint head_at{};  // when the head comes (or the connection fails)
    bool headed = false;
    TimePoint body_from{};
    std::int64_t pos = 0;   // body bytes delivered
    std::int64_t next = 0;  // the size of the next chunk
    SimFloor floor{std::chrono::seconds{0}, 0};
    TimePoint moved{};      // the last byte of the answer, head or body
    TimePoint next_tick{};  // the client's next look at its floor
  };
  enum class Said { kYes, kNo, kGone };

  void Connect(Live& l, const http::Request& request, Random& rng);
  void DeliverDue(TimePoint now);
  void Step(Id id, TimePoint now);
  TimePoint NextOf(const Live& l) const;
  TimePoint NextEvent() const;
  void Head(Live& l, TimePoint now);
  void Chunk(Live& l, TimePoint now);
  void Tick(Live& l, TimePoint now);
  void AfterBody(Live& l);
  void DrawNext(Live& l);
  TimePoint ChunkAt(const Live& l) const;
  template <class F>
  Said Call(Live& l, F&& callback);
  void End(Id id, http::HttpResult<long> result);
  void Forget(Id id, std::string why);
  void Switch(TimePoint now);
  std::optional<TimePoint> NextSwitch() const;
  void Note(std::string_view line);
  bool tracing() const { return static_cast<bool>(trace_); }

  SimClock& clock_;
  Random rng_;
  HostPlan plan_;
  const std::string url_;
  Version current_{};
  std::size_t next_switch_ = 0;    // plan_.switches before it have happened
  TimePoint plan_start_;           // when the plan began
  std::size_t plan_requests_ = 0;  // requests received since
  std::map<Id, Live> live_;
  std::vector<Ended> ended_{};  // ended and not yet returned by Run
  Id next_id_ = 1;
  std::optional<Id> current_call_{};  // the transfer whose sink is being called
  bool cancelled_in_call_ = false;    // ...and it was cancelled from inside the call
  bool in_run_ = false;
  std::optional<TimePoint> interrupt_{};
  std::vector<Received> received_{};
  std::int64_t sent_ = 0;
  std::vector<Version> sent_versions_{};
  std::vector<char> buffer_{};  // one chunk, filled straight from the content
  std::function<void(std::string_view)> trace_{};
};

}  // namespace tarn::sim
