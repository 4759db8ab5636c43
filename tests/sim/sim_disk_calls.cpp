// The calls of fs::Disk on the simulated disk, each one numbered operation.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs/path.h"
#include "sim/sim_disk.h"

namespace tarn::sim {
namespace {

// Run picks one of these overloads by a body's result type to word the end of a trace line. A
// failure gives the error's text.
std::string Outcome(const Result<void>& r) {
  return r ? "ok" : r.error().text;
}
// An int result is a descriptor here, so a create that returns 3 ends its trace line with "fd 3".
std::string Outcome(const Result<int>& r) {
  return r ? std::string("fd ").append(std::to_string(*r)) : r.error().text;
}
// A byte count is traced as the number alone: a Write of "abc" ends with "3", and a short write
// shows how much landed.
std::string Outcome(const Result<std::size_t>& r) {
  return r ? std::to_string(*r) : r.error().text;
}
// Every other result type, the std::int64_t of FreeSpace and NextHole included, is traced as "ok"
// without its value.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text;
}

}  // namespace

// The caller must hold mu_ for the whole of Run. The mutex is not recursive, so a body calls the
// Locked helpers and never a public method of the disk. The label words only the failures made
// here; a body words its own.
template <class Body>
auto SimDisk::Run(Op op, std::string_view what, std::int64_t length, Label label, Body&& body)
    -> decltype(body(std::declval<const Gate&>())) {
  const Gate gate = Enter(op, what, length);
  using R = decltype(body(gate));
  // A descriptor whose close failed is closed all the same, and a failed sync may lose
  // data: those bodies see the fault themselves.
  const bool refused = gate.fault.kind == Fault::kCutBefore ||
                       (gate.fault.kind == Fault::kIoError && op != Op::kClose && op != Op::kSync);
  // A refused body never runs, so the disk stays as it was and any variable the body would have
  // set keeps its initial value. IsDir and TryLock rely on that for their answers.
  R result = refused ? R(Failure(label, EIO)) : body(gate);
  // The body has already run, so its effect stays and only the answer is replaced. A SyncDir cut
  // this way has made its names durable although the caller hears EIO.
  if (gate.fault.kind == Fault::kCutAfter) {
    dead_ = true;
    result = R(Failure(label, EIO));
  }
  // The trace is written after the body, so the text behind `what` must outlive the body; Close
  // copies its path for this reason.
  if (tracing_) TraceLine(gate, Outcome(result));
  return result;
}

