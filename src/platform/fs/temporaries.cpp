#include "platform/fs/temporaries.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fs/registry.h"

namespace tarn::fs {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::pair<int, std::function<void()>>>& Farewells() {
  static std::vector<std::pair<int, std::function<void()>>> acts;
  return acts;
}

}  // namespace

int RegisterFarewell(std::function<void()> act) {
  static int next = 0;
  std::lock_guard lock(RegistryMutex());
  Farewells().emplace_back(++next, std::move(act));
  return next;
}

void ForgetFarewell(int id) {
  std::lock_guard lock(RegistryMutex());
  std::erase_if(Farewells(), [id](const auto& a) { return a.first == id; });
}

void RemoveTemporaries() {
  // Held to the end: the process dies of the signal right after, and nothing registered
  // meanwhile may be left half done.
  std::lock_guard lock(RegistryMutex());
  for (const auto& [id, act] : Farewells()) act();
  Farewells().clear();
}

}  // namespace tarn::fs
