// The driver: the one place that calls the network (http::Transfers), the partial file, the
// tracker and the clock for a download. It turns their callbacks into the core's events and the
// core's commands into calls, in order, and decides nothing.
#include "pkg/transfer/driver.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/transfer/core.h"
#include "pkg/transfer/file_name.h"
#include "platform/core/overload.h"

namespace tarn::transfer {
namespace {

// The longest the driver waits on the network at once, so that the clock is read often.
constexpr std::chrono::milliseconds kLongestWait{1000};

http::Request RequestOf(const std::string& url, const Asked& asked) {
  http::Request request{"GET", url, {}, {}};
  request.accept_gzip = false;       // the bytes as stored, so that ranges and counts match
  request.pace = http::Pace::kFile;  // no ceiling; below the floor for the stall limit: stalled
  if (asked.ranged()) {
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(asked.from) + "-" +
                      (asked.last >= 0 ? std::to_string(asked.last) : std::string())});
    request.headers.push_back({"If-Range", asked.validator});
  }
  return request;
}

class Driver {
 public:
  explicit Driver(const Transfer& t)
      : t_(t),
        core_(
            CoreOptions{
                .key = std::string(WithoutQuery(t.url)), .resume = t.resume, .split = t.split},
            t.part.missing()),
        message_("Downloading [" + t.name + "]") {}

