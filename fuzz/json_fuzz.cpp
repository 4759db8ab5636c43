// Feeds arbitrary text, as a server could send it, to the JSON decoder through the records the
// network answers are decoded into: the catalogue page (streamed, models handed out one by
// one), the node list and the envelope records. The first byte picks where the text is split
// into two pieces, as an answer arrives; the pieces must decode as the whole text does.
// Any crash, hang, sanitizer report or broken invariant below is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/account.h"
#include "pkg/models/catalogue.h"
#include "pkg/models/node.h"
#include "pkg/utils/envelope.h"
#include "platform/json/json.h"
#include "platform/text/unicode.h"

namespace {

using tarn::Result;
namespace json = tarn::json;
namespace models = tarn::models;
namespace utils = tarn::utils;

template <class T>
Result<void> Feed(T& out, std::string_view text, std::size_t split) {
  json::StreamDecoder<T> decoder(out);
  if (auto r = decoder.Feed(text.substr(0, split)); !r) return r;
  if (auto r = decoder.Feed(text.substr(split)); !r) return r;
  return decoder.Finish();
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whole and in pieces, the same outcome; every decoded string valid UTF-8. (Error texts are
// not compared: the parser names a different character of a broken literal, "t2ue", when the
// text was cut inside it.)
template <class T, class Same>
void Compare(std::string_view text, std::size_t split, Same same) {
  T whole, pieces;
  const auto a = json::Decode(text, whole);
  const auto b = Feed(pieces, text, split);
  Check(a.has_value() == b.has_value());
  if (!a) return;
  same(whole, pieces);
}

void CheckCatalogue(std::string_view text, std::size_t split) {
  using Page = utils::Response<models::ModelPageStream>;
  std::vector<std::string> names_whole, names_pieces;
  Page whole, pieces;
  whole.Data.value.Models.each = [&](models::ModelInfo&& m) {
    Check(tarn::text::IsValidUtf8(m.ModelName));
    for (const auto& v : m.PerformanceReferenceInfo) Check(tarn::text::IsValidUtf8(v.SocName));
    names_whole.push_back(std::move(m.ModelName));
  };
  pieces.Data.value.Models.each = [&](models::ModelInfo&& m) {
    names_pieces.push_back(std::move(m.ModelName));
  };
  const auto a = json::Decode(text, whole);
  const auto b = Feed(pieces, text, split);
  Check(a.has_value() == b.has_value());
  if (!a) return;
  Check(names_whole == names_pieces);
  Check(whole.Code == pieces.Code && whole.Message == pieces.Message);
  Check(tarn::text::IsValidUtf8(whole.Message));
  // The message is itself decoded as JSON for its English text.
  Check(tarn::text::IsValidUtf8(utils::BilingualText(whole.Message)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = text.empty() ? 0 : split % (text.size() + 1);

  CheckCatalogue(text, at);
  Compare<utils::Response<std::vector<models::NodeIntegrateInfo>>>(
      text, at, [](const auto& a, const auto& b) {
        Check(a.Code == b.Code && a.Msg == b.Msg);
        Check(a.Data.error.has_value() == b.Data.error.has_value());
        Check(a.Data.value.size() == b.Data.value.size());
        for (std::size_t i = 0; i < a.Data.value.size(); ++i) {
          Check(a.Data.value[i].Endpoint == b.Data.value[i].Endpoint);
          Check(tarn::text::IsValidUtf8(a.Data.value[i].Endpoint));
        }
      });
  Compare<utils::Response<models::LoginEnv>>(text, at, [](const auto& a, const auto& b) {
    Check(json::Encode(a.Data.value) == json::Encode(b.Data.value));
  });
  Compare<utils::Response<models::GranaryConf>>(text, at, [](const auto& a, const auto& b) {
    Check(json::Encode(a.Data.value) == json::Encode(b.Data.value));
  });
  Compare<utils::Response<json::Any>>(text, at, [](const auto& a, const auto& b) {
    Check(a.Data.value.kind == b.Data.value.kind && a.Data.value.string == b.Data.value.string);
  });
  Compare<utils::ErrMessage>(
      text, at, [](const auto& a, const auto& b) { Check(a.En == b.En && a.Zh == b.Zh); });
  return 0;
}
