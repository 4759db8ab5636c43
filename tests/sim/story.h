// A seed's story: several `get`s of one file into one directory, each against a host, a disk and
// settings the seed draws, each ended by the download's own end, by Ctrl-C at a moment the seed
// picks, or by a power cut at a disk operation the seed picks; then a last `get` against a
// healthy host and disk. The product's own transfer core, driver, partial file, record and
// checkpoint run throughout; only the network (SimHost), the disk (SimDisk), the clock
// (SimClock) and where the checkpoint's work runs (at points the seed picks) are simulated.
//
// After every run, and after every power cut, the story checks:
// - the target is what it was before the story, or exactly a version of the file the host has
//   served, never anything else; a run that says it succeeded leaves such a version;
// - a record left beside the partial file vouches only for bytes the partial file holds, of the
//   version its validator names;
// - the run ended within a day of simulated time;
// - the host sent at most a bounded multiple of the file (2.2 times the file, and what each
//   fault the host played may cost: a request's worth of the file for each);
// - no simulated minute saw more than kMostRequestsAMinute requests;
// and after the last run: the exact file the host serves, and nothing hidden beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarn::sim {

// Requests a host may get in any simulated minute: sixteen connections each asked again
// once a second at most, and a little over.
inline constexpr int kMostRequestsAMinute = 16 * 60 + 60;

struct StoryResult {
  bool ok = true;
  std::string failure{};   // the first invariant that broke, and where
  std::uint64_t hash = 0;  // of the whole trace, when traced: the same seed gives the same one
  int runs = 0;
  std::int64_t requests = 0;
  std::int64_t file_bytes = 0;  // the largest version's size
  std::int64_t sent = 0;        // body bytes the host sent, all runs together
};

// Plays the story of `seed`. `trace`, when set, gets every line of it: the plan, each run's
// events and commands, the host's and the disk's own lines.
StoryResult PlayStory(std::uint64_t seed, const std::function<void(std::string_view)>& trace = {});

}  // namespace tarn::sim
