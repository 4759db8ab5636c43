// Early write-back for a file written front to back (a download's partial file).
#pragma once

#include <cstdint>

namespace tarn::fs {

class Disk;

// Every `every` bytes (0: never), starts the disk on what has just arrived and waits for the
// window before it, which has had a whole window's time to reach the disk, dropping it from
// the page cache: at most two windows are ever dirty, so the closing fsync finds little left
// and a large file does not crowd the page cache.
class WriteBackPacer {
 public:
  explicit WriteBackPacer(std::int64_t every, std::int64_t from = 0)
      : every_(every), flushed_to_(from), settled_to_(from) {}

  // The file now ends at `from` (cut back or emptied): nothing past it is in flight.
  void Restart(std::int64_t from) { flushed_to_ = settled_to_ = from; }

  // After the file on fd has grown to `size` bytes.
  void Wrote(Disk& disk, int fd, std::int64_t size);

 private:
  std::int64_t every_;
  std::int64_t flushed_to_;  // write-back has been started for [0, flushed_to_)
  std::int64_t settled_to_;  // and waited for on [0, settled_to_)
};

}  // namespace tarn::fs
