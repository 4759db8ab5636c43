// A stand-in model service on loopback: scripted catalogue and download-reference answers,
// and builders for the JSON those answers carry. Unlike the agent and the log-in service it
// keeps no state of the services' (tools/services): each test scripts what the catalogue
// answers, whatever filter the request names, and the model record, the page and the envelope
// are written by the services' writers.
#pragma once

#include "support/json_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/model_record.h"
#include "services/paths.h"
#include "support/stand_in.h"

namespace tarn::testing {

using services::kCataloguePath;
using services::kDownloadRefPath;

struct VariantRow {
  std::string precision;
  std::string soc;
  std::string backend;
  std::int64_t id = 0;  // performance_reference_id
};

struct ModelRow {
  std::string name;
  std::vector<VariantRow> variants;
};

// The row as a whole model record: every field filled, the counters of every other variant
// null.
services::ModelRecord ModelRecordOf(const ModelRow& model);
// That record as the model service writes it (services::ModelRecordJson).
std::string ModelJson(const ModelRow& model);
// A catalogue answer: the envelope around a page of these models.
std::string CatalogueJson(const std::vector<ModelRow>& models, std::int64_t code = 200);

class ModelService {
 public:
  ModelService() = default;

  std::string url() const { return server_.url(); }
  StandIn& server() { return server_; }

  void Catalogue(Reply reply);
  void Catalogue(const std::vector<ModelRow>& models);
  void DownloadReference(Reply reply);
  // Code 200 with `path` as a JSON string in data.
  void DownloadPath(std::string_view path);

  std::vector<RecordedRequest> CatalogueRequests() const;
  std::vector<RecordedRequest> DownloadRequests() const;

 private:
  StandIn server_;
};

}  // namespace tarn::testing
