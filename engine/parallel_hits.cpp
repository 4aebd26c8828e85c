/*
 * Runs a hit's block calls on several threads while keeping the serial order of failures. The
 * constructor groups the blocks by feedthrough depth; outputs() runs one depth after the other,
 * and beginUpdates() and finishUpdates() then run the updates as a single phase. Each phase is a
 * job whose items the workers and the caller claim from one atomic word until none is left. A hit
 * calls these three in that order from one thread, since outputs() starts the clock that
 * finishUpdates() stops, and pace() picks the next hits' thread count from that time.
 */
#include "engine/parallel_hits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "runtime/runtime.h"

namespace blocksim {

namespace {

// Tells the processor that this is a spin loop, which leaves more of the core to a sibling thread;
// on other architectures it does nothing.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Phases of a hit follow each other within microseconds: a waiting thread
// spins this long before it sleeps, so that the next phase finds it awake.
// Longer would take cores from the threads (ours or not) that have work.
constexpr auto kSpinTime = std::chrono::microseconds(20);

// A trial of fewer or more threads must beat the settled count by this much.
constexpr double kFewerThreadsGain = 0.85;
constexpr double kMoreThreadsGain = 0.95;
// Windows between trials: the first, and the most after failed ones.
constexpr unsigned kFirstTrialInterval = 4;
constexpr unsigned kMaxTrialInterval = 64;

// Spins until ready() or kSpinTime; true when ready.
template <typename Ready>
bool spinUntil(Ready ready)
{
    // The clock is read only once in 64 rounds, as it costs more than a look at an atomic. The
    // last ready() after the deadline catches a change made while this thread was off its core.
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spins = 1;; ++spins) {
        if (ready()) return true;
        cpuRelax();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) return ready();
    }
}

}  // namespace

// ---------------------------------------------------------------- pool

WorkerPool::WorkerPool(unsigned threads, unsigned startLimit)
{
    // The caller is one of the threads, so both 0 and 1 ask for no workers.
    const unsigned wanted = threads > 1 ? threads - 1 : 0;
    try {
        // Reserving first means that adding a worker later does not have to grow the vector.
        workers_.reserve(wanted);
    } catch (const std::bad_alloc&) {
        startFailure_ = std::generic_category().message(ENOMEM);
        return;
    }
    while (workers_.size() < wanted) {
        if (workers_.size() >= startLimit) {
            // The error that thread creation gives at a system limit, so a startLimit reads like a
            // real one.
            startFailure_ = std::generic_category().message(EAGAIN);
            break;
        }
        if (!startWorker()) break;
    }
    startedCount_ = static_cast<unsigned>(workers_.size()) + 1;
    if (!startFailure_.empty()) {
        // The limit that stopped the threads would next stop the blocks'
        // own allocations: a quarter of the workers go again as a margin.
        const auto keep = static_cast<unsigned>(workers_.size() - workers_.size() / 4);
        // retire_ must be set before active_. Workers are still waiting for active_ to leave 0,
        // and a retiring one that woke with the old retire_ would go back to sleep, so that the
        // join below would hang. With 10 workers, 10 / 4 = 2 leave and 8 stay; with fewer than
        // four, none leaves.
        retire_.store(keep);
        active_.store(keep);
        active_.notify_all();
        for (std::size_t w = keep; w < workers_.size(); ++w) workers_[w].join();
        workers_.resize(keep);
    }
    setActiveWorkers(static_cast<unsigned>(workers_.size()));
}

// One more worker, once it has its array store; false (and why) when the
// thread or its store cannot be had.
bool WorkerPool::startWorker()
{
    const auto index = static_cast<unsigned>(workers_.size());
    // Workers start strictly one at a time, so one flag serves them all: it is reset here and the
    // new thread sets it to 1 or 2.
    started_.store(0);
    try {
        workers_.emplace_back([this, index] { work(index); });
    } catch (const std::system_error& e) {
        startFailure_ = e.code().message();
        return false;
    } catch (const std::bad_alloc&) {
        startFailure_ = std::generic_category().message(ENOMEM);
        return false;
    }
    started_.wait(0);
    if (started_.load() == 1) return true;
    // The thread returns by itself after reporting 2, but it must be joined before its std::thread
    // is destroyed.
    workers_.back().join();
    workers_.pop_back();
    startFailure_ = std::generic_category().message(ENOMEM);
    return false;
}

