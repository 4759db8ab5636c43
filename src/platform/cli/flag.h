// Flags of one command: text, 64-bit integer and switch kinds, each bound to a variable the
// caller owns, plus the readers that turn a typed value into the variable's kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cli {

enum class FlagKind { kText, kInt, kSwitch };

// Bits of a completion answer, written after the candidates as ":<sum>".
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};

struct Candidates {
  std::vector<std::string> lines;  // "value" or "value\tdescription"
  int directive = kDirectiveNoFileComp;
};

// Offers values for a flag given the typed prefix.
using Completer = std::function<Candidates(std::string_view prefix)>;
// Offers a command's next positional word given the positional words before it.
using ArgsCompleter =
    std::function<Candidates(const std::vector<std::string>& before, std::string_view prefix)>;

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no short form
  FlagKind kind = FlagKind::kText;
  std::string usage;
  std::string* text = nullptr;
  std::int64_t* number = nullptr;
  bool* on = nullptr;
  std::string default_text;  // as printed in "(default ...)"; empty when it is the zero value
  bool changed = false;      // given on this command line
  Completer complete_value;  // unset: no candidates, no file completion

  bool TakesValue() const { return kind != FlagKind::kSwitch; }
  // "-x, --name" or "--name", as error messages name the flag.
  std::string Designation() const;
  // Stores a typed value; on failure returns the reader's description ("parsing ...").
  bool Set(std::string_view value, std::string* why);
};

class FlagSet {
 public:
  Flag& AddText(std::string name, char shorthand, std::string* target, std::string usage);
  Flag& AddInt(std::string name, char shorthand, std::int64_t* target, std::string usage);
  Flag& AddSwitch(std::string name, char shorthand, bool* target, std::string usage);

  Flag* Find(std::string_view name);
  Flag* FindShort(char letter);
  bool empty() const { return flags_.empty(); }
  // In name order (byte order), as help and completion list them.
  std::vector<Flag*> Sorted();
  // The flag table of a help text, trailing white space removed, no final newline.
  std::string Table();

 private:
  Flag& Add(Flag flag);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Go-style readers: ParseInt with base prefixes 0x, 0o, 0b and a leading 0 for octal and
// underscores between digits; ParseBool with 1 t T TRUE true True and their false forms.
// On failure `why` receives `parsing "<value>": invalid syntax` or `... value out of range`.
bool ParseInt64(std::string_view s, std::int64_t* out, std::string* why);
bool ParseBool(std::string_view s, bool* out, std::string* why);

}  // namespace tarn::cli
