// The row sinks of `blocksim run`: CSV to a stream or file, and a MAT file. Both are
// made before the first hit, so an output that cannot be written fails the run before
// any block starts.
#pragma once

#include <string>
#include <vector>

#include "engine/model/csv.h"
#include "engine/base/files.h"
#include "engine/mat/run_mat_writer.h"
#include "engine/base/output_file.h"
#include "engine/run_loop.h"

namespace blocksim {

// CSV as engine/csv.h writes it, into an OutputFile (renamed into place at the end,
// however the run ends). A failed write ends the run at once with InputError
// "cannot write NAME: REASON".
class CsvRunSink : public RowSink {
public:
    // `path` empty or "-": standard output. Throws as OutputFile does.
    CsvRunSink(const std::string& path, const std::vector<FileId>& inputs, NumberDigits digits);
    void begin(const std::vector<std::string>& header, const std::vector<LoggedSignal>& signals) override;
    void row(double t, const std::vector<const double*>& values) override;
    void end() override;
    std::string keepAfterFault() override;

private:
    OutputFile file_;
    CsvWriter writer_;
    bool failureThrown_ = false;  // a write failure was the run's own error
    int finish();
    InputError writeFailure(int err) const;
};

// A MAT file as engine/mat/run_mat_writer.h writes it, for the run `sim` is set up for.
class MatRunSink : public RowSink {
public:
    // Throws InputError when `path` is a file the run reads, then as MatRunWriter does
    // (a level 5 variable past its limit, an output or spool that cannot be made).
    MatRunSink(const std::string& path, MatVersion version, const Simulation& sim);
    void begin(const std::vector<std::string>& header, const std::vector<LoggedSignal>& signals) override;
    void row(double t, const std::vector<const double*>& values) override;
    void end() override;
    std::string keepAfterFault() override;

private:
    MatRunWriter writer_;
};

}  // namespace blocksim
