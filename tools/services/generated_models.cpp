/*
 * Builds a catalogue of made-up models of any size, repeatable from a seed. GeneratedModels owns
 * one Rng and passes it by reference through Model to Domains, the two description builders and
 * Variant, which draw from it in a fixed order. Names, identifiers and times come partly from the
 * model's index, the rest from the draws. Adding, removing or reordering a draw, or resizing a
 * table that is picked from, therefore changes the output for a given seed.
 */
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "services/model_sets.h"

namespace tarn::services {
namespace {

struct Family {
  std::string_view name, name_zh;
  bool llm;
};
struct Named {
  std::int64_t id;
  std::string_view name;
};

// Model takes the entry at i % 12 and derives model_type_id from the same remainder, so each
// family has one type identifier. A change in the number of families must be matched there.
constexpr std::array<Family, 12> kFamilies = {{
    {"yolov6", "目标检测", false},
    {"yolov8", "目标检测", false},
    {"resnet", "图像分类", false},
    {"mobilenet_v3", "图像分类", false},
    {"deeplab_v3", "语义分割", false},
    {"whisper", "语音识别", true},
    {"Qwen2.5-VL", "多模态大模型", true},
    {"llama3.2", "大语言模型", true},
    {"sam2", "图像分割", false},
    {"real_esrgan", "超分辨率", false},
    {"hrnet_pose", "姿态估计", false},
    {"ppocr_v4", "文字识别", false},
}};
constexpr std::array<std::string_view, 9> kSizes = {
    "n", "s", "m", "l", "x", "-0.5B", "-1.5B", "-3B-Instruct (392x392)", "-7B"};
// The identifiers of precisions, chips, backends, devices and domains lie in separate ranges (1 to
// 6, 11 to 17, 21 to 26, 31 to 34 and 41 to 46), so one cannot be mistaken for another.
constexpr std::array<Named, 6> kPrecisions = {
    {{1, "fp16"}, {2, "int8"}, {3, "w4a16"}, {4, "w8a16"}, {5, "fp32"}, {6, "int16"}}};
constexpr std::array<Named, 7> kSocs = {{{11, "Qualcomm QCS8550"},
                                         {12, "Qualcomm QCS6490"},
                                         {13, "Qualcomm QCS8250"},
                                         {14, "Qualcomm SA8295P"},
                                         {15, "Qualcomm QCS9075"},
                                         {16, "Rockchip RK3588"},
                                         {17, "MediaTek Genio 1200"}}};
constexpr std::array<Named, 6> kBackends = {{{21, "qnn2.23"},
                                             {22, "qnn2.36"},
                                             {23, "snpe2.23"},
                                             {24, "tflite2.16"},
                                             {25, "onnxruntime1.18"},
                                             {26, "rknn2.1"}}};
constexpr std::array<Named, 4> kDevices = {{{31, "Velmo Edge Box A1"},
                                            {32, "Velmo AIBox 6490"},
                                            {33, "Velmo Dev Kit 8550"},
                                            {34, "Velmo Car Unit 8295"}}};
constexpr std::array<std::array<std::string_view, 2>, 6> kDomains = {{
    {"Computer Vision", "计算机视觉"},
    {"Speech", "语音"},
    {"Natural Language", "自然语言处理"},
    {"Multimodal", "多模态"},
    {"Industrial", "工业质检"},
    {"Smart City", "智慧城市"},
}};
constexpr std::int64_t kFirstDomainId = 41;
constexpr std::array<std::string_view, 24> kWords = {
    "fast",         "accurate", "model",    "optimised", "for",        "edge", "devices", "with",
    "quantisation", "aware",    "training", "and",       "calibrated", "on",   "public",  "data",
    "sets",         "for",      "real",     "time",      "inference",  "at",   "low",     "power"};
constexpr std::string_view kZh =
    "轻量级高精度模型针对边缘设备优化支持量化感知训练在公开数据集上校准实现低功耗实时推理";
constexpr std::size_t kZhCharBytes = 3;  // every character of kZh in UTF-8
// Checks only that the length divides evenly. A mix of shorter and longer characters could still
// pass, so a character added to kZh must itself take three bytes, or DescriptionZh would cut
// through it.
static_assert(kZh.size() % kZhCharBytes == 0);

// splitmix64: small, and the same sequence on every platform for a seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // Only this addition changes the state, wrapping modulo 2^64; the lines below scramble a copy.
    // A seed of 0 therefore works like any other.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for data that only has to look varied.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  // True one time in `in`.
  bool OneIn(std::size_t in) { return Below(in) == 0; }
  // The array must not be empty, because Below(0) would take a remainder by zero. The result
  // refers into the array, so the array has to outlive it.
  template <class Array>
  const auto& Pick(const Array& a) {
    return a[Below(a.size())];
  }

 private:
  std::uint64_t state_;
};

// Pads but never cuts: Padded(7, 2) is "07" and Padded(123, 2) is "123". The comparison comes
// first because the unsigned subtraction would wrap for a number longer than width.
std::string Padded(std::size_t n, int width) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < static_cast<std::size_t>(width) ? width - digits.size() : 0,
                     '0') +
         digits;
}

// The service leaves counters null for variants nobody has looked at yet.
std::optional<std::int64_t> Counter(Rng& rng) {
  // A null costs one draw and a number two, so the outcome here shifts the values drawn for
  // whatever follows.
  if (rng.OneIn(5)) return std::nullopt;
  return static_cast<std::int64_t>(rng.Below(250000));
}

