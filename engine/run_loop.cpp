/*
 * Drives a simulation's hits into a row sink in batches sized by the watcher. Both entry points
 * share hitsToSink and keepRows; runToSink also terminates the blocks, while rerunToSink leaves
 * them started.
 */
#include "engine/run_loop.h"

#include <algorithm>

namespace blocksim {

namespace {

void hitsToSink(Simulation& sim, RowSink& sink, RunWatcher& w)
{
    auto onRow = [&sink](double t, const std::vector<const double*>& values) { sink.row(t, values); };
    while (sim.nextHit() < sim.hitCount()) {
        // A batch of zero or less would never advance nextHit and the loop would not end.
        sim.runHits(std::max<std::int64_t>(1, w.nextBatch()), onRow);
        w.afterBatch(sim.nextHit());
    }
}

void keepRows(RowSink& sink, RunWatcher& w)
{
    const std::string why = sink.keepAfterFault();
    if (!why.empty()) w.rowsNotKept(why);
}

}  // namespace

void runToSink(Simulation& sim, RowSink& sink, RunWatcher* watcher)
{
    RunWatcher quiet;
    RunWatcher& w = watcher != nullptr ? *watcher : quiet;
    try {
        sink.begin(sim.logHeader(), sim.loggedSignals());
        sim.initialize();
        hitsToSink(sim, sink, w);
        w.stopped();
        sim.terminate();
    } catch (...) {
        w.stopped();
        sim.terminate();
        keepRows(sink, w);
        throw;
    }
    // Outside the try, so a failing end() is not followed by keepAfterFault().
    sink.end();
}

void rerunToSink(Simulation& sim, RowSink& sink, const std::function<void(Simulation&)>& prepare, RunWatcher* watcher,
                 Rerun from)
{
    RunWatcher quiet;
    RunWatcher& w = watcher != nullptr ? *watcher : quiet;
    try {
        sink.begin(sim.logHeader(), sim.loggedSignals());
        if (from == Rerun::Rewind) {
            sim.rewind();
        } else {
            sim.restart();
        }
        // Runs after restart(), whose initialize-conditions calls could otherwise overwrite the
        // states set here.
        if (prepare) prepare(sim);
        hitsToSink(sim, sink, w);
        w.stopped();
    } catch (...) {
        w.stopped();
        keepRows(sink, w);
        throw;
    }
    sink.end();
}

}  // namespace blocksim
