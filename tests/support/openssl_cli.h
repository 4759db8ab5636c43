// The openssl command-line tool as an independent reference for our crypto.
#pragma once

#include <string>
#include <string_view>

namespace tarn::testing {

// Runs `openssl <args>` with input on its standard input and gives its standard output as
// it stands (binary output included); fails the current test when the tool fails.
std::string Openssl(const std::string& args, std::string_view input);

}  // namespace tarn::testing
