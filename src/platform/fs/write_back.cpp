#include "platform/fs/write_back.h"

#include "platform/fs/disk.h"

namespace tarn::fs {

// Starts the newest window before settling the previous one: with windows of 8 bytes, reaching 16
// starts 8-16, then settles 0-8.
void WriteBackPacer::Wrote(Disk& disk, int fd, std::int64_t size) {
  if (every_ <= 0 || size - flushed_to_ < every_) return;
  disk.StartWriteBack(fd, flushed_to_, size - flushed_to_);
  if (flushed_to_ > settled_to_) {
    disk.SettleRange(fd, settled_to_, flushed_to_ - settled_to_);
    settled_to_ = flushed_to_;
  }
  flushed_to_ = size;
}

}  // namespace tarn::fs
