#include "services/catalogue.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/text/ascii.h"
#include "services/json_text.h"

namespace tarn::services {
namespace {

// A few models as the service describes them: every field filled, Chinese texts, some counters
// null, one model still in development without variants.
constexpr std::string_view kBuiltIn = R"json([
{"id":101,"model_name":"yolov6l","model_name_zh":"YOLOv6 大型目标检测","model_domains":[{"id":41,"name":"Computer Vision","name_zh":"计算机视觉"}],"model_type_subclass_id":3,"model_type_subclass_name":"Object Detection","model_type_subclass_name_zh":"目标检测","model_type_id":1,"model_type_name":"Vision","model_type_name_zh":"视觉","description":"Large YOLOv6 detector, quantised for edge devices.","description_zh":"面向边缘设备量化的大型 YOLOv6 检测模型。","developing":false,"update_time":"2025-03-18 09:12:44","performance_reference_info":[
 {"backend_id":21,"backend_name":"qnn2.23","device_id":33,"device_name":"Velmo Dev Kit 8550","download_count":1843,"model_id":101,"performance_reference_id":10101,"precision_id":1,"precision_name":"fp16","soc_id":11,"soc_name":"Qualcomm QCS8550","view_count":9120},
 {"backend_id":21,"backend_name":"qnn2.23","device_id":32,"device_name":"Velmo AIBox 6490","download_count":null,"model_id":101,"performance_reference_id":10102,"precision_id":2,"precision_name":"int8","soc_id":12,"soc_name":"Qualcomm QCS6490","view_count":null}],"is_llm":false},
{"id":102,"model_name":"yolov8n","model_name_zh":"YOLOv8 轻量目标检测","model_domains":[{"id":41,"name":"Computer Vision","name_zh":"计算机视觉"},{"id":46,"name":"Smart City","name_zh":"智慧城市"}],"model_type_subclass_id":3,"model_type_subclass_name":"Object Detection","model_type_subclass_name_zh":"目标检测","model_type_id":1,"model_type_name":"Vision","model_type_name_zh":"视觉","description":"Nano YOLOv8 detector for real-time video.","description_zh":"用于实时视频的超轻量 YOLOv8 检测模型。","developing":false,"update_time":"2025-04-02 16:40:05","performance_reference_info":[
 {"backend_id":22,"backend_name":"qnn2.36","device_id":33,"device_name":"Velmo Dev Kit 8550","download_count":3310,"model_id":102,"performance_reference_id":10201,"precision_id":1,"precision_name":"fp16","soc_id":11,"soc_name":"Qualcomm QCS8550","view_count":15002},
 {"backend_id":23,"backend_name":"snpe2.23","device_id":32,"device_name":"Velmo AIBox 6490","download_count":0,"model_id":102,"performance_reference_id":10202,"precision_id":4,"precision_name":"w8a16","soc_id":12,"soc_name":"Qualcomm QCS6490","view_count":41}],"is_llm":false},
{"id":103,"model_name":"resnet50","model_name_zh":"ResNet50 图像分类","model_domains":[{"id":45,"name":"Industrial","name_zh":"工业质检"}],"model_type_subclass_id":2,"model_type_subclass_name":"Image Classification","model_type_subclass_name_zh":"图像分类","model_type_id":1,"model_type_name":"Vision","model_type_name_zh":"视觉","description":"ResNet-50 classifier trained on ImageNet.","description_zh":"在 ImageNet 上训练的 ResNet-50 分类模型。","developing":false,"update_time":"2024-11-27 11:03:19","performance_reference_info":[
 {"backend_id":26,"backend_name":"rknn2.1","device_id":31,"device_name":"Velmo Edge Box A1","download_count":722,"model_id":103,"performance_reference_id":10301,"precision_id":2,"precision_name":"int8","soc_id":16,"soc_name":"Rockchip RK3588","view_count":2890}],"is_llm":false},
{"id":104,"model_name":"whisper_small","model_name_zh":"Whisper 小型语音识别","model_domains":[{"id":42,"name":"Speech","name_zh":"语音"}],"model_type_subclass_id":7,"model_type_subclass_name":"Speech Recognition","model_type_subclass_name_zh":"语音识别","model_type_id":3,"model_type_name":"Audio","model_type_name_zh":"音频","description":"Multilingual speech recognition.","description_zh":"多语言语音识别模型。","developing":false,"update_time":"2025-01-09 08:30:00","performance_reference_info":[
 {"backend_id":22,"backend_name":"qnn2.36","device_id":33,"device_name":"Velmo Dev Kit 8550","download_count":95,"model_id":104,"performance_reference_id":10401,"precision_id":1,"precision_name":"fp16","soc_id":11,"soc_name":"Qualcomm QCS8550","view_count":null}],"is_llm":false},
{"id":105,"model_name":"Qwen2.5-VL-3B-Instruct (392x392)","model_name_zh":"通义千问 2.5 视觉语言 3B","model_domains":[{"id":44,"name":"Multimodal","name_zh":"多模态"},{"id":43,"name":"Natural Language","name_zh":"自然语言处理"}],"model_type_subclass_id":9,"model_type_subclass_name":"Vision Language","model_type_subclass_name_zh":"视觉语言","model_type_id":4,"model_type_name":"Generative AI","model_type_name_zh":"生成式 AI","description":"Vision-language assistant, 392x392 input.","description_zh":"视觉语言助手，输入 392x392。","developing":false,"update_time":"2025-05-20 19:45:12","performance_reference_info":[
 {"backend_id":22,"backend_name":"qnn2.36","device_id":33,"device_name":"Velmo Dev Kit 8550","download_count":12877,"model_id":105,"performance_reference_id":10501,"precision_id":3,"precision_name":"w4a16","soc_id":11,"soc_name":"Qualcomm QCS8550","view_count":60311}],"is_llm":true},
{"id":106,"model_name":"sam2_tiny","model_name_zh":"SAM2 微型图像分割","model_domains":[{"id":41,"name":"Computer Vision","name_zh":"计算机视觉"}],"model_type_subclass_id":4,"model_type_subclass_name":"Segmentation","model_type_subclass_name_zh":"图像分割","model_type_id":1,"model_type_name":"Vision","model_type_name_zh":"视觉","description":"Promptable segmentation, coming soon.","description_zh":"可提示的图像分割模型，即将推出。","developing":true,"update_time":"2025-06-01 10:00:00","performance_reference_info":[],"is_llm":false}
])json";

}  // namespace

