// The sweep of partial files that no run came back for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/disk.h"

namespace tarn::fs {

// Removes partial files of our naming pattern (".NAME" + suffix, with suffix one of
// `suffixes`, the partial file's own first, its records' after) in dir whose last change is older
// than `max_age` seconds, and that no other run holds. Nothing else is ever touched; failures are
// ignored.
void RemoveStalePartials(Disk& disk, const std::string& dir,
                         const std::vector<std::string>& suffixes, std::int64_t max_age);

}  // namespace tarn::fs
