// The file host the tests serve files from: the one of tools/filehost, under the tests' names.
#pragma once

#include "filehost/file_host.h"
#include "support/stand_in.h"

namespace tarn::testing {

using filehost::FileHost;
using filehost::FileHostOptions;
using filehost::FileReply;

}  // namespace tarn::testing
