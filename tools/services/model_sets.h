// The sets of models the sandbox can serve: a few built in, or a generated catalogue of any
// size for the benchmarks, each model a ModelRecord for the one writer of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/model_record.h"

namespace tarn::services {

// A few models as the service describes them: every field filled, Chinese texts, some counters
// null, one model still in development without variants.
std::vector<ModelRecord> BuiltInModels();

// `models` models of `variants` variants each, every field filled as the service fills it
// (Chinese names and descriptions, about a fifth of the counters null, a tenth of the models in
// development), the same for the same seed. 10000 x 10 come to about 40 MB of JSON.
std::vector<ModelRecord> GeneratedModels(std::size_t models, std::size_t variants,
                                         std::uint64_t seed = 1);

}  // namespace tarn::services
