// The temporary files of open AtomicFiles on the real disk, for the signal watcher to remove.
// Internal to the fs module.
#pragma once

#include <string>

namespace tarn::fs {

void RegisterTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);
// Unlinks every registered file; called by the signal watcher just before the process dies.
void RemoveTemporaries();

}  // namespace tarn::fs