// The pointer stays valid while other descriptors come and go, since a map does not move its
// elements, but it dangles once this entry is erased.
SimDisk::Handle* SimDisk::Find(int fd) {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

// An unknown descriptor gives an empty path rather than a failure, so the call is still numbered
// and traced before its body answers EBADF.
std::string_view SimDisk::PathOf(int fd) const {
  const auto it = fds_.find(fd);
  return it == fds_.end() ? std::string_view() : std::string_view(it->second.path);
}

Result<int> SimDisk::OpenLocked(const std::string& path, mode_t mode, bool exclusive) {
  const Label label{"open", path};
  const Where where = Locate(path);
  if (where.err != 0) return Failure(label, where.err);
  Node* node = where.node;
  // Tested before the directory case, so an exclusive create on a directory's name says EEXIST,
  // not EISDIR.
  if (node && exclusive) return Failure(label, EEXIST);
  if (node && node->dir) return Failure(label, EISDIR);
  if (!node) {
    node = &Make(false, mode);
    // Link is given only an inode number and cannot reach the node, so whoever adds or removes a
    // name keeps `links` in step by hand.
    node->links = 1;
    where.parent->entries.Link(where.name, node->ino);
  }
  // The lowest free descriptor, as the system gives it.
  int fd = 3;
  while (fds_.contains(fd)) ++fd;
  // Each open gets its own handle and position, even on the same file. The inode is kept rather
  // than the name, so a later rename or removal does not disturb the descriptor.
  fds_[fd] = Handle{node->ino, 0, path};
  ++node->opens;
  return fd;
}

Result<int> SimDisk::CreateExclusive(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  return Run(Op::kCreate, path, 0, {"open", path},
             [&](const Gate&) { return OpenLocked(path, mode, true); });
}

Result<int> SimDisk::OpenReadWrite(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  return Run(Op::kOpen, path, 0, {"open", path},
             [&](const Gate&) { return OpenLocked(path, mode, false); });
}

// Works out how many bytes can land, writes that many and returns the count, which may be short.
// With 8192 bytes free, 10000 bytes at the start of an empty file land 8192, and the call for the
// remaining 1808 gets ENOSPC.
Result<std::size_t> SimDisk::WriteLocked(const Gate& gate, Handle& h, std::string_view data,
                                         std::int64_t offset) {
  if (offset < 0) return Failure({}, EINVAL);
  // An empty write returns before full_ is touched, so it does not use up a pending refusal. It
  // also keeps length at 1 or more, which the clamp below needs for its upper bound.
  if (data.empty()) return 0;
  // at() throws for a missing inode: a node has to stay in nodes_ while a descriptor is open on
  // it, even when its last name is gone.
  Node& node = nodes_.at(h.ino);
  const auto length = static_cast<std::int64_t>(data.size());
  std::int64_t n = node.file.Fitting(offset, length, Free());
  // full_ belongs to the disk, not to a file: the write after a short one is refused whichever
  // descriptor it uses.
  if (full_) n = 0;
  if (gate.fault.kind == Fault::kNoSpace) {
    // The cap of length - 1 keeps the faulted write short whatever the decider asked for. For 2000
    // bytes, a land of 1500 gives 1500 and a land of 5000 gives 1999; a write of one byte always
    // lands nothing.
    n = std::min(n, std::clamp<std::int64_t>(gate.fault.land, 0, length - 1));
  }
  // What landed in part filled the disk: the rest, written next, finds no room.
  full_ = n > 0 && n < length;
  // With n at 0 the line above has just cleared full_, so the refusal is spent and the next write
  // is judged by the real free space again.
  if (n == 0) return Failure({}, ENOSPC);
  node.file.Write(offset, data.substr(0, static_cast<std::size_t>(n)));
  node.mtime = Now();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> SimDisk::Write(int fd, std::string_view data) {
  std::lock_guard lock(mu_);
  return Run(Op::kWrite, PathOf(fd), static_cast<std::int64_t>(data.size()), {},
             [&](const Gate& gate) -> Result<std::size_t> {
               Handle* h = Find(fd);
               if (!h) return Failure({}, EBADF);
               auto n = WriteLocked(gate, *h, data, h->pos);
               // The position moves by what landed, not by what was asked, so a caller that goes
               // on with the rest after a short write leaves no gap.
               if (n) h->pos += static_cast<std::int64_t>(*n);
               return n;
             });
}

Result<std::size_t> SimDisk::WriteAt(int fd, std::string_view data, std::int64_t offset) {
  std::lock_guard lock(mu_);
  return Run(Op::kWriteAt, PathOf(fd), static_cast<std::int64_t>(data.size()), {},
             [&](const Gate& gate) -> Result<std::size_t> {
               Handle* h = Find(fd);
               if (!h) return Failure({}, EBADF);
               // The handle's own position is neither used nor moved, so WriteAt can be mixed with
               // Write on one descriptor.
               return WriteLocked(gate, *h, data, offset);
             });
}

void SimDisk::StartWriteBack(int fd, std::int64_t, std::int64_t length) {
  // The body does nothing, but going through Run gives the hint a number, so a cut can fall on it.
  // The result is dropped because the interface returns nothing.
  std::lock_guard lock(mu_);
  (void)Run(Op::kStartWriteBack, PathOf(fd), length, {},
            [](const Gate&) -> Result<void> { return {}; });
}

void SimDisk::SettleRange(int fd, std::int64_t, std::int64_t length) {
  std::lock_guard lock(mu_);
  (void)Run(Op::kSettleRange, PathOf(fd), length, {},
            [](const Gate&) -> Result<void> { return {}; });
}

Result<void> SimDisk::Sync(int fd) {
  std::lock_guard lock(mu_);
  return Run(Op::kSync, PathOf(fd), 0, {}, [&](const Gate& gate) -> Result<void> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    SimFile& file = nodes_.at(h->ino).file;
    // Run lets this fault through so that the loss can happen here. Without sync_error_loses the
    // writes stay pending, and a later good Sync still makes them durable.
    if (gate.fault.kind == Fault::kIoError) {
      if (options_.sync_error_loses) file.LoseUnsynced();
      return Failure({}, EIO);
    }
    file.Sync();
    return {};
  });
}

Result<void> SimDisk::Close(int fd) {
  std::lock_guard lock(mu_);
  const std::string path(PathOf(fd));  // the trace names it after the handle is gone
  return Run(Op::kClose, path, 0, {}, [&](const Gate& gate) -> Result<void> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    Node& node = nodes_.at(h->ino);
    --node.opens;
    // Only the descriptor that holds the lock releases it; closing another open of the same file
    // leaves the lock in place.
    if (node.lock == fd) node.lock = -1;
    fds_.erase(fd);
    // The fault is looked at last, once the handle and lock are gone, so a caller that hears EIO
    // must not close the number again: the next open may already have it.
    if (gate.fault.kind == Fault::kIoError) return Failure({}, EIO);
    return {};
  });
}

