// A model run: S-function blocks loaded and sized, every connection resolved
// to element pointers, output calls sorted by direct feedthrough, then the hits
// from the first to the last sample time.
//
// The phases run in order; each throws RunError when a block reports an error
// and ModelError when the model is at fault (engine/base/errors.h), with one line of
// text. After any error, terminate() (also called by the destructor) calls
// mdlTerminate of every block whose conditions were started.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/block_instance.h"
#include "engine/base/errors.h"
#include "engine/base/logged_signal.h"
#include "engine/model/model_file.h"
#include "engine/parallel_hits.h"
#include "engine/sfunction_library.h"

namespace blocksim {

struct SimulationOptions {
    std::vector<std::string> sfunctionPath;  // searched in order; see sfunctionSearchPath()
    FILE* callLog = nullptr;                 // --log-calls: one line per callback
    // --threads: the hits' callbacks on this many threads, with the serial
    // run's bits and first error. Serial with a call log (its lines keep their
    // order) and below the work estimate (see hitWorkEstimate).
    unsigned threads = 1;
    std::uint64_t parallelWorkThreshold = kParallelWorkThreshold;
    // How the pool times its thread counts, and (tests) how many workers it
    // may start before a start fails (ThreadPacing).
    ThreadPacing threadPacing{};
    // Told, as one line without prefix, when fewer threads than asked for could be started.
    std::function<void(const std::string&)> warn;
    // The element budget (element_budget.h); the model's values already took
    // Model::elementsUsed of it.
    std::int64_t maxElements = kDefaultMaxElements;
    // A serial hit fetches what the blocks said a callback reads one instance
    // ahead once all of it, over every instance, passes this many bytes; -1:
    // the size of the core's second-level cache (which holds a smaller
    // network's from one hit to the next, so that fetching would only cost).
    std::int64_t fetchAheadFrom = -1;
};

// What the check command prints about one S-function block.
struct BlockReport {
    const ModelBlock* block;
    const BlockInstance* instance;
};

class Simulation {
public:
    Simulation(Model model, SimulationOptions options);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Loads every S-function and runs mdlInitializeSizes; checks parameter
    // counts and port counts against the model.
    void size();
    // Resolves every reference to element pointers, checks widths, sorts the
    // output calls and reports algebraic loops.
    void connect();
    // mdlInitializeSampleTimes, then mdlInitializeConditions of every block.
    void initialize();
    // The CSV header cells: "time", then REF[e] per logged element.
    const std::vector<std::string>& logHeader() const;
    // The logged signals in log order; their elements are the header's cells after "time".
    const std::vector<LoggedSignal>& loggedSignals() const;
    // Runs `count` hits from the next one (the first is start_time). For each:
    // sources, mdlOutputs in sorted order, `onRow` (may be empty), mdlUpdate.
    // Makes no heap allocation of its own once the first hit has run.
    void runHits(std::int64_t count, const std::function<void(double t, const std::vector<const double*>&)>& onRow);
    // mdlTerminate of every block whose conditions were started, once.
    void terminate();
    // Back to the first hit after initialize(): mdlInitializeConditions of every block
    // again, so one sized and connected model can be run many times.
    void restart();
    // Back to the first hit with no callback: every block keeps its states and tables
    // as the last run left them. Only for blocks whose one run state is their discrete
    // states, which the caller then sets (mutableStates); their tables, built from the
    // parameters alone, are not built again.
    void rewind() { nextHit_ = 0; }
    // The discrete states of S-function block `name` (empty for any other name), to
    // start a restarted run elsewhere than its conditions parameter says.
    std::span<double> mutableStates(const std::string& name);

