// The simulated disk's namespace, power and inspection; its calls are in sim_disk_calls.cpp.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include "platform/fs/path.h"
#include "sim/sim_disk.h"

namespace tarn::sim {
namespace {

constexpr std::uint64_t kRoot = 1;

// FNV-1a, 64 bits: the same digest on every machine and library.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325;
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3;
    }
  }
  void Add(std::uint64_t n) { Add(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); }
};

// A simulation frees megabytes at the end of every seed and takes them back for the next. glibc
// hands the top of its heap back to the system past 128 KiB, and large blocks are mapped
// afresh each time: the page faults then cost twenty times the simulation itself. Set once
// for the whole process, which is a test's or the simulation's own.
void KeepFreedMemory() {
  // A local static runs its initializer once, so each SimDisk may call this. Blocks below 32 MiB
  // then come from the heap, and its free top goes back to the system only past 1 GiB.
  static const bool kept = [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return ::mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
  }();
  (void)kept;
}

}  // namespace

// The simulated process works in "/".
std::string SimDisk::Absolute(const std::string& path) {
  if (path.starts_with('/')) return fs::Clean(path);
  std::string rooted = "/";
  return fs::Clean(rooted.append(path));
}

std::string_view SimDisk::Name(Op op) {
  static constexpr std::string_view kNames[] = {
      "create",       "open",     "write",     "write_at",   "start_write_back",
      "settle_range", "sync",     "close",     "rename",     "remove",
      "sync_dir",     "mkdir",    "is_dir",    "allocate",   "try_lock",
      "truncate",     "stat",     "stat_path", "free_space", "read_small",
      "list",         "next_hole"};
  return kNames[static_cast<std::size_t>(op)];
}

// The root is made by hand, not by Make: it has a fixed inode, a mode the umask does not touch,
// and one link although no directory names it.
SimDisk::SimDisk(Options options) : options_(std::move(options)) {
  KeepFreedMemory();
  Node& root = nodes_[kRoot];
  root.ino = kRoot;
  root.dir = true;
  root.mode = 0755;
  root.links = 1;
  root.mtime = Now();
}

SimDisk::Decider SimDisk::RandomFaults(Random rng, FaultRates rates) {
  // The generator is captured by value and the lambda is mutable, so its state advances from call
  // to call while the caller's own generator stays put.
  return [rng, rates](const Call& call) mutable -> Fault {
    if (rng.Chance(rates.cut)) {
      return {rng.Chance(0.5) ? Fault::kCutAfter : Fault::kCutBefore};
    }
    switch (call.op) {
      case Op::kWrite:
      case Op::kWriteAt:
      case Op::kAllocate:
        if (rng.Chance(rates.no_space)) {
          return {Fault::kNoSpace,
                  static_cast<std::int64_t>(rng.Below(static_cast<std::uint64_t>(call.length)))};
        }
        break;
      case Op::kSync:
      case Op::kSyncDir:
        if (rng.Chance(rates.sync_error)) return {Fault::kIoError};
        break;
      case Op::kRename:
        if (rng.Chance(rates.rename_error)) return {Fault::kIoError};
        break;
      default:
        break;
    }
    return {};
  };
}

void SimDisk::SetDecider(Decider decider) {
  std::lock_guard lock(mu_);
  decider_ = std::move(decider);
}

// The number is matched against the count Enter keeps, so one already passed does not fire. It is
// good for one hit, and a PowerCut clears it.
void SimDisk::CutAt(std::uint64_t number, bool after) {
  std::lock_guard lock(mu_);
  cut_at_ = number;
  cut_after_ = after;
}

bool SimDisk::dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

std::uint64_t SimDisk::operations() const {
  std::lock_guard lock(mu_);
  return ops_;
}

void SimDisk::EnableTrace(bool on) {
  std::lock_guard lock(mu_);
  tracing_ = on;
}

std::vector<std::string> SimDisk::trace() const {
  std::lock_guard lock(mu_);
  return trace_;
}

// Gives a call its number and its fault. Calls on a dead disk are still counted but ask nothing of
// the decider. A cut set by CutAt outranks the decider, which is not consulted for that call.
SimDisk::Gate SimDisk::Enter(Op op, std::string_view what, std::int64_t length) {
  Gate gate{++ops_, op, what, length, {}};
  // A disk that filled mid-write is full for the next write only, not for whatever the
  // program does instead.
  if (op != Op::kWrite && op != Op::kWriteAt && op != Op::kAllocate) full_ = false;
  if (dead_) {
    gate.fault.kind = Fault::kCutBefore;
    return gate;
  }
  if (gate.number == cut_at_) {
    gate.fault.kind = cut_after_ ? Fault::kCutAfter : Fault::kCutBefore;
    cut_at_ = kNoCut;
  } else if (decider_) {
    gate.fault = decider_(Call{gate.number, op, what, length});
  }
  // Only a cut before the call kills the disk here. With kCutAfter the call still has to take
  // effect, so dead_ is left as it is.
  if (gate.fault.kind == Fault::kCutBefore) dead_ = true;
  return gate;
}