  Result<void> Run() {
    Feed(Began{t_.part.ReadRecord(), t_.part.keepable(), t_.part.size()});
    while (!outcome_) {
      const TimePoint now = t_.clock.Now();
      const std::optional<TimePoint> expiry = core_.Expiry();
      if (expiry && *expiry <= now) {
        Feed(Woken{});
        continue;
      }
      std::chrono::milliseconds wait = kLongestWait;
      if (expiry)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*expiry - now));
      for (auto& ended : t_.transfers.Run(wait)) {
        retired_.erase(ended.id);
        const auto it = ids_.find(ended.id);
        if (outcome_ || it == ids_.end()) continue;
        const ConnId conn = it->second;
        ids_.erase(it);
        links_.erase(conn);
        Feed(Ended{conn, ended.result ? std::nullopt
                                      : std::optional<http::Failure>(ended.result.error())});
      }
    }
    // Nothing of this run may call back once it has returned.
    for (const auto& [id, sink] : retired_) t_.transfers.Cancel(id);
    for (const auto& [conn, link] : links_) t_.transfers.Cancel(link.id);
    return *outcome_;
  }

 private:
  class Sink : public http::BodySink {
   public:
    Sink(Driver& driver, ConnId conn) : driver_(driver), conn_(conn) {}
    bool OnResponse(long status, std::int64_t length,
                    const std::vector<http::Header>& headers) override {
      return driver_.Callback(conn_, Answered{conn_, Head::Of(status, length, headers)}, {});
    }
    bool OnData(std::string_view chunk) override {
      return driver_.Callback(conn_, Arrived{conn_, static_cast<std::int64_t>(chunk.size())},
                              chunk);
    }

   private:
    Driver& driver_;
    ConnId conn_;
  };

  // A connection whose callback runs is never cancelled from inside it (its sink is on the
  // stack): it stops by its own answer, false.
  bool Callback(ConnId conn, Event event, std::string_view chunk) {
    current_ = conn;
    stop_current_ = false;
    chunk_ = chunk;
    Feed(std::move(event));
    chunk_ = {};
    current_.reset();
    return !stop_current_;
  }

  // Hands the core an event and carries out the commands it answers with, and the results
  // those have, until none is left.
  void Feed(Event event) {
    std::optional<Event> next = std::move(event);
    while (next) {
      commands_.clear();
      core_.Handle(t_.clock.Now(), *next, commands_);
      if (t_.trace) {
        t_.trace(Describe(*next));
        for (const Command& command : commands_) t_.trace("  " + Describe(command));
      }
      next.reset();
      bool wrote = false;
      std::optional<Error> failed;
      for (const Command& command : commands_) {
        std::visit(Overload{[&](const Ask& c) { Open(c); }, [&](const Cancel& c) { Stop(c.conn); },
                            [&](const Write& c) {
                              wrote = true;
                              if (!failed) failed = WriteOut(c);
                            },
                            [&](const Adopt& c) { next = DoneOf(t_.part.Adopt(c.record)); },
                            [&](const StartOver&) { next = DoneOf(t_.part.StartOver()); },
                            [&](const Keep& c) { next = DoneOf(t_.part.Keep(c.record)); },
                            [&](const Reserve& c) { next = DoneOf(t_.part.Reserve(c.total)); },
                            [&](const transfer::Commit&) { next = DoneOf(t_.part.Commit()); },
                            [&](const Show& c) { ShowTracker(c); },
                            [&](const Line& c) { t_.pw.PrintLine(c.text); },
                            [&](const Eta& c) {
                              if (tracker_) tracker_->Estimate(c.left);
                            },
                            [&](const Finish& c) { End(c); }},
                   command);
      }
      if (wrote) next = Done{std::move(failed)};
    }
  }

  void Open(const Ask& ask) {
    auto sink = std::make_unique<Sink>(*this, ask.conn);
    const http::Transfers::Id id = t_.transfers.Add(RequestOf(t_.url, ask.asked), *sink);
    ids_.emplace(id, ask.conn);
    links_.emplace(ask.conn, Link{id, std::move(sink)});
  }

  void Stop(ConnId conn) {
    const auto it = links_.find(conn);
    if (it == links_.end()) return;
    const http::Transfers::Id id = it->second.id;
    ids_.erase(id);
    if (current_ == conn) {
      // Its answer stops it as the callback returns; the sink lives until the end is reported.
      stop_current_ = true;
      retired_.emplace(id, std::move(it->second.sink));
    } else {
      t_.transfers.Cancel(id);
    }
    links_.erase(it);
  }

  std::optional<Error> WriteOut(const Write& w) {
    const std::string_view bytes =
        chunk_.substr(static_cast<std::size_t>(w.skip), static_cast<std::size_t>(w.size));
    if (auto wrote = t_.part.Write(w.at, bytes); !wrote) return std::move(wrote.error());
    if (tracker_) tracker_->Increment(w.size);
    return std::nullopt;
  }

  static Done DoneOf(Result<void> result) {
    if (result) return Done{};
    return Done{std::move(result.error())};
  }

  void ShowTracker(const Show& s) {
    if (tracker_) {
      tracker_->Restart(s.total);
      return;
    }
    tracker_ = std::make_shared<progress::Tracker>(message_, s.total, s.initial);
    t_.pw.AppendTracker(tracker_);
  }

  void End(const Finish& f) {
    if (!f.failure) {
      if (tracker_) tracker_->MarkAsDone();
      outcome_ = Result<void>{};
      return;
    }
    if (!f.shown) {
      // Shown by the caller once the renderer has drawn the tracker's final line, below it.
      if (tracker_) tracker_->MarkAsErrored();
      outcome_ = Fail(*f.failure);
      return;
    }
    t_.pw.PrintLine(*f.failure);
    if (tracker_) {
      tracker_->MarkAsErrored();
    } else {
      t_.pw.Stop();
    }
    outcome_ = std::unexpected(Error{*f.failure, /*reported=*/true});
  }

  struct Link {
    http::Transfers::Id id;
    std::unique_ptr<Sink> sink;
  };

  const Transfer& t_;
  Core core_;
  const std::string message_;
  std::map<ConnId, Link> links_;
  std::map<http::Transfers::Id, ConnId> ids_;
  // Sinks of connections stopped from inside their own callback, until their end is reported.
  std::map<http::Transfers::Id, std::unique_ptr<Sink>> retired_;
  std::optional<ConnId> current_;
  bool stop_current_ = false;
  std::string_view chunk_;
  std::vector<Command> commands_;
  std::shared_ptr<progress::Tracker> tracker_;
  std::optional<Result<void>> outcome_;
};

}  // namespace

Result<void> fetchResumable(const Transfer& transfer) {
  Driver driver(transfer);
  return driver.Run();
}

}  // namespace tarn::transfer
