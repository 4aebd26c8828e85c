/*
 * Reads and writes MAT files through matio, turning numeric variables into dense double matrices
 * and raising MatError for what it refuses. A read runs from visitMatrices, which walks the
 * variables by their headers, to readData, which checks sizes and loads values, and then to a
 * sink; readMatrices supplies sinks that build matrices directly or send records over a channel
 * for collect to rebuild. matio's log is a main sign of trouble, so a MatioCall clears the shared
 * log globals under a lock before matio is used and is asked about them afterwards. That mutex is
 * not recursive, so outside a child a thread must not hold two MatioCalls at once. The whole-file
 * writers fill a staged temporary file and commit it only once the MAT file has closed without
 * error.
 */
#include "engine/mat/mat_file.h"

#include <matio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <type_traits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/mat/mat_child.h"
#include "engine/mat/mat_layout.h"
#include "engine/base/dense_matrix.h"
#include "engine/base/message_text.h"
#include "engine/base/output_file.h"

namespace blocksim {
namespace {

// Set by captureLog, which matio calls with no context pointer, so the log state has to be global.
// It describes only the calls made since the latest MatioCall was constructed.
bool gLogged = false;
std::string gFirstLog;

// Overwritten by each HDF5 message that has a "minor:" line, so the last and innermost reason
// wins, while gFirstLog keeps the first message.
std::string gLastHdf5Minor;

// HDF5 reports through matio as a stack of messages, innermost last; its "minor:" line
// says what went wrong ("File has been truncated").
void captureLog(int level, char* message)
{
    // Warnings count as faults: callers test logged() beside matio's status, so a warning alone
    // makes a read or write fail even when matio returned success.
    const int faults = MATIO_LOG_LEVEL_ERROR | MATIO_LOG_LEVEL_CRITICAL | MATIO_LOG_LEVEL_WARNING;
    if ((level & faults) == 0) return;
    const std::string text = message != nullptr ? message : "";
    const std::size_t minor = text.find("minor: ");
    if (text.rfind("HDF5", 0) == 0 && minor != std::string::npos) {
        // The 7 is the length of "minor: ". When no newline follows, find gives npos and the
        // length becomes huge, which substr cuts to the end of the text. This runs before the
        // gLogged test so that later messages still update it.
        gLastHdf5Minor = text.substr(minor + 7, text.find('\n', minor) - (minor + 7));
    }
    if (gLogged) return;
    gLogged = true;
    gFirstLog = text.substr(0, text.find('\n'));
}

// Holds the lock and routes matio's log into gFirstLog for the duration of one call.
class MatioCall {
public:
    // The lock is built deferred so that taking it can be left out in a child. It stays held until
    // the MatioCall is destroyed, which is why helpers such as writeMatrix take the caller's call
    // instead of making one.
    MatioCall() : lock_(matchild::matLock(), std::defer_lock)
    {
        if (!matchild::inChild()) lock_.lock();
        static std::once_flag once;
        // matio keeps one log handler for the whole process, so installing it once is enough.
        std::call_once(once, [] { Mat_LogInitFunc("blocksim", captureLog); });
        // Cleared only after the lock is taken; earlier, it would wipe the messages of another
        // thread's call still in progress.
        gLogged = false;
        gFirstLog.clear();
        gLastHdf5Minor.clear();
    }
    bool logged() const { return gLogged; }
    // Prefers the HDF5 reason, then the first logged line, and falls back on `otherwise` when
    // matio said nothing useful.
    std::string detail(const std::string& otherwise) const
    {
        if (!gLastHdf5Minor.empty()) return "HDF5: " + gLastHdf5Minor;
        return gLogged && !gFirstLog.empty() ? gFirstLog : otherwise;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Drops the result of Mat_Close, which is fine for files being read. A writer that must know
// whether the close succeeded releases the handle and closes it by hand, as putMatMatrix does.
struct MatCloser {
    void operator()(mat_t* mat) const
    {
        if (mat != nullptr) Mat_Close(mat);
    }
};
using MatHandle = std::unique_ptr<mat_t, MatCloser>;

struct VarFreer {
    void operator()(matvar_t* var) const
    {
        if (var != nullptr) Mat_VarFree(var);
    }
};
using VarHandle = std::unique_ptr<matvar_t, VarFreer>;

std::string shownPath(const std::string& path)
{
    return printableForMessage(path, std::string::npos);
}

// Takes the raw path and names, since the MatError constructor makes them printable. Being
// noreturn, it lets callers use a checked value on the next line without an else branch.
[[noreturn]] void fail(MatProblem problem, const std::string& path, const std::string& variable,
                       const std::string& detail)
{
    throw MatError(problem, path, variable, detail);
}

// When matio failed without logging anything, the detail is empty and the message is the bare
// phrase without parentheses.
[[noreturn]] void failCorrupt(const MatioCall& call, const std::string& path, const std::string& variable)
{
    const std::string detail = call.detail("");
    fail(MatProblem::Corrupt, path, variable,
         "truncated or corrupt" + (detail.empty() ? std::string() : " (" + printableForMessage(detail, 200) + ")"));
}

// What makes a variable something other than a real double matrix, or empty when it is one.
std::string kindProblem(const matvar_t& var)
{
    // Tested before the class because logical is a flag beside it: a logical sparse variable is
    // called "logical" here, not "sparse".
    if (var.isLogical) return "logical";
    switch (var.class_type) {
        case MAT_C_DOUBLE:
            return var.isComplex ? "complex" : "";
        case MAT_C_SINGLE:
            return var.isComplex ? "complex" : "single precision";
        case MAT_C_SPARSE:
            return "sparse";
        case MAT_C_CHAR:
            return "char";
        case MAT_C_CELL:
            return "a cell array";
        case MAT_C_STRUCT:
            return "a struct";
        case MAT_C_INT8:
            return "integer (int8)";
        case MAT_C_UINT8:
            return "integer (uint8)";
        case MAT_C_INT16:
            return "integer (int16)";
        case MAT_C_UINT16:
            return "integer (uint16)";
        case MAT_C_INT32:
            return "integer (int32)";
        case MAT_C_UINT32:
            return "integer (uint32)";
        case MAT_C_INT64:
            return "integer (int64)";
        case MAT_C_UINT64:
            return "integer (uint64)";
        case MAT_C_OBJECT:
            return "an object";
        case MAT_C_FUNCTION:
            return "a function handle";
        case MAT_C_OPAQUE:
            return "an opaque object";
        case MAT_C_EMPTY:
            break;
    }
    // Reached by MAT_C_EMPTY and by a class value outside the enumeration, which a damaged file
    // could carry.
    return "of no class matio knows";
}

// Needs var.dims to be set when the rank is above zero; callers test it first. A rank 3 variable
// gives "2x3x4", and a rank above 8 shows eight sizes followed by "x...".
std::string dimsText(const matvar_t& var)
{
    std::string out;
    // A corrupt file may declare a million dimensions: the line stays short.
    for (int k = 0; k < var.rank && k < 8; ++k) out += (k == 0 ? "" : "x") + std::to_string(var.dims[k]);
    if (var.rank > 8) out += "x...";
    return out;
}

// Empty when `var` is a real double 2-D matrix, else why not.
std::string matrixProblem(const matvar_t& var)
{
    // The class is looked at before the rank, so a three-dimensional char array is reported as
    // char rather than for its dimensions.
    std::string kind = kindProblem(var);
    if (!kind.empty()) return kind + "; only real double 2-D matrices are read";
    if (var.rank != 2 || var.dims == nullptr) {
        return "has " + std::to_string(var.rank) + " dimensions" +
               (var.dims != nullptr ? " (" + dimsText(var) + ")" : "") + "; only real double 2-D matrices are read";
    }
    return "";
}

bool isIntegerClass(matio_classes type)
{
    switch (type) {
        case MAT_C_INT8:
        case MAT_C_UINT8:
        case MAT_C_INT16:
        case MAT_C_UINT16:
        case MAT_C_INT32:
        case MAT_C_UINT32:
        case MAT_C_INT64:
        case MAT_C_UINT64:
            return true;
        default:
            return false;
    }
}

// Integer and logical arrays read as doubles, as MATLAB uses them in double arithmetic.
bool convertsToDouble(const matvar_t& var)
{
    // The logical flag is enough whatever the class, so a logical sparse variable passes this test
    // too. Callers that care must rule out MAT_C_SPARSE themselves.
    return !var.isComplex && (var.isLogical || isIntegerClass(var.class_type));
}

// How a variable of the file is taken.
enum class Take {
    Matrix,  // read: real double, or integer or logical converted
    Skip,    // passed over when the whole file is read (sparse, read by name only)
    Refuse,  // an error whenever it is met: never dropped without a word
};

// A real sparse variable is read as the dense matrix it stands for.
bool realSparse(const matvar_t& var)
{
    return var.class_type == MAT_C_SPARSE && !var.isComplex && !var.isLogical && var.rank == 2 && var.dims != nullptr;
}

// A variable is taken as Matrix only with rank 2 and a dims array, which is what lets readData
// index dims[0] and dims[1] unchecked. Complex, logical or oddly ranked sparse variables are Skip,
// which still fails when one is asked for by name, because visitMatrices then accepts nothing but
// Matrix.
Take takeOf(const matvar_t& var)
{
    // Sparse has to be settled first: further down, convertsToDouble would accept a logical sparse
    // variable, and its data would be read as a plain array.
    if (var.class_type == MAT_C_SPARSE) return realSparse(var) ? Take::Matrix : Take::Skip;
    if (var.class_type == MAT_C_DOUBLE && !var.isComplex && !var.isLogical) {
        return var.rank == 2 && var.dims != nullptr ? Take::Matrix : Take::Refuse;
    }
    if (convertsToDouble(var)) return var.rank == 2 && var.dims != nullptr ? Take::Matrix : Take::Refuse;
    return Take::Refuse;
}

// Why `var` is not taken, for the error (its class, or its rank when the class would do).
std::string refusal(const matvar_t& var, MatProblem& problem)
{
    // A logical sparse variable is not a logical array with a dimension too many.
    const bool classReadable = (var.class_type == MAT_C_DOUBLE && !var.isComplex && !var.isLogical) ||
                               (convertsToDouble(var) && var.class_type != MAT_C_SPARSE);
    // A three-dimensional int32 array is TooManyDims because its class could be read, while a
    // single precision matrix is WrongKind whatever its rank.
    problem = classReadable ? MatProblem::TooManyDims : MatProblem::WrongKind;
    if (classReadable) {
        return "has " + std::to_string(var.rank) + " dimensions" +
               (var.dims != nullptr ? " (" + dimsText(var) + ")" : "") + "; only real double 2-D matrices are read";
    }
    // Said here because kindProblem looks at the complex flag only for double and single; a
    // complex int16 array would otherwise be reported as merely an integer one.
    if (var.isComplex) return "complex; only real double 2-D matrices are read";
    return matrixProblem(var);
}

std::string classNameOf(const matvar_t& var)
{
    return var.isLogical ? "logical" : kindProblem(var);
}

// `count` elements of an integer or logical array as doubles; refuses a value a double
// cannot hold exactly (beyond 2^53 in an int64 or uint64).
std::vector<double> exactDoubles(const matvar_t& var, std::size_t count, const std::string& path)
{
    std::vector<double> out(count);
    const std::string name = var.name != nullptr ? var.name : "";
    // Throws through fail, so the loop below never stores a value that was rounded.
    auto inexact = [&](const std::string& value) {
        fail(MatProblem::WrongKind, path, name,
             classNameOf(var) + " value " + value + " is not exactly a double; only real double 2-D matrices are read");
    };
    // Copies the elements as type T and returns false when the buffer is too short for `count` of
    // them, before touching any. The false turns into a Corrupt error after the switch.
    auto take = [&](auto typed) {
        using T = std::remove_pointer_t<decltype(typed)>;
        if (var.nbytes < count * sizeof(T)) return false;
        for (std::size_t k = 0; k < count; ++k) {
            const T v = typed[k];
            const double d = static_cast<double>(v);
            // Narrower integers fit a double exactly, so only 8-byte types are checked by a round
            // trip. 9007199254740993 (2^53 + 1) becomes 9007199254740992 and is refused, while
            // 2^53 + 2 survives. T may also be double here, and then a NaN is refused because it
            // never equals itself.
            if constexpr (sizeof(T) == 8) {
                // 2^63 (2^64 unsigned) is past every value: converting back would be undefined.
                const double past = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
                if (d >= past || static_cast<T>(d) != v) inexact(std::to_string(v));
            }
            out[k] = d;
        }
        return true;
    };
    bool ok = false;
    // Goes by data_type, the type of the elements in memory, and not by class_type, as the two can
    // differ. A type not listed leaves ok false and is treated as corrupt.
    switch (var.data_type) {
        case MAT_T_INT8:
            ok = take(static_cast<const std::int8_t*>(var.data));
            break;
        case MAT_T_UINT8:
            ok = take(static_cast<const std::uint8_t*>(var.data));
            break;
        case MAT_T_INT16:
            ok = take(static_cast<const std::int16_t*>(var.data));
            break;
        case MAT_T_UINT16:
            ok = take(static_cast<const std::uint16_t*>(var.data));
            break;
        case MAT_T_INT32:
            ok = take(static_cast<const std::int32_t*>(var.data));
            break;
        case MAT_T_UINT32:
            ok = take(static_cast<const std::uint32_t*>(var.data));
            break;
        case MAT_T_INT64:
            ok = take(static_cast<const std::int64_t*>(var.data));
            break;
        case MAT_T_UINT64:
            ok = take(static_cast<const std::uint64_t*>(var.data));
            break;
        case MAT_T_DOUBLE:
            ok = take(static_cast<const double*>(var.data));
            break;  // a logical stored as double
        default:
            break;
    }
    if (!ok) fail(MatProblem::Corrupt, path, name, "truncated or corrupt");
    return out;
}

std::string varName(const matvar_t& var)
{
    return var.name != nullptr ? var.name : "";
}

// The caller's MatioCall must outlive the returned handle, so it is declared first: locals are
// destroyed in reverse order, and the file is then closed while the lock is still held. The file
// type is checked by stat before anything is opened, so a directory or FIFO never reaches matio.
MatHandle openForReading(const MatioCall& call, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail(MatProblem::CannotOpen, path, "", std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(MatProblem::CannotOpen, path, "", "cannot open: not a regular file");
    if (::access(path.c_str(), R_OK) != 0)
        fail(MatProblem::CannotOpen, path, "", std::string("cannot open: ") + std::strerror(errno));
    // matio takes an empty file for a level 4 file without variables.
    if (st.st_size == 0) fail(MatProblem::NotMatFile, path, "", "not a MAT file (empty)");
    MatHandle mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
    if (!mat) {
        // Tells a foreign file from a damaged one. matio's "does not seem to be a valid MAT file"
        // or silence means NotMatFile; any other message means that it recognised the format and
        // then hit trouble.
        if (call.logged() && call.detail("").find("does not seem to be a valid MAT file") == std::string::npos) {
            failCorrupt(call, path, "");
        }
        fail(MatProblem::NotMatFile, path, "", "not a MAT file");
    }
    return mat;
}

// One variable read: `data` holds rows * cols doubles, column-major, until the call returns.
using MatrixSink = std::function<void(std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols,
                                      const double* data)>;

// A sparse variable as read: column c's rows ascending, each once, at
// starts[c] .. starts[c+1]-1 of `rows` and `values`.
struct SparseValue {
    // Holds cols + 1 entries, the last being the element count. Columns with 2, 0 and 1 elements
    // give 0, 2, 2, 3, so an empty column has equal neighbours.
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> rows;
    std::vector<double> values;
};
using SparseSink = std::function<void(std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols,
                                      const SparseValue& value)>;

// A sparse variable's stored elements, each as stored (a -0.0 too); a row
// stored twice in a column is the sum of its values in file order. Indices
// outside the matrix, or columns that do not follow one another, are a
// corrupt file.
SparseValue readSparse(const MatioCall& call, mat_t* mat, matvar_t& var, const std::string& path)
{
    const std::string name = varName(var);
    const std::size_t rows = var.dims[0];
    const std::size_t cols = var.dims[1];
    SparseValue out;
    // All zeros already describes a matrix with no stored elements, so the early return for an
    // empty matrix still passes denseOfSparse. The product tested below cannot overflow because
    // readData has bounded both sizes.
    out.starts.assign(cols + 1, 0);
    if (rows * cols == 0) return out;
    if (Mat_VarReadDataAll(mat, &var) != 0 || call.logged() || var.data == nullptr) failCorrupt(call, path, name);
    const auto& sparse = *static_cast<const mat_sparse_t*>(var.data);
    auto corrupt = [&](const char* what) {
        fail(MatProblem::Corrupt, path, name, std::string("truncated or corrupt (sparse ") + what + ")");
    };
    // Without exactly cols + 1 starts, the jc[c + 1] in the loop could run past the array. corrupt
    // throws, so everything after each check may rely on it.
    if (sparse.jc == nullptr || sparse.njc != cols + 1 || sparse.jc[0] != 0) corrupt("column starts");
    const std::size_t stored = sparse.jc[sparse.njc - 1];
    // Bounds every later index: each column must end at or before `stored`, which fits in both the
    // ir and data arrays. With nothing stored, either array may be null.
    if (stored > sparse.nir || stored > sparse.ndata ||
        (stored != 0 && (sparse.ir == nullptr || sparse.data == nullptr)))
        corrupt("element count");
    // Tested before the values are read through a double pointer, since another element type would
    // be misread or overrun.
    if (stored != 0 && var.data_type != MAT_T_DOUBLE) corrupt("element type");
    const double* values = static_cast<const double*>(sparse.data);
    out.rows.reserve(stored);
    out.values.reserve(stored);
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t begin = sparse.jc[c];
        const std::size_t end = sparse.jc[c + 1];
        // Each column begins where the one before it ended, so this one test keeps the starts
        // ascending and every k below `stored`.
        if (end < begin || end > stored) corrupt("column starts");
        // By row, each row's values in file order.
        order.resize(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            if (sparse.ir[k] >= rows) corrupt("row index");
            order[k - begin] = k;
        }
        // The sort is stable so that values sharing a row are added in file order, which matters
        // because floating-point sums depend on order. Rows 2, 0, 2 with values 1, 5, 3 become
        // rows 0, 2 with values 5, 4.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return sparse.ir[a] < sparse.ir[b]; });
        for (std::size_t q = 0; q < order.size(); ++q) {
            const std::size_t k = order[q];
            if (q > 0 && sparse.ir[order[q - 1]] == sparse.ir[k]) {
                out.values.back() = out.values.back() + values[k];
            } else {
                out.rows.push_back(sparse.ir[k]);
                out.values.push_back(values[k]);
            }
        }
        // Taken from the output size and not from jc, because merged duplicates leave fewer
        // elements than the file stored.
        out.starts[c + 1] = out.rows.size();
    }
    return out;
}

// A rows x cols matrix of +0.0 whose large elements stay untouched pages:
// zeros are written a piece at a time (the element vector knows no other way
// to grow) and each piece's pages handed back at once, to read as zero again.
DenseMatrix zeroMatrixOnFreshPages(std::size_t rows, std::size_t cols)
{
    // 64 MiB, or 8388608 doubles. It limits how much zero-filled memory is resident at once while
    // a large matrix grows.
    constexpr std::size_t kPieceElements = (std::size_t{64} << 20) / sizeof(double);
    DenseMatrix m;
    const std::size_t count = rows * cols;
    // Reserving the full size up front means no resize below reallocates. A move would copy the
    // elements already there and touch all the pages handed back so far.
    m.data.reserve(count);
    m.rows = static_cast<std::int32_t>(rows);
    m.cols = static_cast<std::int32_t>(cols);
    if (count * sizeof(double) < kLargeElementBytes) {
        m.data.resize(count, 0.0);
        return m;
    }
    // A large vector's elements begin at a huge-page boundary of a mapping of
    // their own, advised for huge pages: a write would then fill 2 MiB at a time.
    ::madvise(m.data.data(), (count * sizeof(double)) & ~(std::size_t{4095}), MADV_NOHUGEPAGE);
    while (m.data.size() < count) {
        const std::size_t from = m.data.size();
        m.data.resize(std::min(count, from + kPieceElements), 0.0);
        const std::size_t bytes = ((m.data.size() - from) * sizeof(double)) & ~(std::size_t{4095});
        // On private anonymous memory, pages dropped this way read as zero when next touched, so
        // the values stay correct. A full piece is a whole number of pages, so the next one starts
        // on a page boundary, and a last part shorter than a page simply keeps its written zeros.
        // A 100 MiB matrix takes two rounds, 64 MiB and 36 MiB.
        if (bytes != 0) ::madvise(m.data.data() + from, bytes, MADV_DONTNEED);
    }
    return m;
}

// The dense matrix of a sparse value, only its stored elements written; false
// (nothing made) when the value does not fit rows x cols.
bool denseOfSparse(std::size_t rows, std::size_t cols, const SparseValue& v, DenseMatrix& out)
{
    // Checks everything before `out` is assigned, because the value may have come over a channel.
    // Starts that begin at 0, never fall and end at the element count keep each k below in range
    // without a test in the loop.
    if (v.starts.size() != cols + 1 || v.rows.size() != v.values.size() || v.starts[0] != 0 ||
        v.starts[cols] != v.rows.size())
        return false;
    for (std::size_t c = 0; c < cols; ++c) {
        if (v.starts[c + 1] < v.starts[c]) return false;
    }
    for (const std::uint32_t r : v.rows) {
        if (r >= rows) return false;
    }
    out = zeroMatrixOnFreshPages(rows, cols);
    for (std::size_t c = 0; c < cols; ++c) {
        double* column = out.data.data() + c * rows;
        // Assigns and does not add, so a row repeated in a column would keep its last value;
        // readSparse has already summed such repeats.
        for (std::uint64_t k = v.starts[c]; k < v.starts[c + 1]; ++k) column[v.rows[k]] = v.values[k];
    }
    return true;
}

void readData(const MatioCall& call, mat_t* mat, matvar_t& var, const std::string& path, std::size_t slot,
              const std::map<std::string, std::string>& shortData, const MatrixSink& sink,
              const SparseSink& sparseSink)
{
    const std::string name = varName(var);
    // Checked before matio loads anything, so data known to be short is reported with its own
    // reason. The map is empty for files that are not level 5.
    if (const auto it = shortData.find(name); it != shortData.end())
        fail(MatProblem::Corrupt, path, name, "truncated or corrupt (" + it->second + ")");
    const std::size_t rows = var.dims[0];
    const std::size_t cols = var.dims[1];
    const auto maxDim = static_cast<std::size_t>(kMaxMatrixDimension);
    // Divides instead of multiplying so that huge sizes from a bad header cannot overflow. With a
    // limit of 100 and 7 columns, 100 / 7 is 14, so 14 rows (98 elements) pass and 15 (105) do
    // not. Later products and casts to int32_t rely on this.
    if (rows > maxDim || cols > maxDim || (cols != 0 && rows > static_cast<std::size_t>(kMaxMatrixElements) / cols)) {
        fail(MatProblem::TooLarge, path, name,
             "is " + dimsText(var) + ", too large (at most " + std::to_string(kMaxMatrixElements) + " elements)");
    }
    // Comes before the empty case, so an empty sparse variable also goes to the sparse sink and
    // never to the dense one.
    if (var.class_type == MAT_C_SPARSE) {
        sparseSink(slot, name, rows, cols, readSparse(call, mat, var, path));
        return;
    }
    const std::size_t count = rows * cols;
    if (count == 0) {
        // An empty matrix is passed with null data, so a sink must look at the size before it
        // reads or copies.
        sink(slot, name, rows, cols, nullptr);
        return;
    }
    const bool converted = convertsToDouble(var);
    // Loads the values into `var` itself, which owns them until the caller's handle is destroyed.
    // Plain doubles have their type and byte count checked here; converted arrays leave that to
    // exactDoubles.
    if (Mat_VarReadDataAll(mat, &var) != 0 || call.logged() || var.data == nullptr ||
        (!converted && (var.data_type != MAT_T_DOUBLE || var.nbytes < count * sizeof(double)))) {
        failCorrupt(call, path, name);
    }
    if (converted) {
        // This buffer ends with the block, so a sink must copy what it wants to keep.
        const std::vector<double> values = exactDoubles(var, count, path);
        sink(slot, name, rows, cols, values.data());
        return;
    }
    sink(slot, name, rows, cols, static_cast<const double*>(var.data));
}

// Reads the variables asked for (`names`, or every real double 2-D one) into `sink`, each
// with its slot: its place in `names`, or its place among those taken.
void visitMatrices(const std::string& path, const std::vector<std::string>* names, MatOthers others,
                   const MatrixSink& sink, const SparseSink& sparseSink)
{
    // The request is checked before the file is opened, so a bad or repeated name is reported even
    // when the file is missing.
    if (names != nullptr) {
        std::unordered_set<std::string> asked;
        for (const std::string& name : *names) {
            if (!isMatIdentifier(name))
                fail(MatProblem::BadName, path, name,
                     "name is not an identifier (letters, digits and _, not starting with a digit)");
            if (!asked.insert(name).second) fail(MatProblem::Duplicate, path, name, "asked for twice");
        }
    }
    MatioCall call;
    MatHandle mat = openForReading(call, path);
    const std::map<std::string, std::string> shortData =
        Mat_GetVersion(mat.get()) == MAT_FT_MAT5 ? level5ShortData(path) : std::map<std::string, std::string>{};
    std::unordered_map<std::string, std::size_t> wanted;  // name -> position asked
    if (names != nullptr) {
        for (std::size_t k = 0; k < names->size(); ++k) wanted.emplace((*names)[k], k);
    }
    std::size_t taken = 0;
    std::vector<bool> found(names != nullptr ? names->size() : 0, false);
    std::unordered_set<std::string> seen;
    for (;;) {
        // Loads the header alone, so a variable that is passed over never has its data loaded
        // here. The handle is replaced on every round, `continue` included, which keeps at most
        // one variable's data in memory.
        VarHandle var(Mat_VarReadNextInfo(mat.get()));
        // Must come before the null test: the end of the file and a failed read both give null,
        // and only the log tells them apart. Without it a truncated file would look like a
        // shorter, complete one.
        if (call.logged()) failCorrupt(call, path, var ? varName(*var) : "");
        if (!var) break;
        const std::string name = varName(*var);
        // Recorded for every variable, even one then passed over. When the whole file is read, a
        // matrix that shares its name with an earlier skipped variable is therefore a duplicate.
        const bool repeated = !seen.insert(name).second;
        std::size_t slot = taken;
        if (names != nullptr) {
            const auto it = wanted.find(name);
            if (it == wanted.end()) continue;
            if (repeated) fail(MatProblem::Duplicate, path, name, "appears more than once in the file");
            // Results follow the order of the request, not of the file: asked for b and then a, a
            // file holding a, b fills slot 1 first and slot 0 after it.
            slot = it->second;
            found[slot] = true;
            if (takeOf(*var) != Take::Matrix) {
                MatProblem problem = MatProblem::WrongKind;
                const std::string why = refusal(*var, problem);
                fail(problem, path, name, why);
            }
        } else {
            const Take take = takeOf(*var);
            if (take == Take::Skip || (take == Take::Refuse && others == MatOthers::Skip)) continue;
            if (take == Take::Refuse) {
                MatProblem problem = MatProblem::WrongKind;
                const std::string why = refusal(*var, problem);
                fail(problem, path, name, why);
            }
            // Checked only after the skipping above, so an odd name on a variable that is not
            // taken does not stop the read.
            if (!isMatIdentifier(name))
                fail(MatProblem::BadName, path, name,
                     "name is not an identifier (letters, digits and _, not starting with a digit)");
            if (repeated) fail(MatProblem::Duplicate, path, name, "appears more than once in the file");
        }
        readData(call, mat.get(), *var, path, slot, shortData, sink, sparseSink);
        ++taken;
    }
    if (names != nullptr) {
        // Runs after the whole file has been walked, since a name may be its last variable. The
        // first missing one in request order is reported.
        for (std::size_t k = 0; k < names->size(); ++k) {
            if (!found[k]) fail(MatProblem::Missing, path, (*names)[k], "not found");
        }
    }
}

// Slots may arrive in any order, so the vector grows as far as needed and leaves default entries
// in the gaps until their matrices come.
void place(std::vector<MatMatrix>& taken, std::size_t slot, const std::string& name, DenseMatrix value)
{
    if (taken.size() <= slot) taken.resize(slot + 1);
    taken[slot] = MatMatrix{name, std::move(value)};
}

// The byte put in front of every record. collect starts reading at the slot, so this byte has to
// be consumed before it is called.
constexpr char kRecord = 'D';

// What follows the header of a record: rows * cols doubles, or a sparse value.
constexpr std::uint64_t kDenseRecord = 0;
constexpr std::uint64_t kSparseRecord = 1;

// Gives the same matrices on both routes. In-process, the sinks build them at once; when isolated,
// `work` walks the file and writes records, and `collect` rebuilds one matrix from each.
std::vector<MatMatrix> readMatrices(const std::string& path, const std::vector<std::string>* names,
                                    MatOthers others = MatOthers::Skip)
{
    std::vector<MatMatrix> taken;
    if (!matchild::isolated()) {
        visitMatrices(
            path, names, others,
            [&](std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols, const double* data) {
                DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
                // The guard matters because the sink gets a null pointer for an empty matrix, and
                // memcpy must not be given one.
                if (m.size() != 0) std::memcpy(m.data.data(), data, m.size() * sizeof(double));
                place(taken, slot, name, std::move(m));
            },
            [&](std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols, const SparseValue& v) {
                DenseMatrix m;
                if (!denseOfSparse(rows, cols, v, m)) fail(MatProblem::Corrupt, path, name, "truncated or corrupt");
                place(taken, slot, name, std::move(m));
            });
    } else {
        // Fixes the record layout: tag, slot, name, rows, cols, kind. collect reads the same
        // fields in the same order, so a change here needs its twin there.
        auto header = [](matchild::Channel& out, std::size_t slot, const std::string& name, std::size_t rows,
                         std::size_t cols, std::uint64_t kind) {
            out.put(&kRecord, 1);
            out.putU64(slot);
            out.putText(name);
            out.putU64(rows);
            out.putU64(cols);
            out.putU64(kind);
        };
        auto work = [&](matchild::Channel& out) {
            visitMatrices(
                path, names, others,
                [&](std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols, const double* data) {
                    header(out, slot, name, rows, cols, kDenseRecord);
                    if (rows * cols != 0) out.put(data, rows * cols * sizeof(double));
                },
                // Sparse across the pipe too: the parent's matrix then costs its stored elements' pages only.
                [&](std::size_t slot, const std::string& name, std::size_t rows, std::size_t cols,
                    const SparseValue& v) {
                    header(out, slot, name, rows, cols, kSparseRecord);
                    // Only the element count is sent, because the number of starts follows from
                    // cols as cols + 1. The three arrays come next in the order collect reads
                    // them.
                    out.putU64(v.rows.size());
                    out.put(v.starts.data(), v.starts.size() * sizeof(std::uint64_t));
                    out.put(v.rows.data(), v.rows.size() * sizeof(std::uint32_t));
                    out.put(v.values.data(), v.values.size() * sizeof(double));
                });
        };
        auto collect = [&](matchild::Channel& in) {
            const std::uint64_t slot = in.getU64();
            const std::string name = in.getText(4096);
            const std::uint64_t rows = in.getU64();
            const std::uint64_t cols = in.getU64();
            const std::uint64_t kind = in.getU64();
            const auto maxDim = static_cast<std::uint64_t>(kMaxMatrixDimension);
            // Repeats readData's limits on the receiving side, because a worker brought down by a
            // bad file may have sent anything. They bound the allocations below and the slot that
            // place resizes to.
            if (slot > (std::uint64_t{1} << 32) || rows > maxDim || cols > maxDim ||
                (cols != 0 && rows > static_cast<std::uint64_t>(kMaxMatrixElements) / cols) ||
                (kind != kDenseRecord && kind != kSparseRecord))
                throw matchild::ChildDied{};
            DenseMatrix m;
            if (kind == kDenseRecord) {
                m = DenseMatrix(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
                if (m.size() != 0) in.get(m.data.data(), m.size() * sizeof(double));
            } else {
                const std::uint64_t stored = in.getU64();
                // Each position is stored at most once, so a 3 x 4 matrix can have no more than 12
                // elements. This also bounds the buffers made next.
                if (stored > rows * cols) throw matchild::ChildDied{};
                SparseValue v;
                v.starts.resize(static_cast<std::size_t>(cols) + 1);
                v.rows.resize(static_cast<std::size_t>(stored));
                v.values.resize(static_cast<std::size_t>(stored));
                in.get(v.starts.data(), v.starts.size() * sizeof(std::uint64_t));
                in.get(v.rows.data(), v.rows.size() * sizeof(std::uint32_t));
                in.get(v.values.data(), v.values.size() * sizeof(double));
                if (!denseOfSparse(rows, cols, v, m)) throw matchild::ChildDied{};
            }
            place(taken, static_cast<std::size_t>(slot), name, std::move(m));
        };
        matchild::run(path, MatProblem::Corrupt, "truncated or corrupt", matchild::readingLimits(path), work, collect);
    }
    // With names given, the result has exactly one entry per name, at the place it was asked for.
    if (names != nullptr) taken.resize(names->size());
    return taken;
}

mat_ft fileType(MatVersion version)
{
    switch (version) {
        case MatVersion::Level4:
            return MAT_FT_MAT4;
        case MatVersion::Level5:
            return MAT_FT_MAT5;
        case MatVersion::Level73:
            return MAT_FT_MAT73;
    }
    return MAT_FT_MAT5;
}

MatVersion versionOf(mat_ft type)
{
    if (type == MAT_FT_MAT4) return MatVersion::Level4;
    if (type == MAT_FT_MAT73) return MatVersion::Level73;
    // Anything that is neither level 4 nor 7.3 counts as level 5, matching the fallback in
    // fileType.
    return MatVersion::Level5;
}

[[noreturn]] void failWrite(const MatioCall& call, const std::string& path, const std::string& variable,
                            const std::string& what)
{
    fail(MatProblem::WriteFailed, path, variable,
         what + (call.logged() ? " (" + printableForMessage(call.detail(""), 200) + ")" : ""));
}

// Sizes are signed here and are cast to size_t by the callers, where a negative one would turn
// into an enormous dimension.
void checkWritable(const std::string& path, const std::string& name, std::int64_t rows, std::int64_t cols)
{
    if (!isMatIdentifier(name))
        fail(MatProblem::BadName, path, name,
             "name is not an identifier (letters, digits and _, not starting with a digit)");
    if (rows < 0 || cols < 0) fail(MatProblem::WriteFailed, path, name, "negative size");
}

// matio ignores what fwrite and fclose return; errno still tells a refused write.
bool isWriteFailure(int error)
{
    // Limited to errors that mean the data did not reach the file: disk full, size limit, quota
    // and I/O error. Library calls that succeed may leave some other errno behind, and treating
    // that as a failure would reject good files.
    return error == ENOSPC || error == EFBIG || error == EDQUOT || error == EIO;
}

// Throws when the matio call just made (errno cleared before it) lost data.
void checkSystemWrite(const std::string& shown)
{
    // errno is copied at once, since building a message may change it. Callers clear it just
    // before the matio call, or an old ENOSPC would be blamed on this one.
    const int error = errno;
    if (isWriteFailure(error)) throw MatError::cannotWrite(shown, error);
}

// The caller holds the MatioCall and the open file, so this serves both MatWriter and
// putMatMatrix. `data` is column-major and must stay alive until the call returns.
void writeMatrix(const MatioCall& call, mat_t* mat, const std::string& path, const std::string& name, std::int64_t rows,
                 std::int64_t cols, const double* data)
{
    checkWritable(path, name, rows, cols);
    std::size_t dims[2] = {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
    // Stands in for the elements of an empty matrix, so matio is always given a usable pointer
    // even if `data` is null.
    static double none = 0.0;
    // matio only reads the data it is given to write.
    void* elements = const_cast<double*>(rows * cols == 0 ? &none : data);
    // Without a copy, a large matrix does not need its memory twice, and freeing the variable
    // leaves the caller's elements alone.
    VarHandle var(Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, elements, MAT_F_DONT_COPY_DATA));
    errno = 0;
    const int status = var ? Mat_VarWrite(mat, var.get(), MAT_COMPRESSION_NONE) : -1;
    // Comes before the status test so that a full disk is reported as such and not as a general
    // failure to write the variable.
    checkSystemWrite(path);
    if (status != 0 || call.logged()) failWrite(call, path, name, "cannot write variable");
}

}  // namespace

const char* matVersionName(MatVersion version)
{
    switch (version) {
        case MatVersion::Level4:
            return "4";
        case MatVersion::Level5:
            return "5";
        case MatVersion::Level73:
            return "7.3";
    }
    return "5";
}

// The message is built in the base initialiser, which runs before the members are initialised, so
// `file` and `variable` have not been moved from yet. An empty variable leaves that part out of
// the message.
MatError::MatError(MatProblem problem, std::string file, std::string variable, const std::string& detail)
    : InputError(shownPath(file) + ": " + (variable.empty() ? "" : "variable " + quotedForMessage(variable) + ": ") +
                 detail),
      problem_(problem),
      file_(std::move(file)),
      variable_(std::move(variable))
{
}

// The WholeLine tag selects the constructor that uses `text` unchanged as the message, with no
// path or variable put in front. The path and the variable are still kept as fields.
MatError::MatError(WholeLine, MatProblem problem, std::string file, std::string variable, const std::string& text)
    : InputError(text), problem_(problem), file_(std::move(file)), variable_(std::move(variable))
{
}

MatError MatError::line(MatProblem problem, std::string file, std::string variable, const std::string& text)
{
    return MatError(WholeLine{}, problem, std::move(file), std::move(variable), text);
}

MatError MatError::cannotWrite(const std::string& file, int error)
{
    // Borrows OutputError's wording, so a failed MAT write reads like any other failed output.
    return line(MatProblem::WriteFailed, file, "", OutputError(file, error).what());
}

bool hasMatExtension(std::string_view path)
{
    if (path.size() < 4) return false;
    const std::string_view ext = path.substr(path.size() - 4);
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos && slash + 4 >= path.size()) return false;  // "dir/.mat" names no file type
    // Setting bit 0x20 turns an ASCII capital into its small letter, so 'M' (0x4D) becomes 'm'
    // (0x6D) and "A.MAT" matches as well as "a.mat".
    return ext[0] == '.' && (ext[1] | 0x20) == 'm' && (ext[2] | 0x20) == 'a' && (ext[3] | 0x20) == 't';
}

// Plain ASCII ranges keep the answer independent of the locale. A leading underscore is accepted
// and there is no length limit here.
bool isMatIdentifier(std::string_view name)
{
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Maps arbitrary text to a usable name: "2-a" becomes "2_a" and then "x2_a", and empty text
// becomes "x". Different texts can meet in one name, as "a-b" and "a.b" do, so a caller that needs
// distinct names must see to it.
std::string matlabVariableName(std::string_view text)
{
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? c : '_';
    }
    if (out.empty() || !((out.front() >= 'a' && out.front() <= 'z') || (out.front() >= 'A' && out.front() <= 'Z')))
        out.insert(0, "x");
    // MATLAB names have at most 63 characters. Cutting comes last so that the added "x" is counted
    // too.
    if (out.size() > 63) out.resize(63);
    return out;
}

std::vector<MatMatrix> readMatMatrices(const std::string& path, MatOthers others)
{
    return readMatrices(path, nullptr, others);
}

std::vector<MatMatrix> readMatMatrices(const std::string& path, const std::vector<std::string>& names)
{
    return readMatrices(path, &names);
}

MatVersion matFileVersion(const std::string& path)
{
    // Shared by both routes: called directly in-process, or inside the worker, which then sends
    // the result back as a number.
    auto here = [&] {
        MatioCall call;
        MatHandle mat = openForReading(call, path);
        return versionOf(Mat_GetVersion(mat.get()));
    };
    if (!matchild::isolated()) return here();
    std::uint64_t version = 0;
    matchild::run(
        path, MatProblem::Corrupt, "truncated or corrupt", matchild::readingLimits(path),
        [&](matchild::Channel& out) {
            const auto v = static_cast<std::uint64_t>(here());
            out.put(&kRecord, 1);
            out.putU64(v);
        },
        [&](matchild::Channel& in) { version = in.getU64(); });
    // The number came over a channel, so it is checked before the cast. The test takes Level73 as
    // the highest enumerator, which adding a version would have to respect.
    if (version > static_cast<std::uint64_t>(MatVersion::Level73))
        fail(MatProblem::Corrupt, path, "", "truncated or corrupt");
    return static_cast<MatVersion>(version);
}

// `path` is the file really written, perhaps a temporary one, while `shown_` is the name used in
// messages. An empty shownPath makes them the same.
MatWriter::MatWriter(const std::string& path, MatVersion version, std::string shownPath)
    : path_(path), shown_(shownPath.empty() ? path : std::move(shownPath)), version_(version)
{
    MatioCall call;
    errno = 0;
    mat_ = Mat_CreateVer(path.c_str(), nullptr, fileType(version));
    if (mat_ == nullptr) {
        // errno is saved before anything else can change it, and it is used only if matio logged
        // nothing. Zero means that no system reason is known.
        const int saved = errno;
        fail(MatProblem::WriteFailed, shown_, "",
             "cannot write: " + call.detail(saved != 0 ? std::strerror(saved) : "cannot create the file"));
    }
    checkSystemWrite(shown_);
}

// Reached with an open file when close() was not called, for instance while an exception unwinds,
// so failures are not reported. It makes its own MatioCall and would deadlock if one were still
// held by this thread outside a child.
MatWriter::~MatWriter()
{
    if (mat_ == nullptr) return;
    MatioCall call;
    Mat_Close(static_cast<mat_t*>(mat_));
}

void MatWriter::checkFits(const std::string& name, std::int64_t rows, std::int64_t cols) const
{
    // Computed in double so that large sizes cannot overflow. A 20000 x 20000 matrix takes
    // 3200000000 bytes, is over the limit and is reported as 3051 MiB. Level 4 files are held to
    // the limit as well.
    const double bytes = static_cast<double>(rows) * static_cast<double>(cols) * 8.0;
    if (version_ != MatVersion::Level73 && bytes > kMatLevel5VariableBytes) {
        throw MatError::line(MatProblem::TooLarge, shown_, name,
                             "a level 5 MAT variable holds at most 2 GiB and '" + name + "' would take " +
                                 std::to_string(static_cast<long long>(bytes / 1048576.0)) +
                                 " MiB; use --mat-version 7.3");
    }
}

void MatWriter::matrix(const std::string& name, std::int64_t rows, std::int64_t cols, const double* data)
{
    MatioCall call;
    checkFits(name, rows, cols);
    writeMatrix(call, static_cast<mat_t*>(mat_), shown_, name, rows, cols, data);
    // Added only after a successful write. Elements are written uncompressed, so the sum is a
    // lower bound on the finished file's size, which close() compares against.
    dataBytes_ += static_cast<double>(rows) * static_cast<double>(cols) * 8.0;
}

// Writes a 1 x N cell array in which each cell is a 1 x L char row of 16-bit units. Their size is
// not added to dataBytes_, which keeps that sum a lower bound.
void MatWriter::strings(const std::string& name, const std::vector<std::string>& cells)
{
    MatioCall call;
    checkWritable(shown_, name, 1, static_cast<std::int64_t>(cells.size()));
    std::vector<matvar_t*> items;
    for (const std::string& text : cells) {
        std::vector<std::uint16_t> units(text.begin(), text.end());  // references are ASCII
        std::size_t dims[2] = {1, units.size()};
        static std::uint16_t none = 0;
        matvar_t* item =
            Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UINT16, 2, dims, units.empty() ? &none : units.data(), 0);
        if (item == nullptr) {
            // Until the cell array exists the items belong to this function, so both failure paths
            // free them before throwing.
            for (matvar_t* made : items) Mat_VarFree(made);
            failWrite(call, shown_, name, "cannot write variable");
        }
        items.push_back(item);
    }
    std::size_t dims[2] = {1, items.size()};
    // matio copies the pointer array and then owns the items.
    VarHandle var(
        Mat_VarCreate(name.c_str(), MAT_C_CELL, MAT_T_CELL, 2, dims, items.empty() ? nullptr : items.data(), 0));
    if (!var) {
        for (matvar_t* made : items) Mat_VarFree(made);
        failWrite(call, shown_, name, "cannot write variable");
    }
    errno = 0;
    const int status = Mat_VarWrite(static_cast<mat_t*>(mat_), var.get(), MAT_COMPRESSION_NONE);
    checkSystemWrite(shown_);
    if (status != 0 || call.logged()) failWrite(call, shown_, name, "cannot write variable");
}

// Appends a column-major rows x cols block along dimension 1, so the variable gains rows and its
// column count stays fixed. There is no size check as in matrix(), since that limit does not apply
// to level 7.3.
void MatWriter::appendRows(const std::string& name, std::int64_t rows, std::int64_t cols, const double* data)
{
    MatioCall call;
    checkWritable(shown_, name, rows, cols);
    if (version_ != MatVersion::Level73) fail(MatProblem::WriteFailed, shown_, name, "appending rows needs level 7.3");
    std::size_t dims[2] = {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)};
    VarHandle var(Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, const_cast<double*>(data),
                                MAT_F_DONT_COPY_DATA));
    errno = 0;
    const int status = var ? Mat_VarWriteAppend(static_cast<mat_t*>(mat_), var.get(), MAT_COMPRESSION_NONE, 1) : -1;
    checkSystemWrite(shown_);
    if (status != 0 || call.logged()) failWrite(call, shown_, name, "cannot write variable");
    dataBytes_ += static_cast<double>(rows) * static_cast<double>(cols) * 8.0;
}

