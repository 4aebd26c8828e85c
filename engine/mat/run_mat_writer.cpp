/*
 * Collects the rows of a run in an unnamed temporary file and turns them into the variables of a
 * MAT file at the end. A spooled row is the time followed by the values of each entry in entry
 * order, and columnsOf maps each variable to its slice of that row. The constructor prepares the
 * output and the spool, row() appends, and finish() reads the spool back in blocks, transposes
 * them with gather and commits the result. A failed row write is only remembered by row();
 * finish() is what throws it.
 */
#include "engine/mat/run_mat_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "engine/mat/mat_child.h"

namespace blocksim {
namespace {

// Bounds the memory for reading back: with 10 doubles per row a block is 4096 * 10 * 8 = 327,680
// bytes.
constexpr std::int64_t kRowsPerBlock = 4096;

struct Column {
    std::string name;
    std::size_t first = 0;  // in a spooled row
    std::int64_t width = 0;
};

// Entries of width 3 and 2 give time at 0, the first entry at 1 and the second at 4, in a row of 6
// doubles. The layout must match what row() writes.
std::vector<Column> columnsOf(const std::vector<LoggedSignal>& entries)
{
    std::vector<Column> columns{{"time", 0, 1}};
    const std::vector<std::string> names = matRunVariableNames(entries);
    std::size_t at = 1;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        columns.push_back({names[k], at, entries[k].width});
        at += static_cast<std::size_t>(entries[k].width);
    }
    return columns;
}

// Column-major rows x width block of `column` from `count` spooled rows.
void gather(const std::vector<double>& rows, std::int64_t count, std::size_t rowWidth, const Column& column,
            double* out, std::int64_t outRows, std::int64_t outFirstRow)
{
    for (std::int64_t r = 0; r < count; ++r) {
        const double* row = rows.data() + static_cast<std::size_t>(r) * rowWidth + column.first;
        // `outRows` is the height of the whole destination, not of this block: with 5000 rows, the
        // first row of the second block lands in column 1 at 4096 + 5000 * 1 = 9096.
        for (std::int64_t c = 0; c < column.width; ++c) out[(outFirstRow + r) + outRows * c] = row[c];
    }
}

}  // namespace

