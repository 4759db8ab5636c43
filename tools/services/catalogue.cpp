/*
 * Turns model records or a JSON catalogue file into in-memory lists, and answers page, variant and
 * file-name lookups from them. BuiltIn and FromRecords serialise typed records, while FromFile
 * finds the model list in the text and hands it to FromModels. Both paths end in Add, which keeps
 * the parallel vectors and the two maps in step, so that one index means the same model in each.
 * The lookups are const and read only what Add stored.
 */
#include "services/catalogue.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/text/ascii.h"
#include "services/json_text.h"
#include "services/model_sets.h"

namespace tarn::services {

std::string PageJson(std::int64_t pages, std::int64_t total,
                     const std::vector<std::string_view>& models) {
  std::string out = "{\"pages\":" + std::to_string(pages) + ",\"total\":" + std::to_string(total) +
                    ",\"models\":[";
  // One byte per model covers the commas and two more cover the closing "]}", so the appends below
  // fit in a single allocation.
  std::size_t size = out.size() + models.size() + 2;
  for (const std::string_view model : models) size += model.size();
  out.reserve(size);
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out += ',';
    out += models[i];
  }
  out += "]}";
  return out;
}

std::string FileName(std::string_view model_name) {
  std::string out = "granary_";
  for (const char c : model_name) {
    // Tested byte by byte and without the locale: each byte of a multi-byte character becomes its
    // own '_', and "a (1)" gives "granary_a__1_.zip".
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out += safe ? c : '_';
  }
  return out + ".zip";
}

Catalogue Catalogue::BuiltIn() {
  return FromRecords(BuiltInModels());
}

Catalogue Catalogue::FromRecords(const std::vector<ModelRecord>& models) {
  Catalogue c;
  for (const ModelRecord& model : models) {
    std::vector<std::int64_t> variants;
    for (const VariantRecord& v : model.performance_reference_info) {
      variants.push_back(v.performance_reference_id);
    }
    c.Add(ModelRecordJson(model), model.model_name, variants);
  }
  return c;
}

std::expected<Catalogue, std::string> Catalogue::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream read;
  read << in.rdbuf();
  // The parsed pieces below are views into this string, so it has to live until FromModels has
  // copied what it keeps.
  const std::string text = read.str();
  std::optional<std::vector<std::string_view>> models = ParseArray(text);
  if (!models) {
    std::optional<JsonObject> page = ParseObject(text);
    if (!page) return std::unexpected(path + ": not a JSON object or array");
    // When "data" is missing or is no object, the outer object stays in place and "models" is
    // looked up there instead.
    if (const auto data = page->Find("data")) {
      if (auto inner = ParseObject(*data)) page = std::move(inner);
    }
    if (const auto list = page->Find("models")) models = ParseArray(*list);
  }
  if (!models) return std::unexpected(path + ": no list of models found");
  auto catalogue = FromModels(*models);
  if (!catalogue) return std::unexpected(path + ": " + catalogue.error());
  return catalogue;
}

std::expected<Catalogue, std::string> Catalogue::FromModels(
    const std::vector<std::string_view>& models) {
  Catalogue c;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto model = ParseObject(models[i]);
    // An element that is no object fails the whole load, with its position counted from 1. A
    // faulty variant further down is merely skipped.
    if (!model) return std::unexpected("model " + std::to_string(i + 1) + " is not an object");
    std::vector<std::int64_t> ids;
    const auto variants_text = model->Find("performance_reference_info");
    const auto variants = variants_text ? ParseArray(*variants_text) : std::nullopt;
    for (const std::string_view v : variants.value_or(std::vector<std::string_view>{})) {
      const auto variant = ParseObject(v);
      if (!variant) continue;
      if (auto id = IntMember(*variant, "performance_reference_id")) ids.push_back(*id);
    }
    c.Add(JsonCompact(models[i]), StringMember(*model, "model_name").value_or(""), ids);
  }
  return c;
}

void Catalogue::Add(std::string text, std::string name, const std::vector<std::int64_t>& variants) {
  const std::size_t i = models_.size();
  models_.push_back(std::move(text));
  lower_names_.push_back(text::AsciiLower(name));
  // This and the lower-casing must come before name is moved away on the next line. emplace leaves
  // an existing entry alone, so the first model to claim a file name, or a variant identifier
  // below, keeps it.
  files_.emplace(FileName(name), i);
  names_.push_back(std::move(name));
  for (const std::int64_t id : variants) variant_model_.emplace(id, i);
}

std::string Catalogue::Page(std::string_view filter, std::int64_t index, std::int64_t limit) const {
  const std::string needle = text::AsciiLower(filter);
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    // An empty filter is found at position 0 of any name, so it selects the whole catalogue.
    if (lower_names_[i].find(needle) != std::string::npos) hits.push_back(i);
  }
  // Raising both to at least 1 also keeps the division by limit below from dividing by zero.
  index = std::max<std::int64_t>(index, 1);
  limit = std::max<std::int64_t>(limit, 1);
  const auto total = static_cast<std::int64_t>(hits.size());
  // Written so that huge index or limit values cannot overflow.
  const std::int64_t pages = total == 0 ? 0 : (total - 1) / limit + 1;
  std::vector<std::string_view> page;
  if (index <= pages) {
    // With 5 hits and a limit of 2 there are (5 - 1) / 2 + 1 = 3 pages; page 3 starts at 4 and
    // ends at 4 + min(2, 1) = 5. As index is at most pages, the product stays below total.
    const std::int64_t first = (index - 1) * limit;
    const std::int64_t last = first + std::min(limit, total - first);
    for (std::int64_t i = first; i < last; ++i) {
      page.push_back(models_[hits[static_cast<std::size_t>(i)]]);
    }
  }
  return PageJson(pages, total, page);
}

std::optional<std::string> Catalogue::ModelOfVariant(std::int64_t id) const {
  const auto it = variant_model_.find(id);
  if (it == variant_model_.end()) return std::nullopt;
  return names_[it->second];
}

bool Catalogue::HasFile(const std::string& file) const {
  return files_.contains(file);
}

}  // namespace tarn::services
