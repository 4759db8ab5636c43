// The transfer task of a download: the engine that fetches a file into its partial file beside
// the target, over one connection or several, and puts it in place.
#pragma once

#include <string>

#include "pkg/transfer/options.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/fs/partial_file.h"
#include "platform/http/client.h"
#include "platform/progress/progress.h"

namespace tarn::transfer {

// What one transfer runs with; every reference outlives it.
struct Transfer {
  http::Client& client;
  const ResumeOptions& resume;
  const SplitOptions& split;
  Clock& clock;
  fs::PartialFile& part;
  progress::Renderer& pw;
  const std::string& url;
  const std::string& name;  // the saved name, for the tracker's message
};

// Fetches the file into the partial file and commits it, resuming what an earlier run left and
// picking a broken connection up again while the file is kept. Its lines (the tracker, the
// retries, its failure) go through the renderer; a failure comes back as the line it showed,
// with `reported` set, or, when only putting the file in place failed, unshown.
Result<void> fetchResumable(const Transfer& transfer);

}  // namespace tarn::transfer
