// The bytes of one file of the simulated disk: what the program reads now, what a sync has made
// durable, and the changes in between, which a power cut may keep or lose (sim_disk.h has the
// model). Internal to the simulated disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/range_set.h"
#include "sim/random.h"
#include "sim/sim_bytes.h"

namespace tarn::sim {

// The file system's block: what a file's allocation is counted in.
inline constexpr std::int64_t kBlock = 4096;
// The disk's sector: a write torn by a power cut keeps a prefix ending on one of these.
inline constexpr std::int64_t kSector = 512;

class SimFile {
 public:
  std::string bytes() const { return now_.data.Read(); }
  std::int64_t size() const { return now_.data.size(); }
  // Bytes of the blocks the file holds; a hole holds none.
  std::int64_t allocated() const { return now_.blocks.bytes(); }
  // How many first bytes of [offset, offset + length) fit when `room` bytes of blocks are
  // still free: blocks the file already holds take nothing.
  std::int64_t Fitting(std::int64_t offset, std::int64_t length, std::int64_t room) const;
  // The first offset at or after `from` in no block the file holds, or its end, whichever
  // comes first (`from` itself at or past the end): what SEEK_HOLE gives.
  std::int64_t NextHole(std::int64_t from) const;

  // Each as the system call does it to the file; none may fail here (the disk decided first).
  void Write(std::int64_t offset, std::string_view data);
  void Resize(std::int64_t size);
  void Allocate(std::int64_t offset, std::int64_t length);
  // Every change so far becomes durable, but the bytes of writes a failed sync lost.
  void Sync();
  // A sync failed: the writes since the last one never reach the disk, though the program
  // still reads them, and no later sync brings them back (Linux marks their pages clean after
  // a write-back error). Their lengths and blocks stay as they were.
  void LoseUnsynced();
  // The file becomes what a power cut leaves of it, which is then durable.
  void Cut(Random& rng);
  // Changes a cut could still lose.
  std::size_t unsynced() const { return log_.size(); }

 private:
  struct Image {
    SimBytes data;  // its size is the file's length
    fs::RangeSet blocks;
  };
  struct Change {
    enum Kind : std::uint8_t { kWrite, kResize, kAllocate } kind;
    // Changes the length or the blocks: such changes survive a cut as a prefix, in order, as
    // the file system's journal commits them.
    bool meta;
    std::int64_t offset;
    std::int64_t length;  // of the write or the allocation; the new length for kResize
    std::string data;     // a write's bytes
    bool lost = false;    // a write whose bytes a failed sync lost
  };

  static void Apply(Image& image, const Change& change, std::int64_t kept, bool meta);
  static std::int64_t Fate(Random& rng, const Change& write);

  Image now_;
  Image durable_;
  std::vector<Change> log_;  // since the last sync, in order
  std::size_t metas_ = 0;    // entries of log_ that are meta
  bool lost_ = false;        // whether a write of log_ is lost
  // now_ holds bytes of lost writes that no sync may make durable: a sync replays log_
  // instead of taking now_ whole.
  bool apart_ = false;
};

}  // namespace tarn::sim
