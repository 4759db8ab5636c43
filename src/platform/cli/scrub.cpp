#include "platform/cli/scrub.h"

#include <cstring>
#include <string>

namespace tarn::cli {
namespace {

void Overwrite(char* from, std::size_t size) {
  std::memset(from, 'x', size);
}

}  // namespace

void ScrubFlagValue(int argc, char** argv, std::string_view name, char shorthand,
                    std::string_view value) {
  if (value.empty() || argv == nullptr) return;
  const std::string long_form = "--" + std::string(name);
  bool next_is_value = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    char* word = argv[i];
    const std::string_view w(word);
    if (next_is_value) {
      next_is_value = false;
      if (w == value) Overwrite(word, w.size());
      continue;
    }
    if (w == "--") break;
    if (w.starts_with("--")) {
      if (w == long_form) {
        next_is_value = true;
      } else if (w.size() == long_form.size() + 1 + value.size() && w.starts_with(long_form) &&
                 w[long_form.size()] == '=' && w.ends_with(value)) {
        Overwrite(word + long_form.size() + 1, value.size());
      }
      continue;
    }
    if (w.size() < 2 || w[0] != '-' || shorthand == 0) continue;
    // A group of short flags: the first `shorthand` in it takes the rest of the word as its
    // value, or the next word when nothing follows it.
    const std::size_t at = w.find(shorthand, 1);
    if (at == std::string_view::npos) continue;
    std::size_t from = at + 1;
    if (from == w.size()) {
      next_is_value = true;
      continue;
    }
    if (w[from] == '=') ++from;
    if (w.substr(from) == value) Overwrite(word + from, value.size());
  }
}

}  // namespace tarn::cli
