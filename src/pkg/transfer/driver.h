// The transfer task of a download: the driver that runs the core (core.h) against the network,
// the partial file beside the target, the tracker and the clock, and puts the file in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/transfer/options.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/fs/partial_file.h"
#include "platform/http/transfers.h"
#include "platform/progress/progress.h"

namespace tarn::transfer {

// What one transfer runs with; every reference outlives it.
struct Transfer {
  http::Transfers& transfers;
  const ResumeOptions& resume;
  const SplitOptions& split;
  Clock& clock;
  fs::PartialFile& part;
  progress::Renderer& pw;
  const std::string& url;
  const std::string& name;  // the saved name, for the tracker's message
  // Given each event the core takes and each command it answers with, one line each, when set
  // (a simulation's trace of a seed).
  std::function<void(std::string_view)> trace{};
};

// Fetches the file into the partial file and commits it, resuming what an earlier run left and
// picking a broken connection up again while the file is kept. Its lines (the tracker, the
// retries, its failure) go through the renderer; a failure comes back as the line it showed,
// with `reported` set, or, when only putting the file in place failed, unshown.
Result<void> fetchResumable(const Transfer& transfer);

}  // namespace tarn::transfer
