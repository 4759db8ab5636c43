// The model record: one entry of the catalogue as the model service answers it, every field
// filled and in the service's order. ModelRecordJson is the one writer of that text, for the
// sandbox's catalogues (built in or generated), the tests' scripted answers and the
// benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::services {

struct DomainRecord {
  std::int64_t id = 0;
  std::string name{};
  std::string name_zh{};
};

// One variant of a model: a precision of it for one chipset and back end.
struct VariantRecord {
  std::int64_t backend_id = 0;
  std::string backend_name{};
  std::int64_t device_id = 0;
  std::string device_name{};
  std::optional<std::int64_t> download_count{};  // null until anybody has looked
  std::int64_t model_id = 0;
  std::int64_t performance_reference_id = 0;
  std::int64_t precision_id = 0;
  std::string precision_name{};
  std::int64_t soc_id = 0;
  std::string soc_name{};
  std::optional<std::int64_t> view_count{};
};

struct ModelRecord {
  std::int64_t id = 0;
  std::string model_name{};
  std::string model_name_zh{};
  std::vector<DomainRecord> model_domains{};
  std::int64_t model_type_subclass_id = 0;
  std::string model_type_subclass_name{};
  std::string model_type_subclass_name_zh{};
  std::int64_t model_type_id = 0;
  std::string model_type_name{};
  std::string model_type_name_zh{};
  std::string description{};
  std::string description_zh{};
  bool developing = false;
  std::string update_time{};  // "YYYY-MM-DD hh:mm:ss"
  std::vector<VariantRecord> performance_reference_info{};
  bool is_llm = false;
};

// The record as one JSON object without blanks, texts quoted by JsonQuote.
std::string ModelRecordJson(const ModelRecord& model);

}  // namespace tarn::services