WorkerPool::~WorkerPool()
{
    // stop_ comes first, so that whoever wakes finds it set. Workers may sleep on either active_
    // or generation_, and a wait ends only when its value has changed, so both are changed and
    // notified.
    stop_.store(true);
    active_.store(UINT_MAX);
    active_.notify_all();
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& w : workers_) w.join();
}

void WorkerPool::setActiveWorkers(unsigned workers)
{
    workers = std::min(workers, static_cast<unsigned>(workers_.size()));
    // Only a higher count has anyone to wake. After a lower one, the workers now left out notice
    // it while spinning or on their next round, and go to sleep on active_.
    if (active_.exchange(workers) < workers) active_.notify_all();
}

void WorkerPool::work(unsigned index)
{
    bool attached = true;
    // The store is attached on the worker's own thread. An exception leaving a thread function
    // would end the process, so it becomes a status for startWorker().
    try {
        attachThreadArrayStore();
    } catch (...) {
        attached = false;
    }
    started_.store(attached ? 1 : 2);
    started_.notify_one();
    if (!attached) return;
    for (;;) {
        if (stop_.load() || index >= retire_.load()) break;
        const unsigned active = active_.load();
        if (index >= active) {
            active_.wait(active);
            continue;
        }
        // Read before stop_ and current_, which are both written before generation_ is bumped.
        // Either this round sees the new job or the stop, or generation_ differs from `seen` and
        // the wait below returns at once.
        const std::uint32_t seen = generation_.load();
        if (stop_.load()) break;
        // The job may be finished already; drain() then gets an index past the count and returns.
        if (Job* job = current_.load(std::memory_order_acquire)) drain(*job);
        if (spinUntil([&] {
                return generation_.load(std::memory_order_relaxed) != seen ||
                       active_.load(std::memory_order_relaxed) <= index;
            }))
            continue;
        // Announced before the last look, so that begin() either sees a
        // sleeper to wake or this thread sees the new generation.
        sleepers_.fetch_add(1);
        generation_.wait(seen);
        sleepers_.fetch_sub(1);
    }
    detachThreadArrayStore();
}

void WorkerPool::drain(Job& job)
{
    for (;;) {
        // With 3 items the word starts as 3 in the high half and 0 in the low half. Successive
        // claims get 0, 1 and 2, and later ones get 3 or more and stop. Count and index come from
        // the same atomic step, so they belong to the same use of the job.
        const std::uint64_t claimed = job.claim.fetch_add(1, std::memory_order_acq_rel);
        const auto k = static_cast<std::uint32_t>(claimed);
        const auto count = static_cast<std::uint32_t>(claimed >> 32);
        if (k >= count) return;
        job.task(job.context, k);
        // The last item wakes the caller only if it has announced that it sleeps. done is raised
        // before callerWaiting_ is read, and finish() sets callerWaiting_ before it reads done, so
        // at least one side sees the other.
        if (job.done.fetch_add(1) + 1 == count && callerWaiting_.load()) job.done.notify_one();
    }
}

void WorkerPool::begin(Job& job, std::uint32_t count)
{
    // The job's previous use must be finished, as its count of done items is dropped here. The
    // reset comes before the release of claim, so whoever claims a new item adds to the new count.
    job.done.store(0, std::memory_order_relaxed);
    job.claim.store(static_cast<std::uint64_t>(count) << 32, std::memory_order_release);
    current_.store(&job, std::memory_order_release);
    generation_.fetch_add(1);
    if (sleepers_.load() != 0) generation_.notify_all();
}

