// The root help, byte for byte: the in-process tree tests and the binary's tests both hold
// the program to it.
#pragma once

#include <string>

namespace tarn::testing {

inline const std::string kRootHelp =
    "Manage Velmo models through command line.\n"
    "\n"
    "Usage:\n"
    "  tarn [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  get         Download models from the Granary\n"
    "  help        Help about any command\n"
    "  list        List available models in Granary\n"
    "  login       Login to Granary using your account\n"
    "  node        Velmo model management node operation\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for tarn\n"
    "  -v, --version   version for tarn\n"
    "\n"
    "Use \"tarn [command] --help\" for more information about a command.\n";

}  // namespace tarn::testing
