// The `ps` service: fetches a file URL into place. The transfer itself (progress display,
// staging, move through the local agent) is not built yet; Download reports that plainly.
#pragma once

#include <ostream>
#include <string>

#include "pkg/service/auth.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace tarn::service {

class TransferService {
 public:
  TransferService(Settings settings, http::Client& client, AuthService& auth, std::ostream& out);
  Result<void> Download(const std::string& file_url, const std::string& local_dir);

 private:
  Settings settings_;
  http::Client& client_;
  AuthService& auth_;
  std::ostream& out_;
};

}  // namespace tarn::service
