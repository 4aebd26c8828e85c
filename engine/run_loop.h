// The one loop that runs a model's hits into a row sink: the command's CSV and MAT
// outputs, the Python module's arrays. However the run ends (a block's error, a sink
// that cannot write, a stop asked for between hits), mdlTerminate of every started
// block runs and the rows before the end stay with the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/logged_signal.h"
#include "engine/simulation.h"

namespace blocksim {

// Where a run's logged rows go. Called by runToSink only, in this order: begin, row
// per hit, then end (the run succeeded) or keepAfterFault (it did not).
class RowSink {
public:
    virtual ~RowSink() = default;
    // Before mdlInitializeConditions: `header` is "time" then REF[e] per logged
    // element, `signals` the log entries those cells come from. Throwing ends the run.
    virtual void begin(const std::vector<std::string>& header, const std::vector<LoggedSignal>& signals) = 0;
    // One hit: `values` has one pointer per logged element, valid during the call.
    // Throwing ends the run there; the rows before it stay.
    virtual void row(double t, const std::vector<const double*>& values) = 0;
    // After the last hit and mdlTerminate: puts the rows in place; throws when it cannot.
    virtual void end() = 0;
    // After the run ended early and mdlTerminate: keeps the rows so far. Returns why
    // they could not be kept (empty when they were); does not throw.
    virtual std::string keepAfterFault() = 0;
};

// Paces and watches the hits. Every member has a default that does nothing.
class RunWatcher {
public:
    virtual ~RunWatcher() = default;
    // Hits in the next call of Simulation::runHits (at least 1).
    virtual std::int64_t nextBatch() { return 1024; }
    // After each batch, with the hits run so far. Throwing stops the run between
    // hits, as an error would.
    virtual void afterBatch(std::int64_t done) { (void)done; }
    // The hits are over, however they ended: before mdlTerminate.
    virtual void stopped() {}
    // keepAfterFault's reason when the rows before an error could not be kept.
    virtual void rowsNotKept(const std::string& why) { (void)why; }
};

// Runs a sized and connected `sim`: sink.begin, initialize(), every hit from the first
// to the last with its row to `sink`, terminate(), sink.end(). When anything throws:
// watcher.stopped, terminate(), sink.keepAfterFault (its reason to rowsNotKept), then
// the exception goes on unchanged.
void runToSink(Simulation& sim, RowSink& sink, RunWatcher* watcher = nullptr);

// How a rerun begins: restart() (mdlInitializeConditions of every block), or rewind()
// (no callback; `prepare` must then set every block's states).
enum class Rerun { Restart, Rewind };

// Runs an initialized `sim` again from its first hit, for a model run many times (the
// coordination's passes): sink.begin, restart() or rewind(), `prepare` (new states, say),
// every hit into `sink`, sink.end(). The blocks stay started for the next run; their
// mdlTerminate is the owner's (terminate() or the destructor). When anything throws:
// sink.keepAfterFault (its reason to rowsNotKept), then the exception goes on unchanged.
void rerunToSink(Simulation& sim, RowSink& sink, const std::function<void(Simulation&)>& prepare,
                 RunWatcher* watcher = nullptr, Rerun from = Rerun::Restart);

}  // namespace blocksim
