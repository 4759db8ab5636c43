// Completion of the values the catalogue holds: model names for `list` and `get -m`, and the
// precisions, chipsets and backends of the variants that the rest of a `get` line leaves open.
#pragma once

#include <functional>
#include <string>

#include "cmd/root/run.h"
#include "cmd/root/tree.h"
#include "pkg/models/catalogue.h"
#include "platform/core/result.h"

namespace tarn::cmd {

using ModelSink = std::function<void(models::ModelInfo&&)>;
// The catalogue request made for one completion: the name filter as typed, each model handed to
// the sink as it arrives. On failure the models handed out are dropped.
using CatalogueSource = std::function<Result<void>(const std::string& filter, const ModelSink&)>;

// Hooks reading the other flags of the line from `flags` when they are called (the parser has
// stored them by then). Any failure of the request offers nothing and no file names.
ValueCompleters CatalogueCompleters(const FlagValues& flags, CatalogueSource source);

}  // namespace tarn::cmd
