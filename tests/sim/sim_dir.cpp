/*
 * Each change is appended to the log and applied to the current names at once. Sync makes those
 * names durable and empties the log; Cut instead replays part of the log onto the durable names,
 * through the same Apply, and both views end up equal.
 */
#include "sim/sim_dir.h"

namespace tarn::sim {

std::optional<std::uint64_t> SimDir::Find(std::string_view name) const {
  const auto it = now_.find(name);
  if (it == now_.end()) return std::nullopt;
  return it->second;
}

void SimDir::Apply(Entries& entries, const Change& change) {
  switch (change.kind) {
    case Change::kLink:
      entries[change.name] = change.ino;
      return;
    case Change::kUnlink:
      entries.erase(change.name);
      return;
    case Change::kRename:
      // Erased first, so a rename onto the same name keeps the entry.
      entries.erase(change.name);
      entries[change.to] = change.ino;
      return;
  }
}

void SimDir::Link(const std::string& name, std::uint64_t ino) {
  log_.push_back({Change::kLink, name, {}, ino});
  Apply(now_, log_.back());
}

void SimDir::Unlink(const std::string& name) {
  log_.push_back({Change::kUnlink, name, {}, 0});
  Apply(now_, log_.back());
}

void SimDir::Rename(const std::string& from, const std::string& to) {
  log_.push_back({Change::kRename, from, to, now_.at(from)});
  Apply(now_, log_.back());
}

void SimDir::Sync() {
  durable_ = now_;
  log_.clear();
}

void SimDir::Cut(Random& rng) {
  // With 3 changes logged, 0 to 3 of them survive, oldest first.
  const auto kept = rng.Below(log_.size() + 1);
  for (std::size_t i = 0; i < kept; ++i) Apply(durable_, log_[i]);
  log_.clear();
  now_ = durable_;
}

void SimDir::ForEachInode(const std::function<void(std::uint64_t)>& visit) const {
  for (const auto& [name, ino] : now_) visit(ino);
  for (const auto& [name, ino] : durable_) visit(ino);
  for (const Change& c : log_) {
    if (c.kind != Change::kUnlink) visit(c.ino);
  }
}

}  // namespace tarn::sim
