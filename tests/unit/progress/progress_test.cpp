#include "platform/progress/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/text/unicode.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/pty.h"

namespace tarn::progress {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kLineUp = "\x1b[A\x1b[K";
using testing::FakeClock;
constexpr TimePoint kT0 = FakeClock::kStart;

// ---------------------------------------------------------------------------------------------
// Formats

TEST(FormatBytes, Table) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0B"},
      {999, "999B"},
      {1000, "1.00KB"},
      {41'230'000, "41.23MB"},
      {97'870'000, "97.87MB"},
      {1'000'000'000, "1.00GB"},
      {2'500'000'000'000, "2.50TB"},
      {1'000'000'000'000'000, "1.00PB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

TEST(FormatDuration, Table) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1'250'000ns, "1.25ms"},
      {1s, "1s"},
      {3'123'456'000ns, "3.123456s"},
      {7'415ms, "7.415s"},
      {60s, "1m0s"},
      {65'250ms, "1m5.25s"},
      {2h + 3s, "2h0m3s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// ---------------------------------------------------------------------------------------------
// One tracker line

TrackerState Active(std::int64_t value, std::int64_t total, std::string message = "m") {
  TrackerState s;
  s.message = std::move(message);
  s.total = total;
  s.value = value;
  s.start = kT0;
  return s;
}

std::string Draw(const TrackerState& s, nanoseconds elapsed, int width = 0) {
  IndicatorState ind;
  return DrawTracker(s, kT0 + elapsed, Options{}, ind, width);
}

TEST(DrawTracker, ReproducesTheThreeExampleLines) {
  const Options o;
  // Declared size: 42.127 % of 97.87 MB after 3.123456 s.
  {
    IndicatorState ind;
    EXPECT_EQ(DrawTracker(Active(41'230'000, 97'870'000, "Downloading [yolov6l.zip]"),
                          kT0 + 3'123'456'000ns, o, ind),
              "Downloading [yolov6l.zip] ... 42.13% [#########..............] "
              "[41.23MB in 3.123456s; ~ETA: 4s; 13.20MB/s]");
  }
  // No declared size, the indicator one step from column 5.
  {
    IndicatorState ind{.position = 4, .moving_right = true, .last_move = kT0 + 1s};
    EXPECT_EQ(DrawTracker(Active(3'200'000, 0, "Downloading [yolov6l.zip]"), kT0 + 1'250'412'000ns,
                          o, ind),
              "Downloading [yolov6l.zip] ...  ???  [.....<#>...............] "
              "[3.20MB in 1.250412s; 2.56MB/s]");
  }
  // Finished: the time is the stop time rounded to milliseconds, the speed runs to now.
  {
    TrackerState s = Active(97'870'000, 97'870'000, "Downloading [yolov6l.zip]");
    s.done = true;
    s.stop = kT0 + 7'414'600'000ns;
    IndicatorState ind;
    EXPECT_EQ(DrawTracker(s, kT0 + 7'415ms, o, ind),
              "Downloading [yolov6l.zip] ... done! [97.87MB in 7.415s; 13.20MB/s]");
  }
}

TEST(DrawTracker, PercentageAndBar) {
  struct Case {
    std::int64_t value, total;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 10'000, "m ...  0.00% [.......................] [0B in 0s]"},
      {4'213, 10'000, "m ... 42.13% [#########..............] [4.21KB in 0s]"},
      {10'000, 10'000, "m ... 100.00% [#######################] [10.00KB in 0s]"},
      // Beyond the total the size says nothing more: the indicator takes over.
      {10'001, 10'000, "m ... 100.01% [.<#>...................] [10.00KB in 0s]"},
      {5, 0, "m ...  ???  [.<#>...................] [5B in 0s]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Draw(Active(c.value, c.total), 0ns), c.want) << c.value;
}

TEST(DrawTracker, BarFillsOneColumnPerTwentyThirdExactly) {
  // Totals whose twenty-third is not exact in binary floating point.
  for (std::int64_t unit : {1LL, 7LL, 1'000'000'007LL}) {
    for (int k = 0; k <= 23; ++k) {
      const std::string line = Draw(Active(k * unit, 23 * unit), 0ns);
      const auto open = line.find(" [") + 2;
      EXPECT_EQ(line.substr(open, 23), std::string(k, '#') + std::string(23 - k, '.'))
          << unit << " " << k;
    }
  }
}

TEST(DrawTracker, IndicatorWalksRightToTwentyAndBack) {
  const Options o;
  IndicatorState ind;
  const TrackerState s = Active(1, 0);
  auto position = [&](TimePoint now) {
    const std::string line = DrawTracker(s, now, o, ind);
    return static_cast<int>(line.find("<#>") - (line.find(" [") + 2));
  };
  std::vector<int> walk;
  for (int k = 1; k <= 42; ++k) walk.push_back(position(kT0 + k * 250ms));
  std::vector<int> want;
  for (int p = 1; p <= 20; ++p) want.push_back(p);
  for (int p = 19; p >= 0; --p) want.push_back(p);
  want.push_back(1);
  want.push_back(2);
  EXPECT_EQ(walk, want);

  // It moves only when more than 125 ms have passed since its last move.
  const TimePoint last = kT0 + 42 * 250ms;
  EXPECT_EQ(position(last + 125ms), 2);
  EXPECT_EQ(position(last + 126ms), 3);
}

TEST(DrawTracker, EtaOnlyAboveOneSecond) {
  struct Case {
    std::int64_t value, total;
    nanoseconds elapsed;
    std::string want_eta;  // empty: no ETA part
  };
  const std::vector<Case> cases = {
      {50, 100, 2s, "~ETA: 2s"},
      {50, 100, 1s, ""},       // exactly one second is not above it
      {50, 100, 1'400ms, ""},  // rounds to 1 s
      {50, 100, 1'500ms, "~ETA: 2s"},
      {1, 100, 3s, "~ETA: 4m57s"},  // 3 s per percent, 99 percent to go
      {995, 1000, 99s, ""},         // pct rounds down to 99: one second left
      {995, 1000, 198s, "~ETA: 2s"},
      {0, 100, 10s, ""},  // nothing done yet: no estimate
      {5, 0, 10s, ""},    // unknown total
  };
  for (const Case& c : cases) {
    const std::string line = Draw(Active(c.value, c.total), c.elapsed);
    if (c.want_eta.empty()) {
      EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("; " + c.want_eta + ";"), std::string::npos) << line;
    }
  }
}

// A job that knows better than its rate so far (a split download whose last connection
// trickles) gives its own estimate: the ETA counts down from it, whatever the percentage.
TEST(DrawTracker, AJobsOwnEstimateCountsDown) {
  struct Case {
    nanoseconds left;        // the job's estimate
    nanoseconds made_after;  // when, after the start
    nanoseconds elapsed;     // when drawn
    std::string want_eta;    // empty: no ETA part
  };
  const std::vector<Case> cases = {
      {37min, 3min, 3min, "~ETA: 37m0s"},  // the formula would say 11s at 94 %
      {37min, 3min, 4min, "~ETA: 36m0s"},  // counting down since it was made
      {10s, 3min, 3min + 9s, ""},          // one second left is none to show
      {10s, 3min, 5min, ""},               // past it: never a negative time
  };
  for (const Case& c : cases) {
    TrackerState s = Active(94, 100);
    s.left = c.left;
    s.estimated_at = kT0 + c.made_after;
    const std::string line = Draw(s, c.elapsed);
    if (c.want_eta.empty()) {
      EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("; " + c.want_eta + ";"), std::string::npos) << line;
    }
  }
  // Set through the tracker, as the download does; a restart forgets it.
  FakeClock clock;
  Tracker t("m", 100, 0);
  t.Start(clock);
  t.Increment(94);
  t.Estimate(std::chrono::minutes(37));
  EXPECT_EQ(t.State().left, std::chrono::minutes(37));
  t.Restart(100);
  EXPECT_FALSE(t.State().left.has_value());
}

TEST(DrawTracker, SpeedLeftOutUpToOneMicrosecond) {
  struct Case {
    nanoseconds elapsed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "m ...  ???  [.<#>...................] [1.00KB in 0s]"},
      {1000ns, "m ...  ???  [.<#>...................] [1.00KB in 1\u00b5s]"},
      {1499ns, "m ...  ???  [.<#>...................] [1.00KB in 1\u00b5s]"},
      {1500ns, "m ...  ???  [.<#>...................] [1.00KB in 2\u00b5s; 500.00MB/s]"},
      {3s, "m ...  ???  [.<#>...................] [1.00KB in 3s; 333B/s]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Draw(Active(1000, 0), c.elapsed), c.want);
}

TEST(DrawTracker, FinishedLines) {
  TrackerState failed = Active(1'500, 1'500, "Downloading [a.bin]");
  failed.errored = true;
  failed.stop = kT0 + 2'000'499'999ns;  // rounds down to 2 s
  EXPECT_EQ(Draw(failed, 3s), "Downloading [a.bin] ... fail! [1.50KB in 2s; 500B/s]");

  // An empty body: 0 bytes, no ETA even long after the start.
  TrackerState empty = Active(0, 0, "Downloading [a.bin]");
  empty.done = true;
  empty.stop = kT0 + 1'500'500ns;  // 1.5005 ms rounds up to 2 ms
  EXPECT_EQ(Draw(empty, 10s), "Downloading [a.bin] ... done! [0B in 2ms; 0B/s]");
}

TEST(DrawTracker, MessageTabsAndCarriageReturns) {
  EXPECT_EQ(Draw(Active(0, 0, "a\tb\rc\r\n"), 0ns).substr(0, 12), "a    bc\n ...");
}

TEST(DrawTracker, CutsToWidthInCodePoints) {
  // Two three-byte characters and a two-byte one in the message.
  const TrackerState s = Active(41'230'000, 97'870'000, "Downloading [\u6a21\u578b-\u00e9.zip]");
  const std::string whole = Draw(s, 3s);
  for (int width : {1, 14, 15, 16, 40}) {
    const std::string cut = Draw(s, 3s, width);
    EXPECT_EQ(text::CountRunes(cut), static_cast<std::size_t>(width)) << cut;
    EXPECT_TRUE(text::IsValidUtf8(cut)) << width;
    EXPECT_EQ(whole.substr(0, cut.size()), cut);
  }
  EXPECT_EQ(Draw(s, 3s, 0), whole);
  EXPECT_EQ(Draw(s, 3s, 1000), whole);
}

// ---------------------------------------------------------------------------------------------
// Tracker

TEST(Tracker, FinishesByItselfAtTheTotalAndIgnoresLaterIncrements) {
  FakeClock clock;
  Tracker t("m", 100);
  t.Start(clock);
  t.Increment(60);
  EXPECT_FALSE(t.State().finished());
  clock.Advance(2s);
  t.Increment(50);
  EXPECT_TRUE(t.State().done);
  clock.Advance(1s);
  t.Increment(5);
  t.MarkAsErrored();  // already finished: stays done
  t.MarkAsDone();     // and keeps its stop time
  const TrackerState s = t.State();
  EXPECT_EQ(s.value, 110);
  EXPECT_EQ(s.total, 100);
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(s.errored);
  EXPECT_EQ(s.stop - s.start, 2s);
}

TEST(Tracker, MarkingSetsTheTotalToTheCount) {
  FakeClock clock;
  Tracker unknown("m", 0);
  unknown.Start(clock);
  unknown.Increment(1'000'000);  // no total: never finishes by itself
  EXPECT_FALSE(unknown.State().finished());
  clock.Advance(1s);
  unknown.MarkAsDone();
  EXPECT_TRUE(unknown.State().done);
  EXPECT_EQ(unknown.Total(), 1'000'000);
  EXPECT_EQ(unknown.State().stop - unknown.State().start, 1s);

  Tracker cut("m", 100);
  cut.Start(clock);
  cut.Increment(30);
  cut.MarkAsErrored();
  cut.Increment(70);
  cut.MarkAsDone();
  EXPECT_TRUE(cut.State().errored);
  EXPECT_FALSE(cut.State().done);
  EXPECT_TRUE(cut.State().finished());
  EXPECT_EQ(cut.State().value, 30);
  EXPECT_EQ(cut.Total(), 30);
}

TEST(Tracker, CountsEveryIncrementFromSeveralThreads) {
  Tracker open("m", 0);
  Tracker bounded("m", 30'000);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10'000; ++k) {
        open.Increment(1);
        bounded.Increment(1);
        (void)bounded.State();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(open.State().value, 40'000);
  EXPECT_EQ(bounded.State().value, 30'000);
  EXPECT_TRUE(bounded.State().done);
}

// ---------------------------------------------------------------------------------------------
// Renderer

// Collects every write, as one string each.
class Capture {
 public:
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      writes_.emplace_back(s);
      changed_.notify_all();
    };
  }
  // Waits until a write contains `text`; gives that write (empty after the grace period).
  std::string WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, 30s, [&] {
      for (const auto& w : writes_) {
        if (w.find(text) != std::string::npos) {
          found = w;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> writes_;
};

// What a terminal shows after the output: lines, cursor up, erase to the end of the line.
std::vector<std::string> Screen(std::string_view out) {
  std::vector<std::string> lines(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < out.size();) {
    if (out.substr(i, 3) == "\x1b[A") {
      if (row > 0) --row;
      i += 3;
    } else if (out.substr(i, 3) == "\x1b[K") {
      if (lines[row].size() > col) lines[row].resize(col);
      i += 3;
    } else if (out[i] == '\n') {
      ++row;
      col = 0;
      if (row == lines.size()) lines.emplace_back();
      ++i;
    } else {
      if (col < lines[row].size()) {
        lines[row][col] = out[i];
      } else {
        lines[row] += out[i];
      }
      ++col;
      ++i;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::vector<std::string> TrackerLines(std::string out) {
  for (auto at = out.find(kLineUp); at != std::string::npos; at = out.find(kLineUp)) {
    out.erase(at, kLineUp.size());
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A renderer with a fixed clock, a captured output and fast redraws, rendering on its own
// thread.
struct RenderRun {
  FakeClock clock;
  Capture out;
  std::atomic<int> width{0};
  std::atomic<int> width_reads{0};
  std::unique_ptr<Renderer> renderer;
  std::atomic<bool> rendered{false};  // Render has returned
  std::thread thread;

  explicit RenderRun(bool auto_stop = true, std::chrono::milliseconds period = 5ms) {
    Options o;
    o.clock = &clock;
    o.write = out.Fn();
    o.terminal_width = [this] {
      ++width_reads;
      return width.load();
    };
    o.update_frequency = period;
    o.width_poll = 2ms;
    o.auto_stop = auto_stop;
    renderer = std::make_unique<Renderer>(o);
  }
  void Start() {
    thread = std::thread([this] {
      renderer->Render();
      rendered = true;
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  ~RenderRun() {
    renderer->Stop();
    Join();
  }
};

TEST(Renderer, RedrawsInPlaceDrawsTheFinishedLineOnceAndStopsByItself) {
  RenderRun run;
  auto t = std::make_shared<Tracker>("Downloading [a.bin]", 100);
  run.Start();
  run.renderer->AppendTracker(t);
  t->Increment(40);
  run.clock.Advance(1s);
  ASSERT_NE(run.out.WaitFor("[40B in 1s; ~ETA: 2s; 40B/s]"), "");
  t->Increment(60);
  run.Join();
  EXPECT_TRUE(run.rendered);

  const auto writes = run.out.Writes();
  ASSERT_GE(writes.size(), 2u);
  // Each redraw is one write of whole lines; each goes back over the one active line before.
  EXPECT_EQ(Count(writes[0], kLineUp), 0u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].back(), '\n') << i;
    EXPECT_EQ(Count(writes[i], kLineUp), i > 0 ? 1u : 0u) << i;
    EXPECT_TRUE(i == 0 || writes[i].starts_with(kLineUp)) << i;
  }
  EXPECT_EQ(writes.back(),
            std::string(kLineUp) + "Downloading [a.bin] ... done! [100B in 1s; 100B/s]\n");
  EXPECT_EQ(Count(run.out.All(), "done!"), 1u);
  EXPECT_EQ(Screen(run.out.All()),
            std::vector<std::string>{"Downloading [a.bin] ... done! [100B in 1s; 100B/s]"});
}

TEST(Renderer, FinishedTrackersStayAboveTheActiveOnes) {
  RenderRun run;
  auto a = std::make_shared<Tracker>("a", 0);
  auto b = std::make_shared<Tracker>("b", 0);
  run.renderer->AppendTracker(a);
  run.renderer->AppendTracker(b);
  run.Start();
  a->Increment(1);
  b->Increment(2);
  ASSERT_NE(run.out.WaitFor("[2B in 0s]"), "");
  b->MarkAsDone();
  ASSERT_NE(run.out.WaitFor("b ... done!"), "");
  a->Increment(1);
  a->MarkAsErrored();
  run.Join();
  EXPECT_EQ(Screen(run.out.All()),
            (std::vector<std::string>{"b ... done! [2B in 0s]", "a ... fail! [2B in 0s]"}));
  EXPECT_EQ(Count(run.out.All(), "b ... done!"), 1u);
}

TEST(Renderer, PrintedLineStaysAboveTheTrackerLines) {
  RenderRun run;
  auto t = std::make_shared<Tracker>("Downloading [a.bin]", 0);
  run.Start();
  run.renderer->AppendTracker(t);
  t->Increment(10);
  ASSERT_NE(run.out.WaitFor("[10B in 0s]"), "");
  run.renderer->PrintLine("Download failed. error: cut short");
  // Erased, printed, then the tracker again below it: all in the one write of a redraw.
  const std::string with_line = run.out.WaitFor("cut short");
  EXPECT_EQ(with_line.substr(0, kLineUp.size() + 34),
            std::string(kLineUp) + "Download failed. error: cut short\n");
  EXPECT_NE(with_line.find("Downloading [a.bin] ... "), std::string::npos);
  t->Increment(5);
  ASSERT_NE(run.out.WaitFor("[15B in 0s]"), "");
  t->MarkAsErrored();
  run.Join();

  // Once rendering has ended, a line goes out at once in its own write.
  run.renderer->PrintLine("after");
  EXPECT_EQ(run.out.Writes().back(), "after\n");
  EXPECT_EQ(Screen(run.out.All()),
            (std::vector<std::string>{"Download failed. error: cut short",
                                      "Downloading [a.bin] ... fail! [15B in 0s]", "after"}));
}

// A job that has finished asks for its last line at once: with a period of an hour, only the
// asked-for redraws can draw, and the one after the finish also ends the rendering.
TEST(Renderer, ARedrawAskedForComesAtOnceAndEndsRenderingOnceAllIsFinished) {
  RenderRun run(true, std::chrono::hours(1));
  auto t = std::make_shared<Tracker>("Downloading [a.bin]", 100);
  run.renderer->AppendTracker(t);
  t->Increment(40);
  run.renderer->RedrawNow();  // before Render has begun: kept for it
  run.Start();
  ASSERT_NE(run.out.WaitFor("Downloading [a.bin] ... "), "");
  t->Increment(60);
  run.renderer->RedrawNow();
  run.Join();
  EXPECT_EQ(run.out.Writes().size(), 2u);
  EXPECT_EQ(Screen(run.out.All()),
            std::vector<std::string>{"Downloading [a.bin] ... done! [100B in 0s]"});
}

TEST(Renderer, StopBeforeAnyTrackerDrawsNothing) {
  RenderRun run;
  run.Start();
  // The loop is running once it has read the width a few times.
  while (run.width_reads < 3) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(run.rendered);
  run.renderer->Stop();
  run.Join();
  EXPECT_TRUE(run.rendered);
  EXPECT_TRUE(run.out.Writes().empty());
}

TEST(Renderer, StopBeforeRenderBeginsEndsItAtOnce) {
  RenderRun run;
  auto t = std::make_shared<Tracker>("m", 0);
  run.renderer->AppendTracker(t);
  t->Increment(1);
  run.renderer->Stop();
  EXPECT_FALSE(run.rendered);
  run.Start();
  run.Join();  // returns at once: the stop came first
  EXPECT_TRUE(run.rendered);
  EXPECT_TRUE(run.out.Writes().empty());
  // Before rendering a printed line is written at once.
  RenderRun idle;
  idle.renderer->PrintLine("Please check your network connection or configured domain name");
  EXPECT_EQ(idle.out.Writes(),
            std::vector<std::string>{"Please check your network connection or configured domain "
                                     "name\n"});
}

TEST(Renderer, StopDrawsTheActiveLinesOnceMoreAndLeavesThem) {
  RenderRun run;
  auto t = std::make_shared<Tracker>("m", 100);
  run.Start();
  run.renderer->AppendTracker(t);
  t->Increment(10);
  ASSERT_NE(run.out.WaitFor("10B"), "");
  t->Increment(10);
  run.renderer->Stop();
  run.Join();
  EXPECT_TRUE(run.rendered);
  const std::string last = run.out.Writes().back();
  EXPECT_NE(last.find("m ... 20.00% [####...................] [20B in 0s]\n"), std::string::npos)
      << last;
  EXPECT_EQ(Screen(run.out.All()),
            std::vector<std::string>{"m ... 20.00% [####...................] [20B in 0s]"});
}

TEST(Renderer, WithoutAutoStopKeepsRenderingUntilStopped) {
  RenderRun run(/*auto_stop=*/false);
  auto t = std::make_shared<Tracker>("m", 1);
  run.Start();
  run.renderer->AppendTracker(t);
  t->Increment(1);
  ASSERT_NE(run.out.WaitFor("m ... done!"), "");
  const int reads = run.width_reads;
  while (run.width_reads < reads + 3) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(run.rendered);
  run.renderer->Stop();
  run.Join();
  EXPECT_EQ(Count(run.out.All(), "done!"), 1u);
}

TEST(Renderer, CutsLinesToTheWidthReadWhileRendering) {
  RenderRun run;
  run.width = 12;
  auto t = std::make_shared<Tracker>("\u6a21\u578b.zip", 1000);
  run.Start();
  run.renderer->AppendTracker(t);
  t->Increment(1);
  ASSERT_NE(run.out.WaitFor("\u6a21\u578b.zip ... "), "");
  run.width = 0;  // no longer a terminal of known width
  t->Increment(1);
  ASSERT_NE(run.out.WaitFor("[2B in 0s]"), "");
  t->MarkAsDone();
  run.Join();
  // Each line is either cut to 12 characters or, once the width is gone, whole.
  bool cut_seen = false;
  for (const std::string& line : TrackerLines(run.out.All())) {
    if (line == "\u6a21\u578b.zip ...  ") {
      cut_seen = true;
    } else {
      EXPECT_EQ(line.back(), ']') << line;
    }
  }
  EXPECT_TRUE(cut_seen);
}

// ---------------------------------------------------------------------------------------------
// The real output: a child run of this binary renders to its own standard output.

constexpr const char* kChildVariable = "TARN_PROGRESS_TEST_CHILD";

// Renders one tracker with the default output and width until a few redraws have shown it,
// then finishes it.
void RunChild() {
  // The real time, counting how often it is read.
  class CountingClock final : public tarn::Clock {
   public:
    TimePoint Now() override {
      ++reads;
      return tarn::Clock::Real().Now();
    }
    std::atomic<int> reads{0};
  } clock;
  std::atomic<int>& clock_reads = clock.reads;
  Options o;
  o.clock = &clock;
  o.update_frequency = 10ms;
  Renderer r(o);
  auto t = std::make_shared<Tracker>("Downloading [yolov6l.zip]", 1'000'000);
  std::thread render([&] { r.Render(); });
  r.AppendTracker(t);
  // Each redraw reads the clock once; appending read it once.
  for (int i = 0; i < 10 || clock_reads < 5; ++i) {
    if (i < 10) t->Increment(50'000);
    std::this_thread::sleep_for(5ms);
  }
  t->MarkAsDone();
  render.join();
}

[[maybe_unused]] const bool kIsChild = [] {
  if (std::getenv(kChildVariable) != nullptr) {
    RunChild();
    _exit(0);
  }
  return false;
}();

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(RendererOutput, OnAFortyColumnTerminalEveryLineIsCutToForty) {
  testing::PtyOptions options;
  options.env = {std::string(kChildVariable) + "=1"};
  options.columns = 40;
  testing::PtyProcess child(SelfPath(), {}, options);
  const testing::PtyExit exit = child.Wait();
  ASSERT_EQ(exit.code(), 0);
  const std::string text = child.Text();
  EXPECT_NE(text.find(kLineUp), std::string::npos);
  const auto lines = TrackerLines(text);
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_EQ(text::CountRunes(line), 40u) << line;
    EXPECT_EQ(line.substr(0, 30), "Downloading [yolov6l.zip] ... ");
  }
  EXPECT_EQ(Screen(text), std::vector<std::string>{"Downloading [yolov6l.zip] ... done! [500"});
}

TEST(RendererOutput, RedirectedToAFileNothingIsCut) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn_progress_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "out";
  testing::ProcessOptions options;
  options.env = {std::string(kChildVariable) + "=1"};
  const testing::ProcessResult r = testing::RunProcess(
      "/bin/sh", {"-c", "exec \"$0\" > \"$1\"", SelfPath(), file.string()}, options);
  ASSERT_EQ(r.status, 0) << r.err << r.spawn_error;
  std::ifstream in(file, std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_NE(out.find(kLineUp), std::string::npos);
  const auto lines = TrackerLines(out);
  ASSERT_GE(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_GT(text::CountRunes(line), 40u) << line;
    EXPECT_EQ(line.back(), ']') << line;
  }
  EXPECT_EQ(Screen(out).size(), 1u);
  EXPECT_NE(Screen(out)[0].find("... done! [500.00KB in "), std::string::npos) << Screen(out)[0];
}

}  // namespace
}  // namespace tarn::progress
