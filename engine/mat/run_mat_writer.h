// A run's logged rows as a MAT file: what the CSV holds, one variable per log entry.
//
//   time     hits x 1, the sample times
//   NAME     hits x width for each log entry, in log order; NAME is the entry's label (its
//            `name`, else its reference) made a MATLAB name by matlabVariableName
//            ("sub1:1" -> "sub1_1"), and a name already taken (by "time", "signals" or an
//            earlier entry) gets "_2", "_3", ... appended
//   signals  1 x entries cell of char: the entries' references as written, in log order
//
// Rows go to an unnamed temporary spool file as they come, so the run holds no more than
// one row. finish() writes the MAT file from the spool: level 5 one variable at a time
// (memory: the largest one variable), level 7.3 in blocks of rows (memory: one block,
// whatever the run's length). The file is an output as every other (engine/base/output_file.h):
// written to a temporary file beside the output and renamed over it, so a reader never
// sees half a file (a link is followed; a device or FIFO gets the finished file written
// into it); a failed run calls finish() too and keeps the rows before the failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/mat/mat_file.h"
#include "engine/base/logged_signal.h"
#include "engine/base/output_file.h"

namespace blocksim {

// The variable names a run's MAT file uses for `entries`, in order (see above).
std::vector<std::string> matRunVariableNames(const std::vector<LoggedSignal>& entries);

class MatRunWriter {
public:
    // Throws MatError when the output's folder or the spool cannot be written, or (with
    // `plannedRows` known, not -1) when a level 5 variable would pass 2 GiB; InputError
    // when `path` is one of `inputs`.
    MatRunWriter(std::string path, MatVersion version, std::vector<LoggedSignal> entries, std::int64_t plannedRows = -1,
                 const std::vector<FileId>& inputs = {});
    ~MatRunWriter();
    MatRunWriter(const MatRunWriter&) = delete;
    MatRunWriter& operator=(const MatRunWriter&) = delete;

    // One hit: `values` has one pointer per logged element, entries one after another.
    // A spool write failure is remembered and reported by finish().
    void row(double t, const std::vector<const double*>& values);
    // Writes the file; throws MatError. Call once.
    void finish();
    std::int64_t rows() const { return rows_; }

private:
    std::string path_;
    MatVersion version_;
    std::vector<LoggedSignal> entries_;
    std::size_t rowWidth_ = 1;               // time, then every element
    std::unique_ptr<StagedOutputFile> out_;  // put in place by finish(); removed otherwise
    std::FILE* spool_ = nullptr;
    std::vector<double> row_;
    std::int64_t rows_ = 0;
    bool spoolFailed_ = false;
    int spoolError_ = 0;  // errno of the first failed spool write

    void writeLevel5(MatWriter& writer);
    void writeLevel73(MatWriter& writer);
    bool readRows(std::int64_t first, std::int64_t count, std::vector<double>& out);
};

}  // namespace blocksim
