// blocksim riccati and MAT files: inputs read from one (--model FILE.mat), the result
// written as a new one (-o FILE.mat) or into an existing one (--write FILE.mat).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "engine/mat/mat_file.h"
#include "engine/base/dense_matrix.h"

namespace blocksim::cli {

// The variables `names` of the MAT file at `path`, by name; each must be a real double
// 2-D matrix in it. Throws MatError.
std::map<std::string, DenseMatrix> loadMatInputs(const std::string& path, const std::vector<std::string>& names);

// -o FILE.mat with --mat-version 5|7.3 (default 5), or nothing when -o is not given.
// Throws UsageError for a name not ending in .mat or a bad version.
struct MatResultFile {
    std::string path;
    MatVersion version = MatVersion::Level5;
};
std::optional<MatResultFile> matResultFile(const ParsedArgs& parsed);

// Writes `value` as variable `name`: into a new file (-o), or into the existing MAT file
// `path` keeping every other variable (--write). Either is read back and must hold the
// bits written. Throws MatError or InputError.
void writeMatResult(const MatResultFile& file, const std::string& name, const DenseMatrix& value);
void putMatResult(const std::string& path, const std::string& name, const DenseMatrix& value);

}  // namespace blocksim::cli
