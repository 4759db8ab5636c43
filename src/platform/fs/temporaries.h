// The temporary files of open AtomicFiles on the real disk, for the signal watcher to remove.
// Internal to the fs module.
#pragma once

#include <functional>
#include <string>

namespace tarn::fs {

void RegisterTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);
// A last act before the process dies of a signal (a kept download syncing its data): runs on
// the signal watcher's thread. Returns an id for ForgetFarewell.
int RegisterFarewell(std::function<void()> act);
// Once it returns, the act is not running and will not run.
void ForgetFarewell(int id);

}  // namespace tarn::fs
