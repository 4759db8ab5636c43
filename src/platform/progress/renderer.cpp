/*
 * Redraws a block of tracker lines in place and lets printed lines and finished trackers scroll
 * away above it. Render loops on the calling thread; Stop and RedrawNow set flags under mu_ and
 * wake it through wake_. Each pass of Redraw builds one string that erases the old active lines
 * and writes the new state, and Finish lets out what was printed after the last pass. Writes
 * happen under out_mu_ but after mu_ is released, so a slow output does not block AppendTracker or
 * Stop.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/progress/progress.h"
#include "platform/term/display.h"

namespace tarn::progress {
namespace {

// Fills in unset options so that the other methods can use the clock and both callables without
// checking. Each callable is replaced on its own, so a custom write may be paired with the width
// of standard output.
Options WithDefaults(Options o) {
  if (o.clock == nullptr) o.clock = &tarn::Clock::Real();
  if (!o.write || !o.terminal_width) {
    term::Display out = term::Display::Stdout();
    if (!o.write) o.write = std::move(out.write);
    if (!o.terminal_width) o.terminal_width = std::move(out.width);
  }
  // A period of zero would spin the renderer's thread.
  if (o.update_frequency <= std::chrono::milliseconds(0))
    o.update_frequency = Options{}.update_frequency;
  if (o.width_poll <= std::chrono::milliseconds(0)) o.width_poll = Options{}.width_poll;
  return o;
}

// Moves the cursor up one row and erases from there to the end of the row. Drawn lines end in a
// newline, so the cursor is in the first column and the whole row goes.
constexpr std::string_view kLineUp = "\x1b[A\x1b[K";

}  // namespace

Renderer::Renderer(Options options) : options_(WithDefaults(std::move(options))) {}

void Renderer::AppendTracker(std::shared_ptr<Tracker> t) {
  if (!t) return;
  // Started before it joins the list, so that Redraw never sees it without a start time.
  t->Start(*options_.clock);
  std::lock_guard lock(mu_);
  trackers_.push_back(std::move(t));
}

void Renderer::Stop() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
  wake_.notify_all();
}

void Renderer::RedrawNow() {
  std::lock_guard lock(mu_);
  // Requests made before the loop wakes merge into one redraw.
  redraw_requested_ = true;
  wake_.notify_all();
}

void Renderer::PrintLine(std::string_view line) {
  // Held from the check to the write, so that no redraw can begin between them and mix with this
  // line.
  std::lock_guard out(out_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_ && !ended_) {
      pending_ += line;
      pending_ += '\n';
      return;
    }
  }
  std::string text(line);
  text += '\n';
  options_.write(text);
}

int Renderer::Redraw(int width) {
  std::lock_guard out(out_mu_);
  std::string frame;
  int active = 0;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = options_.clock->Now();
    for (int i = 0; i < active_lines_; ++i) frame += kLineUp;
    frame += pending_;
    pending_.clear();
    // One snapshot per tracker, so that a tracker finishing meanwhile is drawn once, either
    // still active now or finished at the next redraw.
    std::vector<TrackerState> states;
    states.reserve(trackers_.size());
    for (const auto& t : trackers_) states.push_back(t->State());
    // Finished lines go above the active ones and are not counted in active_lines_, so the next
    // redraw leaves them on screen.
    for (const TrackerState& s : states) {
      if (!s.finished()) continue;
      frame += DrawTracker(s, now, options_, indicator_, width);
      frame += '\n';
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i].finished()) continue;
      frame += DrawTracker(states[i], now, options_, indicator_, width);
      frame += '\n';
      // Closes the gaps in order: if the second of three has finished, the third moves to slot 1
      // and the list shrinks to two. The indexes match states because mu_ is held throughout.
      if (kept != i) trackers_[kept] = std::move(trackers_[i]);
      ++kept;
      ++active;
    }
    trackers_.resize(kept);
    if (!states.empty()) seen_tracker_ = true;
    active_lines_ = active;
  }
  if (!frame.empty()) options_.write(frame);
  return active;
}

// The last redraw draws no tracker; it only lets out lines printed since the one before.
void Renderer::Finish() {
  std::lock_guard out(out_mu_);
  std::string rest;
  {
    std::lock_guard lock(mu_);
    rest = std::move(pending_);
    pending_.clear();
    ended_ = true;
  }
  if (!rest.empty()) options_.write(rest);
}

void Renderer::Render() {
  {
    std::lock_guard lock(mu_);
    if (started_ || ended_) return;
    started_ = true;
    if (stop_requested_) {
      ended_ = true;
      return;
    }
  }
  using SteadyClock = std::chrono::steady_clock;
  int width = options_.terminal_width();
  auto next_draw = SteadyClock::now() + options_.update_frequency;
  auto next_poll = SteadyClock::now() + options_.width_poll;
  for (;;) {
    bool stop;
    bool asked;
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, std::min(next_draw, next_poll),
                       [&] { return stop_requested_ || redraw_requested_; });
      stop = stop_requested_;
      asked = std::exchange(redraw_requested_, false);
    }
    const auto now = SteadyClock::now();
    if (now >= next_poll) {
      width = options_.terminal_width();
      next_poll = now + options_.width_poll;
    }
    if (!stop && !asked && now < next_draw) continue;
    // A redraw that came late (a suspended process, a loaded machine) does not make the next
    // ones come in a burst, and one asked for starts the period afresh.
    next_draw += options_.update_frequency;
    // A redraw due at 1000 ms and made at 1003 puts the next at 1250, so small delays do not add
    // up; made at 1600, it puts the next at 1850.
    if (asked || next_draw <= now) next_draw = now + options_.update_frequency;
    const int active = Redraw(width);
    bool seen;
    {
      std::lock_guard lock(mu_);
      seen = seen_tracker_;
    }
    // Checked after the redraw, so the final state is on screen. Without seen, auto-stop would end
    // rendering before the first tracker arrives.
    if (stop || (options_.auto_stop && seen && active == 0)) break;
  }
  Finish();
}

}  // namespace tarn::progress