Result<void> SimDisk::RenameLocked(const std::string& from, const std::string& to) {
  const Label label{"rename", from, to};
  const Where src = Locate(from);
  if (src.err != 0) return Failure(label, src.err);
  if (!src.node) return Failure(label, ENOENT);
  const Where dst = Locate(to);
  if (dst.err != 0) return Failure(label, dst.err);
  // Only the root has no parent directory. The test has to come before the parents are used below.
  if (!src.parent || !dst.parent) return Failure(label, EBUSY);  // the root
  // This also covers a path renamed to itself. Going on would report ENOTEMPTY for a directory
  // with entries, or take a link off a file that lost no name.
  if (dst.node == src.node) return {};  // two names of one file: nothing to do
  if (src.node->dir) {
    if (dst.node && !dst.node->dir) return Failure(label, ENOTDIR);
    if (dst.node && !dst.node->entries.entries().empty()) return Failure(label, ENOTEMPTY);
    // A directory cannot move beneath itself. The added slash keeps siblings apart: "/a" may
    // become "/ab" but not "/a/b".
    if (Absolute(to).starts_with(Absolute(from).append("/"))) return Failure(label, EINVAL);
  } else if (dst.node && dst.node->dir) {
    return Failure(label, EISDIR);
  }
  // Within one directory this must be a single change; as a link and an unlink, a cut between the
  // two could leave both names.
  if (src.parent == dst.parent) {
    src.parent->entries.Rename(src.name, dst.name);
  } else {
    dst.parent->entries.Link(dst.name, src.node->ino);
    src.parent->entries.Unlink(src.name);
  }
  // The moved file keeps its count, having gained one name and lost one. Only the file that was
  // replaced has a name less, and descriptors open on it go on working.
  if (dst.node) --dst.node->links;
  return {};
}

Result<void> SimDisk::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  return Run(Op::kRename, from, 0, {"rename", from, to},
             [&](const Gate&) { return RenameLocked(from, to); });
}

Result<void> SimDisk::RemoveLocked(const std::string& path) {
  const Label label{"remove", path};
  const Where where = Locate(path);
  if (where.err != 0) return Failure(label, where.err);
  if (!where.node) return Failure(label, ENOENT);
  if (where.node->dir) return Failure(label, EISDIR);
  where.parent->entries.Unlink(where.name);
  // The node is not erased here: open descriptors still use it, and a cut before the next SyncDir
  // may bring the name back.
  --where.node->links;
  return {};
}

Result<void> SimDisk::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  return Run(Op::kRemove, path, 0, {"remove", path},
             [&](const Gate&) { return RemoveLocked(path); });
}