void SimDisk::TraceLine(const Gate& gate, std::string_view outcome) {
  // Appended piece by piece: g++ 12 sees a false overlap in "literal" + string.
  std::string line = "#";
  line.append(std::to_string(gate.number)).append(" ").append(Name(gate.op));
  if (!gate.what.empty()) line.append(" ").append(gate.what);
  if (gate.length != 0) line.append(" ").append(std::to_string(gate.length));
  line += ": ";
  line += outcome;
  static constexpr std::string_view kFaults[] = {"", " [no space]", " [eio]", " [cut before]",
                                                 " [cut after]"};
  // Indexed by the fault's kind, so the order must follow that enum. A line reads like "#12 write
  // /a 4096: ok [eio]".
  line += kFaults[gate.fault.kind];
  trace_.push_back(std::move(line));
}

// With a word, the text reads like "rename /a /b: " followed by the errno text; without one it is
// the errno text alone.
std::unexpected<Error> SimDisk::Failure(Label label, int err) {
  std::string text;
  if (!label.word.empty()) {
    text.append(label.word).append(" ").append(label.a);
    if (!label.b.empty()) text.append(" ").append(label.b);
    text += ": ";
  }
  return std::unexpected(Error{text + fs::ErrnoText(err), false, err});
}

// Walks the path one part at a time. A missing last part is no error: node stays null, with parent
// and name set. A missing or non-directory part on the way gives err, and "/" gives a node without
// a parent.
SimDisk::Where SimDisk::Locate(const std::string& path) const {
  const std::string clean = Absolute(path);
  // The inspection calls are const; what a Where points at is changed only by the calls.
  Node* dir = const_cast<Node*>(&nodes_.at(kRoot));
  Where where;
  if (clean == "/") {
    where.node = dir;
    return where;
  }
  for (std::size_t start = 1;;) {
    const std::size_t slash = clean.find('/', start);
    // At the last part `slash` is npos, and substr cuts the huge count down to what is left. For
    // "/a/b" the parts are [1, 2) and then everything from 3.
    const std::string_view part = std::string_view(clean).substr(start, slash - start);
    const auto ino = dir->entries.Find(part);
    if (slash == std::string::npos) {
      where.parent = dir;
      where.name = part;
      if (ino) where.node = const_cast<Node*>(&nodes_.at(*ino));
      return where;
    }
    if (!ino) {
      where.err = ENOENT;
      return where;
    }
    dir = const_cast<Node*>(&nodes_.at(*ino));
    if (!dir->dir) {
      where.err = ENOTDIR;
      return where;
    }
    start = slash + 1;
  }
}

// The node has no name yet; the caller links it and sets `links`. Place holds a directory pointer
// across this call, so nodes_ must not move its elements when it grows.
SimDisk::Node& SimDisk::Make(bool dir, mode_t mode) {
  const std::uint64_t ino = next_ino_++;
  Node& node = nodes_[ino];
  node.ino = ino;
  node.dir = dir;
  node.mode = mode & 07777 & ~options_.umask;
  node.mtime = Now();
  return node;
}

std::int64_t SimDisk::Now() const {
  return options_.now ? options_.now() : static_cast<std::int64_t>(::time(nullptr));
}

std::int64_t SimDisk::Free() const {
  std::int64_t used = 0;
  for (const auto& [ino, node] : nodes_) {
    // An unlinked file gives its blocks back once no descriptor holds it.
    if (node.links > 0 || node.opens > 0) used += node.file.allocated();
  }
  // Place writes without asking for room, so use can exceed the capacity.
  return std::max<std::int64_t>(0, options_.capacity - used);
}

fs::Disk::FileInfo SimDisk::InfoOf(const Node& node) const {
  return FileInfo{.size = node.dir ? kBlock : node.file.size(),
                  .allocated = node.dir ? kBlock : node.file.allocated(),
                  .dev = 0x5d15,
                  .ino = static_cast<ino_t>(node.ino),
                  .mtime = node.mtime,
                  .regular = !node.dir,
                  .links = node.links,
                  .owner = ::geteuid(),
                  .group = ::getegid(),
                  .mode = node.mode};
}

