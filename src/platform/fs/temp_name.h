// A fresh file under a private temporary name beside a target. Internal to the fs module.
#pragma once

#include <string>

#include "platform/core/result.h"
#include "platform/fs/disk.h"

namespace tarn::fs {

struct TempFile {
  std::string path;
  int fd = -1;
};

// "dir/.NAME.1a2b3c4d5e6f.part", created O_EXCL (write-only) in the target's own directory so
// that a rename puts it in place on the same file system; a name that exists is never opened,
// another is tried. A failure names the target, with the errno in its code.
Result<TempFile> CreateBeside(Disk& disk, const std::string& target);

}  // namespace tarn::fs
