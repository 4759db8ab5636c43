// The work that brings a kept download's record forward while its data arrives: it syncs the
// data and only then records what that sync covered. It runs in the background (a thread of its
// own, or wherever a simulation puts it), so the download does not wait for the disk, and a
// record never vouches for bytes that a power cut could still take.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fs/range_set.h"

namespace tarn::fs {

// How many bytes may arrive between two checkpoints: at most `most`, and for a smaller file
// every eighth of it (not below 4 MiB, where a sync would cost more than the bytes it saves),
// so that an interruption never loses much of any file. 0 when `most` is 0: only at the end.
std::int64_t CheckpointEvery(std::int64_t most, std::int64_t total);

// Where work posted to run later runs, in the order posted.
class Background {
 public:
  virtual ~Background() = default;
  virtual void Post(std::function<void()> work) = 0;
  // Returns once everything posted before has run.
  virtual void Drain() = 0;
  // A thread of its own, started at the first Post and ended with the object.
  static std::unique_ptr<Background> Thread();
};

class Checkpoint {
 public:
  struct Acts {
    // The missing ranges now. Taken just before the sync begins, so every byte they leave out
    // was written before it.
    std::function<RangeSet()> snapshot;
    // Syncs the data; false when it failed (the record then keeps vouching for less).
    std::function<bool()> sync;
    // After a sync that succeeded: records the snapshot it covered.
    std::function<void(const RangeSet&)> record;
  };
  // `background`: where the work runs; nullptr: a thread of its own.
  Checkpoint(Acts acts, Background* background);
  ~Checkpoint() { Stop(); }
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // Asks for a checkpoint; requests made before one begins fold into it.
  void Request();
  // Lets a requested checkpoint finish. Never waits for anything but that work.
  void Stop();

 private:
  void Work();

  Acts acts_;
  std::unique_ptr<Background> own_;
  Background& background_;
  std::mutex mu_;
  bool wanted_ = false;  // a checkpoint is asked for
  bool posted_ = false;  // the work is posted and has not seen `wanted_` false yet
};

}  // namespace tarn::fs
