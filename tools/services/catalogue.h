// The models the model service offers: a small built-in set, or a catalogue page read from a
// file (such as bench/gen_catalogue.py writes). Each model is kept as its JSON text, which a
// page hands out as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::services {

class Catalogue {
 public:
  static Catalogue BuiltIn();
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

// "granary_<name>.zip", with every byte outside letters, digits, '.', '-' and '_' replaced by
// '_' so the name is a safe path on any file host.
std::string FileName(std::string_view model_name);

}  // namespace tarn::services
