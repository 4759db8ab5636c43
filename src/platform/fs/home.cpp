/*
 * Looks up the home directory, treating an empty HOME as unset.
 */
#include <cstdlib>
#include <string>

#include "platform/fs/path.h"

namespace tarn::fs {

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

}  // namespace tarn::fs
