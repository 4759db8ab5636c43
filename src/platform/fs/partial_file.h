// The partial file of a download: the bytes of an unfinished file beside its target, kept
// across runs with a record of what they are (record.h), or, where that cannot be done safely,
// a private file of this run alone. Either way the target changes only on Commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/checkpoint.h"
#include "platform/fs/disk.h"
#include "platform/fs/record.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {

struct PartialPaths {
  std::string target;       // where the complete file goes
  std::string partial;      // the unfinished bytes, under a name fixed per target
  std::string sidecar;      // the PartialRecord
  std::string sidecar_tmp;  // the record's next version, before it is renamed into place
};

struct PartialOptions {
  AtomicFileOptions write_back{};
  // A checkpoint (data synced, then the record) follows at least every this many bytes
  // written while a kept download runs, and every eighth of a smaller file (4 MiB at least);
  // 0: only when the run ends.
  std::int64_t durable_every = std::int64_t{64} << 20;
};

// A download's partial file, locked for the life of this object so that two runs never write
// it at once.
//
// Its bytes are written at known offsets: once Keep or Adopt has named the source and its
// length, the file knows which ranges are still missing, and each write must continue one of
// them exactly at its start (several writers each own a range; Split makes new ones). Write
// appends in order, for a single stream or a file whose length is unknown.
//
// It is kept across runs once Keep has named its source; otherwise it goes when the run ends
// without Commit. A kept file, when the run ends without Commit (a failure, the destructor, or
// RemoveTemporaries on a fatal signal), has its data synced and then its record rewritten with
// the ranges still missing.
//
// Where the file system has no locks, or the partial file or its record is not ours alone,
// the file is private: a fresh file under a temporary name of this run, never kept, removed
// when the run ends (or by RemoveTemporaries), put in place by Commit. The names of the kept
// partial file are then left exactly as they are.
class PartialFile {
 public:
  // Opens (creating) the partial file and locks it, or opens a private file (see above).
  // Another run holding the partial file is an error. A partial file with another name (a hard
  // link) is never written through: its name is removed and a fresh file made.
  static Result<std::unique_ptr<PartialFile>> Open(Disk& disk, PartialPaths paths,
                                                   PartialOptions options = {});
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // The record beside the file; nullopt when there is none, it cannot be read, or the file is
  // private.
  std::optional<PartialRecord> ReadRecord();
  // Continues the file of a record read from beside it, and keeps it from here on. The file
  // must hold every byte the record vouches for. When only the end is missing ([D, total), as
  // a single stream leaves it) the file is cut back to D (bytes past it may be garbage after a
  // power cut); otherwise it is cut back to the total if longer. Fails, changing nothing, for
  // a record that is not whole or a file shorter than it says, and on a private file.
  Result<void> Adopt(const PartialRecord& record);
  // Empties the file and removes its record: nothing of it is kept any longer.
  Result<void> StartOver();
  // Names the source of the file and its length: the bytes written so far in order from the
  // start are its first bytes, everything after them is missing (record.missing is ignored).
  // The record is written at once and the file kept from now on; a private file keeps nothing
  // (kept() stays false) but knows its ranges all the same.
  Result<void> Keep(PartialRecord record);
  bool kept() const;
  // Whether Keep can keep this file: false for a private file.
  bool keepable() const { return !private_; }
  // What the file is kept as, its missing ranges those last recorded; nullopt unless kept.
  std::optional<PartialRecord> record() const;

  // Gives the file its full length up front, so that a full disk shows now rather than
  // mid-way: blocks allocated where the file system can, else (EOPNOTSUPP, and only then) a
  // file grown with a hole. Once a source is named, `total` must be its length.
  Result<void> Reserve(std::int64_t total);
  // Writes data at `offset`, which must be the start of a missing range, and no further than
  // its end; that range then starts after the bytes written. Otherwise an error, and nothing is
  // written. Only once a source is named.
  Result<void> WriteAt(std::int64_t offset, std::string_view data);
  // The missing range that holds `at` strictly inside becomes two, [start, at) and [at, end),
  // for another writer to take the second.
  Result<void> Split(std::int64_t at);
  // The ranges still missing now (none before a source is named).
  std::vector<Span> missing() const;
  // Bytes of the file on disk: of [0, total) those not missing once a source is named, else
  // those written.
  std::int64_t present() const;

  // Appends every byte of data at the end of what was written in order (size()), or fails
  // naming the target. Once a source is named, the bytes must continue the first missing range
  // and stay within the length.
  Result<void> Write(std::string_view data);
  // Syncs and puts the file in place of the target; a kept file's record goes.
  Result<void> Commit();
  // Ends a run that did not complete: a kept file is synced and its record brought forward,
  // anything else is removed. Also what the destructor does.
  void Leave();

  // How many first bytes of the file are written: the start of the first missing range once a
  // source is named (the total when none is), else the end of what was written.
  std::int64_t size() const { return end_; }
  const PartialPaths& paths() const { return paths_; }
  // Where the bytes are: the partial file's name, or a private file's.
  const std::string& file_path() const { return file_; }

 private:
  PartialFile(Disk& disk, PartialPaths paths, std::string file, bool private_file, int fd,
              std::int64_t size, PartialOptions o);
  static Result<std::unique_ptr<PartialFile>> OpenPrivate(Disk& disk, PartialPaths paths,
                                                          PartialOptions options);
  Error Failed(std::string_view op, const Error& cause) const;
  Result<void> WriteAtLocked(std::int64_t offset, std::string_view data);
  void WroteLocked(std::int64_t landed);
  Result<void> WriteRecordLocked(const std::vector<Span>& missing);
  Result<void> CheckpointLocked();
  void CheckpointRecord(const std::vector<Span>& missing);
  void LeaveLocked();
  void KeepWhatFitsLocked();

  Disk& disk_;
  PartialPaths paths_;
  std::string file_;
  const bool private_;
  int fd_;
  PartialOptions options_;
  // The source named by Keep or Adopt (its missing field unused); nullopt before.
  std::optional<PartialRecord> source_;
  bool kept_ = false;  // its record is written beside the file
  std::atomic<std::int64_t> end_;
  std::int64_t since_ = 0;  // bytes written since the last checkpoint was asked for
  std::int64_t every_ = 0;  // bytes between two checkpoints; 0: only at the end of a run
  WriteBackPacer pacer_;
  bool done_ = false;
  int farewell_ = -1;
  // Taken by every operation, and by the signal watcher's last act, which thus sees the file
  // between two writes and never lets go.
  mutable std::mutex mu_;
  // Guards the ranges, which the checkpoint thread reads; changed only under mu_ as well.
  mutable std::mutex spans_mu_;
  std::vector<Span> missing_;
  std::vector<Span> synced_;  // missing as of the last sync that succeeded
  // One writer of the record at a time; guards recorded_.
  mutable std::mutex record_mu_;
  std::vector<Span> recorded_;
  // Never takes mu_, so it can be stopped and joined while mu_ is held. Last, so that it
  // stops before the rest goes.
  Checkpoint checkpoint_;
};

}  // namespace tarn::fs
