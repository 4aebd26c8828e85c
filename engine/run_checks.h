// Checks of a loaded model against the run it describes, made before any hit:
// how many samples a time-varying block's P covers, and reversed signals whose
// row count does not match the hits. Used by blocksim run and blocksim check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/model_file.h"

namespace blocksim {

// The Riccati series a time-varying block (stateblockTv, adjblockTv) reads: the
// block for the hit at time t starts at column 2k, k = t truncated, and is
// N_i x N_i, N_i from the block's own partition and subsystem index.
struct SeriesCoverage {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::int64_t subsystemStates = 0;  // N_i
    std::int64_t samples = 0;          // hits t = 0 .. samples-1 have their block inside P
};

// The coverage of `block`'s P, or nothing when the block is not time varying or its
// partition or index cannot name a subsystem (sizing reports those).
std::optional<SeriesCoverage> seriesCoverage(const ModelBlock& block);

// Throws ModelError at the block's P when the model's last hit needs a column or
// row past it. Call after sizing, so the parameters have passed the block's checks.
void checkSeriesCoverage(const Model& model);

// The same faults, every one: for check, which stops at the first, and for run,
// which warns with them before the first hit and then runs until a block fails.
std::vector<ModelError> seriesCoverageFaults(const Model& model);
// One line per fault ("warning: FILE:LINE:COL: block 'b', field 'parameters[2]': ..."),
// for standard error.
std::vector<std::string> seriesCoverageWarnings(const Model& model);

// One line per reversed signal whose row count differs from the run's hits
// ("warning: FILE:LINE:COL: block 'v', field 'signal': ..."), for standard error.
std::vector<std::string> reversedSignalWarnings(const Model& model);

}  // namespace blocksim
