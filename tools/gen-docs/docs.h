// The completion scripts and the manual page that are installed with tarn, produced from the
// command tree itself so that they cannot drift from what the program prints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/root/run.h"
#include "platform/cli/command.h"

namespace tarn::docs {

// Facts the page states that live outside the command tree: the build's settings.
struct PageFacts {
  std::string date;       // "YYYY-MM-DD", the page's footer
  std::string final_dir;  // where the local agent moves downloads
  std::string agent;      // "host:port" of the local agent
};

// The tree as a user meets it: tarn's commands plus what a dispatch attaches (the help and
// completion commands, the help and version flags). `flags` must outlive the tree.
std::unique_ptr<cli::Command> UserTree(cmd::FlagValues& flags);

// What `tarn completion <shell>` prints, taken through that very command.
std::string CompletionScript(std::string_view shell);

// tarn(1) in man(7) markup: every offered command with its usage line, description, flags and
// examples, then exit status, environment and files.
std::string ManPage(cli::Command& root, const PageFacts& facts);

}  // namespace tarn::docs
