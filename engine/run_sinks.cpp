#include "engine/run_sinks.h"

#include <cstring>
#include <exception>

namespace blocksim {

CsvRunSink::CsvRunSink(const std::string& path, const std::vector<FileId>& inputs, NumberDigits digits)
    : file_(path, inputs), writer_(file_.stream(), digits)
{
}

void CsvRunSink::begin(const std::vector<std::string>& header, const std::vector<LoggedSignal>&)
{
    // A failure here shows at the first row, or at the end of a run without one.
    writer_.header(header);
}

void CsvRunSink::row(double t, const std::vector<const double*>& values)
{
    writer_.row(t, values);
    if (writer_.failed()) {
        failureThrown_ = true;
        throw writeFailure(writer_.error());
    }
}

void CsvRunSink::end()
{
    if (const int err = finish()) {
        failureThrown_ = true;
        throw writeFailure(err);
    }
}

std::string CsvRunSink::keepAfterFault()
{
    // Rows that cannot be put in place after a block's fault are said once, as the MAT
    // path says it (the original file then stays); a write failure that itself ended
    // the run is already the run's error.
    const int err = finish();
    if (err == 0 || failureThrown_) return {};
    return writeFailure(err).what();
}

// The errno of the first failed write, 0 when every row is in place.
int CsvRunSink::finish()
{
    writer_.flush();
    const int err = file_.commit();
    return writer_.failed() ? writer_.error() : err;
}

InputError CsvRunSink::writeFailure(int err) const
{
    return InputError("cannot write " + file_.shownName() + ": " + std::strerror(err));
}

namespace {

// Refused before the writer's own checks, so this is the error a run over its input gets.
const std::string& refusedOverInputs(const std::string& path, const std::vector<FileId>& inputs)
{
    refuseOutputOverInputs(path, inputs);
    return path;
}

}  // namespace

MatRunSink::MatRunSink(const std::string& path, MatVersion version, const Simulation& sim)
    : writer_(refusedOverInputs(path, sim.inputFiles()), version, sim.loggedSignals(), sim.hitCount(), sim.inputFiles())
{
}

void MatRunSink::begin(const std::vector<std::string>&, const std::vector<LoggedSignal>&) {}

void MatRunSink::row(double t, const std::vector<const double*>& values)
{
    writer_.row(t, values);
}

void MatRunSink::end()
{
    writer_.finish();
}

std::string MatRunSink::keepAfterFault()
{
    try {
        writer_.finish();
    } catch (const std::exception& failed) {
        return failed.what();
    }
    return {};
}

}  // namespace blocksim
