// The thread that brings a kept download's record forward while its data arrives: it syncs
// the data and only then records what that sync covered. The download does not wait for the
// disk, and a record never vouches for bytes that a power cut could still take.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fs/range_set.h"

namespace tarn::fs {

// How many bytes may arrive between two checkpoints: at most `most`, and for a smaller file
// every eighth of it (not below 4 MiB, where a sync would cost more than the bytes it saves),
// so that an interruption never loses much of any file. 0 when `most` is 0: only at the end.
std::int64_t CheckpointEvery(std::int64_t most, std::int64_t total);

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
  explicit Checkpoint(Acts acts) : acts_(std::move(acts)) {}
  ~Checkpoint() { Stop(); }
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // Asks for a checkpoint; requests made while one runs fold into the next. The thread starts
  // at the first request.
  void Request();
  // Lets a requested checkpoint finish, then ends the thread; a later Request starts it again.
  // Never waits for anything but the thread.
  void Stop();

 private:
  void Run();

  Acts acts_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stop_ = false;
};

}  // namespace tarn::fs