VariantRecord Variant(Rng& rng, std::int64_t model_id, std::int64_t reference_id) {
  // Each pick is a statement of its own, which fixes the order of the draws. The four are
  // independent, so a backend may be paired with a chip or device of another make.
  const Named backend = rng.Pick(kBackends);
  const Named precision = rng.Pick(kPrecisions);
  const Named soc = rng.Pick(kSocs);
  const Named device = rng.Pick(kDevices);
  VariantRecord v{.backend_id = backend.id,
                  .backend_name = std::string(backend.name),
                  .device_id = device.id,
                  .device_name = std::string(device.name),
                  .model_id = model_id,
                  .performance_reference_id = reference_id,
                  .precision_id = precision.id,
                  .precision_name = std::string(precision.name),
                  .soc_id = soc.id,
                  .soc_name = std::string(soc.name)};
  v.download_count = Counter(rng);
  v.view_count = Counter(rng);
  return v;
}

// One to three different domains, in a random order.
std::vector<DomainRecord> Domains(Rng& rng) {
  std::array<std::size_t, kDomains.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t count = 1 + rng.Below(3);
  std::vector<DomainRecord> out;
  for (std::size_t i = 0; i < count; ++i) {
    // A shuffle stopped after count steps: position i receives one of the entries not used yet, so
    // no domain repeats. Draws of 4 and then 3 swap position 0 with 4, then 1 with 1 + 3 = 4, and
    // choose entries 4 and 0, identifiers 45 and 41. As count is at most 3 of 6, Below never gets
    // 0 here.
    std::swap(order[i], order[i + rng.Below(order.size() - i)]);
    const auto& [name, name_zh] = kDomains[order[i]];
    out.push_back({.id = kFirstDomainId + static_cast<std::int64_t>(order[i]),
                   .name = std::string(name),
                   .name_zh = std::string(name_zh)});
  }
  return out;
}

std::string Description(Rng& rng) {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    if (i) out += ' ';
    out += rng.Pick(kWords);
  }
  return out;
}

std::string DescriptionZh(Rng& rng) {
  std::string out;
  for (int i = 0; i < 120; ++i) {
    // Draws a character number and scales it to bytes, so number 2 starts at byte 6 and the slice
    // always begins on a character boundary.
    out += kZh.substr(rng.Below(kZh.size() / kZhCharBytes) * kZhCharBytes, kZhCharBytes);
  }
  return out;
}

// Derived from the index alone, without a draw. Days stop at 28, so the date exists in every
// month: index 30 gives "2025-07-03 06:30:30".
std::string UpdateTime(std::size_t i) {
  return "2025-" + Padded(1 + i % 12, 2) + "-" + Padded(1 + i % 28, 2) + " " + Padded(i % 24, 2) +
         ":" + Padded(i % 60, 2) + ":" + Padded(i * 7 % 60, 2);
}

// Index 13 gives family 13 % 12 = 1, identifier 100013 and a name such as "yolov8s-00013". The
// padded index at the end keeps names distinct even where family and size repeat.
ModelRecord Model(Rng& rng, std::size_t i, std::size_t variants) {
  const Family& family = kFamilies[i % kFamilies.size()];
  const std::string name(family.name), name_zh(family.name_zh), number = Padded(i, 5);
  const std::string subclass = std::to_string(i % 40);
  const auto id = static_cast<std::int64_t>(100000 + i);
  // Designated initialisers are evaluated in the order written, so the size is drawn before the
  // domains. The type name is cut at the first '-', turning "Qwen2.5-VL" into "Qwen2.5"; where
  // there is none, find returns npos and the whole name stays.
  ModelRecord m{
      .id = id,
      .model_name = name + std::string(rng.Pick(kSizes)) + "-" + number,
      .model_name_zh = name_zh + "模型" + number,
      .model_domains = Domains(rng),
      .model_type_subclass_id = static_cast<std::int64_t>(500 + i % 40),
      .model_type_subclass_name = name + " subclass " + subclass,
      .model_type_subclass_name_zh = name_zh + "子类" + subclass,
      .model_type_id = static_cast<std::int64_t>(600 + i % 12),
      .model_type_name = name.substr(0, name.find('-')),
      .model_type_name_zh = name_zh,
  };
  m.description = Description(rng);
  m.description_zh = DescriptionZh(rng);
  m.developing = rng.OneIn(10);
  m.update_time = UpdateTime(i);
  for (std::size_t v = 0; v < variants; ++v) {
    // The second variant of model 100013 gets 100013 * 100 + 1 = 10001301. Reference identifiers
    // stay unique between models only up to 100 variants each.
    m.performance_reference_info.push_back(
        Variant(rng, id, id * 100 + static_cast<std::int64_t>(v)));
  }
  m.is_llm = family.llm;
  return m;
}

}  // namespace

std::vector<ModelRecord> GeneratedModels(std::size_t models, std::size_t variants,
                                         std::uint64_t seed) {
  Rng rng(seed);
  std::vector<ModelRecord> out;
  out.reserve(models);
  // Models are drawn one after another, so with the same seed and variant count a smaller
  // catalogue is the beginning of a larger one.
  for (std::size_t i = 0; i < models; ++i) out.push_back(Model(rng, i, variants));
  return out;
}

}  // namespace tarn::services
