// How close the typed catalogue decoder comes to the raw speed of the push parser under it.
//
// Generates, in memory, a catalogue answer shaped like the service's: 10000 models with 10
// variants each, Chinese names and descriptions, some counters null (about 40 MB). Then times:
//   raw parser        Boost.JSON's basic_parser with a handler that does nothing
//   raw yajl          yajl with no callbacks, the other push parser considered
//   typed stream      StreamDecoder over the envelope, models handed out one by one (Each)
//   typed whole       Decode into the envelope holding the whole page in memory
// Text is fed in 16 KiB pieces, as a transfer delivers it, or whole.
//
//   bench/run_json.sh [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <yajl/yajl_parse.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "pkg/models/catalogue.h"
#include "pkg/utils/envelope.h"
#include "platform/json/json.h"

namespace {

namespace bj = boost::json;
using namespace tarn;

// One piece is 16384 bytes. The cut falls anywhere in the text, so a string, a number or a
// three-byte Chinese character can be split between two pieces, and the parsers have to carry
// their state across.
constexpr std::size_t kChunk = 16 * 1024;

// The catalogue text, built once through the encoder itself (so it is the encoder's output
// that the decoder reads back).
const std::string& Catalogue() {
  // The lambda runs on the first call only, and the string then lives to the end of the program,
  // so the views the benchmarks take into it stay valid. Each benchmark calls this before its
  // timed loop, which keeps generation out of the figures.
  static const std::string text = [] {
    // The row order matters: models take row i % 8, and IsLlm below is true for rows 5 to 7. A row
    // added or moved means changing both expressions.
    const char* families[][2] = {{"yolov6", "目标检测"},         {"yolov8", "目标检测"},
                                 {"resnet", "图像分类"},         {"mobilenet_v3", "图像分类"},
                                 {"deeplab_v3", "语义分割"},     {"whisper", "语音识别"},
                                 {"Qwen2.5-VL", "多模态大模型"}, {"llama3.2", "大语言模型"}};
    const char* sizes[] = {"n", "s", "m", "l", "x", "-0.5B", "-3B-Instruct (392x392)", "-7B"};
    const char* precisions[] = {"fp16", "int8", "w4a16", "w8a16", "fp32", "int16"};
    const char* socs[] = {"Qualcomm QCS8550", "Qualcomm QCS6490", "Qualcomm SA8295P",
                          "Rockchip RK3588", "MediaTek Genio 1200"};
    const char* backends[] = {"qnn2.23", "qnn2.36", "snpe2.23", "tflite2.16", "onnxruntime1.18"};
    const char* devices[] = {"Velmo Edge Box A1", "Velmo AIBox 6490", "Velmo Dev Kit 8550"};
    const char* words[] = {"fast",     "accurate",   "model",     "optimised",    "for",
                           "edge",     "devices",    "with",      "quantisation", "aware",
                           "training", "calibrated", "on",        "public",       "data",
                           "real",     "time",       "inference", "at",           "low power"};
    // UTF-32 holds one character per element, so a random index picks a whole character and never
    // part of one.
    const std::u32string zh =
        U"轻量级高精度模型针对边缘设备优化支持量化感知训练在公开数据集上校准实现低功耗实时推理";

    // A fixed seed, and at most one draw per statement outside conditions, give the same text on
    // every run, so timings can be compared. Adding or reordering a draw changes everything
    // generated after it.
    std::mt19937 rng(42);
    // The array comes by reference, since sizeof must see the whole array to count its elements; a
    // decayed pointer would give a wrong count. The result is a reference to the element.
    auto pick = [&](auto& arr) -> decltype(auto) {
      return arr[rng() % (sizeof(arr) / sizeof(arr[0]))];
    };
    models::ModelPage page;
    page.Pages = 1;
    // Must equal the loop count below. TypedWhole checks for 10000 models and TypedStream for
    // 100000 variants, so a change of either size has to be made there too.
    page.Total = 10000;
    for (int i = 0; i < 10000; ++i) {
      models::ModelInfo m;
      const auto& fam = families[i % 8];
      m.Id = 100000 + i;
      m.ModelName = std::string(fam[0]) + pick(sizes) + "-" + std::to_string(i);
      m.ModelNameZh = std::string(fam[1]) + "模型" + std::to_string(i);
      // One to three domains by turns: model 0 gets id 41 alone, model 2 gets 41, 42 and 43.
      for (int d = 0; d < 1 + i % 3; ++d) {
        m.ModelDomains.push_back({41 + d, "Computer Vision", "计算机视觉"});
      }
      // 40 is a multiple of the 8 families, so a subclass id stays with one family: 500 comes from
      // i = 0, 40, 80, each of them row 0.
      m.ModelTypeSubclassId = 500 + i % 40;
      m.ModelTypeSubclassName = std::string(fam[0]) + " subclass " + std::to_string(i % 40);
      m.ModelTypeSubclassNameZh = std::string(fam[1]) + "子类";
      m.ModelTypeId = 600 + i % 12;
      m.ModelTypeName = fam[0];
      m.ModelTypeNameZh = fam[1];
      for (int w = 0; w < 60; ++w) {
        if (w) m.Description += ' ';
        m.Description += pick(words);
      }
      for (int c = 0; c < 120; ++c) {
        const char32_t cp = zh[rng() % zh.size()];
        // UTF-8 by hand in its three-byte form, which is right only for U+0800 to U+FFFF; a
        // character outside that range in zh would come out malformed. For U+8F7B the bytes are
        // E8, BD, BB.
        m.DescriptionZh += static_cast<char>(0xE0 | (cp >> 12));
        m.DescriptionZh += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        m.DescriptionZh += static_cast<char>(0x80 | (cp & 0x3F));
      }
      m.Developing = rng() % 10 == 0;
      m.UpdateTime = "2025-06-15 12:34:56";
      for (int v = 0; v < 10; ++v) {
        models::PerformanceReferenceInfo p;
        p.BackendId = 21 + v % 5;
        p.BackendName = pick(backends);
        p.DeviceId = 31 + v % 3;
        p.DeviceName = pick(devices);
        // About one counter in five is left unset, so the decoder also meets nulls where it
        // usually finds numbers. ViewCount is drawn separately, so either can be missing alone.
        if (rng() % 5) p.DownloadCount = static_cast<std::int64_t>(rng() % 250000);
        p.ModelId = m.Id;
        // Unique while a model has at most 100 variants: model 100003 with v = 7 gives 10000307.
        p.PerformanceReferenceId = m.Id * 100 + v;
        p.PrecisionId = 1 + v % 6;
        p.PrecisionName = pick(precisions);
        p.SocId = 11 + v % 5;
        p.SocName = pick(socs);
        if (rng() % 5) p.ViewCount = static_cast<std::int64_t>(rng() % 250000);
        m.PerformanceReferenceInfo.push_back(std::move(p));
      }
      m.IsLlm = i % 8 >= 5;
      page.Models.push_back(std::move(m));
    }
    utils::Response<models::ModelPage> envelope;
    envelope.Code = 200;
    envelope.Message = "success";
    // The page is assigned directly instead of being decoded, so the flag saying that there is
    // data is set by hand with it.
    envelope.Data.present = true;
    envelope.Data.value = std::move(page);
    return json::Encode(envelope);
  }();
  return text;
}

// The parser takes its handler as a template parameter and calls these members directly, so empty
// ones can be inlined away and what remains is the cost of parsing. Each returns true because
// false would stop the parse.
struct NullHandler {
  // -1 converts to the largest size_t, so none of the four size limits can end the parse.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  // A key or string cut by the end of a piece arrives through the _part calls first, and its last
  // stretch through on_key or on_string.
  bool on_key_part(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(std::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, bj::error_code&) { return true; }
  bool on_double(double, std::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(std::string_view, bj::error_code&) { return true; }
  bool on_comment(std::string_view, bj::error_code&) { return true; }
};

// Calls fn on consecutive pieces, the last one shorter: 40000 bytes in 16384s give 16384, 16384
// and 7232. SIZE_MAX gives the whole text in one call, as substr clamps the length and i then
// passes the end. Empty text makes no call; chunk must not be 0, or the loop would not advance.
template <class Fn>
void Pieces(std::string_view text, std::size_t chunk, Fn&& fn) {
  for (std::size_t i = 0; i < text.size(); i += chunk) fn(text.substr(i, chunk));
}

void RawParser(benchmark::State& state, std::size_t chunk, bool validate_utf8) {
  const std::string& text = Catalogue();
  bj::parse_options opt;
  // Far above the few levels the catalogue nests, so depth never ends the parse.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = !validate_utf8;
  for (auto _ : state) {
    // A new parser for each pass, as one parser reads one document; its set-up is part of the
    // time.
    bj::basic_parser<NullHandler> p(opt);
    bj::error_code ec;
    Pieces(text, chunk,
           [&](std::string_view piece) { p.write_some(true, piece.data(), piece.size(), ec); });
    // While told that more may follow, the parser waits after the closing brace. This empty last
    // piece says the text is over, and only then can done() be true.
    p.write_some(false, "", 0, ec);
    if (ec || !p.done()) state.SkipWithError("raw parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void RawYajl(benchmark::State& state, std::size_t chunk) {
  const std::string& text = Catalogue();
  // All callbacks are null and yajl skips null ones. It still validates UTF-8 by default, so the
  // closest Boost figure is the one with the check on.
  yajl_callbacks none{};
  for (auto _ : state) {
    yajl_handle h = yajl_alloc(&none, nullptr, nullptr);
    bool ok = true;
    Pieces(text, chunk, [&](std::string_view piece) {
      // Once a piece fails, the short circuit keeps the later ones from reaching the parser.
      ok = ok && yajl_parse(h, reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size()) == yajl_status_ok;
    });
    ok = ok && yajl_complete_parse(h) == yajl_status_ok;
    // Freed before the result is looked at, so a failed pass releases the handle too.
    yajl_free(h);
    if (!ok) state.SkipWithError("yajl parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void TypedStream(benchmark::State& state, std::size_t chunk) {
  const std::string& text = Catalogue();
  for (auto _ : state) {
    utils::Response<models::ModelPageStream> envelope;
    std::size_t variants = 0;
    // Must be set before the first Feed, since models are handed out while text is fed. Each is
    // dropped after its variants are counted, so the page is never held whole.
    envelope.Data.value.Models.each = [&](models::ModelInfo&& m) {
      variants += m.PerformanceReferenceInfo.size();
    };
    json::StreamDecoder<utils::Response<models::ModelPageStream>> decoder(envelope);
    bool ok = true;
    Pieces(text, chunk,
           [&](std::string_view piece) { ok = ok && decoder.Feed(piece).has_value(); });
    // Data keeps an error of its own beside the decoder's result, so both are checked.
    ok = ok && decoder.Finish().has_value() && !envelope.Data.error;
    if (!ok || variants != 100000) state.SkipWithError("typed decode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void TypedWhole(benchmark::State& state) {
  const std::string& text = Catalogue();
  for (auto _ : state) {
    // Built and destroyed inside the loop, so the time includes allocating and freeing all the
    // records.
    utils::Response<models::ModelPage> envelope;
    const bool ok = json::Decode(text, envelope).has_value() && !envelope.Data.error;
    if (!ok || envelope.Data.value.Models.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Encode(benchmark::State& state) {
  utils::Response<models::ModelPage> envelope;
  // Decoded once, outside the timed loop, so that only encoding is measured. After SkipWithError
  // the loop body does not run.
  if (!json::Decode(Catalogue(), envelope)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    std::string out = json::Encode(envelope);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Catalogue().size()));
}

// The second argument becomes part of the reported name, as in RawParser/16k_no_utf8_check, which
// is what --benchmark_filter matches.
BENCHMARK_CAPTURE(RawParser, 16k_no_utf8_check, kChunk, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RawParser, 16k_utf8_checked, kChunk, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RawParser, whole_no_utf8_check, SIZE_MAX, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RawYajl, 16k, kChunk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TypedStream, 16k_each, kChunk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TypedStream, whole_each, SIZE_MAX)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the catalogue before any benchmark starts. The size is in decimal megabytes.
  std::printf("catalogue: %.1f MB\n", static_cast<double>(Catalogue().size()) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
