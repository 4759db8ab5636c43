// The product's partial file on the simulated disk, cut at every operation: whatever the cut
// leaves, the target is the old file (or none) or the whole new one, a record never vouches
// for a byte the disk lost, and the next download completes the exact file from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/partial_file.h"
#include "platform/fs/record.h"
#include "sim/sim_disk.h"

namespace {

namespace fs = tarn::fs;
using tarn::sim::Random;
using tarn::sim::SimDisk;

constexpr std::int64_t kTotal = 200 * 1024 + 123;  // ends inside a block and a sector
constexpr std::int64_t kChunk = 32 * 1024;

const fs::PartialPaths kPaths{"/dl/model.bin", "/dl/.model.bin.tarn-partial",
                              "/dl/.model.bin.tarn-partial.meta",
                              "/dl/.model.bin.tarn-partial.meta.tmp"};

std::string Bytes(std::int64_t n, int salt) {
  std::string out(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 26 + salt) % 26);
  return out;
}

const std::string& Data() {
  static const std::string data = Bytes(kTotal, 0);
  return data;
}
const std::string kOld = Bytes(5000, 3);

fs::PartialRecord Source() {
  return {"http://h/model.bin", "\"v1\"", kTotal, {}};
}

// One run of a download as the transfer drives its partial file: it continues what a record
// vouches for, or else starts anew and keeps the file; writes the missing bytes in order, at
// most `budget` of them (a run that stops short ends as an interrupted one does); and commits
// the whole file. Whether the file was put in place.
bool Download(SimDisk& disk, std::int64_t budget) {
  auto opened = fs::PartialFile::Open(disk, kPaths, {.durable_every = 0});
  if (!opened) return false;
  fs::PartialFile& part = **opened;
  const auto rec = part.ReadRecord();
  const fs::PartialRecord source = Source();
  if (!rec || rec->url != source.url || rec->validator != source.validator ||
      rec->total != source.total || fs::PresentBytes(*rec) == 0 || !part.Adopt(*rec)) {
    if ((part.size() > 0 || rec) && !part.StartOver()) return false;
    (void)part.Keep(source);  // as the transfer: a record that cannot be written now is
                              // tried again as the run ends
    if (!part.Reserve(kTotal)) return false;
  }
  while (!part.missing().empty() && budget > 0) {
    const fs::Span next = part.missing().front();
    const std::int64_t n = std::min({kChunk, next.size(), budget});
    if (!part.Write(next.start, std::string_view(Data()).substr(next.start, n))) return false;
    budget -= n;
  }
  return part.missing().empty() && part.Commit();
}

// An interrupted download, then one that resumes it: the sequence every cut falls in.
void Downloads(SimDisk& disk) {
  if (Download(disk, kTotal / 2) || disk.dead()) return;
  (void)Download(disk, kTotal);
}

// What must hold after any cut, `old` being the target before the downloads.
void ExpectSafe(const SimDisk& disk, const std::optional<std::string>& old,
                const std::string& where) {
  const auto target = disk.Read(kPaths.target);
  if (target) {
    EXPECT_TRUE(*target == Data() || (old && *target == *old))
        << where << ": the target holds " << target->size() << " other bytes";
  } else {
    EXPECT_FALSE(old) << where << ": the old target is gone";
  }
  // A record the next run would adopt (its file long enough) vouches only for bytes there.
  const auto text = disk.Read(kPaths.sidecar);
  const auto rec = text ? fs::DecodeRecord(*text) : std::nullopt;
  const auto partial = disk.Read(kPaths.partial);
  if (!rec || !partial || rec->total != kTotal) return;
  const std::int64_t end = !rec->missing.empty() && rec->missing.back().end == kTotal
                               ? rec->missing.back().start
                               : kTotal;
  if (static_cast<std::int64_t>(partial->size()) < end) return;
  fs::RangeSet present{{0, kTotal}};
  for (const fs::Span& gone : rec->missing) present.Cut(gone);
  for (const fs::Span& s : present) {
    ASSERT_TRUE(partial->compare(s.start, s.size(), Data(), s.start, s.size()) == 0)
        << where << ": the record vouches for [" << s.start << ", " << s.end
        << ") but the partial file lost bytes of it";
  }
}

// After the cut, a download with the power on completes the exact file, and leaves nothing
// of its own beside it.
void ExpectRecovers(SimDisk& disk, const std::string& where) {
  disk.SetDecider(nullptr);
  ASSERT_TRUE(Download(disk, kTotal)) << where;
  EXPECT_TRUE(disk.Read(kPaths.target) == Data()) << where << ": the target is not the file";
  auto names = disk.Names("/dl");
  std::erase(names, "unrelated");
  EXPECT_EQ(names, std::vector<std::string>{"model.bin"}) << where;
}

struct Start {
  const char* name;
  std::optional<std::string> old;  // the target before the downloads, if any
};
const Start kStarts[] = {{"no target", std::nullopt}, {"an old target", kOld}};

void Prepare(SimDisk& disk, const Start& start) {
  if (start.old) {
    disk.Place(kPaths.target, *start.old);
  } else {
    disk.Place("/dl/unrelated", "");  // the directory, durable
  }
}

TEST(SimPartialFile, ACutAtAnyOperationLeavesTheOldFileOrTheNewOne) {
  for (const Start& start : kStarts) {
    std::uint64_t ops = 0;
    {
      SimDisk disk;
      Prepare(disk, start);
      const std::uint64_t base = disk.operations();
      Downloads(disk);
      ops = disk.operations() - base;
      ASSERT_TRUE(disk.Read(kPaths.target) == Data()) << start.name << ": the downloads themselves";
    }
    ASSERT_GT(ops, 20u);
    for (std::uint64_t k = 1; k <= ops; ++k) {
      for (const bool after : {false, true}) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
          const std::string where = std::string(start.name) + ", cut " +
                                    (after ? "after" : "before") + " operation " +
                                    std::to_string(k) + ", seed " + std::to_string(seed);
          SimDisk disk;
          Prepare(disk, start);
          disk.CutAt(disk.operations() + k, after);
          Downloads(disk);
          Random rng(seed);
          disk.PowerCut(rng);
          ExpectSafe(disk, start.old, where);
          ExpectRecovers(disk, where);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Full disks, failed syncs (which lose what they were to write, as Linux's do) and renames,
// and a cut wherever the seed puts it.
TEST(SimPartialFile, RandomFaultsNeverCorruptTheTargetOrTheRecord) {
  for (const Start& start : kStarts) {
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
      const std::string where = std::string(start.name) + ", seed " + std::to_string(seed);
      SimDisk disk({.sync_error_loses = true});
      Prepare(disk, start);
      Random rng(seed);
      disk.SetDecider(SimDisk::RandomFaults(
          rng.Fork(), {.no_space = 0.03, .sync_error = 0.1, .rename_error = 0.1, .cut = 0.01}));
      Downloads(disk);
      disk.PowerCut(rng);
      ExpectSafe(disk, start.old, where);
      ExpectRecovers(disk, where);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
