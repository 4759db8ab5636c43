// The live progress display: trackers that count the work of one job each, and a renderer
// that redraws their lines in place on standard output. Every formatting rule is a pure
// function of a tracker's state and the time, so the clock and the output are injected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"

namespace tarn::progress {

using TimePoint = tarn::TimePoint;

// Decimal units with two decimals from 1000 up (999B, 1.00KB, 41.23MB, 1.00PB).
std::string FormatBytes(std::int64_t n);
// Hours, minutes and seconds with the decimals that are not zero (0s, 999ns, 1.5µs,
// 3.123456s, 1m5.25s, 2h0m3s).
std::string FormatDuration(std::chrono::nanoseconds d);

// A copy of a tracker's fields, taken under its lock, from which its line is drawn.
struct TrackerState {
  std::string message;
  std::int64_t total = 0;  // 0: size unknown
  std::int64_t value = 0;
  TimePoint start{};
  TimePoint stop{};  // meaningful once finished
  bool done = false;
  bool errored = false;
  // Part of value that was there before this run began (a resumed download's bytes on disk):
  // counted by the percentage and the bar, left out of the speed and the ETA.
  std::int64_t initial = 0;
  // The job's own estimate of the time it still takes, as of `estimated_at`, when it knows
  // better than its rate so far (a download whose connections move at different rates).
  std::optional<std::chrono::nanoseconds> left{};
  TimePoint estimated_at{};
  bool finished() const { return done || errored; }
};

// The <#> indicator of trackers without a known size. One state is shared by every line the
// renderer draws, so several such trackers move in step.
struct IndicatorState {
  static constexpr int kLast = 20;  // leftmost column of "<#>" when it touches the right end
  int position = 0;
  bool moving_right = true;
  TimePoint last_move{};  // the distant past: the first drawing moves it at once
};

// Counts the progress of one job. Thread-safe: the job increments and marks it while the
// renderer reads it.
class Tracker {
 public:
  Tracker(std::string message, std::int64_t total);  // total 0: size unknown
  // Starts at `initial` of `total` already done, as a resumed job does.
  Tracker(std::string message, std::int64_t total, std::int64_t initial);

  // Ignored once finished. With a known total, reaching it finishes the tracker as done.
  // One lock and no allocation: this runs for every chunk a transfer writes.
  void Increment(std::int64_t n);
  // Finishes as done, with the total set to the count so that the line shows what arrived.
  // A tracker that has already finished stays as it was.
  void MarkAsDone();
  // Finishes as errored, with the total set to the count, unless already finished.
  void MarkAsErrored();
  // Starts the count again from zero with a new total (a job that had to begin anew), unless
  // already finished: the line goes back rather than claim work that was thrown away.
  void Restart(std::int64_t total);
  // The time the job still takes, as the job itself reckons it now: the ETA counts down from
  // it instead of following the rate so far.
  void Estimate(std::chrono::nanoseconds left);

  std::int64_t Total() const;
  TrackerState State() const;

  // Starts the tracker's clock; later stop times come from the same clock, which must outlive
  // the tracker. Called by Renderer::AppendTracker; a second call changes nothing.
  void Start(tarn::Clock& clock);

 private:
  void FinishLocked(bool errored);

  mutable std::shared_mutex mu_;
  const std::string message_;
  std::int64_t total_;
  std::int64_t value_ = 0;
  std::int64_t initial_ = 0;
  TimePoint start_{};
  TimePoint stop_{};
  std::optional<std::chrono::nanoseconds> left_;
  TimePoint estimated_at_{};
  bool started_ = false;
  bool done_ = false;
  bool errored_ = false;
  tarn::Clock* clock_ = &tarn::Clock::Real();  // until Start: times of a tracker never shown
};

struct Options {
  // The time every line is drawn at, and the clock each appended tracker takes its start and
  // stop times from, on whatever thread appends or finishes it. Outlives the renderer and its
  // trackers. The redraw period itself is always real time.
  tarn::Clock* clock = &tarn::Clock::Real();
  // Receives each redraw in one call. Default: term::Display::Stdout's, each redraw written
  // whole to fd 1.
  std::function<void(std::string_view)> write;
  // Columns to cut each line to; 0 when standard output is not a terminal or its width is
  // unknown. Default: term::Display::Stdout's, the width of the terminal on fd 1.
  std::function<int()> terminal_width;
  std::chrono::milliseconds update_frequency{250};
  std::chrono::milliseconds width_poll{100};
  int tracker_length = 25;  // brackets included
  bool auto_stop = true;    // end rendering once no tracker is left active
};

// Draws the lines of its trackers every update_frequency until auto-stop or Stop.
// Thread-safe: trackers are appended, lines printed and rendering stopped from any thread.
class Renderer {
 public:
  explicit Renderer(Options options = {});

  // Starts the tracker's clock and shows it from the next redraw on.
  void AppendTracker(std::shared_ptr<Tracker> t);
  // Blocks until rendering ends (auto-stop or Stop). A renderer renders once.
  void Render();
  // Ends rendering after one last redraw. Before any tracker was appended nothing is drawn;
  // before Render has begun, Render returns at once.
  void Stop();
  // Redraws at once instead of at the next tick (also when Render has not begun yet): a job
  // that has just finished its trackers calls it, so that neither their last lines nor the
  // end of rendering wait for the tick.
  void RedrawNow();
  // Writes `line` + "\n" so that it stays on screen: while Render runs it goes out with the
  // next redraw, above the active tracker lines (after erasing them), so a later redraw never
  // overwrites it. Otherwise it is written at once.
  void PrintLine(std::string_view line);

 private:
  // One redraw; gives the number of trackers still active after it.
  int Redraw(int width);
  void Finish();

  Options options_;
  // Held across every write, so that redraws and direct lines reach the output in order.
  // Taken before mu_.
  std::mutex out_mu_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Tracker>> trackers_;  // appended and not yet drawn as finished
  std::string pending_;                             // lines printed since the last redraw
  IndicatorState indicator_;
  int active_lines_ = 0;  // tracker lines the last redraw left on screen
  bool seen_tracker_ = false;
  bool stop_requested_ = false;
  bool redraw_requested_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// The text of one tracker's line (without the line end) at `now`, cut to `width` characters
// (code points) unless width is 0. Moves the indicator when it is due.
std::string DrawTracker(const TrackerState& s, TimePoint now, const Options& o, IndicatorState& ind,
                        int width);
std::string DrawTracker(const TrackerState& s, TimePoint now, const Options& o,
                        IndicatorState& ind);

}  // namespace tarn::progress
