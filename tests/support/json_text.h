// JSON texts written by hand for the stand-ins' answers and for expected request bodies,
// independently of the product's own encoder so each can check the other: the services' own
// (tools/services), under the tests' names.
#pragma once

#include "services/json_text.h"

namespace tarn::testing {

using services::Envelope;
using services::EnvelopeParts;
using services::JsonQuote;

}  // namespace tarn::testing