void WorkerPool::finish(Job& job)
{
    // The caller works too, so the job completes even if no worker wakes in time.
    drain(job);
    // Claims past the end raise only the low half, so the high half still holds the count.
    const auto count = static_cast<std::uint32_t>(job.claim.load(std::memory_order_relaxed) >> 32);
    // The acquire pairs with the workers' increments, so what the items wrote is visible to the
    // caller on return.
    if (spinUntil([&] { return job.done.load(std::memory_order_acquire) == count; })) return;
    callerWaiting_.store(true);
    for (std::uint32_t done = job.done.load(); done != count; done = job.done.load()) job.done.wait(done);
    callerWaiting_.store(false);
}

// ---------------------------------------------------------------- phases

std::vector<std::size_t> feedthroughDepth(const std::vector<std::unique_ptr<BlockInstance>>& instances,
                                          const std::vector<std::size_t>& outputOrder)
{
    // Every S-function output buffer by its first element's address.
    struct Range {
        const double* begin;
        const double* end;
        std::size_t block;
    };
    std::vector<Range> ranges;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        if (!instances[k]) continue;
        for (int p = 0; p < instances[k]->numOutputPorts(); ++p) {
            auto out = instances[k]->output(p);
            if (!out.empty()) ranges.push_back({out.data(), out.data() + out.size(), k});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // Finds the last buffer that starts at or before e and checks that e lies inside it. With
    // buffers at 100 to 103 and 110 to 111, element 103 belongs to the first and 106 to none, as
    // does a signal that no instance outputs.
    auto owner = [&](const double* e) -> const Range* {
        auto it = std::upper_bound(ranges.begin(), ranges.end(), e,
                                   [](const double* x, const Range& r) { return x < r.begin; });
        if (it == ranges.begin()) return nullptr;
        --it;
        return e < it->end ? &*it : nullptr;
    };
    std::vector<std::size_t> depth(instances.size(), 0);
    // The serial order puts writers before readers, so the depths read here are final. If B reads
    // A, and C reads both, they get 0 for A, 1 for B and max(0 + 1, 1 + 1) = 2 for C.
    for (std::size_t k : outputOrder) {
        SimStruct* S = instances[k]->record();
        for (const auto& port : S->inputs) {
            if (port.directFeedThrough == 0) continue;
            const real_T* const* ptrs = port.sharedPtrs != nullptr ? port.sharedPtrs : port.signalPtrs.data();
            // Each element has its own pointer, so one port may read from several blocks.
            for (int_T e = 0; e < port.width; ++e) {
                if (const Range* r = owner(ptrs[e])) depth[k] = std::max(depth[k], depth[r->block] + 1);
            }
        }
    }
    return depth;
}

ParallelHits::ParallelHits(unsigned threads, const std::vector<std::unique_ptr<BlockInstance>>& instances,
                           const std::vector<std::size_t>& outputOrder, const std::vector<std::size_t>& updateOrder,
                           ThreadPacing pacing)
    : window_(pacing.window), pool_(threads, pacing.startLimit)
{
    // Powers of two below the pool's size, then the size itself: 6 threads give 1, 2, 4, 6 and a
    // lone thread gives 1.
    for (unsigned count = 1; count < pool_.threads(); count *= 2) counts_.push_back(count);
    counts_.push_back(pool_.threads());
    perHit_.assign(counts_.size(), 0.0);
    settled_ = counts_.size() - 1;
    use(settled_);

    depth_ = feedthroughDepth(instances, outputOrder);
    const std::vector<std::size_t>& depth = depth_;
    std::size_t levels = 0;
    for (std::size_t k : outputOrder) levels = std::max(levels, depth[k] + 1);
    // Made at its full size at once: a Phase holds atomics and cannot be moved, and each job's
    // context points at its element, so this vector must not grow later.
    levels_ = std::vector<Phase>(levels);
    for (std::size_t pos = 0; pos < outputOrder.size(); ++pos) {
        const std::size_t k = outputOrder[pos];
        Phase& level = levels_[depth[k]];
        level.blocks.push_back(instances[k].get());
        level.modelIndex.push_back(k);
        level.serialPosition.push_back(pos);
        serialOutputs_.push_back(instances[k].get());
        serialModelIndex_.push_back(k);
        serialDepth_.push_back(depth[k]);
    }
    for (Phase& level : levels_) {
        // One slot per item, so threads that fail at the same time write to different places
        // without a lock.
        level.outcomes.resize(level.blocks.size());
        level.request = BLOCKSIM_REQ_OUTPUTS;
        level.job.task = &ParallelHits::runItem;
        level.job.context = &level;
    }
    for (std::size_t pos = 0; pos < updateOrder.size(); ++pos) {
        const std::size_t k = updateOrder[pos];
        updates_.blocks.push_back(instances[k].get());
        updates_.modelIndex.push_back(k);
        updates_.serialPosition.push_back(pos);
    }
    updates_.outcomes.resize(updates_.blocks.size());
    updates_.request = BLOCKSIM_REQ_UPDATE;
    updates_.job.task = &ParallelHits::runItem;
    updates_.job.context = &updates_;
}

void ParallelHits::runItem(void* context, std::size_t item)
{
    Phase& phase = *static_cast<Phase*>(context);
    CallOutcome out = phase.blocks[item]->call(phase.request, phase.t);
    if (!out.ok()) [[unlikely]] {
        phase.outcomes[item] = std::move(out);
        // Relaxed is enough, because the item is counted in done only afterwards and finish()
        // acquires done before the flag is read.
        phase.failed.store(true, std::memory_order_relaxed);
    }
}

// `count` is an index into counts_, not a number of threads; the caller's own thread is taken off
// for the pool.
void ParallelHits::use(std::size_t count)
{
    current_ = count;
    pool_.setActiveWorkers(counts_[count] - 1);
}

// After each hit: the hits' time in the current window, and at its end the
// next window's count. The hits start on every thread; now and then one of
// the neighbouring counts is tried for a window, and kept when clearly
// faster (fewer threads must win by more: one window of many threads that a
// busy machine interrupted is common). Trials that lose come ever more rarely.
void ParallelHits::pace(std::chrono::steady_clock::duration hit)
{
    windowTime_ += hit;
    ++windowHits_;
    // A hit longer than the window makes a window by itself, so windowHits_ is at least 1 in the
    // division.
    if (windowTime_ < window_) return;
    const double sample = std::chrono::duration<double>(windowTime_).count() / static_cast<double>(windowHits_);
    windowTime_ = {};
    windowHits_ = 0;
    // This window was a trial. If the settled count takes 10 us per hit, fewer threads must come
    // in under 8.5 us and more threads under 9.5 us to replace it.
    if (current_ != settled_) {
        const double gain = current_ < settled_ ? kFewerThreadsGain : kMoreThreadsGain;
        if (sample < gain * perHit_[settled_]) {
            settled_ = current_;
            perHit_[settled_] = sample;
            trialInterval_ = kFirstTrialInterval;
        } else {
            // Failed trials space the next ones out to 8, 16, 32 and at most 64 windows; a success
            // goes back to 4.
            trialInterval_ = std::min(2 * trialInterval_, kMaxTrialInterval);
        }
        windowsSinceTrial_ = 0;
        use(settled_);
        return;
    }
    // Averages with the newest window at half weight: 10 us followed by 8 us gives 9 us. The first
    // sample is taken as it is.
    perHit_[current_] = perHit_[current_] == 0.0 ? sample : 0.5 * (perHit_[current_] + sample);
    if (++windowsSinceTrial_ < trialInterval_) return;
    // Trials alternate between lower and higher. At either end of counts_ the only neighbour is
    // tried each time, and with a single count nothing changes.
    tryLower_ = !tryLower_;
    if (tryLower_ && settled_ > 0) return use(settled_ - 1);
    if (settled_ + 1 < counts_.size()) return use(settled_ + 1);
    if (settled_ > 0) return use(settled_ - 1);
}

void ParallelHits::runPhase(Phase& phase, double t)
{
    // Written before begin(), whose release makes it visible to the workers.
    phase.t = t;
    // A single item or a single thread runs here without the pool; failures are recorded in the
    // same way.
    if (phase.blocks.size() < 2 || counts_[current_] == 1) {
        for (std::size_t k = 0; k < phase.blocks.size(); ++k) runItem(&phase, k);
        return;
    }
    pool_.begin(phase.job, static_cast<std::uint32_t>(phase.blocks.size()));
    pool_.finish(phase.job);
}

// The failed item lowest in serial order; its outcome moves to reported_ and
// the phase is clean again.
std::size_t ParallelHits::lowestFailure(Phase& phase)
{
    // At least one outcome must have failed, or `lowest` would stay past the end; callers check
    // `failed` first.
    std::size_t lowest = phase.blocks.size();
    for (std::size_t k = 0; k < phase.blocks.size(); ++k) {
        if (phase.outcomes[k].ok()) continue;
        if (lowest == phase.blocks.size() || phase.serialPosition[k] < phase.serialPosition[lowest]) lowest = k;
    }
    reported_ = std::move(phase.outcomes[lowest]);
    // Outcomes are written only on failure, so old ones must go or the next failure would find
    // them again.
    for (CallOutcome& o : phase.outcomes) o = CallOutcome{};
    phase.failed.store(false, std::memory_order_relaxed);
    return lowest;
}

bool ParallelHits::outputs(double t, Failure& failure)
{
    hitStart_ = std::chrono::steady_clock::now();
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
        Phase& level = levels_[depth];
        runPhase(level, t);
        if (!level.failed.load(std::memory_order_relaxed)) [[likely]] {
            if (levelDone_ != nullptr) levelDone_(levelContext_, depth);
            continue;
        }
        const std::size_t item = lowestFailure(level);
        // A deeper block that comes first in serial order would have run, and
        // might have failed, before this one: its inputs are all computed.
        const std::size_t limit = level.serialPosition[item];
        // If the serial order is A, B, C with depths 0, 1, 0 and C fails, B has not run yet
        // although it comes before C. It runs now, and if it fails too, B is the one reported.
        // Blocks at this depth or above it have already run.
        for (std::size_t pos = 0; pos < limit; ++pos) {
            if (serialDepth_[pos] <= depth) continue;
            CallOutcome out = serialOutputs_[pos]->call(BLOCKSIM_REQ_OUTPUTS, t);
            if (!out.ok()) {
                reported_ = std::move(out);
                failure = {serialModelIndex_[pos], &reported_};
                return true;
            }
        }
        failure = {level.modelIndex[item], &reported_};
        return true;
    }
    return false;
}