// Must be called to learn whether the file is complete, because the destructor stays silent. A
// second call does nothing.
void MatWriter::close()
{
    if (mat_ == nullptr) return;
    MatioCall call;
    errno = 0;
    const int status = Mat_Close(static_cast<mat_t*>(mat_));
    // Cleared before the checks that may throw; otherwise the destructor would close the same
    // handle again.
    mat_ = nullptr;
    checkSystemWrite(shown_);
    if (status != 0 || call.logged()) failWrite(call, shown_, "", "cannot finish the file");
    // A lost write errno did not show still leaves the file shorter than its data.
    struct stat st {};
    // Looks at path_, the file really written. Headers only make it longer, so anything below
    // dataBytes_ means elements were lost: two 1000 x 1000 matrices need at least 16000000 bytes.
    // A device or pipe has no such size and is passed over.
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<double>(st.st_size) < dataBytes_) {
        throw MatError::line(MatProblem::WriteFailed, shown_, "",
                             "cannot write '" + shownPath(shown_) + "': the file came out shorter than its data");
    }
}

// `fill` gets an open writer on the temporary file and need not close it. If it throws, or if
// close() finds a lost write, commit is never reached. A non-zero commit result is an errno value.
void writeMatOutput(const std::string& path, MatVersion version, const std::vector<FileId>& inputs,
                    const std::function<void(MatWriter&)>& fill)
{
    StagedOutputFile out(path, inputs);
    matchild::runWrite(path, [&] {
        MatWriter writer(out.tempPath(), version, path);
        fill(writer);
        writer.close();
    });
    if (const int err = out.commit()) throw MatError::cannotWrite(path, err);
}

