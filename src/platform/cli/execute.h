// Dispatch of one command line through a command tree: the help and completion commands the
// tree gains at dispatch, the reports of parse errors, and the exit status.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace tarn::cli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Dispatches `args` (the words after the program name) and returns the exit status: the run
// function's, 0 for help, usage, version and scripts, 1 for a parse error.
int Execute(Command& root, const std::vector<std::string>& args, Streams io);

// Subcommands of the root offered for a mistyped word, in attachment order.
std::vector<std::string> Suggestions(const Command& root, std::string_view word);

// Answers a completion request: `words` are the words after the hidden command's name, the
// last one being the word under the cursor.
int Complete(Command& root, const std::vector<std::string>& words, bool descriptions, Streams io);

// The completion script of `shell` ("bash", "zsh", "fish" or "powershell") for `program`.
std::string CompletionScript(std::string_view shell, std::string_view program, bool descriptions);

// The long description of a shell's completion subcommand: loading and installing its script.
std::string CompletionHelp(std::string_view shell, std::string_view program);

inline constexpr std::string_view kCompleteCommand = "__complete";
inline constexpr std::string_view kCompleteNoDescCommand = "__completeNoDesc";

}  // namespace tarn::cli
