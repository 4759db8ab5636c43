// The `get` use case of `gr`: check the request, find the variant in the catalogue, obtain its
// file URL, and hand the transfer to `ps`.
#include <utility>

#include "pkg/service/catalogue.h"

namespace tarn::service {
namespace {

// The kind of file a download reference is asked for; a download always wants the code.
constexpr const char* kDownloadType = "code";

}  // namespace

Result<void> CatalogueService::Download(const std::string& model, const std::string& precision,
                                        const std::string& chipset, const std::string& backend,
                                        const std::string& local_dir) {
  if (model.empty()) return Fail("Error: Model name is empty");
  if (backend.empty()) return Fail("Error: Backend is empty");
  if (chipset.empty()) return Fail("Error: Chipset is empty");
  if (precision.empty()) return Fail("Error: Precision is empty");

  auto selection = downloadReq(model, precision, chipset, backend);
  if (!selection) return Fail(std::move(selection.error()));
  auto file_url = parseDownloadUrl(selection->id, kDownloadType);
  if (!file_url) return Fail(std::move(file_url.error()));
  return ps_.Download(*file_url, local_dir);
}

}  // namespace tarn::service
