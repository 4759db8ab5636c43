/*
 * Holds a tree of commands in which each parent owns its children, and builds the usage and help
 * texts from it. Names are cut from the usage line and paths are found by climbing the parent
 * pointers, so a command shows its full path only once Add has attached it. AddBuiltinFlags has to
 * run before the texts are built if the help and version switches are to appear in them.
 */
#include "platform/cli/command.h"

#include <algorithm>

namespace tarn::cli {
namespace {

constexpr std::size_t kMinNamePadding = 11;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)), short_desc(std::move(short_text)) {}

// The child keeps a plain pointer to this command, so this command must not move afterwards. The
// returned reference survives later additions, since the vector holds pointers and not the
// commands themselves.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

// A group without a run function counts once some descendant is offered; a hidden command takes
// its whole subtree out of that search.
bool Command::Offered() const {
  if (hidden) return false;
  if (Runnable()) return true;
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->Offered(); });
}

std::vector<Command*> Command::Listed() const {
  std::vector<Command*> out;
  for (const auto& c : children_) {
    // The extra case lists a help command even if it has neither a run function nor subcommands.
    if (c->Offered() || (c->Name() == "help" && !c->hidden)) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->Path() + " " + use;
  if (!suppress_flags_mark && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageText() {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (!children_.empty()) out += "\n  " + Path() + " [command]";
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (!children_.empty()) {
    std::size_t pad = kMinNamePadding;
    // The width is taken over all children, unlisted ones too, so the resize below can only pad a
    // name and never cut it.
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : Listed()) {
      std::string name = c->Name();
      name.resize(pad, ' ');
      out += "\n  " + name + " " + c->short_desc;
    }
  }
  if (!flags.empty()) out += "\n\nFlags:\n" + flags.Table();
  if (!children_.empty()) {
    out += "\n\nUse \"" + Path() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

std::string Command::HelpText() {
  std::string out;
  // Trailing blanks go so that exactly one empty line separates the description from the usage,
  // however the text ended.
  const std::string_view desc = TrimRight(long_desc.empty() ? short_desc : long_desc);
  if (!desc.empty()) {
    out.append(desc);
    out += "\n\n";
  }
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

void Command::AddBuiltinFlags() {
  // A flag the command declared itself wins, and a second call adds nothing. If 'h' is taken, the
  // switch has only its long form; version below does the same with 'v'.
  if (flags.Find("help") == nullptr) {
    flags.AddSwitch("help", flags.FindShort('h') == nullptr ? 'h' : 0, &help_requested,
                    "help for " + Name());
  }
  if (!version.empty() && flags.Find("version") == nullptr) {
    flags.AddSwitch("version", flags.FindShort('v') == nullptr ? 'v' : 0, &version_requested,
                    "version for " + Name());
  }
}

}  // namespace tarn::cli
