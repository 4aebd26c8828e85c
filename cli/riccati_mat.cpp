/*
 * Connects the riccati command to MAT files: inputs are read into a map by variable name, and a
 * result goes to a new file or into an existing one. After writing, checkReadBack reads the
 * variable again and compares it with the matrix in memory. matResultFile just turns options into
 * a path and a level, so the command can call it, and report a bad option, before solving.
 */
#include "cli/riccati_mat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace blocksim::cli {
namespace {

void checkReadBack(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    const std::vector<MatMatrix> back = readMatMatrices(path, {name});
    const DenseMatrix& m = back.front().value;
    // Shapes are compared first, so memcmp covers equal lengths. Comparing bits tells -0 from 0
    // and accepts a NaN that kept its bits, which == would not. An empty matrix skips memcmp, as
    // its data pointer may be null.
    if (m.rows != value.rows || m.cols != value.cols ||
        (value.size() != 0 && std::memcmp(m.data.data(), value.data.data(), value.size() * sizeof(double)) != 0)) {
        throw InputError(path + ": variable '" + name + "' did not read back as written");
    }
}

}  // namespace

std::map<std::string, DenseMatrix> loadMatInputs(const std::string& path, const std::vector<std::string>& names)
{
    // Two options may name one variable.
    std::vector<std::string> distinct;
    for (const std::string& name : names) {
        if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
    }
    std::map<std::string, DenseMatrix> out;
    // The keys are the names the reader reports, which readInputs then looks up.
    for (MatMatrix& m : readMatMatrices(path, distinct)) out.insert_or_assign(m.name, std::move(m.value));
    return out;
}

std::optional<MatResultFile> matResultFile(const ParsedArgs& parsed)
{
    const auto path = parsed.last("--output");
    const auto version = parsed.last("--mat-version");
    if (!path) {
        if (version) throw UsageError("option '--mat-version' goes with -o FILE.mat");
        return std::nullopt;
    }
    if (!hasMatExtension(*path)) {
        throw UsageError(
            "option '-o': '" + *path +
            "' does not end in .mat; the result goes to a MAT file there, its text forms to standard output");
    }
    MatResultFile file{*path, MatVersion::Level5};
    if (version) {
        if (*version == "7.3") {
            file.version = MatVersion::Level73;
        } else if (*version != "5") {
            throw UsageError("option '--mat-version': expected 5 or 7.3, got '" + *version + "'");
        }
    }
    return file;
}

void writeMatResult(const MatResultFile& file, const std::string& name, const DenseMatrix& value)
{
    writeMatMatrixFile(file.path, name, value, file.version);
    // A device or FIFO took the file in place and cannot give it back.
    struct stat st {};
    if (::stat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) checkReadBack(file.path, name, value);
}

void putMatResult(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    putMatMatrix(path, name, value);
    checkReadBack(path, name, value);
}

}  // namespace blocksim::cli
