// A file replaced atomically: written beside its target under a temporary name and put in
// place only when whole, so that the target is never seen half written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/fs/disk.h"

namespace tarn::fs {

// Writes a file beside `target` under the fixed name `temp` and puts it in place only on
// Commit: fsync, rename over the target, fsync of the directory. Until then the target is
// untouched; if Commit never succeeds, Abort or the destructor removes the temporary file.
//
// For a small file whose leftover a later run knows to sweep (a partial file's record): the
// temporary name is fixed, so a run killed mid-way leaves a name that is found again. Whatever
// is there under it is removed first, never written through. Nothing is registered for a
// signal's last act, so that last act may itself write one.
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> Create(Disk& disk, std::string target,
                                                    std::string temp);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends every byte of data, or fails naming the target.
  Result<void> Write(std::string_view data);
  Result<void> Commit();
  void Abort();

 private:
  AtomicFile(Disk& disk, std::string target, std::string temp, int fd);
  Error Failed(std::string_view op, const Error& cause) const;

  Disk& disk_;
  std::string target_;
  std::string temp_;
  int fd_;
  std::int64_t written_ = 0;  // where the next write goes
  bool done_ = false;         // committed or aborted
};

}  // namespace tarn::fs
