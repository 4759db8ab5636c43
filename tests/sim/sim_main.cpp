// The download simulation as a program: plays seeds' stories (story.h) and reports.
//   tarn_sim [--start N] [--seeds N | --seconds S]   seeds N.. until the count or the time
//   tarn_sim --seed N --trace                         one seed, its whole trace
// Every failing seed is printed with the one command line that replays it. The last line,
// "simulation: ...", is what a test runner reads; the status is 1 when any seed failed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/story.h"

namespace {

std::uint64_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (!text[0] || *end) {
    std::fprintf(stderr, "tarn_sim: not a number: %s\n", text);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t start = 0;
  std::uint64_t seeds = 0;
  double seconds = 0;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if ((arg == "--start" || arg == "--seed") && has_value) {
      start = Number(argv[++i]);
      if (arg == "--seed") seeds = 1;
    } else if (arg == "--seeds" && has_value) {
      seeds = Number(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      seconds = static_cast<double>(Number(argv[++i]));
    } else if (arg == "--trace") {
      trace = true;
    } else {
      std::fprintf(stderr,
                   "usage: tarn_sim [--start N] [--seeds N | --seconds S] | --seed N [--trace]\n");
      return 2;
    }
  }
  if (seeds == 0 && seconds == 0) seeds = 1000;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  std::uint64_t played = 0;
  std::uint64_t failed = 0;
  for (std::uint64_t seed = start;; ++seed) {
    if (seeds && played >= seeds) break;
    if (!seeds && elapsed() >= seconds) break;
    const auto result =
        trace ? tarn::sim::PlayStory(seed,
                                     [](std::string_view line) {
                                       std::fwrite(line.data(), 1, line.size(), stdout);
                                       std::fputc('\n', stdout);
                                     })
              : tarn::sim::PlayStory(seed);
    ++played;
    if (!result.ok) {
      ++failed;
      std::printf("seed %llu failed: %s\n  replay: %s --seed %llu --trace\n",
                  static_cast<unsigned long long>(seed), result.failure.c_str(), argv[0],
                  static_cast<unsigned long long>(seed));
      std::fflush(stdout);
    }
  }
  const double took = elapsed();
  std::printf("simulation: %llu seeds from %llu in %.1f s (%.0f seeds/s), %llu failed\n",
              static_cast<unsigned long long>(played), static_cast<unsigned long long>(start), took,
              took > 0 ? static_cast<double>(played) / took : 0.0,
              static_cast<unsigned long long>(failed));
  return failed ? 1 : 0;
}