Result<void> SimDisk::SyncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  // The label says "sync" for an injected EIO, while the lookups below say "open", since the real
  // call has to open the directory before it can sync it.
  return Run(Op::kSyncDir, dir, 0, {"sync", dir}, [&](const Gate&) -> Result<void> {
    const Where where = Locate(dir);
    if (where.err != 0) return Failure({"open", dir}, where.err);
    if (!where.node) return Failure({"open", dir}, ENOENT);
    if (!where.node->dir) return Failure({"open", dir}, ENOTDIR);
    where.node->entries.Sync();
    return {};
  });
}

Result<void> SimDisk::MakeDirLocked(const std::string& path, mode_t mode) {
  const Label label{"mkdir", path};
  const Where where = Locate(path);
  if (where.err != 0) return Failure(label, where.err);
  if (where.node) return Failure(label, EEXIST);
  Node& made = Make(true, mode);
  made.links = 1;
  where.parent->entries.Link(where.name, made.ino);
  return {};
}

Result<void> SimDisk::MakeDir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  return Run(Op::kMakeDir, path, 0, {"mkdir", path},
             [&](const Gate&) { return MakeDirLocked(path, mode); });
}

bool SimDisk::IsDir(const std::string& path) {
  std::lock_guard lock(mu_);
  bool dir = false;
  (void)Run(Op::kIsDir, path, 0, {}, [&](const Gate&) -> Result<void> {
    const Where where = Locate(path);
    dir = where.node && where.node->dir;
    return {};
  });
  // When the power goes after the body, dir may already be true, so dead_ is needed to make the
  // answer false.
  return dir && !dead_;
}

Result<void> SimDisk::AllocateLocked(const Gate& gate, Node& node, std::int64_t offset,
                                     std::int64_t length) {
  if (!options_.allocate) return Failure({}, EOPNOTSUPP);
  if (offset < 0 || length <= 0) return Failure({}, EINVAL);
  // Reads and clears the flag in one step, so a write that landed in part costs one allocation,
  // not all later ones. The two checks above leave the flag set.
  if (std::exchange(full_, false)) return Failure({}, ENOSPC);
  if (gate.fault.kind == Fault::kNoSpace) {
    // As ext4 does, what could be had before the disk filled stays taken.
    const std::int64_t land = std::clamp<std::int64_t>(gate.fault.land, 0, length - 1);
    if (land > 0) node.file.Allocate(offset, land);
    return Failure({}, ENOSPC);
  }
  // Unlike a write, an allocation that does not fit takes nothing: 128 KiB asked of a 64 KiB disk
  // fails and leaves the file's blocks as they were.
  if (node.file.Fitting(offset, length, Free()) < length) return Failure({}, ENOSPC);
  node.file.Allocate(offset, length);
  node.mtime = Now();
  return {};
}

Result<void> SimDisk::Allocate(int fd, std::int64_t offset, std::int64_t length) {
  std::lock_guard lock(mu_);
  return Run(Op::kAllocate, PathOf(fd), length, {}, [&](const Gate& gate) -> Result<void> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    return AllocateLocked(gate, nodes_.at(h->ino), offset, length);
  });
}

fs::Disk::LockState SimDisk::TryLock(int fd) {
  std::lock_guard lock(mu_);
  // Any failure but a lock held elsewhere reads as no locks here, as flock's does.
  LockState state = LockState::kUnsupported;
  (void)Run(Op::kLock, PathOf(fd), 0, {}, [&](const Gate&) -> Result<void> {
    Handle* h = Find(fd);
    if (!options_.locks || !h) return {};
    Node& node = nodes_.at(h->ino);
    // The holder may ask again and is told kLocked; only another descriptor finds the file busy,
    // even one opened by the same path.
    if (node.lock >= 0 && node.lock != fd) {
      state = LockState::kBusy;
      return {};
    }
    node.lock = fd;
    state = LockState::kLocked;
    return {};
  });
  return dead_ ? LockState::kBusy : state;  // a machine without power locks nothing
}

