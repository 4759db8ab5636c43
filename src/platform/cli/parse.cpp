/*
 * Finds the command first and reads flags second. FindCommand repeatedly asks FirstWord for the
 * next candidate name, removes it and steps into that child, so flags written before a subcommand
 * stay in the rest for the command finally reached. ParseFlags runs a FlagParser once over a word
 * list; its cursor next_ is shared by the loop and by ValueFromNextWord, which takes a following
 * word as a value.
 */
#include "platform/cli/parse.h"

#include <optional>

#include "platform/text/quote.h"

namespace tarn::cli {
namespace {

// Index of the first word that is neither a flag nor the value of one, if any.
std::optional<std::size_t> FirstWord(Command& command, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return std::nullopt;
    if (w.empty() || w == "-") continue;
    if (w.starts_with("--")) {
      if (w.find('=') == std::string::npos) {
        const Flag* f = command.flags.Find(std::string_view(w).substr(2));
        // An unknown flag is assumed to take a value, so the word after it is not mistaken for a
        // subcommand.
        if (f == nullptr || f->TakesValue()) ++i;
      }
      continue;
    }
    if (w[0] == '-') {
      if (w.size() == 2 && w[1] != '=') {
        const Flag* f = command.flags.FindShort(w[1]);
        if (f == nullptr || f->TakesValue()) ++i;
      }
      continue;
    }
    return i;
  }
  return std::nullopt;
}

class FlagParser {
 public:
  FlagParser(Command& command, const std::vector<std::string>& words, bool allow_pending)
      : command_(command), words_(words), allow_pending_(allow_pending) {}

  Parsed Run() {
    while (next_ < words_.size() && !out_.failed && out_.pending == nullptr) {
      const std::string& w = words_[next_++];
      // An empty word and a lone - are plain words, as is everything after the first --.
      if (out_.terminated || w.size() < 2 || w[0] != '-') {
        out_.positional.push_back(w);
      } else if (w == "--") {
        out_.terminated = true;
      } else if (w[1] == '-') {
        Long(w);
      } else {
        Short(w);
      }
    }
    return std::move(out_);
  }

 private:
  void Fail(std::string message) {
    out_.failed = true;
    out_.error = std::move(message);
  }

  void SetValue(Flag& f, std::string_view value) {
    std::string why;
    if (!f.Set(value, &why)) {
      Fail("invalid argument " + text::Quote(value) + " for " + text::Quote(f.Designation()) +
           " flag: " + why);
    }
  }

  // Takes the next word as the flag's value; at the end of the line reports `missing`.
  void ValueFromNextWord(Flag& f, const std::string& missing) {
    // The next word is taken whatever it looks like: in --name --all the value is --all.
    if (next_ < words_.size()) {
      SetValue(f, words_[next_++]);
    } else if (allow_pending_) {
      out_.pending = &f;
    } else {
      Fail("flag needs an argument: " + missing);
    }
  }

  void Long(const std::string& w) {
    const std::string_view body = std::string_view(w).substr(2);
    // Run has already handled a bare --, so body has at least one character here. This turns down
    // ---x and --=x.
    if (body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + w);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    Flag* f = command_.flags.Find(name);
    if (f == nullptr) return Fail("unknown flag: --" + std::string(name));
    if (eq != std::string_view::npos) return SetValue(*f, body.substr(eq + 1));
    // A switch does not take the next word: --all false sets it to true and leaves false as a
    // positional word.
    if (!f->TakesValue()) return SetValue(*f, "true");
    ValueFromNextWord(*f, w);
  }

  void Short(const std::string& w) {
    const std::string_view body = std::string_view(w).substr(1);
    // With v a switch and n an integer, -vn5 sets v to true, then n takes the rest, 5; -vn=5 gives
    // the same.
    for (std::size_t j = 0; j < body.size();) {
      const auto letter = static_cast<unsigned char>(body[j]);
      // Bytes from 0x80 up belong to multi-byte characters, so they are not looked up and count as
      // unknown.
      Flag* f = letter < 0x80 ? command_.flags.FindShort(static_cast<char>(letter)) : nullptr;
      if (f == nullptr) {
        return Fail("unknown shorthand flag: " + text::QuoteRuneAt(body, j) + " in -" +
                    std::string(body));
      }
      ++j;
      const bool has_rest = j < body.size();
      if (!f->TakesValue()) {
        if (has_rest && body[j] == '=') return SetValue(*f, body.substr(j + 1));
        SetValue(*f, "true");
        continue;
      }
      if (has_rest) return SetValue(*f, body.substr(body[j] == '=' ? j + 1 : j));
      return ValueFromNextWord(*f, text::QuoteRuneAt(body, j - 1) + " in -" + std::string(body));
    }
  }

  Command& command_;
  const std::vector<std::string>& words_;
  bool allow_pending_;
  std::size_t next_ = 0;
  Parsed out_;
};

}  // namespace

Found FindCommand(Command& root, std::vector<std::string> words) {
  Found found;
  found.command = &root;
  found.rest = std::move(words);
  for (;;) {
    const std::optional<std::size_t> at = FirstWord(*found.command, found.rest);
    if (!at) return found;
    Command* child = found.command->Child(found.rest[*at]);
    if (child == nullptr) {
      // Below the root an unmatched word is no error; it stays in rest as a word for the command.
      if (found.command == &root) {
        found.unknown = found.rest[*at];
        found.failed = true;
      }
      return found;
    }
    // Only the name goes: --dir x build becomes --dir x, and the scan restarts with build's flags.
    // Each round removes a word, so the loop ends.
    found.rest.erase(found.rest.begin() + static_cast<std::ptrdiff_t>(*at));
    found.command = child;
  }
}

Parsed ParseFlags(Command& command, const std::vector<std::string>& words, bool allow_pending) {
  return FlagParser(command, words, allow_pending).Run();
}

}  // namespace tarn::cli