std::string PageJson(std::int64_t pages, std::int64_t total,
                     const std::vector<std::string_view>& models) {
  std::string out = "{\"pages\":" + std::to_string(pages) + ",\"total\":" + std::to_string(total) +
                    ",\"models\":[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out += ',';
    out += models[i];
  }
  return out + "]}";
}

std::string FileName(std::string_view model_name) {
  std::string out = "granary_";
  for (const char c : model_name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out += safe ? c : '_';
  }
  return out + ".zip";
}

Catalogue Catalogue::BuiltIn() {
  // The text above is fixed and valid; a failure here is a mistake in this file.
  return *FromModels(*ParseArray(kBuiltIn));
}

std::expected<Catalogue, std::string> Catalogue::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::optional<std::vector<std::string_view>> models = ParseArray(text);
  if (!models) {
    std::optional<JsonObject> page = ParseObject(text);
    if (!page) return std::unexpected(path + ": not a JSON object or array");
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
    if (!model) return std::unexpected("model " + std::to_string(i + 1) + " is not an object");
    c.models_.push_back(JsonCompact(models[i]));
    c.names_.push_back(StringMember(*model, "model_name").value_or(""));
    c.lower_names_.push_back(text::AsciiLower(c.names_.back()));
    c.files_.emplace(FileName(c.names_.back()), i);
    const auto variants_text = model->Find("performance_reference_info");
    const auto variants = variants_text ? ParseArray(*variants_text) : std::nullopt;
    if (!variants) continue;
    for (const std::string_view v : *variants) {
      const auto variant = ParseObject(v);
      if (!variant) continue;
      if (auto id = IntMember(*variant, "performance_reference_id")) {
        c.variant_model_.emplace(*id, i);
      }
    }
  }
  return c;
}

std::string Catalogue::Page(std::string_view filter, std::int64_t index, std::int64_t limit) const {
  const std::string needle = text::AsciiLower(filter);
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (lower_names_[i].find(needle) != std::string::npos) hits.push_back(i);
  }
  index = std::max<std::int64_t>(index, 1);
  limit = std::max<std::int64_t>(limit, 1);
  const auto total = static_cast<std::int64_t>(hits.size());
  // Written so that huge index or limit values cannot overflow.
  const std::int64_t pages = total == 0 ? 0 : (total - 1) / limit + 1;
  std::vector<std::string_view> page;
  if (index <= pages) {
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
