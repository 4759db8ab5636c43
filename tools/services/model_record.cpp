/*
 * Writes a ModelRecord as one line of JSON with the members in a fixed order. ModelRecordJson and
 * the two helpers for nested records each open an ObjectWriter on the same output string, and
 * WriteList puts the brackets and commas around them. Since they all append to one string, a
 * nested writer must be finished before the outer one continues.
 */
#include "services/model_record.h"

#include <string_view>

#include "services/json_text.h"

namespace tarn::services {
namespace {

// Appends `"key":` and the value, with the comma before every member but the first.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime: the object is complete only once the writer is
  // destroyed, and out must outlive it.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would add a second closing brace when destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the output so that the caller can append exactly one value. The key is written without
  // escaping, so it must hold no quote, backslash or control character.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Int(std::string_view key, std::int64_t value) { Key(key) += std::to_string(value); }
  void Count(std::string_view key, std::optional<std::int64_t> value) {
    // A missing count still gets its member, as null, which keeps it apart from a count of 0.
    Key(key) += value ? std::to_string(*value) : "null";
  }
  void Text(std::string_view key, std::string_view value) { Key(key) += JsonQuote(value); }
  void Bool(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void WriteDomain(std::string& out, const DomainRecord& d) {
  ObjectWriter o(out);
  o.Int("id", d.id);
  o.Text("name", d.name);
  o.Text("name_zh", d.name_zh);
}

void WriteVariant(std::string& out, const VariantRecord& v) {
  ObjectWriter o(out);
  o.Int("backend_id", v.backend_id);
  o.Text("backend_name", v.backend_name);
  o.Int("device_id", v.device_id);
  o.Text("device_name", v.device_name);
  o.Count("download_count", v.download_count);
  o.Int("model_id", v.model_id);
  o.Int("performance_reference_id", v.performance_reference_id);
  o.Int("precision_id", v.precision_id);
  o.Text("precision_name", v.precision_name);
  o.Int("soc_id", v.soc_id);
  o.Text("soc_name", v.soc_name);
  o.Count("view_count", v.view_count);
}

// [a,b,...], each element written by write.
template <class T, class Write>
void WriteList(std::string& out, const std::vector<T>& items, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string ModelRecordJson(const ModelRecord& m) {
  std::string out;
  {
    // The inner block destroys the writer, and so adds the final '}', before out is returned.
    // Without it the brace could be appended after the result had already been moved out.
    ObjectWriter o(out);
    o.Int("id", m.id);
    o.Text("model_name", m.model_name);
    o.Text("model_name_zh", m.model_name_zh);
    WriteList(o.Key("model_domains"), m.model_domains, WriteDomain);
    o.Int("model_type_subclass_id", m.model_type_subclass_id);
    o.Text("model_type_subclass_name", m.model_type_subclass_name);
    o.Text("model_type_subclass_name_zh", m.model_type_subclass_name_zh);
    o.Int("model_type_id", m.model_type_id);
    o.Text("model_type_name", m.model_type_name);
    o.Text("model_type_name_zh", m.model_type_name_zh);
    o.Text("description", m.description);
    o.Text("description_zh", m.description_zh);
    o.Bool("developing", m.developing);
    o.Text("update_time", m.update_time);
    // Catalogue::FromModels looks up this key, "performance_reference_id" and "model_name" by the
    // same spelling, so renaming one here would lose it when a written page is loaded again.
    WriteList(o.Key("performance_reference_info"), m.performance_reference_info, WriteVariant);
    o.Bool("is_llm", m.is_llm);
  }
  return out;
}

}  // namespace tarn::services
