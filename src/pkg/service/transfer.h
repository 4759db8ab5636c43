// The `ps` service: fetches a file URL into place with a live progress display, staging it
// under the home directory and asking the local agent to move it into the final directory,
// or writing it straight into a directory the user names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/service/auth.h"
#include "pkg/service/file_name.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/progress/progress.h"
#include "platform/term/display.h"

namespace tarn::service {

// Where a transfer shows itself. The banner, the live display, the transfer's own failure
// lines and the closing line all go through `write`, one piece at a time and in order.
using Display = term::Display;

// How a download is kept and continued: across runs through its partial file, and within a
// run after its connection broke. Tests shorten the pauses; the defaults are the product's.
struct ResumeOptions {
  // The pause before each attempt that continues a broken download, by the number of attempts
  // in a row that brought no new byte; their count is how many such attempts are made before
  // giving up.
  std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4), std::chrono::seconds(8),
                                                 std::chrono::seconds(16)};
  // A server's Retry-After (on 429 and 503) is honoured up to this.
  std::chrono::milliseconds retry_after_cap{std::chrono::seconds(60)};
  // No attempt begins once this long has passed without a new byte, so that a dead link ends
  // the command within minutes whatever each attempt costs.
  std::chrono::milliseconds give_up_after{std::chrono::seconds(180)};
  // Data synced and the record brought forward at least every this many bytes (and every
  // eighth of a smaller file).
  std::int64_t durable_every = std::int64_t{64} << 20;
  // Partial files left this long by a run that never came back are removed by the next
  // download into the same directory.
  std::chrono::seconds stale_after{std::chrono::hours(24 * 14)};
};

class TransferService {
 public:
  // `client` carries every request and `disk` every file operation; both outlive the service.
  TransferService(Settings settings, http::Client& client, AuthService& auth, Display display,
                  fs::Disk& disk = fs::RealDisk());

  // The staging directory: $HOME/.cache/granary, or "." without a home.
  static std::string ResolvePath();

  // Fetches file_url into local_dir, or into the final directory through the staging directory
  // and the local agent when local_dir is empty. A failed transfer has already shown its line:
  // its error comes back with `reported` set.
  Result<void> Download(const std::string& file_url, const std::string& local_dir);

  Result<void> notifyRename(const std::string& src, const std::string& dst);

  // How write-back is paced while a file arrives (tests and benchmarks change it).
  fs::AtomicFileOptions& file_options() { return file_options_; }
  ResumeOptions& resume_options() { return resume_options_; }

 private:
  // The transfer task: fetches the body into `file` and puts it in place. Its failure lines go
  // through the renderer; its error, when it fails, is the line it showed.
  Result<void> downloadFile(const std::string& file_url, const std::string& file_name,
                            fs::AtomicFile& file, progress::Renderer& pw);

  // The transfer task of a download kept in a partial file: resumes what an earlier run left,
  // and picks a broken connection up again.
  Result<void> fetchResumable(const std::string& file_url, const std::string& file_name,
                              fs::PartialFile& part, progress::Renderer& pw);
  // Runs a transfer task between the start of the renderer and its end.
  Result<void> withRenderer(const std::function<Result<void>(progress::Renderer&)>& task);

  progress::Options newPs() const;

  Settings settings_;
  http::Client& client_;
  AuthService& auth_;
  Display display_;
  fs::Disk& disk_;
  fs::AtomicFileOptions file_options_;
  ResumeOptions resume_options_;
};

}  // namespace tarn::service
