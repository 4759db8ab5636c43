#include "sim/story.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/transfer/driver.h"
#include "pkg/transfer/options.h"
#include "platform/fs/checkpoint.h"
#include "platform/fs/partial_file.h"
#include "platform/fs/record.h"
#include "platform/progress/progress.h"
#include "platform/text/ascii.h"
#include "sim/content.h"
#include "sim/random.h"
#include "sim/sim_clock.h"
#include "sim/sim_disk.h"
#include "sim/sim_host.h"
#include "sim/sim_plan.h"

namespace tarn::sim {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

constexpr const char* kUrl = "http://files.sim/dl/granary_model.bin";
constexpr const char* kName = "model.bin";
const fs::PartialPaths kPaths{"/dl/model.bin", "/dl/.model.bin.tarn-partial",
                              "/dl/.model.bin.tarn-partial.meta",
                              "/dl/.model.bin.tarn-partial.meta.tmp"};
// A file of the user's beside the download, which no run may touch.
constexpr const char* kNeighbour = "/dl/notes.txt";
// A run that has not ended after this much simulated time never will.
constexpr hours kLongestRun{24};

// The checkpoint's work, on the simulation's one thread: when the partial file waits for it,
// and between two steps of the host when the seed says so.
class SimBackground final : public fs::Background {
 public:
  void Post(std::function<void()> work) override { queue_.push_back(std::move(work)); }
  void Drain() override {
    while (!queue_.empty()) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      work();
    }
  }
  bool pending() const { return !queue_.empty(); }

 private:
  std::deque<std::function<void()>> queue_;
};

// The host as the driver sees it, the checkpoint's pending work run now and then first.
class Network final : public http::Transfers {
 public:
  Network(SimHost& host, SimBackground& background, Random rng, double chance)
      : host_(host), background_(background), rng_(rng), chance_(chance) {}
  Id Add(const http::Request& request, http::BodySink& sink) override {
    return host_.Add(request, sink);
  }
  void Cancel(Id id) override { host_.Cancel(id); }
  std::vector<Ended> Run(std::chrono::milliseconds timeout) override {
    if (background_.pending() && rng_.Chance(chance_)) background_.Drain();
    return host_.Run(timeout);
  }

 private:
  SimHost& host_;
  SimBackground& background_;
  Random rng_;
  double chance_;
};

std::uint64_t Mix(std::uint64_t h, std::string_view line) {
  for (const char c : line) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return (h ^ '\n') * 0x100000001b3ULL;
}

// How a run is to end, besides by itself.
enum class End { kItself, kCtrlC, kPowerCut };

struct Settings {
  transfer::ResumeOptions resume{};
  transfer::SplitOptions split{};
  std::int64_t durable_every = 0;
  double background_chance = 0.5;
};

Settings DrawSettings(Random& r) {
  Settings s;
  const int connections[] = {1, 1, 2, 3, 4, 4, 8, 8, 16};
  s.split.connections = connections[r.Below(std::size(connections))];
  const std::int64_t thresholds[] = {0, 4 << 10, 64 << 10, 256 << 10, 1 << 20, 64 << 20};
  s.split.threshold = thresholds[r.Below(std::size(thresholds))];
  const std::int64_t pieces[] = {1, 4 << 10, 16 << 10, 64 << 10, 256 << 10};
  s.split.min_piece = pieces[r.Below(std::size(pieces))];
  const std::int64_t durable[] = {0, 16 << 10, 64 << 10, 256 << 10, 1 << 20};
  s.durable_every = durable[r.Below(std::size(durable))];
  s.background_chance = r.Chance(0.5) ? 0.05 : 0.6;
  return s;
}

SimDisk::FaultRates DrawDiskFaults(Random& r) {
  // Each fault enabled on its own, as the host's are: some seeds see one, some several.
  SimDisk::FaultRates f;
  if (r.Chance(0.25)) f.no_space = r.Chance(0.5) ? 0.002 : 0.02;
  if (r.Chance(0.25)) f.sync_error = r.Chance(0.5) ? 0.02 : 0.2;
  if (r.Chance(0.25)) f.rename_error = r.Chance(0.5) ? 0.05 : 0.5;
  return f;
}

