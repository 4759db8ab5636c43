// The `ps` service: fetches a file URL into place with a live progress display, staging it
// under the home directory and asking the local agent to move it into the final directory,
// or writing it straight into a directory the user names.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/service/auth.h"
#include "pkg/service/settings.h"
#include "pkg/transfer/file_name.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/fs/disk.h"
#include "platform/fs/partial_file.h"
#include "platform/http/client.h"
#include "platform/progress/progress.h"
#include "platform/term/display.h"

namespace tarn::service {

// Where a transfer shows itself. The banner, the live display, the transfer's own failure
// lines and the closing line all go through `write`, one piece at a time and in order.
using Display = term::Display;

class TransferService {
 public:
  // `client` carries every request, `disk` every file operation and `clock` the time of the
  // transfer and of its progress line alike; all outlive the service.
  TransferService(Settings settings, http::Client& client, AuthService& auth, Display display,
                  fs::Disk& disk = fs::RealDisk(), tarn::Clock& clock = tarn::Clock::Real());

  // The staging directory: $HOME/.cache/granary, or "." without a home.
  static std::string ResolvePath();

  // Fetches file_url into local_dir, or into the final directory through the staging directory
  // and the local agent when local_dir is empty. A failed transfer has already shown its line:
  // its error comes back with `reported` set.
  Result<void> Download(const std::string& file_url, const std::string& local_dir);

  Result<void> notifyRename(const std::string& src, const std::string& dst);

 private:
  // Runs a transfer task between the start of the renderer and its end.
  Result<void> withRenderer(const std::function<Result<void>(progress::Renderer&)>& task);

  progress::Options newPs() const;

  Settings settings_;
  http::Client& client_;
  AuthService& auth_;
  Display display_;
  fs::Disk& disk_;
  tarn::Clock& clock_;
};

}  // namespace tarn::service
