#include "support/model_service.h"

#include <optional>

#include "services/catalogue.h"

namespace tarn::testing {

// Only the name and the variants come from the row. The rest is fixed, so two models in one
// catalogue share id 7, which each variant repeats as its model_id.
services::ModelRecord ModelRecordOf(const ModelRow& model) {
  services::ModelRecord out{
      .id = 7,
      .model_name = model.name,
      .model_name_zh = "目标检测模型",
      .model_domains = {{.id = 1, .name = "Computer Vision", .name_zh = "计算机视觉"}},
      .model_type_subclass_id = 3,
      .model_type_subclass_name = "detection",
      .model_type_subclass_name_zh = "检测",
      .model_type_id = 2,
      .model_type_name = "vision",
      .model_type_name_zh = "视觉",
      .description = "A detector for edge devices.",
      .description_zh = "面向边缘设备的检测模型",
      .update_time = "2025-03-01 12:00:00",
  };
  for (std::size_t i = 0; i < model.variants.size(); ++i) {
    const VariantRow& v = model.variants[i];
    // Variants at even positions get the counter 10 + i and those at odd positions get none: three
    // variants carry 10, null and 12. One model with two variants thus covers both cases.
    const std::optional<std::int64_t> counter =
        i % 2 ? std::nullopt : std::optional(static_cast<std::int64_t>(10 + i));
    out.performance_reference_info.push_back({.backend_id = 4,
                                              .backend_name = v.backend,
                                              .device_id = 5,
                                              .device_name = "Dev Kit",
                                              .download_count = counter,
                                              .model_id = 7,
                                              .performance_reference_id = v.id,
                                              .precision_id = 1,
                                              .precision_name = v.precision,
                                              .soc_id = 6,
                                              .soc_name = v.soc,
                                              .view_count = counter});
  }
  return out;
}

std::string ModelJson(const ModelRow& model) {
  return services::ModelRecordJson(ModelRecordOf(model));
}

std::string CatalogueJson(const std::vector<ModelRow>& models, std::int64_t code) {
  std::vector<std::string> texts;
  for (const ModelRow& model : models) texts.push_back(ModelJson(model));
  // The page is number 1, and its total is the number of models given, so an empty list gives a
  // total of 0.
  return Envelope(code, {.data = services::PageJson(1, static_cast<std::int64_t>(models.size()),
                                                    {texts.begin(), texts.end()})});
}

void ModelService::Catalogue(Reply reply) {
  server_.On("POST", std::string(kCataloguePath), std::move(reply));
}

void ModelService::Catalogue(const std::vector<ModelRow>& models) {
  Catalogue(Reply{.body = CatalogueJson(models)});
}

void ModelService::DownloadReference(Reply reply) {
  server_.On("POST", std::string(kDownloadRefPath), std::move(reply));
}

void ModelService::DownloadPath(std::string_view path) {
  // Envelope pastes data in unquoted, so the path is made a JSON string here.
  DownloadReference(Reply{.body = Envelope(200, {.data = JsonQuote(path)})});
}

std::vector<RecordedRequest> ModelService::CatalogueRequests() const {
  return server_.requests("POST", kCataloguePath);
}

std::vector<RecordedRequest> ModelService::DownloadRequests() const {
  return server_.requests("POST", kDownloadRefPath);
}

}  // namespace tarn::testing