    std::int64_t hitCount() const { return model_.stopTime - model_.startTime + 1; }
    std::int64_t nextHit() const { return nextHit_; }
    // Whether the hits run on a pool of threads (decided at the first hit).
    bool parallel() const { return parallel_ != nullptr; }
    // Threads the hits use now: 1 when serial; with a pool, the count it runs
    // (it uses fewer than it has while fewer are faster).
    unsigned threadsInUse() const { return parallel_ ? parallel_->threadsInUse() : 1; }
    // Signals the host has scanned for finiteness so far, for the blocks that
    // asked (each scan spares every reader of the signal its own).
    std::uint64_t finitenessScans() const { return finitenessScans_; }
    // Whether the serial hits fetch ahead what the blocks said `callback`
    // (BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE) reads, as decided at the
    // last hit.
    bool fetchesAhead(int callback) const { return fetchAhead_[callback]; }
    const Model& model() const { return model_; }
    std::vector<BlockReport> blocks() const;
    // Every file the run reads: the model's input files and each S-function library loaded.
    std::vector<FileId> inputFiles() const;
    // The instance of S-function block `name`, or null.
    const BlockInstance* instance(const std::string& name) const;

private:
    struct Resolved;
    Model model_;
    SimulationOptions options_;
    SFunctionLoader loader_;
    ElementBudget budget_;
    ParameterPool parameters_;                               // outlives the instances below
    std::vector<std::unique_ptr<BlockInstance>> instances_;  // one per model block; null for sources
    std::unique_ptr<Resolved> resolved_;
    std::vector<std::size_t> outputOrder_;  // model block indices of S-functions and gains, sorted
    std::vector<std::size_t> computed_;     // S-functions and gains, file order
    std::vector<std::size_t> updateOrder_;  // file order
    std::vector<bool> conditionsStarted_;
    std::int64_t nextHit_ = 0;
    bool terminated_ = false;
    bool parallelChecked_ = false;
    mutable std::uint64_t finitenessScans_ = 0;
    // Counts every hit begun, never rewound: marks the signals scanned in
    // the output phase of the hit now running.
    std::uint64_t hitSerial_ = 0;
    bool fetchAhead_[2] = {false, false};
    std::uint64_t hotGeneration_ = UINT64_MAX;  // of the lists fetchAhead_ was decided on
    std::unique_ptr<ParallelHits> parallel_;  // declared last: its workers stop first

    using Pointers = std::vector<const double*>;
    const Pointers& resolveSignal(const SignalRef& ref, const std::string& owner, const std::string& field);
    void connectInputs(std::vector<std::vector<std::size_t>>& dependsOn);
    void connectGains(std::vector<std::vector<std::size_t>>& dependsOn);
    void computeGain(std::size_t index);
    void watchSignal(std::size_t block, int port, const Pointers& pointers, const std::vector<std::size_t>& feeders);
    void shareFiniteness();
    void findFiniteness(bool outputs);
    void planFinalSignals();
    unsigned char scanFiniteness(std::size_t k) const;
    void findFinalFiniteness(std::size_t q);
    // Those of `signals` some block has asked about, scanned now.
    void scanFinalSignals(const std::vector<std::size_t>& signals);
    void planFinalSignalsByDepth(ParallelHits& pool);
    static void findFinalFinitenessAtDepth(void* context, std::size_t depth);
    void orderOutputs(const std::vector<std::vector<std::size_t>>& dependsOn);
    [[noreturn]] void reportLoop(const std::vector<std::vector<std::size_t>>& dependsOn,
                                 const std::vector<bool>& placed) const;
    void buildLog();
    std::vector<std::size_t> feedersOf(const SignalRef& ref) const;

    void sizeBlock(std::size_t index);
    CallOutcome callBlock(std::size_t index, std::int32_t request, double t);
    void prefetchAhead(const std::vector<std::size_t>& order, std::size_t q, int callback) const;
    void decideFetchAhead();
    void startPool();
    void parallelHit(double t, const std::function<void(double t, const std::vector<const double*>&)>& onRow);
    std::string parameterNote(const ModelBlock& block) const;
    [[noreturn]] void blockError(std::size_t index, std::int32_t request, const CallOutcome& outcome, double t,
                                 bool withTime);
    [[noreturn]] void modelError(SourceLocation where, const std::string& block, const std::string& field,
                                 const std::string& message) const;
};

}  // namespace blocksim
