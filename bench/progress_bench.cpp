// What the progress display costs a transfer. Increment runs once per chunk written, so it is
// timed against two references: the least any thread-safe counter costs (a plain mutex around
// an addition) and the least a 512 KiB chunk itself costs (one copy in memory), alone and
// while a renderer redraws the same tracker every millisecond into a discarding output. The
// line drawing itself runs once per redraw and is timed for scale.
//
//   bench/run_progress.sh [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/progress/progress.h"

namespace {

using namespace tarn::progress;

void ReferenceMutexAdd(benchmark::State& state) {
  std::mutex mu;
  std::int64_t value = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    value += 524'288;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(ReferenceMutexAdd);

void ReferenceChunkCopy(benchmark::State& state) {
  std::vector<char> from(524'288, 'x'), to(524'288);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(ReferenceChunkCopy);

void TrackerIncrement(benchmark::State& state) {
  Tracker t("Downloading [model.zip]", 0);
  t.Start(tarn::Clock::Real());
  for (auto _ : state) t.Increment(524'288);
  benchmark::DoNotOptimize(t.State().value);
}
BENCHMARK(TrackerIncrement);

void TrackerIncrementWhileRendering(benchmark::State& state) {
  Options o;
  o.write = [](std::string_view s) { benchmark::DoNotOptimize(s.data()); };
  o.terminal_width = [] { return 80; };
  o.update_frequency = std::chrono::milliseconds(1);
  Renderer r(o);
  auto t = std::make_shared<Tracker>("Downloading [model.zip]", 0);
  r.AppendTracker(t);
  std::thread render([&] { r.Render(); });
  for (auto _ : state) t->Increment(524'288);
  r.Stop();
  render.join();
}
BENCHMARK(TrackerIncrementWhileRendering);

void DrawActiveLine(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  TrackerState s{"Downloading [yolov6l.zip]", 97'870'000, 41'230'000, start, {}, false, false};
  const Options o;
  IndicatorState ind;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DrawTracker(s, start + std::chrono::seconds(3), o, ind, 80));
  }
}
BENCHMARK(DrawActiveLine);

}  // namespace

BENCHMARK_MAIN();
