#include "engine/run_loop.h"

#include <algorithm>

namespace blocksim {

void runToSink(Simulation& sim, RowSink& sink, RunWatcher* watcher)
{
    RunWatcher quiet;
    RunWatcher& w = watcher != nullptr ? *watcher : quiet;
    try {
        sink.begin(sim.logHeader(), sim.loggedSignals());
        sim.initialize();
        auto onRow = [&sink](double t, const std::vector<const double*>& values) { sink.row(t, values); };
        while (sim.nextHit() < sim.hitCount()) {
            sim.runHits(std::max<std::int64_t>(1, w.nextBatch()), onRow);
            w.afterBatch(sim.nextHit());
        }
        w.stopped();
        sim.terminate();
    } catch (...) {
        w.stopped();
        sim.terminate();
        const std::string why = sink.keepAfterFault();
        if (!why.empty()) w.rowsNotKept(why);
        throw;
    }
    sink.end();
}

}  // namespace blocksim
