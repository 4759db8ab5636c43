// Variant selection of `gr`: which variant of the catalogue a download asks for.
#include "pkg/service/catalogue.h"
#include "pkg/service/errors.h"
#include "platform/text/unicode.h"

namespace tarn::service {

bool IsCandidate(const models::ModelInfo& info, const std::string& want_model) {
  return !info.PerformanceReferenceInfo.empty() && text::ToLower(info.ModelName) == want_model;
}

Result<Selection> CatalogueService::downloadReq(const std::string& model,
                                                const std::string& precision,
                                                const std::string& chipset,
                                                const std::string& backend,
                                                const std::vector<models::ModelInfo>& models) {
  const std::string want_model = text::ToLower(model);
  const std::string want_precision = text::ToLower(precision);
  const std::string want_chipset = text::ToLower(chipset);
  const std::string want_backend = text::ToLower(backend);
  for (const auto& info : models) {
    if (!IsCandidate(info, want_model)) continue;
    for (const auto& variant : info.PerformanceReferenceInfo) {
      if (text::ToLower(variant.BackendName) == want_backend &&
          text::ToLower(variant.SocName).ends_with(want_chipset) &&
          text::ToLower(variant.PrecisionName) == want_precision) {
        return Selection{variant.PerformanceReferenceId};
      }
    }
  }
  return Fail(MakeError(kModelNotFound));
}

}  // namespace tarn::service