void SimDisk::PowerCut(Random& rng) {
  std::lock_guard lock(mu_);
  dead_ = true;
  // One draw of rng per inode, in inode order: a file that changes more or less than in
  // another run shifts no other file's fate.
  for (auto& [ino, node] : nodes_) {
    Random own = rng.Fork();
    if (node.dir) {
      node.entries.Cut(own);
    } else {
      node.file.Cut(own);
    }
    node.opens = 0;
    node.lock = -1;
  }
  fds_.clear();
  // Has to follow all the cuts, since only then is it known which names survive. Each directory is
  // cut on its own, so an inode may end with two names or none.
  Collect();
  dead_ = full_ = false;
  cut_at_ = kNoCut;
  if (tracing_) trace_.push_back(std::string("power cut after #").append(std::to_string(ops_)));
}

// Recounts links and drops what the root no longer reaches. It looks at current names only, which
// is enough after a cut, when these equal the durable ones. Open descriptors are not considered,
// so PowerCut clears fds_ beforehand.
void SimDisk::Collect() {
  for (auto& [ino, node] : nodes_) node.links = 0;
  std::set<std::uint64_t> reached{kRoot};
  std::vector<std::uint64_t> dirs{kRoot};
  nodes_.at(kRoot).links = 1;
  while (!dirs.empty()) {
    const Node& dir = nodes_.at(dirs.back());
    dirs.pop_back();
    for (const auto& [name, ino] : dir.entries.entries()) {
      Node& node = nodes_.at(ino);
      ++node.links;
      // Each name adds a link, but a directory is queued only the first time it is met.
      if (reached.insert(ino).second && node.dir) dirs.push_back(ino);
    }
  }
  std::erase_if(nodes_, [&](const auto& item) { return !reached.contains(item.first); });
}

// Works outside the simulated calls: nothing is numbered, traced or offered to the decider.
// Missing directories are made on the way, and each step is synced so that a power cut keeps it.
void SimDisk::Place(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(mu_);
  const std::string clean = Absolute(path);
  Node* dir = &nodes_.at(kRoot);
  for (std::size_t start = 1;;) {
    const std::size_t slash = clean.find('/', start);
    const std::string name = clean.substr(start, slash - start);
    if (slash == std::string::npos) {
      Node& file = Make(false, 0666);
      file.file.Write(0, bytes);
      file.file.Sync();
      file.links = 1;
      // The replaced inode loses this name here; at 0 links and with no descriptor, Free stops
      // counting it.
      if (const auto old = dir->entries.Find(name)) --nodes_.at(*old).links;
      dir->entries.Link(name, file.ino);
      // Makes any other change pending in this directory durable too.
      dir->entries.Sync();
      return;
    }
    auto ino = dir->entries.Find(name);
    if (!ino) {
      Node& made = Make(true, 0777);
      made.links = 1;
      dir->entries.Link(name, made.ino);
      dir->entries.Sync();
      ino = made.ino;
    }
    dir = &nodes_.at(*ino);
    start = slash + 1;
  }
}

std::optional<std::string> SimDisk::Read(const std::string& path) const {
  std::lock_guard lock(mu_);
  const Where where = Locate(path);
  if (!where.node || where.node->dir) return std::nullopt;
  return where.node->file.bytes();
}

bool SimDisk::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return Locate(path).node != nullptr;
}

std::vector<std::string> SimDisk::Names(const std::string& dir) const {
  std::lock_guard lock(mu_);
  const Where where = Locate(dir);
  std::vector<std::string> names;
  if (!where.node || !where.node->dir) return names;
  for (const auto& [name, ino] : where.node->entries.entries()) names.push_back(name);
  return names;
}

// Covers paths, modes, sizes and bytes, but not inode numbers or times, so trees built in another
// order can agree.
std::uint64_t SimDisk::Hash() const {
  std::lock_guard lock(mu_);
  Digest digest;
  std::set<std::uint64_t> seen;
  // Depth first, names in order: one tree, one digest.
  const auto walk = [&](const auto& self, const Node& dir, const std::string& at) -> void {
    for (const auto& [name, ino] : dir.entries.entries()) {
      const Node& node = nodes_.at(ino);
      const std::string path = at + "/" + name;
      digest.Add(path);
      digest.Add(std::uint64_t{node.dir} << 32 | node.mode);
      // Placed after the path and mode, so each name counts while the contents go in once.
      if (!seen.insert(ino).second) continue;  // a second name for the same inode
      if (node.dir) {
        self(self, node, path);
      } else {
        // The size goes in front so that where one file's bytes end is part of the digest.
        digest.Add(static_cast<std::uint64_t>(node.file.size()));
        digest.Add(node.file.bytes());
      }
    }
  };
  walk(walk, nodes_.at(kRoot), "");
  return digest.h;
}

}  // namespace tarn::sim