void writeMatMatrixFile(const std::string& path, const std::string& name, const DenseMatrix& value, MatVersion version,
                        const std::vector<FileId>& inputs)
{
    writeMatOutput(path, version, inputs, [&](MatWriter& writer) { writer.matrix(name, value); });
}

void putMatMatrix(const std::string& path, const std::string& name, const DenseMatrix& value, MatVersion versionIfNew)
{
    std::error_code ec;
    // The error-code form does not throw. A path that cannot be examined counts as absent and goes
    // the new-file way, where creating the output reports the trouble.
    if (!std::filesystem::exists(path, ec)) {
        writeMatMatrixFile(path, name, value, versionIfNew);
        return;
    }
    // Asked before the output is opened, which would wait on a FIFO.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        fail(MatProblem::CannotOpen, path, "", "cannot open: not a regular file");
    // The old file is the source while the new one is being written, so the output has to go to a
    // separate temporary file.
    StagedOutputFile out(path, {});
    matchild::runWrite(path, [&] {
        MatioCall call;
        MatHandle source = openForReading(call, path);
        // The existing file's level and header text are kept, so versionIfNew plays no part here.
        // An empty header is passed as null, which lets matio write its default.
        const mat_ft type = Mat_GetVersion(source.get());
        const char* header = Mat_GetHeader(source.get());
        const std::string headerText = header != nullptr ? header : "";
        bool replaced = false;
        errno = 0;
        MatHandle target(
            Mat_CreateVer(out.tempPath().c_str(), headerText.empty() ? nullptr : headerText.c_str(), type));
        checkSystemWrite(path);
        if (!target) failWrite(call, path, "", "cannot write");
        for (;;) {
            // Loads the data as well as the header, unlike the reading route, because every other
            // variable is copied as it is, whatever its class.
            VarHandle var(Mat_VarReadNext(source.get()));
            if (call.logged()) failCorrupt(call, path, var ? varName(*var) : "");
            if (!var) break;
            if (varName(*var) == name) {
                // A second variable of this name stops the update before the commit, since
                // replacing one and keeping or dropping the other would both be guesses.
                if (replaced) fail(MatProblem::Duplicate, path, name, "appears more than once in the file");
                // Written where the old variable stood, so the order of variables in the file does
                // not change.
                writeMatrix(call, target.get(), path, name, value.rows, value.cols, value.data.data());
                replaced = true;
                continue;
            }
            errno = 0;
            // Passes on the variable's own compression setting, so a compressed variable is not
            // expanded by being copied.
            const int status = Mat_VarWrite(target.get(), var.get(), var->compression);
            checkSystemWrite(path);
            if (status != 0 || call.logged()) failWrite(call, path, varName(*var), "cannot copy variable");
        }
        if (!replaced) writeMatrix(call, target.get(), path, name, value.rows, value.cols, value.data.data());
        errno = 0;
        // release() gives up ownership so that the handle does not close the file a second time.
        // The status is needed because closing can still write data, and a failure here must
        // prevent the commit.
        const int status = Mat_Close(target.release());
        checkSystemWrite(path);
        if (status != 0 || call.logged()) failWrite(call, path, "", "cannot finish the file");
    });
    if (const int err = out.commit()) throw MatError::cannotWrite(path, err);
}

}  // namespace blocksim
