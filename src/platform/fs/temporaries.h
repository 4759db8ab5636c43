// The last act of a command ended by a signal.
#pragma once

namespace tarn::fs {

// Called by term::SignalGuard just before the process dies of a signal: every kept partial
// file is synced and its record brought forward, and every private partial file is removed.
// Whatever is registered meanwhile waits for it.
void RemoveTemporaries();

}  // namespace tarn::fs
