// The names of one directory of the simulated disk: those the program sees now, those a
// directory sync has made durable, and the changes in between, of which a power cut keeps a
// prefix (sim_disk.h has the model). Internal to the simulated disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/random.h"

namespace tarn::sim {

class SimDir {
 public:
  using Entries = std::map<std::string, std::uint64_t, std::less<>>;  // name -> inode

  const Entries& entries() const { return now_; }
  std::optional<std::uint64_t> Find(std::string_view name) const;

  // A name for an inode, replacing the one it had here (a create, or a rename's arrival).
  void Link(const std::string& name, std::uint64_t ino);
  // A name goes (a removal, or a rename's departure).
  void Unlink(const std::string& name);
  // A rename within this directory: one change, so a cut keeps the old name or the new.
  void Rename(const std::string& from, const std::string& to);
  void Sync();
  // The directory becomes what a power cut leaves of it, which is then durable.
  void Cut(Random& rng);
  // Every inode a name here leads to now, or may lead to after a cut.
  void ForEachInode(const std::function<void(std::uint64_t)>& visit) const;

 private:
  struct Change {
    enum Kind : std::uint8_t { kLink, kUnlink, kRename } kind;
    std::string name;
    std::string to;  // kRename's new name
    std::uint64_t ino = 0;
  };
  static void Apply(Entries& entries, const Change& change);

  Entries now_;
  Entries durable_;
  std::vector<Change> log_;  // since the last sync, in order
};

}  // namespace tarn::sim
