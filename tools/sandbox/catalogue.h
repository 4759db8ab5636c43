// The models the sandbox's model service offers: a small built-in set, or a catalogue page
// read from a file (such as bench/gen_catalogue.py writes).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::sandbox {

class Catalogue {
 public:
  static Catalogue BuiltIn();
  // Accepts a whole service answer ({"code":..,"data":{page}}), a bare page ({"models":[..]})
  // or a bare list of models.
  static std::expected<Catalogue, std::string> FromFile(const std::string& path);

  // The page `index` (from 1) of `limit` models among those whose name contains `filter`
  // without regard to case, as {"pages":..,"total":..,"models":[..]}.
  boost::json::object Page(std::string_view filter, std::int64_t index, std::int64_t limit) const;

  // The model name of a variant, by its performance-reference identifier.
  std::optional<std::string> ModelOfVariant(std::int64_t id) const;
  // Whether `file` is the name FileName gives one of the models.
  bool HasFile(const std::string& file) const;
  std::size_t size() const { return models_.size(); }

 private:
  static std::expected<Catalogue, std::string> FromModels(boost::json::array models);

  boost::json::array models_;
  std::vector<std::string> lower_names_;
  std::map<std::int64_t, std::size_t> variant_model_;  // identifier -> index in models_
  std::map<std::string, std::size_t> files_;           // file name -> index in models_
};

// "granary_<name>.zip", with every byte outside letters, digits, '.', '-' and '_' replaced by
// '_' so the name is a safe path on any file host.
std::string FileName(std::string_view model_name);

}  // namespace tarn::sandbox
