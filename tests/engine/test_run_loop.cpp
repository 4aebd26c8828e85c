// The run loop and its sinks: what a sink and a watcher see however a run ends,
// on one thread and on a pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "engine/base/errors.h"
#include "engine/run_loop.h"
#include "runtime/runtime.h"

namespace blocksim::test {
namespace {

// updatefault's state counts the hits and its mdlUpdate fails at t = 2; its row of t = 2
// was logged before the update ran.
const char* const kUpdateFault = R"(stop_time: 5
blocks:
  - {name: f, sfunction: updatefault, parameters: [0, 0, 1, 1, 1, 10, 0, 0]}
)";

// The cut for t = 2 lies outside P = [3 0 5]: mdlOutputs fails there, no row for it.
const char* const kOutputFault = R"(stop_time: 5
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [2, 1, "[3 0 5]", 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";

// The same with a P that covers every hit.
const char* const kFine = R"(stop_time: 5
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [2, 1, "[3 0 5 0 7 0 9 0 11 0 13 0]", 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";

// What the loop told the sink and the watcher, in order.
struct Trace {
    // Calls made by the loop, as text in call order. Sink and watcher write into this one list, so
    // a test can check how their calls interleave, for example that "stopped" comes before "keep"
    // or "end".
    std::vector<std::string> events;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> header;
    // Stays 0 unless keepAfterFault is called, so it means something only for a run that failed.
    std::uint64_t liveAtKeep = 0;
};

// Records what the loop hands it and can be told to fail in two places. The trace is held by
// reference and must outlive the sink.
class CollectingSink : public RowSink {
public:
    // With failAtRow at -1 no row fails, since the row count it is compared with is never
    // negative. An empty keepFails reports that the rows were kept.
    explicit CollectingSink(Trace& trace, std::int64_t failAtRow = -1, std::string keepFails = "")
        : trace_(trace), failAtRow_(failAtRow), keepFails_(std::move(keepFails))
    {
    }
    void begin(const std::vector<std::string>& header, const std::vector<LoggedSignal>& signals) override
    {
        trace_.events.push_back("begin " + std::to_string(signals.size()));
        trace_.header = header;
    }
    void row(double t, const std::vector<const double*>& values) override
    {
        // Thrown before the row is stored: with failAtRow 2, rows 0 and 1 are in the trace and the
        // third call fails, leaving two rows.
        if (static_cast<std::int64_t>(trace_.rows.size()) == failAtRow_) throw InputError("sink full");
        // The time goes first, then the values read through the pointers. They are copied here
        // because the test compares them after the run.
        std::vector<double> r(1, t);
        for (const double* v : values) r.push_back(*v);
        trace_.rows.push_back(std::move(r));
    }
    void end() override { trace_.events.push_back("end"); }
    std::string keepAfterFault() override
    {
        trace_.events.push_back("keep");
        // Sampled inside the call, because a count taken after the run could not tell whether the
        // blocks had released their arrays before the sink was told.
        trace_.liveAtKeep = liveArrayCount();
        return keepFails_;
    }

private:
    Trace& trace_;
    std::int64_t failAtRow_;
    std::string keepFails_;
};

class CountingWatcher : public RunWatcher {
public:
    CountingWatcher(Trace& trace, std::int64_t batch, std::int64_t stopAfter = -1)
        : trace_(trace), batch_(batch), stopAfter_(stopAfter)
    {
    }
    std::int64_t nextBatch() override { return batch_; }
    void afterBatch(std::int64_t done) override
    {
        // Logged before the throw below, so an interrupted run still shows the "after" event of
        // the batch it stopped at.
        trace_.events.push_back("after " + std::to_string(done));
        if (done == stopAfter_) throw std::runtime_error("interrupted");
    }
    void stopped() override { trace_.events.push_back("stopped"); }
    void rowsNotKept(const std::string& why) override { trace_.events.push_back("not kept: " + why); }

private:
    Trace& trace_;
    std::int64_t batch_;
    std::int64_t stopAfter_;
};

// What is left of a run once its Simulation is gone, so that the checks need nothing from the
// engine.
struct Outcome {
    Trace trace;
    std::string error;  // what() of what ended the run, empty on success
    bool parallel = false;
    std::uint64_t liveBeforeStart = 0;
};

// Runs a model once from parsing to its end and turns an exception into Outcome::error, so failed
// and clean runs are checked the same way.
Outcome run(const char* model, unsigned threads, std::int64_t batch, std::int64_t failAtRow = -1,
            std::int64_t stopAfter = -1, std::string keepFails = "")
{
    Outcome o;
    SimulationOptions options;
    options.sfunctionPath = {BLOCKSIM_TEST_FIXTURE_DIR};
    options.threads = threads;
    // The models have no more than two blocks. With a threshold of 0 a run on two threads is
    // expected to report parallel() even so.
    options.parallelWorkThreshold = 0;
    Simulation sim(parseModel(model, "m.yaml", ""), options);
    sim.size();
    sim.connect();
    // Taken after size() and connect(), so arrays that already exist by then belong to the
    // baseline and only those made from the start on count as extra.
    o.liveBeforeStart = liveArrayCount();
    CollectingSink sink(o.trace, failAtRow, std::move(keepFails));
    CountingWatcher watcher(o.trace, batch, stopAfter);
    try {
        runToSink(sim, sink, &watcher);
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    o.parallel = sim.parallel();
    return o;
}

using Events = std::vector<std::string>;

TEST(RunLoop, EveryWayARunEndsKeepsItsRowsAfterTerminate)
{
    struct Case {
        const char* name;
        const char* model;
        std::int64_t batch, failAtRow, stopAfter;
        std::string error;
        std::size_t rows;
        Events events;
    };
    // Hits run from t = 0 to 5, six in all. Batches of 4 therefore report 4 and then 6, the second
    // one cut short. A batch that fails reports nothing: with batches of 2 and a fault at t = 2,
    // "after 2" is the last one.
    const Case cases[] = {
        {"to the last hit", kFine, 4, -1, -1, "", 6, {"begin 2", "after 4", "after 6", "stopped", "end"}},
        {"update fails: that hit's row stays",
         kUpdateFault,
         2,
         -1,
         -1,
         "m.yaml:3:5: error in 'f' (updatefault) at t=2 in mdlUpdate: Update fails at t = 2.",
         3,
         {"begin 2", "after 2", "stopped", "keep"}},
        {"outputs fail: rows before it",
         kOutputFault,
         1,
         -1,
         -1,
         "m.yaml:3:5: error in 's' (stateblockTv) at t=2 in mdlOutputs: Submatrix borders exceed matrix dimensions.",
         2,
         {"begin 2", "after 1", "after 2", "stopped", "keep"}},
        {"the sink fails at its third row", kFine, 4, 2, -1, "sink full", 2, {"begin 2", "stopped", "keep"}},
        {"stopped between hits", kOutputFault, 1, -1, 1, "interrupted", 1, {"begin 2", "after 1", "stopped", "keep"}},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const Outcome o = run(c.model, threads, c.batch, c.failAtRow, c.stopAfter);
            EXPECT_EQ(o.parallel, threads > 1);
            EXPECT_EQ(o.error, c.error);
            // Fatal on a mismatch, because the next line indexes the rows up to the expected
            // count.
            ASSERT_EQ(o.trace.rows.size(), c.rows);
            for (std::size_t k = 0; k < c.rows; ++k) EXPECT_EQ(o.trace.rows[k][0], static_cast<double>(k));
            EXPECT_EQ(o.trace.events, c.events);
            // mdlTerminate ran before the sink was told: every array the blocks held is back.
            if (!c.error.empty()) {
                // A clean run is left out because its liveAtKeep was never set.
                EXPECT_EQ(o.trace.liveAtKeep, o.liveBeforeStart);
            }
        }
    }
}

TEST(RunLoop, RowsAndHeaderAreTheSimulationsOwn)
{
    const Outcome o = run(kUpdateFault, 1, 1024);
    EXPECT_EQ(o.trace.header, (std::vector<std::string>{"time", "f:0[0]", "f:1[0]"}));
    ASSERT_EQ(o.trace.rows.size(), 3u);
    EXPECT_EQ(o.trace.rows[2], (std::vector<double>{2, 12, 12}));
}

TEST(RunLoop, ASinkThatCannotKeepItsRowsSaysWhyAndTheErrorStaysTheRunsOwn)
{
    // A batch of 8 is longer than the run up to the fault at t = 2, so no "after" event is
    // expected.
    const Outcome o = run(kUpdateFault, 1, 8, -1, -1, "cannot write 'out.mat': No space left on device");
    EXPECT_EQ(o.error, "m.yaml:3:5: error in 'f' (updatefault) at t=2 in mdlUpdate: Update fails at t = 2.");
    EXPECT_EQ(o.trace.events,
              (Events{"begin 2", "stopped", "keep", "not kept: cannot write 'out.mat': No space left on device"}));
}

// A model run many times: each rerun starts from the conditions (after `prepare`),
// a fault keeps its rows and leaves the blocks started for the next rerun.
TEST(RunLoop, RerunsStartOverAndLeaveTheBlocksStarted)
{
    for (const char* model : {kFine, kUpdateFault}) {
        SCOPED_TRACE(model);
        SimulationOptions options;
        options.sfunctionPath = {BLOCKSIM_TEST_FIXTURE_DIR};
        Simulation sim(parseModel(model, "m.yaml", ""), options);
        sim.size();
        sim.connect();
        const auto liveBeforeStart = liveArrayCount();
        // Called once, ahead of all three reruns; terminate() likewise follows only after the
        // last.
        sim.initialize();
        std::vector<Trace> traces(3);
        std::vector<std::string> errors(3);
        for (std::size_t k = 0; k < traces.size(); ++k) {
            CollectingSink sink(traces[k]);
            CountingWatcher watcher(traces[k], 2);
            // The third run starts from another state.
            auto prepare = [k](Simulation& s) {
                // The block is looked up by position because the two models name theirs
                // differently, s and f.
                if (k == 2) s.mutableStates(s.model().blocks[0].name)[0] += 100.0;
            };
            // The fault is caught for each rerun, so the loop goes on and the next one starts on
            // blocks that have just failed.
            try {
                rerunToSink(sim, sink, prepare, &watcher);
            } catch (const std::exception& e) {
                errors[k] = e.what();
            }
        }
        // Compares pointers, not text; this works because the loop takes its values from the same
        // constants.
        const bool fails = model == kUpdateFault;
        EXPECT_EQ(traces[0].events, fails ? (Events{"begin 2", "after 2", "stopped", "keep"})
                                          : (Events{"begin 2", "after 2", "after 4", "after 6", "stopped", "end"}));
        EXPECT_EQ(traces[0].rows.size(), fails ? 3u : 6u);
        // Equal rows show that nothing of the first run's final state, or of its fault, leaks into
        // the second.
        EXPECT_EQ(traces[1].rows, traces[0].rows);
        EXPECT_EQ(errors[1], errors[0]);
        EXPECT_EQ(fails, !errors[0].empty());
        ASSERT_EQ(traces[2].rows.size(), traces[0].rows.size());
        EXPECT_NE(traces[2].rows[0], traces[0].rows[0]);
        if (fails) {
            // The opposite of a single run: here the blocks still hold their arrays when the sink
            // is told, and the count falls back only after terminate() below.
            EXPECT_GT(traces[0].liveAtKeep, liveBeforeStart);
        }
        sim.terminate();
        EXPECT_EQ(liveArrayCount(), liveBeforeStart);
    }
}

// A rewound rerun calls no block: it goes on from the states the last run left, and
// from the conditions' states set by `prepare` it gives the first run's rows again.
TEST(RunLoop, RewoundRerunsKeepTheStatesTheyAreGiven)
{
    SimulationOptions options;
    options.sfunctionPath = {BLOCKSIM_TEST_FIXTURE_DIR};
    Simulation sim(parseModel(kFine, "m.yaml", ""), options);
    sim.size();
    sim.connect();
    const auto liveBeforeStart = liveArrayCount();
    sim.initialize();
    std::vector<Trace> traces(3);
    const auto live = liveArrayCount();
    // Puts back the state the first run started from, which is what lets the second run repeat its
    // rows.
    const std::function<void(Simulation&)> fromConditions = [](Simulation& s) { s.mutableStates("s")[0] = 1.0; };
    for (std::size_t k = 0; k < traces.size(); ++k) {
        CollectingSink sink(traces[k]);
        // Run 0 restarts, run 1 rewinds with the state set back, and run 2 rewinds with an empty
        // prepare and so continues from where run 1 ended. The empty function is spelled out
        // because both branches need a common type.
        rerunToSink(sim, sink, k == 1 ? fromConditions : std::function<void(Simulation&)>(), nullptr,
                    k == 0 ? Rerun::Restart : Rerun::Rewind);
        // Neither a restart nor a rewind may leave more or fewer arrays alive than initialize()
        // did.
        EXPECT_EQ(liveArrayCount(), live);
    }
    ASSERT_EQ(traces[0].rows.size(), 6u);
    EXPECT_EQ(traces[1].rows, traces[0].rows);
    ASSERT_EQ(traces[2].rows.size(), 6u);
    EXPECT_NE(traces[2].rows[0], traces[0].rows[0]);
    sim.terminate();
    EXPECT_EQ(liveArrayCount(), liveBeforeStart);
}

}  // namespace
}  // namespace blocksim::test