std::vector<std::string> matRunVariableNames(const std::vector<LoggedSignal>& entries)
{
    // Both names are reserved for the variables the writer adds itself, so an entry labelled
    // "time" becomes "time_2".
    std::unordered_set<std::string> taken{"time", "signals"};
    std::vector<std::string> names;
    for (const LoggedSignal& entry : entries) {
        const std::string base = matlabVariableName(entry.label);
        std::string name = base;
        for (int k = 2; taken.count(name) != 0; ++k) {
            const std::string suffix = "_" + std::to_string(k);
            // Each try starts again from `base`, giving x, x_2, x_3. The base is cut so the suffix
            // fits in 63 characters: a full-length base keeps 61 before "_2".
            name = base.substr(0, 63 - suffix.size()) + suffix;
        }
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

namespace {

// Found out before the run rather than after it; the widest entry names the fault.
void checkLevel5Fits(const std::vector<LoggedSignal>& entries, std::int64_t plannedRows)
{
    const double hits = static_cast<double>(plannedRows);
    std::string widest = "time";
    double width = 1.0;
    for (const LoggedSignal& e : entries) {
        if (e.width > width) {
            width = e.width;
            widest = e.label;
        }
    }
    // Computed in double, so a huge row count cannot overflow. A column of width 1 fits up to
    // 268,434,943 rows.
    if (hits * width * 8.0 > kMatLevel5VariableBytes) {
        throw MatError::line(MatProblem::TooLarge, "", "",
                             "a level 5 MAT variable holds at most 2 GiB and '" + widest + "' would take " +
                                 std::to_string(static_cast<long long>(hits * width * 8.0 / 1048576.0)) +
                                 " MiB; use --mat-version 7.3");
    }
}

}  // namespace

MatRunWriter::MatRunWriter(std::string path, MatVersion version, std::vector<LoggedSignal> entries,
                           std::int64_t plannedRows, const std::vector<FileId>& inputs)
    : path_(std::move(path)), version_(version), entries_(std::move(entries))
{
    // A negative `plannedRows` skips this early check.
    if (version_ == MatVersion::Level5 && plannedRows >= 0) checkLevel5Fits(entries_, plannedRows);
    for (const LoggedSignal& e : entries_) rowWidth_ += static_cast<std::size_t>(e.width);
    row_.resize(rowWidth_);
    // Made now, so an output folder that cannot be written fails before the run.
    try {
        out_ = std::make_unique<StagedOutputFile>(path_, inputs);
    } catch (const OutputError& e) {
        throw MatError(MatProblem::WriteFailed, path_, "", std::string("cannot write: ") + std::strerror(e.error()));
    }
    spool_ = std::tmpfile();
    if (spool_ == nullptr) {
        // Saved before the reset, whose own calls may change errno.
        const int saved = errno;
        out_.reset();
        throw MatError(MatProblem::WriteFailed, path_, "",
                       std::string("cannot make a temporary file for the rows: ") + std::strerror(saved));
    }
}

MatRunWriter::~MatRunWriter()
{
    if (spool_ != nullptr) std::fclose(spool_);
}

void MatRunWriter::row(double t, const std::vector<const double*>& values)
{
    row_[0] = t;
    const std::size_t n = values.size() < rowWidth_ - 1 ? values.size() : rowWidth_ - 1;
    // Slot 0 holds the time, so the values start one further on; pointers beyond the row's width
    // are ignored.
    for (std::size_t k = 0; k < n; ++k) row_[k + 1] = *values[k];
    // Only the first failure is kept, with its errno taken at once, because later writes may
    // overwrite it.
    if (std::fwrite(row_.data(), sizeof(double), rowWidth_, spool_) != rowWidth_ && !spoolFailed_) {
        spoolFailed_ = true;
        spoolError_ = errno;
    }
    ++rows_;
}

bool MatRunWriter::readRows(std::int64_t first, std::int64_t count, std::vector<double>& out)
{
    const auto offset = static_cast<off_t>(static_cast<std::size_t>(first) * rowWidth_ * sizeof(double));
    const std::size_t n = static_cast<std::size_t>(count) * rowWidth_;
    out.resize(n);
    // The seek is also what C requires when a stream switches from writing to reading. A short
    // read counts as failure.
    return ::fseeko(spool_, offset, SEEK_SET) == 0 && std::fread(out.data(), sizeof(double), n, spool_) == n;
}

void MatRunWriter::writeLevel5(MatWriter& writer)
{
    std::vector<double> block;
    std::vector<double> whole;
    // Each variable must be handed over whole, so the spool is read once per variable; memory
    // stays at one full variable plus one block.
    for (const Column& column : columnsOf(entries_)) {
        whole.assign(static_cast<std::size_t>(rows_ * column.width), 0.0);
        for (std::int64_t first = 0; first < rows_ && column.width > 0; first += kRowsPerBlock) {
            const std::int64_t count = std::min(kRowsPerBlock, rows_ - first);
            if (!readRows(first, count, block)) {
                throw MatError(MatProblem::WriteFailed, path_, column.name, "cannot read the spooled rows back");
            }
            gather(block, count, rowWidth_, column, whole.data(), rows_, first);
        }
        writer.matrix(column.name, rows_, column.width, whole.data());
        // Asks for the memory back before the next variable is read.
        whole.clear();
        whole.shrink_to_fit();
    }
}

void MatRunWriter::writeLevel73(MatWriter& writer)
{
    const std::vector<Column> columns = columnsOf(entries_);
    for (const Column& column : columns) {
        // The block loop never creates a variable without rows or columns, so the empty ones are
        // written here first.
        if (rows_ == 0 || column.width == 0) writer.matrix(column.name, rows_, column.width, nullptr);
    }
    std::vector<double> block;
    std::vector<double> chunk;
    for (std::int64_t first = 0; first < rows_; first += kRowsPerBlock) {
        const std::int64_t count = std::min(kRowsPerBlock, rows_ - first);
        if (!readRows(first, count, block))
            throw MatError(MatProblem::WriteFailed, path_, "", "cannot read the spooled rows back");
        for (const Column& column : columns) {
            if (column.width == 0) continue;
            chunk.resize(static_cast<std::size_t>(count * column.width));
            // Here the chunk is the whole destination, so its height is `count` and it starts at
            // row 0; appendRows places it below the earlier blocks.
            gather(block, count, rowWidth_, column, chunk.data(), count, 0);
            writer.appendRows(column.name, count, column.width, chunk.data());
        }
    }
}

void MatRunWriter::finish()
{
    // Rows still in the stream's buffer can fail only now, so this comes before the check of
    // spoolFailed_.
    if (std::fflush(spool_) != 0 && !spoolFailed_) {
        spoolFailed_ = true;
        spoolError_ = errno;
    }
    if (spoolFailed_) {
        throw MatError(MatProblem::WriteFailed, path_, "",
                       std::string("cannot spool the rows to a temporary file") +
                           (spoolError_ != 0 ? std::string(": ") + std::strerror(spoolError_) : ""));
    }
    // out_ is released after the commit, so a second call ends here.
    if (!out_) throw MatError(MatProblem::WriteFailed, path_, "", "written once already");
    matchild::runWrite(path_, [&] {
        // Writes to the staged file but names the requested path in its errors.
        MatWriter writer(out_->tempPath(), version_, path_);
        if (version_ == MatVersion::Level73) {
            writeLevel73(writer);
        } else {
            writeLevel5(writer);
        }
        std::vector<std::string> texts;
        // Same order as the entries, so cell k describes the variable made from entry k, whatever
        // name that was given.
        for (const LoggedSignal& e : entries_) texts.push_back(e.ref);
        writer.strings("signals", texts);
        // Closed explicitly because the destructor would not report a failure.
        writer.close();
    });
    const int err = out_->commit();
    // Released whether or not the commit succeeded, before the error is thrown.
    out_.reset();
    if (err != 0) throw MatError::cannotWrite(path_, err);
}

}  // namespace blocksim
