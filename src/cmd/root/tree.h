// The command tree of tarn: the root and its four program commands with their flags.
#pragma once

#include <memory>

#include "cmd/root/run.h"
#include "platform/cli/command.h"

namespace tarn::cmd {

// What each program command runs; Execute binds the real run functions, the parser's fuzz
// target binds stubs.
struct RunFunctions {
  cli::RunFunction download, login, operation, modelList;
};

// Completion of the values the catalogue holds. A member left unset offers nothing, with no
// file names, as a tree without a catalogue behind it (the parser's fuzz target) does.
struct ValueCompleters {
  cli::Completer model, precision, chipset, backend;  // the flags of get
  cli::ArgsCompleter list_filter;                     // the positional word of list
};

// The flags write into `flags`, which must outlive the tree.
std::unique_ptr<cli::Command> BuildTree(FlagValues& flags, RunFunctions runs,
                                        ValueCompleters completers = {});

}  // namespace tarn::cmd
