// Hiding a secret given on the command line from other users of the machine.
//
// The words a process was started with stay readable in its argument area (ps, /proc/PID/
// cmdline) for as long as it runs. Once a secret has been copied out of it, overwriting its
// bytes there leaves other local users only the time until then to see it.
#pragma once

#include <string_view>

namespace tarn::cli {

// Overwrites with 'x', in argv (as main received it), every value of `value` given to the
// flag --name or -shorthand in any of the forms the parser takes: "--name value",
// "--name=value", "-s value", "-svalue", "-s=value", and at the end of a group of short
// flags ("-abs value", "-absvalue"). Words after "--" are left alone. The words' lengths do
// not change.
void ScrubFlagValue(int argc, char** argv, std::string_view name, char shorthand,
                    std::string_view value);

}  // namespace tarn::cli
