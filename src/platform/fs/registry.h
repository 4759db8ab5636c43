// What the signal watcher's last act must put right, registered by the files that know it.
// Internal to the fs module; the last act itself is RemoveTemporaries (temporaries.h).
#pragma once

#include <functional>

namespace tarn::fs {

// A last act before the process dies of a signal (a kept download syncing its data, a private
// one removing its file), done through the file's own Disk: runs on the signal watcher's
// thread, with the registry held, so it must not register or forget anything itself. Returns
// an id for ForgetFarewell.
int RegisterFarewell(std::function<void()> act);
// Once it returns, the act is not running and will not run.
void ForgetFarewell(int id);

}  // namespace tarn::fs