// A disk with room to spare, or now and then a tight one (not always room for the whole file),
// and now and then one that cannot allocate ahead.
SimDisk::Options DrawDisk(Random& r, std::function<std::int64_t()> now) {
  SimDisk::Options o{.sync_error_loses = true, .now = std::move(now)};
  if (r.Chance(0.2)) o.capacity = static_cast<std::int64_t>(r.Below(6 << 20)) + (64 << 10);
  o.allocate = !r.Chance(0.2);
  return o;
}

class Story {
 public:
  Story(std::uint64_t seed, const std::function<void(std::string_view)>& trace)
      : rng_(seed),
        pick_(rng_.Fork()),
        plans_(rng_.Fork()),
        cuts_(rng_.Fork()),
        host_(clock_, rng_.Fork(), HostPlan::Draw(plans_), kUrl),
        disk_(DrawDisk(pick_, [this] { return Seconds(); })),
        settings_(DrawSettings(pick_)),
        trace_(trace) {
    if (trace_) host_.Trace([this](std::string_view line) { Note(line); });
    disk_.EnableTrace(static_cast<bool>(trace_));
  }

  StoryResult Play() {
    Note("plan:\n" + host_.plan().Text());
    Note("connections " + std::to_string(settings_.split.connections) + " threshold " +
         std::to_string(settings_.split.threshold) + " piece " +
         std::to_string(settings_.split.min_piece) + " durable every " +
         std::to_string(settings_.durable_every));
    if (pick_.Chance(0.5)) {
      old_ = Content(0xA11CE, static_cast<std::int64_t>(pick_.Below(4096)));
      disk_.Place(kPaths.target, *old_);
    }
    disk_.Place(kNeighbour, "mine");
    const int faulty = static_cast<int>(pick_.Below(4));
    for (int run = 0; run <= faulty && result_.ok; ++run) Run(run, run == faulty);
    result_.hash = hash_;
    return result_;
  }

