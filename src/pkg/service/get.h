// The `get` use case: checks the request, lets `gr` choose the variant and name its file URL,
// and hands that URL to `ps`. It sits above both, so that the catalogue never knows the
// transfer.
#pragma once

#include <string>

#include "pkg/service/catalogue.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "platform/core/result.h"

namespace tarn::service {

class GetService {
 public:
  // `gr` and `ps` outlive the use case.
  GetService(Settings settings, CatalogueService& gr, TransferService& ps);

  // Fetches the variant of `model` named by precision, chipset and backend into local_dir
  // (the final directory through the agent when empty). Before any request, an empty value is
  // refused (model, backend, chipset, precision, in that order), then a TARN_CONNECTIONS that
  // could not be taken. A failed transfer has already shown its line (`reported` is set).
  Result<void> Download(const std::string& model, const std::string& precision,
                        const std::string& chipset, const std::string& backend,
                        const std::string& local_dir);

 private:
  Settings settings_;
  CatalogueService& gr_;
  TransferService& ps_;
};

}  // namespace tarn::service
