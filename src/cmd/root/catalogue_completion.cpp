#include "cmd/root/catalogue_completion.h"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/unicode.h"

namespace tarn::cmd {
namespace {

enum class Field { kPrecision, kChipset, kBackend };

// Gathers candidates that begin with the typed word (compared lower-cased, as selection compares
// names), once each, in the order they come.
class Offer {
 public:
  explicit Offer(std::string_view typed) : typed_(text::ToLower(typed)) {}

  void Add(const std::string& value) {
    if (!Offerable(value)) return;
    std::string key = text::ToLower(value);
    if (!key.starts_with(typed_) || !seen_.insert(std::move(key)).second) return;
    values_.push_back(value);
  }

  cli::Candidates Take() {
    // Shells sort candidates unless told otherwise; the catalogue's order is the useful one.
    return cli::Candidates{std::move(values_),
                           cli::kDirectiveNoFileComp | cli::kDirectiveKeepOrder};
  }

 private:
  // A value goes on the user's command line as one word, so it must survive the
  // line-per-candidate answer unchanged and hide nothing: printable characters only (no tab,
  // line break, terminal control or bidirectional override) and no blank at either end.
  static bool Offerable(std::string_view value) {
    if (value.empty() || text::TrimSpace(value).size() != value.size()) return false;
    for (std::size_t i = 0; i < value.size();) {
      const text::Rune r = text::DecodeRune(value, i);
      if (!r.valid || !text::IsPrint(r.cp)) return false;
      i += r.len;
    }
    return true;
  }

  std::string typed_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> values_;
};

cli::Candidates Nothing() {
  return cli::Candidates{{}, cli::kDirectiveNoFileComp};
}

cli::Candidates ModelNames(const CatalogueSource& source, std::string_view typed) {
  Offer offer(typed);
  // The typed word goes as the filter, so a key press never fetches the whole catalogue.
  auto listed = source(std::string(typed),
                       [&offer](models::ModelInfo&& model) { offer.Add(model.ModelName); });
  if (!listed) return Nothing();
  return offer.Take();
}

// The flags already on the line, lower-cased as selection compares them; empty means not given.
struct Wanted {
  std::string model, precision, chipset, backend;
};

// Whether `variant` of a model named `model` (lower-cased) agrees with every given flag but the
// one being completed, by the rules of selection: names equal, the chipset a suffix.
bool Agrees(const Wanted& w, const std::string& model, const models::PerformanceReferenceInfo& v,
            Field completing) {
  if (!w.model.empty() && model != w.model) return false;
  if (completing != Field::kPrecision && !w.precision.empty() &&
      text::ToLower(v.PrecisionName) != w.precision) {
    return false;
  }
  if (completing != Field::kChipset && !w.chipset.empty() &&
      !text::ToLower(v.SocName).ends_with(w.chipset)) {
    return false;
  }
  if (completing != Field::kBackend && !w.backend.empty() &&
      text::ToLower(v.BackendName) != w.backend) {
    return false;
  }
  return true;
}

// The last word of a chipset name ("QCS8550" of "Qualcomm QCS8550"): the short form selection
// accepts, since it matches the name's end.
std::string ShortChipset(const std::string& soc) {
  const std::size_t blank = soc.find_last_of(' ');
  return blank == std::string::npos ? soc : soc.substr(blank + 1);
}

cli::Candidates VariantValues(const CatalogueSource& source, const FlagValues& flags,
                              Field completing, std::string_view typed) {
  const Wanted wanted{text::ToLower(flags.model), text::ToLower(flags.precision),
                      text::ToLower(flags.chipset), text::ToLower(flags.backend)};
  Offer offer(typed);
  auto listed = source(flags.model, [&](models::ModelInfo&& model) {
    const std::string name = text::ToLower(model.ModelName);
    for (const auto& variant : model.PerformanceReferenceInfo) {
      if (!Agrees(wanted, name, variant, completing)) continue;
      switch (completing) {
        case Field::kPrecision:
          offer.Add(variant.PrecisionName);
          break;
        case Field::kChipset:
          offer.Add(variant.SocName);
          offer.Add(ShortChipset(variant.SocName));
          break;
        case Field::kBackend:
          offer.Add(variant.BackendName);
          break;
      }
    }
  });
  if (!listed) return Nothing();
  return offer.Take();
}

}  // namespace

ValueCompleters CatalogueCompleters(const FlagValues& flags, CatalogueSource source) {
  auto variant = [&flags, source](Field field) -> cli::Completer {
    return [&flags, source, field](std::string_view typed) {
      return VariantValues(source, flags, field, typed);
    };
  };
  ValueCompleters c;
  c.model = [source](std::string_view typed) { return ModelNames(source, typed); };
  c.precision = variant(Field::kPrecision);
  c.chipset = variant(Field::kChipset);
  c.backend = variant(Field::kBackend);
  // Only the first word is list's filter; later ones are ignored, so nothing is offered there.
  c.list_filter = [source](const std::vector<std::string>& before, std::string_view typed) {
    return before.empty() ? ModelNames(source, typed) : Nothing();
  };
  return c;
}

}  // namespace tarn::cmd