 private:
  void Run(int run, bool last) {
    Note("run " + std::to_string(run) + (last ? " (healthy)" : ""));
    End end = End::kItself;
    if (last) {
      host_.SetPlan(HostPlan::Healthy(host_.version()));
      disk_.SetDecider(nullptr);
      disk_.SetCapacity(std::int64_t{1} << 40);
    } else {
      if (run > 0 && pick_.Chance(0.3)) {
        // Between runs the host may change: its faults, or the file itself.
        if (pick_.Chance(0.5)) {
          host_.SetPlan(HostPlan::Draw(plans_));
        } else {
          HostPlan next = host_.plan();
          next.versions.insert(next.versions.begin(), HostPlan::Draw(plans_).versions.front());
          next.switches.clear();
          host_.SetPlan(std::move(next));
        }
        Note("host now:\n" + host_.plan().Text());
      }
      disk_.SetDecider(SimDisk::RandomFaults(cuts_.Fork(), DrawDiskFaults(pick_)));
      const std::uint64_t roll = pick_.Below(3);
      end = roll == 0 ? End::kItself : roll == 1 ? End::kCtrlC : End::kPowerCut;
    }
    const TimePoint start = clock_.Now();
    const std::size_t seen = host_.requests().size();
    const std::int64_t sent_before = host_.sent();
    const std::uint64_t ops = disk_.operations();
    host_.Interrupt(end == End::kCtrlC ? start + milliseconds(pick_.Below(40'000))
                                       : start + kLongestRun);
    if (end == End::kPowerCut) disk_.CutAt(ops + 1 + pick_.Below(400), pick_.Chance(0.5));

    bool interrupted = false;
    std::optional<bool> succeeded;  // nullopt: it never got to run
    std::string out;
    {
      SimBackground background;
      auto part = fs::PartialFile::Open(
          disk_, kPaths, {.durable_every = settings_.durable_every, .background = &background});
      if (part) {
        progress::Renderer pw({.clock = &clock_,
                               .write = [&out](std::string_view s) { out += s; },
                               .terminal_width = [] { return 0; }});
        Network network(host_, background, rng_.Fork(), settings_.background_chance);
        const std::string url = kUrl;
        const std::string name = kName;
        transfer::Transfer t{network, settings_.resume, settings_.split, clock_, **part, pw, url,
                             name};
        if (trace_) t.trace = [this](std::string_view line) { Note(line); };
        try {
          succeeded = transfer::fetchResumable(t).has_value();
        } catch (const Interrupted&) {
          interrupted = true;
        }
        // As the process ends: the partial file kept or removed, as a signal's last act does.
        part->reset();
      } else {
        Note("the partial file could not be opened: " + part.error().text);
      }
    }
    host_.Interrupt(TimePoint::max());
    if (!out.empty()) Note("output:\n" + out);
    if (disk_.dead()) {
      Note("power cut");
      disk_.PowerCut(cuts_);
    } else {
      disk_.CutAt(std::numeric_limits<std::uint64_t>::max(), false);
    }
    if (trace_) {
      for (const std::string& line : disk_.trace()) Note(line);
    }
    ++result_.runs;
    const std::string where = "run " + std::to_string(run);
    if (interrupted && end != End::kCtrlC) {
      return Broke(where + ": did not end in " + std::to_string(kLongestRun.count()) +
                   " hours of simulated time");
    }
    CheckTarget(where, succeeded.value_or(false) && !disk_.dead());
    CheckRecord(where);
    CheckCost(where, seen, sent_before);
    if (last && result_.ok) CheckHealthyEnd(where, succeeded.value_or(false));
  }

  // The target is what it was before the story (a run that failed to make its file last may
  // leave it so even after another run put a version in its place), or exactly a version the
  // host served.
  void CheckTarget(const std::string& where, bool succeeded) {
    const std::optional<std::string> target = disk_.Read(kPaths.target);
    if (!target) {
      if (old_) return Broke(where + ": the old target is gone");
      if (succeeded) return Broke(where + ": succeeded without a target");
      return;
    }
    if (IsVersion(*target)) return;
    if (old_ && *target == *old_ && !succeeded) return;
    if (old_ && *target == *old_) {
      return Broke(where + ": succeeded and left the old target");
    }
    Broke(where + ": the target holds " + std::to_string(target->size()) +
          " bytes that are neither the old file nor a version the host served");
  }

  bool IsVersion(const std::string& bytes) const {
    for (const Version& v : host_.sent_versions()) {
      if (v.size == static_cast<std::int64_t>(bytes.size()) && Content(v.seed, v.size) == bytes) {
        return true;
      }
    }
    return false;
  }

  // A record vouches only for bytes the partial file holds, of the version it names.
  void CheckRecord(const std::string& where) {
    const auto text = disk_.Read(kPaths.sidecar);
    if (!text) return;
    const auto record = fs::DecodeRecord(*text);
    if (!record) return;  // not one the next run would believe
    const auto partial = disk_.Read(kPaths.partial);
    if (!partial) return;
    fs::RangeSet present{
        {0, std::min<std::int64_t>(record->total, static_cast<std::int64_t>(partial->size()))}};
    for (const fs::Span& gone : record->missing) present.Cut(gone);
    if (present.empty()) return;
    for (const Version& v : host_.sent_versions()) {
      if (v.size != record->total ||
          (v.etag != record->validator && v.last_modified != record->validator)) {
        continue;
      }
      const std::string bytes = Content(v.seed, v.size);
      const bool right = std::all_of(present.begin(), present.end(), [&](const fs::Span& s) {
        return partial->compare(
                   static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.size()), bytes,
                   static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.size())) == 0;
      });
      if (right) return;
    }
    Broke(where + ": the record (" + record->validator + ", " + std::to_string(record->total) +
          " bytes) vouches for " + std::to_string(present.bytes()) +
          " bytes that are not those of the version it names");
  }

