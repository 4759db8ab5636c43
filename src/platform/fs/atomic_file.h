// A file replaced atomically: written beside its target under a temporary name and put in
// place only when whole, so that the target is never seen half written. A signal that ends the
// process first removes the half-written file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/fs/disk.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {

struct AtomicFileOptions {
  // Write-back of what has arrived starts every this many bytes, and the range before it is
  // waited for and dropped from the page cache, so the closing fsync finds little left and a
  // large file does not crowd the page cache. 0: leave it all to the closing fsync.
  std::int64_t write_back_every = std::int64_t{8} << 20;
  // A fixed name for the temporary file instead of a fresh private one: for a small file whose
  // leftover a later run knows to sweep (a partial file's record). Whatever is there under it
  // is removed first, never written through. Such a file is not among what a signal's last
  // act removes, so that last act may itself write one.
  std::string temp_name{};
};

// Writes a file beside `target` under a temporary name and puts it in place only on Commit:
// fsync, rename over the target, fsync of the directory. Until then the target is untouched;
// if Commit never succeeds, Abort or the destructor removes the temporary file. While the file
// is open, RemoveTemporaries removes it too (unless it has a fixed temporary name).
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> Create(Disk& disk, std::string target,
                                                    AtomicFileOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends every byte of data, or fails naming the target.
  Result<void> Write(std::string_view data);
  Result<void> Commit();
  void Abort();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }
  std::int64_t size() const { return written_; }

 private:
  AtomicFile(Disk& disk, std::string target, std::string temp, int fd, bool registered,
             AtomicFileOptions o);
  Error Failed(std::string_view op, const Error& cause) const;

  Disk& disk_;
  std::string target_;
  std::string temp_;
  int fd_;
  std::int64_t written_ = 0;
  const bool registered_;  // among the temporaries a signal's last act removes
  WriteBackPacer pacer_;
  bool done_ = false;  // committed or aborted
};

}  // namespace tarn::fs
