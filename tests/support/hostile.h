// Answers no honest server gives: bodies without end and packed bodies that unpack without
// end, poured out by a stand-in (Reply::stream) for the tests that make sure tarn survives them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarn::testing {

// `head` once, then `repeat` again and again, in pieces of about 64 KiB.
std::function<std::string()> Endless(std::string head, std::string repeat);

// `head` at once, then one `drop` every `every`, without end: a server that keeps a request
// open with a trickle that never stops for long.
std::function<std::string()> Drip(std::string head, char drop,
                                  std::chrono::milliseconds every = std::chrono::milliseconds{300});

// One gzip member that unpacks to `head` followed by `fill` without end, a few hundred bytes
// on the wire for each MiB it unpacks to.
std::function<std::string()> EndlessGzip(std::string head, char fill);

}  // namespace tarn::testing
