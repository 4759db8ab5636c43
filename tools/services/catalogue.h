// The models the model service offers: a set of records (the built-in few, a generated
// catalogue of any size), or a catalogue page read from a file. Each model is kept as its JSON
// text, which a page hands out as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/model_record.h"

namespace tarn::services {

class Catalogue {
 public:
  // BuiltInModels (model_sets.h).
  static Catalogue BuiltIn();
  // Each record as ModelRecordJson writes it.
  static Catalogue FromRecords(const std::vector<ModelRecord>& models);
  // Accepts a whole service answer ({"code":..,"data":{page}}), a bare page ({"models":[..]})
  // or a bare list of models.
  static std::expected<Catalogue, std::string> FromFile(const std::string& path);

  // The page `index` (from 1) of `limit` models among those whose name contains `filter`
  // without regard to ASCII case, as PageJson writes it.
  std::string Page(std::string_view filter, std::int64_t index, std::int64_t limit) const;

  // The model name of a variant, by its performance-reference identifier.
  std::optional<std::string> ModelOfVariant(std::int64_t id) const;
  // Whether `file` is the name FileName gives one of the models.
  bool HasFile(const std::string& file) const;
  std::size_t size() const { return models_.size(); }

 private:
  static std::expected<Catalogue, std::string> FromModels(
      const std::vector<std::string_view>& models);
  // One model more: its text, its name and the identifiers of its variants.
  void Add(std::string text, std::string name, const std::vector<std::int64_t>& variants);

  std::vector<std::string> models_;  // each model's JSON text, without blanks
  std::vector<std::string> names_;
  std::vector<std::string> lower_names_;
  std::map<std::int64_t, std::size_t> variant_model_;  // identifier -> index in models_
  std::map<std::string, std::size_t> files_;           // file name -> index in models_
};

// {"pages":..,"total":..,"models":[..]}, the models given as JSON texts: the data of a
// catalogue answer.
std::string PageJson(std::int64_t pages, std::int64_t total,
                     const std::vector<std::string_view>& models);
// One model more: its text, its name and the identifiers of its variants.
void Add(std::string text, std::string name, const std::vector<std::int64_t>& variants);

// "granary_<name>.zip", with every byte outside letters, digits, '.', '-' and '_' replaced by
// '_' so the name is a safe path on any file host.
std::string FileName(std::string_view model_name);

}  // namespace tarn::services
