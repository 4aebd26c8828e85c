#include "engine/parallel_hits.h"

#include <algorithm>
#include <chrono>

#include "runtime/runtime.h"

namespace blocksim {

namespace {

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Phases of a hit follow each other within microseconds: a waiting thread
// spins a little, then yields its core for a while (on a busy machine the
// thread it waits for may need it), and only then sleeps.
constexpr unsigned kSpins = 1000;
constexpr auto kYieldTime = std::chrono::microseconds(100);

// Waits until `a` differs from `old` and returns the new value.
template <typename T>
T awaitChange(const std::atomic<T>& a, T old)
{
    T now = a.load(std::memory_order_acquire);
    for (unsigned spins = 0; now == old && spins < kSpins; ++spins) {
        cpuRelax();
        now = a.load(std::memory_order_acquire);
    }
    if (now != old) return now;
    const auto until = std::chrono::steady_clock::now() + kYieldTime;
    do {
        std::this_thread::yield();
        now = a.load(std::memory_order_acquire);
        if (now != old) return now;
    } while (std::chrono::steady_clock::now() < until);
    for (;;) {
        a.wait(old, std::memory_order_acquire);
        now = a.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

// ---------------------------------------------------------------- pool

WorkerPool::WorkerPool(unsigned threads)
{
    const unsigned workers = threads > 1 ? threads - 1 : 0;
    workers_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool()
{
    stop_ = true;
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& w : workers_) w.join();
}

void WorkerPool::work()
{
    attachThreadArrayStore();
    std::uint32_t seen = 0;
    for (;;) {
        seen = awaitChange(generation_, seen);
        if (stop_) break;
        drain();
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
    detachThreadArrayStore();
}

void WorkerPool::drain()
{
    for (;;) {
        const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= count_) return;
        task_(context_, k);
    }
}

void WorkerPool::begin(std::size_t count, Task task, void* context)
{
    task_ = task;
    context_ = context;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(static_cast<std::uint32_t>(workers_.size()), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
}

void WorkerPool::finish()
{
    drain();
    std::uint32_t busy = busy_.load(std::memory_order_acquire);
    while (busy != 0) busy = awaitChange(busy_, busy);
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
    auto owner = [&](const double* e) -> const Range* {
        auto it = std::upper_bound(ranges.begin(), ranges.end(), e,
                                   [](const double* x, const Range& r) { return x < r.begin; });
        if (it == ranges.begin()) return nullptr;
        --it;
        return e < it->end ? &*it : nullptr;
    };
    std::vector<std::size_t> depth(instances.size(), 0);
    for (std::size_t k : outputOrder) {
        SimStruct* S = instances[k]->record();
        for (const auto& port : S->inputs) {
            if (port.directFeedThrough == 0) continue;
            for (const double* e : port.signalPtrs) {
                if (const Range* r = owner(e)) depth[k] = std::max(depth[k], depth[r->block] + 1);
            }
        }
    }
    return depth;
}

ParallelHits::ParallelHits(unsigned threads, const std::vector<std::unique_ptr<BlockInstance>>& instances,
                           const std::vector<std::size_t>& outputOrder, const std::vector<std::size_t>& updateOrder)
    : pool_(threads)
{
    const std::vector<std::size_t> depth = feedthroughDepth(instances, outputOrder);
    std::size_t levels = 0;
    for (std::size_t k : outputOrder) levels = std::max(levels, depth[k] + 1);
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
        level.outcomes.resize(level.blocks.size());
        level.request = BLOCKSIM_REQ_OUTPUTS;
    }
    for (std::size_t pos = 0; pos < updateOrder.size(); ++pos) {
        const std::size_t k = updateOrder[pos];
        updates_.blocks.push_back(instances[k].get());
        updates_.modelIndex.push_back(k);
        updates_.serialPosition.push_back(pos);
    }
    updates_.outcomes.resize(updates_.blocks.size());
    updates_.request = BLOCKSIM_REQ_UPDATE;
}

void ParallelHits::runItem(void* context, std::size_t item)
{
    Phase& phase = *static_cast<Phase*>(context);
    CallOutcome out = phase.blocks[item]->call(phase.request, phase.t);
    if (!out.ok()) [[unlikely]] {
        phase.outcomes[item] = std::move(out);
        phase.failed.store(true, std::memory_order_relaxed);
    }
}

void ParallelHits::runPhase(Phase& phase, double t)
{
    phase.t = t;
    if (phase.blocks.size() < 2) {
        for (std::size_t k = 0; k < phase.blocks.size(); ++k) runItem(&phase, k);
        return;
    }
    pool_.begin(phase.blocks.size(), &ParallelHits::runItem, &phase);
    pool_.finish();
}

// The failed item lowest in serial order; its outcome moves to reported_ and
// the phase is clean again.
std::size_t ParallelHits::lowestFailure(Phase& phase)
{
    std::size_t lowest = phase.blocks.size();
    for (std::size_t k = 0; k < phase.blocks.size(); ++k) {
        if (phase.outcomes[k].ok()) continue;
        if (lowest == phase.blocks.size() || phase.serialPosition[k] < phase.serialPosition[lowest]) lowest = k;
    }
    reported_ = std::move(phase.outcomes[lowest]);
    for (CallOutcome& o : phase.outcomes) o = CallOutcome{};
    phase.failed.store(false, std::memory_order_relaxed);
    return lowest;
}

bool ParallelHits::outputs(double t, Failure& failure)
{
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
        Phase& level = levels_[depth];
        runPhase(level, t);
        if (!level.failed.load(std::memory_order_relaxed)) [[likely]]
            continue;
        const std::size_t item = lowestFailure(level);
        // A deeper block that comes first in serial order would have run, and
        // might have failed, before this one: its inputs are all computed.
        const std::size_t limit = level.serialPosition[item];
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
    updatesBegun_ = updates_.blocks.size() >= 2;
    if (updatesBegun_) pool_.begin(updates_.blocks.size(), &ParallelHits::runItem, &updates_);
    else runPhase(updates_, t);
}

bool ParallelHits::finishUpdates(Failure& failure)
{
    if (updatesBegun_) pool_.finish();
    updatesBegun_ = false;
    if (!updates_.failed.load(std::memory_order_relaxed)) [[likely]]
        return false;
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
        work += static_cast<std::uint64_t>(std::max(inst->numDiscStates(), 1)) * inputs;
    }
    return work;
}

}  // namespace blocksim
