// Per-hit time of block networks run through the engine, beside the limit: the
// floor, the same laws in the same order without allocation, measured in the
// same run. Each engine benchmark reports ratio = engine / floor.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench/engine_network.h"
#include "bench/floor_network.h"
#include "matrix/instruction_set.h"
#include "runtime/runtime.h"

namespace blocksim::bench {
namespace {

using Key = std::pair<BlockKind, std::int32_t>;

bool gFailed = false;

const CoupledSystem& systemFor(BlockKind kind, std::int32_t nsub)
{
    static std::map<Key, std::unique_ptr<CoupledSystem>> systems;
    auto& s = systems[{kind, nsub}];
    if (!s) s = std::make_unique<CoupledSystem>(makeSystem(kind, nsub));
    return *s;
}

// Hit h of a run: the time that the time-varying blocks read, and the start
// of an episode, where states go back to their initial values.
template <typename Network>
void runHit(Network& net, std::int64_t h)
{
    if (h % kEpisode == 0) net.resetStates();
    net.hit(static_cast<double>(h % kSamples));
}

bool sameBits(std::span<const double> a, std::span<const double> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Empty when every state and output of `other` equals the engine's bit for bit.
std::string compareAfterHit(const EngineNetwork& engine, const FloorNetwork& floor, BlockKind kind, std::int32_t nsub,
                            std::int64_t h)
{
    for (std::int32_t i = 0; i < nsub; ++i) {
        const char* what = nullptr;
        if (!sameBits(engine.states(i), floor.states(i))) what = "states";
        else if (!sameBits(engine.output(i, 0), floor.output(i, 0))) what = "output 0";
        else if (!sameBits(engine.output(i, 1), floor.output(i, 1))) what = "output 1";
        if (what != nullptr) {
            return std::string(sfunctionName(kind)) + " nsub=" + std::to_string(nsub) + ": " + what + " of block " +
                   std::to_string(i + 1) + " differ from the floor after hit " + std::to_string(h + 1) +
                   " (t=" + std::to_string(h % kSamples) + ")";
        }
    }
    return {};
}

// Runs the engine and the floor side by side for a few
// hundred hits (every t of three episodes) and compares states and outputs
// bit for bit after every hit. Empty when they agree.
std::string compareNetworks(BlockKind kind, std::int32_t nsub)
{
    const CoupledSystem& sys = systemFor(kind, nsub);
    EngineNetwork engine(kind, sys);
    auto floor = makeFloorNetwork(kind, sys);
    constexpr std::int64_t kHits = 3 * kEpisode;
    for (std::int64_t h = 0; h < kHits; ++h) {
        runHit(engine, h);
        runHit(*floor, h);
        std::string verdict = compareAfterHit(engine, *floor, kind, nsub, h);
        if (!verdict.empty()) return verdict;
    }
    return {};
}

// Checked once per size; the message is empty when the bits agree.
const std::string& identityVerdict(BlockKind kind, std::int32_t nsub)
{
    static std::map<Key, std::string> verdicts;
    auto found = verdicts.find({kind, nsub});
    if (found != verdicts.end()) return found->second;
    std::string verdict;
    try {
        verdict = compareNetworks(kind, nsub);
    } catch (const std::exception& e) {
        verdict = std::string(sfunctionName(kind)) + " nsub=" + std::to_string(nsub) + ": " + e.what();
    }
    if (!verdict.empty()) {
        std::fprintf(stderr, "blocksim_bench: NOT BIT-IDENTICAL: %s\n", verdict.c_str());
        gFailed = true;
    }
    return verdicts.emplace(Key{kind, nsub}, verdict).first->second;
}

void BM_Floor(benchmark::State& state, BlockKind kind)
{
    const auto nsub = static_cast<std::int32_t>(state.range(0));
    if (const std::string& verdict = identityVerdict(kind, nsub); !verdict.empty()) {
        state.SkipWithError(verdict.c_str());
        return;
    }
    auto floor = makeFloorNetwork(kind, systemFor(kind, nsub));
    std::int64_t h = 0;
    for (auto _ : state) runHit(*floor, h++);
}

// The calling thread's CPU time in seconds: on a shared machine, time spent
// descheduled says nothing about the code, and the wall clock counts it.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// `chunk` hits of `net` from hit *h on; their CPU time in seconds.
template <typename Network>
double timeChunk(Network& net, std::int64_t* h, std::int64_t chunk)
{
    const double t0 = threadSeconds();
    for (std::int64_t k = 0; k < chunk; ++k) runHit(net, (*h)++);
    return threadSeconds() - t0;
}

// Every iteration is one chunk of engine hits, then one of the floor, so that
// both see the same machine at the same moment: the ratio comes from these
// interleaved runs, not from separate ones. Times are the thread's CPU time; the benchmark's own time is per
// chunk of kChunk engine hits, engine_us per hit.
void BM_Engine(benchmark::State& state, BlockKind kind)
{
    constexpr std::int64_t kChunk = 64;
    const auto nsub = static_cast<std::int32_t>(state.range(0));
    if (const std::string& verdict = identityVerdict(kind, nsub); !verdict.empty()) {
        state.SkipWithError(verdict.c_str());
        return;
    }
    const CoupledSystem& sys = systemFor(kind, nsub);
    // Tables built from blocks that an earlier network freed come back in
    // reverse address order, and walking coupling slots downwards defeats the
    // hardware prefetcher (2x at nsub = 64). A model run builds them in a
    // fresh process, in ascending order: give the engine the same start.
    trimArrayStore();
    EngineNetwork engine(kind, sys);
    auto floor = makeFloorNetwork(kind, sys);
    const std::uint64_t createdBefore = storeStats().created;
    std::int64_t h = 0;
    std::int64_t hf = 0;
    double engineTime = 0.0;
    double floorTime = 0.0;
    for (auto _ : state) {
        const double elapsed = timeChunk(engine, &h, kChunk);
        state.SetIterationTime(elapsed);
        engineTime += elapsed;
        floorTime += timeChunk(*floor, &hf, kChunk);
    }
    const double engineHit = engineTime / static_cast<double>(h);
    const double floorHit = floorTime / static_cast<double>(hf);
    state.counters["engine_us"] = engineHit * 1e6;
    state.counters["ratio"] = engineHit / floorHit;
    state.counters["floor_us"] = floorHit * 1e6;
    state.counters["arrays/hit"] = static_cast<double>(storeStats().created - createdBefore) / static_cast<double>(h);
}

void registerPair(const char* label, BlockKind kind, std::initializer_list<std::int64_t> sizes)
{
    for (std::int64_t nsub : sizes) {
        benchmark::RegisterBenchmark((std::string("floor/") + label).c_str(), BM_Floor, kind)
            ->Arg(nsub)
            ->ArgName("nsub")
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("engine/") + label).c_str(), BM_Engine, kind)
            ->Arg(nsub)
            ->ArgName("nsub")
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace
}  // namespace blocksim::bench

int main(int argc, char** argv)
{
    using namespace blocksim::bench;
    registerPair("stateblock", BlockKind::State, {4, 16, 64});
    registerPair("adjblock", BlockKind::Adjoint, {4, 16, 64});
    registerPair("stateblockTv", BlockKind::StateTv, {4, 16, 64});
    registerPair("adjblockTv", BlockKind::AdjointTv, {4, 16, 64});
    benchmark::AddCustomContext("kernel_instruction_set", matInstructionSetName(matCurrentInstructionSet()));
    benchmark::AddCustomContext("floor_build", BLOCKSIM_FLOOR_BUILD);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gFailed) {
        std::fprintf(stderr, "blocksim_bench: the engine and the floor disagree; the ratios above are void\n");
        return 1;
    }
    return 0;
}
