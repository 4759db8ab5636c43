// Catalogue records and the requests sent to the model service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"

namespace tarn::models {

// Nested in ModelInfo, which can hold several or none.
struct ModelDomain {
  std::int64_t Id = 0;
  std::string Name;
  std::string NameZh;
};

// One variant of a model: one precision, chipset and backend.
struct PerformanceReferenceInfo {
  std::int64_t BackendId = 0;
  std::string BackendName;
  std::int64_t DeviceId = 0;
  std::string DeviceName;
  std::optional<std::int64_t> DownloadCount;  // null or absent: no value, distinct from 0
  std::int64_t ModelId = 0;
  std::int64_t PerformanceReferenceId = 0;
  std::int64_t PrecisionId = 0;
  std::string PrecisionName;
  std::int64_t SocId = 0;
  std::string SocName;
  // Optional for the same reason as DownloadCount: a missing count must not read as a count of 0.
  std::optional<std::int64_t> ViewCount;
};

// One catalogue model with its variants nested inside: a model offered in three variants is one
// ModelInfo with three entries in PerformanceReferenceInfo, not three records. Names and
// descriptions come in pairs, the second member ending in Zh.
struct ModelInfo {
  std::int64_t Id = 0;
  std::string ModelName;
  std::string ModelNameZh;
  std::vector<ModelDomain> ModelDomains;
  std::int64_t ModelTypeSubclassId = 0;
  std::string ModelTypeSubclassName;
  std::string ModelTypeSubclassNameZh;
  std::int64_t ModelTypeId = 0;
  std::string ModelTypeName;
  std::string ModelTypeNameZh;
  std::string Description;
  std::string DescriptionZh;
  bool Developing = false;
  std::string UpdateTime;
  // The member has the same name as its element type, so the type is written fully qualified. With
  // the bare name, its meaning would change inside the struct once the member is declared, which
  // the language does not allow.
  std::vector<::tarn::models::PerformanceReferenceInfo> PerformanceReferenceInfo;
  bool IsLlm = false;
};

// Holds every model of the page in memory at once; ModelPageStream reads the same JSON without
// keeping the list.
struct ModelPage {
  std::int64_t Pages = 0;
  std::int64_t Total = 0;
  std::vector<ModelInfo> Models;
};

// The same page, handing each model out as it is decoded.
struct ModelPageStream {
  // Pages and Total are filled as decoding reaches them, so if they follow the models in the text
  // they are still 0 while the models are being handed out.
  std::int64_t Pages = 0;
  std::int64_t Total = 0;
  json::Each<ModelInfo> Models;
};

// An untouched request carries index 1, limit 10000 and an empty model name, so a caller sets only
// what differs.
struct GranaryListReq {
  std::int64_t Index = 1;
  std::int64_t Limit = 10000;
  std::string ModelName;
};

// Neither default is a filled-in request: Id starts at 0 and DownloadType empty, and the caller
// supplies both.
struct ModelDownloadReq {
  std::int64_t Id = 0;
  std::string DownloadType;
};

// Body of the move request to the local agent.
struct GranaryRenameReq {
  std::string Src;
  std::string Dst;
};

}  // namespace tarn::models

// These tables pair each JSON key with the member it fills. They stand outside tarn::models
// because they specialise a template of tarn::json, and each must be seen before its type is first
// encoded or decoded. A member may be renamed freely if its pointer here follows, but changing a
// key changes what is exchanged with the service.
template <>
struct tarn::json::Fields<tarn::models::ModelDomain> {
  using T = tarn::models::ModelDomain;
  static constexpr auto value =
      std::tuple(Field("id", &T::Id), Field("name", &T::Name), Field("name_zh", &T::NameZh));
};
template <>
struct tarn::json::Fields<tarn::models::PerformanceReferenceInfo> {
  using T = tarn::models::PerformanceReferenceInfo;
  // A new member needs an entry here as well; without one it keeps its default whatever the JSON
  // holds.
  static constexpr auto value =
      std::tuple(Field("backend_id", &T::BackendId), Field("backend_name", &T::BackendName),
                 Field("device_id", &T::DeviceId), Field("device_name", &T::DeviceName),
                 Field("download_count", &T::DownloadCount), Field("model_id", &T::ModelId),
                 Field("performance_reference_id", &T::PerformanceReferenceId),
                 Field("precision_id", &T::PrecisionId), Field("precision_name", &T::PrecisionName),
                 Field("soc_id", &T::SocId), Field("soc_name", &T::SocName),
                 Field("view_count", &T::ViewCount));
};
template <>
struct tarn::json::Fields<tarn::models::ModelInfo> {
  using T = tarn::models::ModelInfo;
  // The domains and the variants are lists of records, whose elements use their own tables above.
  // `&T::PerformanceReferenceInfo` names the data member, not the type of the same name.
  static constexpr auto value = std::tuple(
      Field("id", &T::Id), Field("model_name", &T::ModelName),
      Field("model_name_zh", &T::ModelNameZh), Field("model_domains", &T::ModelDomains),
      Field("model_type_subclass_id", &T::ModelTypeSubclassId),
      Field("model_type_subclass_name", &T::ModelTypeSubclassName),
      Field("model_type_subclass_name_zh", &T::ModelTypeSubclassNameZh),
      Field("model_type_id", &T::ModelTypeId), Field("model_type_name", &T::ModelTypeName),
      Field("model_type_name_zh", &T::ModelTypeNameZh), Field("description", &T::Description),
      Field("description_zh", &T::DescriptionZh), Field("developing", &T::Developing),
      Field("update_time", &T::UpdateTime),
      Field("performance_reference_info", &T::PerformanceReferenceInfo),
      Field("is_llm", &T::IsLlm));
};
template <>
struct tarn::json::Fields<tarn::models::ModelPage> {
  using T = tarn::models::ModelPage;
  static constexpr auto value =
      std::tuple(Field("pages", &T::Pages), Field("total", &T::Total), Field("models", &T::Models));
};
template <>
struct tarn::json::Fields<tarn::models::ModelPageStream> {
  using T = tarn::models::ModelPageStream;
  // Same keys as ModelPage; the two tables must change together, or the streamed and the whole
  // page would read different fields. Only the type behind `models` differs.
  static constexpr auto value =
      std::tuple(Field("pages", &T::Pages), Field("total", &T::Total), Field("models", &T::Models));
};
template <>
struct tarn::json::Fields<tarn::models::GranaryListReq> {
  using T = tarn::models::GranaryListReq;
  // No entry is marked kOmitEmpty, unlike those of GranaryConf, so an empty model name gets no
  // special treatment here.
  static constexpr auto value = std::tuple(Field("index", &T::Index), Field("limit", &T::Limit),
                                           Field("model_name", &T::ModelName));
};
template <>
struct tarn::json::Fields<tarn::models::ModelDownloadReq> {
  using T = tarn::models::ModelDownloadReq;
  static constexpr auto value =
      std::tuple(Field("id", &T::Id), Field("download_type", &T::DownloadType));
};
template <>
struct tarn::json::Fields<tarn::models::GranaryRenameReq> {
  using T = tarn::models::GranaryRenameReq;
  static constexpr auto value = std::tuple(Field("src", &T::Src), Field("dst", &T::Dst));
};
