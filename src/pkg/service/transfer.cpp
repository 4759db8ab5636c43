#include "pkg/service/transfer.h"

namespace tarn::service {

TransferService::TransferService(Settings settings, http::Client& client, AuthService& auth,
                                 std::ostream& out)
    : settings_(std::move(settings)), client_(client), auth_(auth), out_(out) {}

Result<void> TransferService::Download(const std::string& file_url, const std::string&) {
  return Fail("file transfer is not available in this build: " + file_url);
}

}  // namespace tarn::service