void ParallelHits::beginUpdates(double t)
{
    updates_.t = t;
    // Remembered for finishUpdates(), which must wait only if a job was handed out. The pool takes
    // one job at a time, so nothing else may use it in between.
    updatesBegun_ = updates_.blocks.size() >= 2 && counts_[current_] > 1;
    if (updatesBegun_) pool_.begin(updates_.job, static_cast<std::uint32_t>(updates_.blocks.size()));
    else runPhase(updates_, t);
}

bool ParallelHits::finishUpdates(Failure& failure)
{
    if (updatesBegun_) pool_.finish(updates_.job);
    updatesBegun_ = false;
    // Comes after the pool is done, as it may change the number of active workers. The time runs
    // from the start of outputs() and includes what the caller did in between.
    pace(std::chrono::steady_clock::now() - hitStart_);
    if (!updates_.failed.load(std::memory_order_relaxed)) [[likely]]
        return false;
    // Every update has run by now, so no earlier block is left to call as in outputs().
    const std::size_t item = lowestFailure(updates_);
    failure = {updates_.modelIndex[item], &reported_};
    return true;
}

std::uint64_t hitWorkEstimate(const std::vector<std::unique_ptr<BlockInstance>>& instances)
{
    std::uint64_t work = 0;
    for (const auto& inst : instances) {
        if (!inst) continue;
        std::uint64_t inputs = 0;
        for (int p = 0; p < inst->numInputPorts(); ++p) {
            inputs += static_cast<std::uint64_t>(std::max(inst->inputPortWidth(p), 0));
        }
        // A block with 3 states and ports of 4 and 2 elements adds 3 * 6 = 18. One without states
        // still counts its inputs once, and a negative width counts as 0 instead of turning into a
        // huge unsigned number.
        work += static_cast<std::uint64_t>(std::max(inst->numDiscStates(), 1)) * inputs;
    }
    return work;
}

}  // namespace blocksim