  // What the run cost the host: bytes within a bound of the file, and no storm of requests.
  void CheckCost(const std::string& where, std::size_t seen, std::int64_t sent_before) {
    const auto& all = host_.requests();
    std::int64_t largest = 0;
    for (const Version& v : host_.plan().versions) largest = std::max(largest, v.size);
    result_.file_bytes = std::max(result_.file_bytes, largest);
    std::int64_t faulted = 0;
    std::vector<TimePoint> times;
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].fault) ++faulted;
      times.push_back(all[i].at);
    }
    const std::int64_t sent = host_.sent() - sent_before;
    result_.requests += static_cast<std::int64_t>(times.size());
    result_.sent += sent;
    const double bound = (2.2 + static_cast<double>(faulted)) * static_cast<double>(largest) +
                         static_cast<double>(64 << 10);
    if (static_cast<double>(sent) > bound) {
      return Broke(where + ": the host sent " + std::to_string(sent) + " bytes for a file of " +
                   std::to_string(largest) + " (" + std::to_string(faulted) + " faulty answers)");
    }
    // A busy host's pause is honoured: no request went out after a 429 or 503 before its
    // Retry-After (held to the cap, and never below the first backoff) was over.
    for (std::size_t i = seen; i < all.size(); ++i) {
      const SimHost::Received& refused = all[i];
      const bool busy = refused.answer.starts_with("429") || refused.answer.starts_with("503");
      if (!busy || !refused.head) continue;
      // The plan's Retry-After goes with the refusals it plays, not with the cap's 503.
      const bool played = refused.fault == Fault::kTooMany || refused.fault == Fault::kUnavailable;
      const auto pause = Pause(played ? host_.plan().retry_after : std::string());
      for (std::size_t k = seen; k < all.size(); ++k) {
        if (all[k].at > *refused.head && all[k].at < *refused.head + pause) {
          return Broke(
              where + ": a request went " +
              std::to_string(
                  std::chrono::duration_cast<milliseconds>(all[k].at - *refused.head).count()) +
              " ms after a " + refused.answer.substr(0, 3) + " that asked for a pause");
        }
      }
    }
    for (std::size_t i = 0, j = 0; j < times.size(); ++j) {
      while (times[j] - times[i] >= std::chrono::minutes(1)) ++i;
      if (j - i + 1 > static_cast<std::size_t>(kMostRequestsAMinute)) {
        return Broke(where + ": " + std::to_string(j - i + 1) +
                     " requests within a simulated minute");
      }
    }
  }

  // The pause a busy answer asks for, as the product must keep it: its Retry-After held to the
  // cap, and never below the first pause of the backoff.
  milliseconds Pause(const std::string& retry_after) const {
    milliseconds pause = settings_.resume.backoff.front();
    if (const auto seconds = text::PlainDecimal(retry_after)) {
      pause = std::max(pause, std::min<milliseconds>(
                                  std::chrono::seconds(std::min<std::int64_t>(*seconds, 86400)),
                                  settings_.resume.retry_after_cap));
    }
    return pause;
  }

  // Against a healthy host and disk, the exact file, and nothing of the download beside it.
  void CheckHealthyEnd(const std::string& where, bool succeeded) {
    if (!succeeded) return Broke(where + ": the healthy run failed");
    const Version& v = host_.version();
    if (disk_.Read(kPaths.target) != Content(v.seed, v.size)) {
      return Broke(where + ": the healthy run's target is not the host's file");
    }
    std::vector<std::string> names = disk_.Names("/dl");
    std::erase(names, "notes.txt");
    if (names != std::vector<std::string>{kName}) {
      std::string listed;
      for (const auto& n : names) listed += " " + n;
      Broke(where + ": left beside the target:" + listed);
    }
    if (disk_.Read(kNeighbour) != "mine") Broke(where + ": the user's file changed");
  }

  void Broke(std::string what) {
    if (!result_.ok) return;
    result_.ok = false;
    result_.failure = std::move(what);
    Note("BROKEN: " + result_.failure);
  }

  void Note(std::string_view line) {
    hash_ = Mix(hash_, line);
    if (trace_) trace_(line);
  }

  std::int64_t Seconds() const {
    return 1'770'000'000 +
           std::chrono::duration_cast<std::chrono::seconds>(clock_.Elapsed()).count();
  }

  Random rng_;
  Random pick_;
  Random plans_;
  Random cuts_;
  SimClock clock_;
  SimHost host_;
  SimDisk disk_;
  const Settings settings_;
  const std::function<void(std::string_view)>& trace_;
  std::optional<std::string> old_;
  StoryResult result_;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

StoryResult PlayStory(std::uint64_t seed, const std::function<void(std::string_view)>& trace) {
  Story story(seed, trace);
  return story.Play();
}

}  // namespace tarn::sim
