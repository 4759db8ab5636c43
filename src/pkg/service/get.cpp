#include "pkg/service/get.h"

#include <utility>

namespace tarn::service {
namespace {

// The kind of file a download reference is asked for; a download always wants the code.
constexpr const char* kDownloadType = "code";

}  // namespace

GetService::GetService(Settings settings, CatalogueService& gr, TransferService& ps)
    : settings_(std::move(settings)), gr_(gr), ps_(ps) {}

Result<void> GetService::Download(const std::string& model, const std::string& precision,
                                  const std::string& chipset, const std::string& backend,
                                  const std::string& local_dir) {
  if (model.empty()) return Fail("Error: Model name is empty");
  if (backend.empty()) return Fail("Error: Backend is empty");
  if (chipset.empty()) return Fail("Error: Chipset is empty");
  if (precision.empty()) return Fail("Error: Precision is empty");
  // Named before the agent, the catalogue or the log-in get the chance to fail in its place.
  if (!settings_.split.refused.empty()) return Fail(settings_.split.refused);

  auto selection = gr_.downloadReq(model, precision, chipset, backend);
  if (!selection) return Fail(std::move(selection.error()));
  auto file_url = gr_.parseDownloadUrl(selection->id, kDownloadType);
  if (!file_url) return Fail(std::move(file_url.error()));
  return ps_.Download(*file_url, local_dir);
}

}  // namespace tarn::service
