#include "platform/fs/temporaries.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/registry.h"

namespace tarn::fs {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& Registry() {
  static std::vector<std::string> paths;
  return paths;
}

}  // namespace

void RegisterTemporary(const std::string& path) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(path);
}

void ForgetTemporary(const std::string& path) {
  std::lock_guard lock(RegistryMutex());
  auto& paths = Registry();
  if (auto it = std::find(paths.begin(), paths.end(), path); it != paths.end()) paths.erase(it);
}

static std::vector<std::pair<int, std::function<void()>>>& Farewells() {
  static std::vector<std::pair<int, std::function<void()>>> acts;
  return acts;
}

int RegisterFarewell(std::function<void()> act) {
  static int next = 0;
  std::lock_guard lock(RegistryMutex());
  Farewells().emplace_back(++next, std::move(act));
  return next;
}

void ForgetFarewell(int id) {
  std::lock_guard lock(RegistryMutex());
  auto& acts = Farewells();
  std::erase_if(acts, [id](const auto& a) { return a.first == id; });
}

void RemoveTemporaries() {
  // Held to the end: the process dies of the signal right after, and nothing registered
  // meanwhile may be left half done.
  std::lock_guard lock(RegistryMutex());
  for (const auto& [id, act] : Farewells()) act();
  Farewells().clear();
  for (const auto& path : Registry()) ::unlink(path.c_str());
  Registry().clear();
}

}  // namespace tarn::fs