Result<void> SimDisk::Truncate(int fd, std::int64_t size) {
  std::lock_guard lock(mu_);
  return Run(Op::kTruncate, PathOf(fd), size, {}, [&](const Gate&) -> Result<void> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    if (size < 0) return Failure({}, EINVAL);
    Node& node = nodes_.at(h->ino);
    // Resize works both ways: cutting gives blocks back, and growing adds a hole that reads as
    // zeros and takes no block.
    node.file.Resize(size);
    node.mtime = Now();
    return {};
  });
}

Result<fs::Disk::FileInfo> SimDisk::Stat(int fd) {
  std::lock_guard lock(mu_);
  return Run(Op::kStat, PathOf(fd), 0, {}, [&](const Gate&) -> Result<FileInfo> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    // Goes by inode, so it still answers for a file whose name was removed, with links at 0.
    return InfoOf(nodes_.at(h->ino));
  });
}

Result<std::int64_t> SimDisk::NextHole(int fd, std::int64_t from) {
  std::lock_guard lock(mu_);
  return Run(Op::kNextHole, PathOf(fd), 0, {}, [&](const Gate&) -> Result<std::int64_t> {
    Handle* h = Find(fd);
    if (!h) return Failure({}, EBADF);
    if (from < 0) return Failure({}, EINVAL);
    // From an offset past the end of the file the answer is that same offset, not an error.
    return nodes_.at(h->ino).file.NextHole(from);
  });
}

Result<fs::Disk::FileInfo> SimDisk::StatPath(const std::string& path) {
  std::lock_guard lock(mu_);
  const Label label{"stat", path};
  return Run(Op::kStatPath, path, 0, label, [&](const Gate&) -> Result<FileInfo> {
    const Where where = Locate(path);
    if (where.err != 0) return Failure(label, where.err);
    if (!where.node) return Failure(label, ENOENT);
    return InfoOf(*where.node);
  });
}

Result<std::int64_t> SimDisk::FreeSpace(const std::string& dir) {
  std::lock_guard lock(mu_);
  const Label label{"statvfs", dir};
  return Run(Op::kFreeSpace, dir, 0, label, [&](const Gate&) -> Result<std::int64_t> {
    const Where where = Locate(dir);
    if (where.err != 0) return Failure(label, where.err);
    if (!where.node) return Failure(label, ENOENT);
    // The path only has to exist; the number is for the whole disk, whatever directory was named.
    return Free();
  });
}

Result<std::string> SimDisk::ReadSmall(const std::string& path, std::size_t max) {
  std::lock_guard lock(mu_);
  const Label label{"open", path};
  return Run(Op::kReadSmall, path, 0, label, [&](const Gate&) -> Result<std::string> {
    const Where where = Locate(path);
    if (where.err != 0) return Failure(label, where.err);
    if (!where.node) return Failure(label, ENOENT);
    // Worded "read" because the real open of a directory for reading succeeds and the read is what
    // fails.
    if (where.node->dir) return Failure({"read", path}, EISDIR);
    // A file over the limit is refused rather than cut short: "hello" fails with a max of 4 and is
    // returned whole with 5.
    if (where.node->file.size() > static_cast<std::int64_t>(max)) {
      return Fail(std::string("read ").append(path).append(": larger than expected"));
    }
    return where.node->file.bytes();
  });
}

Result<std::vector<std::string>> SimDisk::List(const std::string& dir) {
  std::lock_guard lock(mu_);
  const Label label{"open", dir};
  return Run(Op::kList, dir, 0, label, [&](const Gate&) -> Result<std::vector<std::string>> {
    const Where where = Locate(dir);
    if (where.err != 0) return Failure(label, where.err);
    if (!where.node) return Failure(label, ENOENT);
    if (!where.node->dir) return Failure(label, ENOTDIR);
    std::vector<std::string> names;
    // An empty directory gives an empty list, not an error.
    for (const auto& [name, ino] : where.node->entries.entries()) names.push_back(name);
    return names;
  });
}

}  // namespace tarn::sim
