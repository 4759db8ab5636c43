// Opening the partial file of a download: the file under its fixed name beside the target,
// locked and ours alone, or, where that cannot be had safely, a private file of this run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/result.h"
#include "platform/fs/disk.h"

namespace tarn::fs {

struct PartialPaths {
  std::string target;       // where the complete file goes
  std::string partial;      // the unfinished bytes, under a name fixed per target
  std::string sidecar;      // the PartialRecord
  std::string sidecar_tmp;  // the record's next version, before it is renamed into place
};

// Where the bytes of a download go, as opened.
struct OpenedPartial {
  int fd = -1;
  std::string path;         // the partial file's name, or the private file's
  bool is_private = false;  // a file of this run alone: never kept, never resumed
  std::int64_t size = 0;    // its length as found
};

// Opens (creating) the partial file and takes its lock, so that two runs never write it at
// once; another run holding it is an error. A partial file with another name (a hard link) is
// never written through: its name is removed and a fresh file made. Where the file system has
// no locks, or the partial file or its record is not ours alone (another user's, or writable
// by others), the bytes go to a private file instead: a fresh hidden name beside the target,
// and the names of the partial file are left exactly as they are.
Result<OpenedPartial> OpenPartial(Disk& disk, const PartialPaths& paths);

}  // namespace tarn::fs
