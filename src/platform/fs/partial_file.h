// The partial file of a download: the bytes of an unfinished file beside its target, kept
// across runs with a record of what they are (record.h), or, where that cannot be done safely,
// a private file of this run alone (partial_open.h). Either way the target changes only on
// Commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/fs/checkpoint.h"
#include "platform/fs/disk.h"
#include "platform/fs/partial_open.h"
#include "platform/fs/range_set.h"
#include "platform/fs/record.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {

struct PartialOptions {
  // Write-back of the bytes written in order starts every this many bytes (write_back.h).
  std::int64_t write_back_every = std::int64_t{8} << 20;
  // A checkpoint (data synced, then the record) follows at least every this many bytes
  // written while a kept download runs, and every eighth of a smaller file (4 MiB at least);
  // 0: only when the run ends.
  std::int64_t durable_every = std::int64_t{64} << 20;
  // Where checkpoints run; nullptr: a thread of the file's own.
  Background* background = nullptr;
};

// A download's partial file, locked for the life of this object (OpenPartial).
//
// Once Keep or Adopt has named its source and length, the file knows which bytes are still
// missing, the one account of them: a write must fall on missing bytes only, wherever it is,
// and takes them out. Before that, writes go on in order from the start.
//
// It is kept across runs once Keep has named its source; otherwise it goes when the run ends
// without Commit. A kept file, when the run ends without Commit (a failure, the destructor, or
// RemoveTemporaries on a fatal signal), has its data synced and then its record rewritten with
// the bytes still missing; one that holds no byte of its source goes instead. A private file
// is never kept; it goes when the run ends, or is put in place by Commit.
class PartialFile {
 public:
  static Result<std::unique_ptr<PartialFile>> Open(Disk& disk, PartialPaths paths,
                                                   PartialOptions options = {});
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // The record beside the file; nullopt when there is none, it cannot be read, or the file is
  // private.
  std::optional<PartialRecord> ReadRecord();
  // Continues the file of a record read from beside it, and keeps it from here on. The file
  // must hold every byte the record vouches for: it is as long as them at least, and has no
  // hole (Disk::NextHole) inside any of them. When only the end is missing ([D, total), as a
  // single stream leaves it) the file is cut back to D (bytes past it may be garbage after a
  // power cut); otherwise it is cut back to the total if longer. Fails, changing nothing, for
  // a record that does not fit its file and on a private file.
  Result<void> Adopt(const PartialRecord& record);
  // Empties the file and removes its record: nothing of it is kept any longer.
  Result<void> StartOver();
  // Names the source of the file and its length: the bytes written so far in order from the
  // start are its first bytes, everything after them is missing (record.missing is ignored).
  // With a validator, the record is written at once (or, when it cannot be now, at the next
  // checkpoint or as the run ends) and the file kept from now on; a file without one, or a
  // private file, keeps nothing (kept() stays false) but knows its missing bytes all the same.
  // Fails only when the file cannot be named at all.
  Result<void> Keep(PartialRecord record);
  bool kept() const;
  // Whether Keep can keep this file at all: false for a private file.
  bool keepable() const { return !private_; }
  // The source named by Keep or Adopt (its missing bytes left out); nullopt before.
  std::optional<PartialRecord> source() const;

  // Gives the file its full length up front, so that a full disk shows now rather than
  // mid-way. The file system must have room for the blocks still to be given, else nothing
  // is asked of it and the failure (ENOSPC) names both sizes. Blocks are allocated where the
  // file system can; where it cannot (EOPNOTSUPP, and only then) the file grows with a hole.
  // A reservation that fails gives back what it took: the file is cut back to its length
  // before. Once a source is named, `total` must be its length.
  Result<void> Reserve(std::int64_t total);

  // Writes every byte of data at `offset`, or fails naming the target. Once a source is
  // named, every byte it covers must be missing; before, it must continue the bytes written
  // (offset == size()). What reached the disk counts even when the rest failed.
  Result<void> Write(std::int64_t offset, std::string_view data);
  // The bytes still missing (none before a source is named). For the thread that writes: the
  // reference stays valid, and changes only by that thread's calls.
  const RangeSet& missing() const { return missing_; }
  // Bytes of the file on disk: of the source those not missing, else those written.
  std::int64_t present() const;
  // How many first bytes of the file are on disk, in order.
  std::int64_t size() const;

  // Syncs and puts the file in place of the target; a kept file's record goes.
  Result<void> Commit();
  // Ends a run that did not complete: a kept file is synced and its record brought forward,
  // anything else is removed. Also what the destructor does.
  void Leave();

 private:
  PartialFile(Disk& disk, PartialPaths paths, OpenedPartial opened, PartialOptions options);
  Error Failed(std::string_view op, const Error& cause) const;
  void WroteLocked(std::int64_t landed);
  Result<void> WriteRecord(const RangeSet& missing);
  Result<void> SyncData();
  Result<void> CheckpointLocked();
  void CheckpointRecord(const RangeSet& missing);
  void LeaveLocked();
  void KeepWhatFitsLocked();
  void RemoveLocked();

  Disk& disk_;
  const PartialPaths paths_;
  const std::string file_;  // where the bytes are: the partial file's name or a private one
  const bool private_;
  const PartialOptions options_;
  // Taken by every operation, and by a signal's last act (its farewell), which thus finds the
  // file between two operations and never lets go. Guards everything below but the ranges.
  mutable std::mutex mu_;
  int fd_;
  std::optional<PartialRecord> source_;  // named by Keep or Adopt, its missing bytes left out
  bool kept_ = false;                    // its record is written beside the file
  std::int64_t end_;                     // first bytes on disk in order
  std::int64_t since_ = 0;               // bytes written since the last checkpoint was asked for
  std::int64_t every_ = 0;  // bytes between two checkpoints; 0: only at the end of a run
  WriteBackPacer pacer_;
  bool done_ = false;
  // A sync of the data failed this run (SyncData); read by the checkpoint's background too.
  std::atomic<bool> sync_failed_ = false;
  int farewell_ = -1;  // its last act if a signal ends the process (registry.h)
  // Guards the ranges, which the checkpoint thread reads and records; changed under mu_ as
  // well. A record is written by one thread at a time without a lock of its own: the
  // checkpoint thread writes only while it runs, and every other writer stops it first.
  mutable std::mutex ranges_mu_;
  RangeSet missing_;
  RangeSet synced_;    // missing as of the last sync that succeeded
  RangeSet recorded_;  // missing as the record beside the file says
  // Never takes mu_, so it can be stopped and joined while mu_ is held. Last, so that it
  // stops before the rest goes.
  Checkpoint checkpoint_;
};

}  // namespace tarn::fs
