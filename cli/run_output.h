// Where `run` writes its rows, from --output, --format and --mat-version.
#pragma once

#include <optional>
#include <string>

#include "cli/options.h"
#include "engine/mat/mat_file.h"

namespace blocksim::cli {

struct RunOutput {
    bool mat = false;                 // --format mat, or an output path ending in .mat
    std::optional<std::string> path;  // none or "-": standard output (CSV only)
    MatVersion version = MatVersion::Level5;
};

// Throws UsageError for an unknown format or version, MAT to standard output, or
// --mat-version with CSV output.
RunOutput chooseRunOutput(const ParsedArgs& parsed);

}  // namespace blocksim::cli
