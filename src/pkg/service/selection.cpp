// Variant selection of `gr`: which variant of the catalogue a download asks for.
#include <optional>
#include <utility>

#include "pkg/service/catalogue.h"
#include "pkg/utils/errors.h"
#include "platform/text/unicode.h"

namespace tarn::service {

// The first match in listing order wins, and all four names are compared in lower case. A listing
// that succeeds without a match gives kModelNotFound.
Result<Selection> CatalogueService::downloadReq(const std::string& model,
                                                const std::string& precision,
                                                const std::string& chipset,
                                                const std::string& backend) {
  const std::string want_model = text::ToLower(model);
  const std::string want_precision = text::ToLower(precision);
  const std::string want_chipset = text::ToLower(chipset);
  const std::string want_backend = text::ToLower(backend);
  std::optional<Selection> found;
  auto listed = ModelList(model, [&](models::ModelInfo&& info) {
    // Returning leaves only this callback, so models may still arrive after a match; testing
    // `found` keeps them from replacing it.
    if (found || text::ToLower(info.ModelName) != want_model) return;
    for (const auto& variant : info.PerformanceReferenceInfo) {
      // The chipset need only end the SoC name: "8650" takes "SM8650", and an empty one takes any.
      if (text::ToLower(variant.BackendName) == want_backend &&
          text::ToLower(variant.SocName).ends_with(want_chipset) &&
          text::ToLower(variant.PrecisionName) == want_precision) {
        found = Selection{variant.PerformanceReferenceId};
        return;
      }
    }
  });
  // Tested before `found`: a listing that fails partway discards a match already made.
  if (!listed) return Fail(std::move(listed.error()));
  if (!found) return Fail(utils::MakeError(utils::kModelNotFound));
  return *found;
}

}  // namespace tarn::service
