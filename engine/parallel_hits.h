// Hits over several threads: a persistent pool of workers that, with the
// calling thread, run one phase of a hit (the outputs of one feedthrough
// depth, or every update) and meet at its end. No thread is started and
// nothing is allocated per hit.
//
// A phase ends when its slowest thread is done, so a worker that loses its
// core to another process holds up the hit. The hits therefore time
// themselves and use the thread count that has been fastest lately, down to
// the calling thread alone, trying the neighbouring counts now and then.
//
// The result is the serial run's, bit for bit: within a phase every block
// reads only what earlier phases wrote and writes only its own state and
// outputs. A failure is reported as serially: the block lowest in the serial
// order among those that fail, after every block before it has run.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/block_instance.h"

namespace blocksim {

class WorkerPool {
public:
    using Task = void (*)(void* context, std::size_t item);

    // One phase's items: task(context, k) for k in [0, count). Kept by the
    // caller for as long as the pool lives, and used again for the next hit.
    struct Job {
        Task task = nullptr;
        void* context = nullptr;
        // The count (high half) and the next item to take (low half) in one
        // word, so that a thread that comes late to one use of the job cannot
        // take an item of the next.
        alignas(64) std::atomic<std::uint64_t> claim{0};
        alignas(64) std::atomic<std::uint32_t> done{0};
    };

    // threads - 1 workers, the caller of begin() the last thread. When one
    // cannot be started (the system's thread or memory limits, or past
    // startLimit, which tests set), no more are tried and a quarter of those
    // started stop again, leaving the run room: threads() counts those that
    // run, and startFailure() says why not all do ("" when all run).
    explicit WorkerPool(unsigned threads, unsigned startLimit = UINT_MAX);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
    const std::string& startFailure() const { return startFailure_; }
    // Threads there were before the margin was given back (the caller's included).
    unsigned threadsStarted() const { return startedCount_; }

    // From the next begin() on, only the first `workers` workers take items;
    // the others sleep until they are wanted again. Caller's thread only.
    void setActiveWorkers(unsigned workers);

    // Hands job's `count` items to the workers, who take them one at a time;
    // finish() makes the caller take what is left and waits for the last item
    // (not for the workers: one that is slow to wake finds nothing to do). The
    // caller may do other work in between. One job at a time.
    void begin(Job& job, std::uint32_t count);
    void finish(Job& job);

private:
    std::vector<std::thread> workers_;
    std::string startFailure_;
    unsigned startedCount_ = 1;
    std::atomic<Job*> current_{nullptr};
    std::atomic<unsigned> active_{0};           // workers [0, active_) take items
    std::atomic<unsigned> started_{0};          // a new worker's start: 1 ready, 2 failed
    std::atomic<unsigned> retire_{UINT_MAX};    // workers from this index on stop
    std::atomic<std::uint32_t> generation_{0};  // bumped once per job, and to stop
    std::atomic<std::uint32_t> sleepers_{0};    // workers asleep on generation_
    std::atomic<bool> callerWaiting_{false};    // the caller asleep on a job's done
    std::atomic<bool> stop_{false};

    void work(unsigned index);
    void drain(Job& job);
    bool startWorker();
};

// How the thread count is chosen: each count is timed over windows of at
// least `window` (at least one hit each); tests shorten it to change counts
// every hit.
struct ThreadPacing {
    std::chrono::microseconds window{5000};
    unsigned startLimit = UINT_MAX;  // WorkerPool's
};

// The three phases of a hit over one pool.
class ParallelHits {
public:
    // instances: per model block (null for sources), inputs connected;
    // outputOrder: the serial output order, where every block comes after
    // those its feedthrough inputs read; updateOrder: the serial update order.
    ParallelHits(unsigned threads, const std::vector<std::unique_ptr<BlockInstance>>& instances,
                 const std::vector<std::size_t>& outputOrder, const std::vector<std::size_t>& updateOrder,
                 ThreadPacing pacing = {});

