// Answers no honest server gives: bodies without end and packed bodies that unpack without
// end, poured out by a stand-in (Reply::stream) for the tests that make sure tarn survives them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/stand_in.h"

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

// The answers without end that each of tarn's peers may be made to give, named for where the
// end goes missing.
namespace endless {
Reply CatalogueList();         // models without end
Reply CatalogueString();       // one model name without end
Reply CatalogueGzipBomb();     // a packed catalogue that unpacks without end
Reply LoginMessage();          // a log-in answer without end
Reply LoginGzipBomb();         // a packed log-in answer that unpacks without end
Reply NodeList();              // the agent's node list without end
Reply NodeMessage();           // the agent's refusal text without end
Reply AccountMessage();        // the agent's account answer without end
Reply DownloadReference();     // the model service's file path without end
}  // namespace endless

}  // namespace tarn::testing
