// MAT files (levels 4, 5 and 7.3) through libmatio: the real double 2-D matrices a model
// reads (integer and logical arrays converted exactly, a sparse one as its dense matrix
// with only its stored elements' pages written), and the matrices and name lists the
// commands write. No other class is read.
//
// Every failure throws MatError, whose text is one line naming the file, the variable
// where there is one, and what is wrong:
//   plant.mat: not a MAT file
//   plant.mat: truncated or corrupt (DETAIL)
//   plant.mat: variable 'Q': not found
//   plant.mat: variable 'Q': complex; only real double 2-D matrices are read
// The kinds told apart are listed in MatProblem. matio's own log lines never reach the
// terminal; the first of them becomes DETAIL.
//
// matio keeps process-wide state (its log hook), so every call here takes one lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/files.h"
#include "engine/base/dense_matrix.h"

namespace blocksim {

enum class MatVersion { Level4, Level5, Level73 };

// "4", "5" or "7.3".
const char* matVersionName(MatVersion version);

enum class MatProblem {
    CannotOpen,   // missing, unreadable, not a regular file
    NotMatFile,   // matio does not recognise the header (or the file is empty)
    Corrupt,      // truncated or corrupt
    Missing,      // a variable asked for is not in the file
    Duplicate,    // a name appears twice in the file
    BadName,      // a name that is not an identifier
    WrongKind,    // complex, sparse, integer, logical, char, cell, struct, ...
    TooManyDims,  // more than 2 dimensions
    TooLarge,     // more elements than a model value may hold
    WriteFailed,
};

// An input fault (exit status 2), as every file the command cannot read or write.
class MatError : public InputError {
public:
    // `variable` empty: the fault is about the whole file.
    MatError(MatProblem problem, std::string file, std::string variable, const std::string& detail);
    // A whole line of its own, not "FILE: ..." (the forms every output and limit share).
    static MatError line(MatProblem problem, std::string file, std::string variable, const std::string& text);
    // "cannot write 'FILE': REASON": a write the system refused (errno `error`).
    static MatError cannotWrite(const std::string& file, int error);
    MatProblem problem() const { return problem_; }
    const std::string& file() const { return file_; }
    const std::string& variable() const { return variable_; }

private:
    struct WholeLine {};
    MatError(WholeLine, MatProblem problem, std::string file, std::string variable, const std::string& text);
    MatProblem problem_;
    std::string file_;
    std::string variable_;
};

struct MatMatrix {
    std::string name;
    DenseMatrix value;
};

// What a whole-file read does with a variable it cannot take (complex, single, char, cell,
// struct, more than 2 dimensions, ...): skip it, or refuse the file naming the variable
// and its class (a model's workspace: nothing is dropped without a word). Sparse
// variables are skipped either way.
enum class MatOthers { Skip, Refuse };

// Every 2-D variable of the file that reads as a real double matrix, in file order: real
// doubles, and integer and logical arrays converted exactly to double (a value a double
// cannot hold exactly, beyond 2^53 in an int64, is an error). A taken variable whose name
// is not an identifier is an error, as is one name twice.
std::vector<MatMatrix> readMatMatrices(const std::string& path, MatOthers others = MatOthers::Skip);

// Exactly the variables named, in the order named. Each must exist and read as a real
// double 2-D matrix (as above); a name that is not an identifier is refused before the
// file is opened.
std::vector<MatMatrix> readMatMatrices(const std::string& path, const std::vector<std::string>& names);

// The version of the MAT file at `path`; throws as the readers do.
MatVersion matFileVersion(const std::string& path);

// Whether `path` ends in ".mat", in any case: the commands' sign for a MAT file.
bool hasMatExtension(std::string_view path);

// Letters, digits and '_', not starting with a digit.
bool isMatIdentifier(std::string_view name);

// A name MATLAB accepts for a variable, made from any text: every character outside
// [A-Za-z0-9_] becomes '_'; a name that does not start with a letter gets the prefix
// "x"; the result is cut to 63 characters. Unlike names are not made unique here.
std::string matlabVariableName(std::string_view text);

// The most bytes a level 5 variable's data may take: its size field, less its header.
inline constexpr double kMatLevel5VariableBytes = 2147483647.0 - 4096.0;

// Writes one new MAT file, variable by variable (uncompressed, so each variable costs its
// own size once). Opening replaces whatever is at `path`; the caller picks a temporary
// path and renames it when that matters (writeMatOutput does). Every write is checked:
// one the system refused (a full disk) throws MatError::cannotWrite naming `shownPath`
// (default: `path`); a level 5 variable over 2 GiB is refused before it is written.
class MatWriter {
public:
    MatWriter(const std::string& path, MatVersion version, std::string shownPath = "");
    ~MatWriter();
    MatWriter(const MatWriter&) = delete;
    MatWriter& operator=(const MatWriter&) = delete;

    // `data` column-major, rows * cols elements.
    void matrix(const std::string& name, std::int64_t rows, std::int64_t cols, const double* data);
    void matrix(const std::string& name, const DenseMatrix& m) { matrix(name, m.rows, m.cols, m.data.data()); }
    // A 1 x n cell array of char row vectors.
    void strings(const std::string& name, const std::vector<std::string>& cells);
    // Level 7.3 only: a rows x cols block of the variable `name`, appended below the rows
    // given before (the first call creates it). Keeps memory to one block for long runs.
    void appendRows(const std::string& name, std::int64_t rows, std::int64_t cols, const double* data);
    // Finishes the file; throws MatError when anything failed. The destructor closes
    // without throwing.
    void close();

    MatVersion version() const { return version_; }

private:
    std::string path_;
    std::string shown_;
    MatVersion version_;
    void* mat_ = nullptr;  // mat_t*
    double dataBytes_ = 0;  // the least the finished file holds

    void checkFits(const std::string& name, std::int64_t rows, std::int64_t cols) const;
};

// A new MAT file as an output (engine/base/output_file.h): `fill` writes its variables into a
// temporary file, which then replaces the file `path` names (a link is followed) or is
// copied into the device or FIFO it names. Refuses a `path` that is one of `inputs`.
// Throws MatError or InputError; on failure the old file is kept and no temporary file
// is left.
void writeMatOutput(const std::string& path, MatVersion version, const std::vector<FileId>& inputs,
                    const std::function<void(MatWriter&)>& fill);

// A new MAT file at `path` holding `value` as variable `name` alone (writeMatOutput).
void writeMatMatrixFile(const std::string& path, const std::string& name, const DenseMatrix& value, MatVersion version,
                        const std::vector<FileId>& inputs = {});

// Sets variable `name` of the MAT file at `path` to `value`: in its place when the file
// has it, last otherwise; every other variable is copied as matio reads it (class, size,
// flags, values and compression unchanged). The file keeps its version and header text.
// The new file is written beside it and renamed over it (beside and over the file a link
// points to), so a failure leaves the old file whole. A missing file is created at
// `versionIfNew`.
void putMatMatrix(const std::string& path, const std::string& name, const DenseMatrix& value,
                  MatVersion versionIfNew = MatVersion::Level5);

}  // namespace blocksim