    // Threads that run (the caller's included), those that could be started, and why not all.
    unsigned threads() const { return pool_.threads(); }
    unsigned threadsStarted() const { return pool_.threadsStarted(); }
    const std::string& startFailure() const { return pool_.startFailure(); }
    // Threads the current hits use.
    unsigned threadsInUse() const { return counts_[current_]; }

    struct Failure {
        std::size_t block;  // model block index
        const CallOutcome* outcome;
    };

    // mdlOutputs of every block at t; the first failure in serial order, or none.
    bool outputs(double t, Failure& failure);
    // Called on the caller's thread after each depth's outputs have all run
    // without a failure, before the next depth's begin.
    using LevelDone = void (*)(void* context, std::size_t depth);
    void onLevelDone(LevelDone hook, void* context)
    {
        levelDone_ = hook;
        levelContext_ = context;
    }
    // The output phase's depth of a model block (0 for one that is not called).
    std::size_t depthOf(std::size_t modelIndex) const { return depth_[modelIndex]; }
    std::size_t depths() const { return levels_.size(); }
    // mdlUpdate of every block at t, begun so that the caller can log the row
    // meanwhile; finishUpdates() waits and reports as outputs() does.
    void beginUpdates(double t);
    bool finishUpdates(Failure& failure);

private:
    struct Phase {
        WorkerPool::Job job;
        std::vector<BlockInstance*> blocks;
        std::vector<std::size_t> modelIndex;
        std::vector<std::size_t> serialPosition;  // in the serial order of its request
        std::vector<CallOutcome> outcomes;
        std::atomic<bool> failed{false};
        std::int32_t request = 0;
        double t = 0.0;
    };

    std::vector<Phase> levels_;  // outputs, by depth
    std::vector<std::size_t> depth_;  // per model block
    LevelDone levelDone_ = nullptr;
    void* levelContext_ = nullptr;
    Phase updates_;
    std::vector<BlockInstance*> serialOutputs_;  // the serial order again, for the tail after a failure
    std::vector<std::size_t> serialModelIndex_;
    std::vector<std::size_t> serialDepth_;
    CallOutcome reported_;
    bool updatesBegun_ = false;

    // The thread counts tried (1, 2, 4, ... and the pool's own), ascending,
    // each one's latest time per hit (0: not timed yet); the one in use, the
    // one settled on, and when a neighbour is tried next.
    std::vector<unsigned> counts_;
    std::vector<double> perHit_;
    std::size_t current_ = 0;
    std::size_t settled_ = 0;  // the count to come back to after a trial
    unsigned windowsSinceTrial_ = 0;
    unsigned trialInterval_ = 4;
    bool tryLower_ = false;
    std::chrono::steady_clock::time_point hitStart_{};
    std::chrono::steady_clock::duration windowTime_{};
    std::uint64_t windowHits_ = 0;
    std::chrono::steady_clock::duration window_;

    WorkerPool pool_;  // last: its workers stop before the jobs they read go

    static void runItem(void* context, std::size_t item);
    void runPhase(Phase& phase, double t);
    std::size_t lowestFailure(Phase& phase);
    void pace(std::chrono::steady_clock::duration hit);
    void use(std::size_t count);
};

// Below this estimate of a hit's work, threads cost more than they save and a
// run stays serial (measured: bench/README.md).
inline constexpr std::uint64_t kParallelWorkThreshold = 12000;

// Per model block, how many feedthrough steps lie between it and the sources:
// 0 when no feedthrough input reads an S-function output, else one more than
// the deepest block it reads. Found from the element pointers of the ports.
std::vector<std::size_t> feedthroughDepth(const std::vector<std::unique_ptr<BlockInstance>>& instances,
                                          const std::vector<std::size_t>& outputOrder);

// Per block its state count times the elements of its input ports, summed:
// what its coupling sums read.
std::uint64_t hitWorkEstimate(const std::vector<std::unique_ptr<BlockInstance>>& instances);

}  // namespace blocksim
