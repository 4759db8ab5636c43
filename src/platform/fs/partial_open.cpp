#include "platform/fs/partial_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/fs/temp_name.h"

namespace tarn::fs {
namespace {

// Another run may replace the file between our open and our lock; a few tries settle it.
constexpr int kOpenAttempts = 5;

// A file we may write through and vouch for: ours alone. Another user's file, or one others
// may write, could be changed under us or make the target theirs once renamed into place. A
// group-writable file is ours alone only in our own group (a umask of 002 gives every file of
// ours that mode).
bool OnlyOurs(const Disk::FileInfo& info) {
  if (info.owner != ::geteuid() || (info.mode & S_IWOTH) != 0) return false;
  return (info.mode & S_IWGRP) == 0 || info.group == ::getegid();
}

// No other run can be kept out of a fixed name here, or the names are not ours to write: the
// bytes go to a file no other run knows.
Result<OpenedPartial> OpenPrivate(Disk& disk, const PartialPaths& paths) {
  auto temp = CreateBeside(disk, paths.target);
  if (!temp) return Fail(std::move(temp.error()));
  return OpenedPartial{temp->fd, std::move(temp->path), true, 0};
}

}  // namespace

Result<OpenedPartial> OpenPartial(Disk& disk, const PartialPaths& paths) {
  if (disk.IsDir(paths.target)) return Fail("open " + paths.target + ": is a directory");
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (auto there = disk.StatPath(paths.partial); there && !there->regular) {
      return Fail("open " + paths.partial + ": not a regular file");
    }
    // Names of our pattern that are not ours are left alone, and this run keeps nothing.
    for (const std::string* name : {&paths.partial, &paths.sidecar, &paths.sidecar_tmp}) {
      if (auto there = disk.StatPath(*name); there && !OnlyOurs(*there)) {
        return OpenPrivate(disk, paths);
      }
    }
    auto fd = disk.OpenReadWrite(paths.partial, 0666);
    if (!fd) return Fail(std::move(fd.error()));
    switch (disk.TryLock(*fd)) {
      case Disk::LockState::kLocked:
        break;
      case Disk::LockState::kBusy:
        (void)disk.Close(*fd);
        return Fail("another download into " + paths.target + " is running; wait for it to end");
      case Disk::LockState::kUnsupported: {
        // Created just now for nothing: leave no trace of it. One that was already there is
        // another run's, which cannot be told from here.
        auto info = disk.Stat(*fd);
        (void)disk.Close(*fd);
        if (info && info->size == 0) (void)disk.Remove(paths.partial);
        return OpenPrivate(disk, paths);
      }
    }
    // The name may have been renamed or removed by the run that held the lock before us: the
    // lock is only ours if the name still leads to the file we locked.
    auto mine = disk.Stat(*fd);
    auto named = disk.StatPath(paths.partial);
    if (!mine || !named || mine->dev != named->dev || mine->ino != named->ino) {
      (void)disk.Close(*fd);
      continue;
    }
    if (!OnlyOurs(*mine)) {  // swapped in between the look and the open
      (void)disk.Close(*fd);
      return OpenPrivate(disk, paths);
    }
    if (mine->links > 1) {
      // Writing through another name would change a file elsewhere (even the target): our
      // name goes, and the next attempt starts a file of its own.
      auto gone = disk.Remove(paths.partial);
      (void)disk.Close(*fd);
      if (!gone) return Fail(std::move(gone.error()));
      continue;
    }
    return OpenedPartial{*fd, paths.partial, false, mine->size};
  }
  return Fail("open " + paths.partial + ": keeps changing under another run");
}

}  // namespace tarn::fs
