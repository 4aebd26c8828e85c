// The engine in-process: the steady-state loop allocates nothing and the
// store's memory stays flat; terminate runs after an error.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "engine/simulation.h"
#include "runtime/runtime.h"

namespace {
std::atomic<std::uint64_t> gHeapAllocations{0};
}

// Counts every heap allocation in this test binary. The replacements pair
// malloc with free; GCC, seeing operator new inlined into a caller, mistakes
// that pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size)
{
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace blocksim {
namespace {

std::string example(const char* name)
{
    return std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/" + name;
}

TEST(Simulation, SteadyStateLoopMakesNoHeapAllocation)
{
    Model model = loadModelFile(example("three_subsystems.yaml"));
    model.stopTime = 5000;
    const auto liveBefore = liveArrayCount();
    {
        Simulation sim(std::move(model), {});
        sim.size();
        sim.connect();
        sim.initialize();
        double checksum = 0.0;
        auto onRow = [&checksum](double, const std::vector<const double*>& values) {
            for (const double* v : values) checksum += *v;
        };
        sim.runHits(10, onRow);
        const auto heap = storeStats().heapBlocks;
        const auto live = liveArrayCount();
        const auto created = storeStats().created;
        const auto allocations = gHeapAllocations.load();
        sim.runHits(4000, onRow);
        EXPECT_EQ(gHeapAllocations.load(), allocations);
        EXPECT_EQ(storeStats().heapBlocks, heap);
        EXPECT_EQ(liveArrayCount(), live);
        EXPECT_GT(storeStats().created, created + 4000);  // the blocks did create and destroy arrays
        EXPECT_TRUE(std::isfinite(checksum));
        sim.terminate();
    }
    EXPECT_EQ(liveArrayCount(), liveBefore);
}

// Blocks fed by one signal read one array of its element pointers, one for
// each element of the port, and keep no copy of their own.
TEST(Simulation, PortsFedByOneSignalShareItsPointers)
{
    Simulation sim(loadModelFile(example("three_subsystems.yaml")), {});
    sim.size();
    sim.connect();
    auto ptrs = [&](const char* name, int port) {
        return ssGetInputPortRealSignalPtrs(const_cast<BlockInstance*>(sim.instance(name))->record(), port);
    };
    for (int port : {0, 1, 2}) {
        EXPECT_EQ(ptrs("sub1", port), ptrs("sub2", port)) << port;
        EXPECT_EQ(ptrs("sub1", port), ptrs("sub3", port)) << port;
        const auto& input =
            const_cast<BlockInstance*>(sim.instance("sub2"))->record()->inputs.at(static_cast<std::size_t>(port));
        EXPECT_TRUE(input.signalPtrs.empty());
        ASSERT_GT(input.width, 0);
        for (int_T e = 0; e < input.width; ++e) EXPECT_NE(ptrs("sub2", port)[e], nullptr) << e;
    }
    EXPECT_NE(ptrs("sub1", 1), ptrs("sub1", 2));
    sim.terminate();
}

TEST(Simulation, EqualParameterValuesShareOneHostArray)
{
    // Three stateblocks with the same A, B, P, R, Q2ui, N, M and the same 0 for
    // the optional count and the switch; index and conditions differ.
    const auto liveBefore = liveArrayCount();
    {
        Simulation sim(loadModelFile(example("three_subsystems.yaml")), {});
        sim.size();
        const std::uint64_t distinct = 7 + 3 + 3 + 1;
        const std::uint64_t hostCalls = 3;
        EXPECT_EQ(liveArrayCount(), liveBefore + distinct + hostCalls);
        auto* sub1 = const_cast<BlockInstance*>(sim.instance("sub1"));
        auto* sub3 = const_cast<BlockInstance*>(sim.instance("sub3"));
        EXPECT_EQ(ssGetSFcnParam(sub1->record(), 0), ssGetSFcnParam(sub3->record(), 0));
        EXPECT_NE(ssGetSFcnParam(sub1->record(), 7), ssGetSFcnParam(sub3->record(), 7));
    }
    EXPECT_EQ(liveArrayCount(), liveBefore);
}

TEST(Simulation, AWorkspaceEntryIsOneCopyThatEveryParameterReads)
{
    const std::string text = R"(stop_time: 1
workspace:
  a: 2
  x0: 0.75
blocks:
  - {name: s1, sfunction: stateblock, parameters: [a, 1, 3, 1, 1, 1, 1, 1, x0, 0, 0], inputs: [v, s1, "s1:1"]}
  - {name: s2, sfunction: stateblock, parameters: [2, 1, 3, 1, 1, 1, 1, 1, "[0.75]", 0, 0], inputs: [v, s2, "s2:1"]}
  - {name: v, constant: 0.5}
)";
    const auto liveBefore = liveArrayCount();
    {
        Simulation sim(parseModel(text, "m.yaml", ""), {});
        sim.size();
        auto* s1 = const_cast<BlockInstance*>(sim.instance("s1"));
        auto* s2 = const_cast<BlockInstance*>(sim.instance("s2"));
        // Not copied: the host array's elements are the model value's.
        EXPECT_EQ(mxGetPr(ssGetSFcnParam(s1->record(), 0)), sim.model().workspace.at("a")->data.data());
        EXPECT_EQ(mxGetPr(ssGetSFcnParam(s1->record(), 8)), sim.model().workspace.at("x0")->data.data());
        // Literals equal to it, bit for bit, find the same array.
        EXPECT_EQ(ssGetSFcnParam(s1->record(), 0), ssGetSFcnParam(s2->record(), 0));
        EXPECT_EQ(ssGetSFcnParam(s1->record(), 8), ssGetSFcnParam(s2->record(), 8));
        EXPECT_NE(ssGetSFcnParam(s1->record(), 7), ssGetSFcnParam(s2->record(), 0));
        sim.connect();
        sim.initialize();
        sim.runHits(2, {});
        EXPECT_EQ(sim.instance("s1")->states()[0], sim.instance("s2")->states()[0]);
    }
    EXPECT_EQ(liveArrayCount(), liveBefore);
}

TEST(Simulation, ErrorTerminatesAndReleasesEverything)
{
    const std::string text = R"(stop_time: 9
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [2, 1, "[3 0 5]", 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";
    const auto liveBefore = liveArrayCount();
    {
        Simulation sim(parseModel(text, "tv.yaml", ""), {});
        sim.size();
        sim.connect();
        sim.initialize();
        int rows = 0;
        try {
            sim.runHits(100, [&rows](double, const std::vector<const double*>&) { ++rows; });
            FAIL() << "the cut for t = 2 lies outside P";
        } catch (const RunError& e) {
            EXPECT_EQ(exitStatusFor(e), 1);
            EXPECT_STREQ(e.what(),
                         "tv.yaml:3:5: error in 's' (stateblockTv) at t=2 in mdlOutputs: Submatrix borders exceed "
                         "matrix dimensions.");
        }
        EXPECT_EQ(rows, 2);
        sim.terminate();
        EXPECT_EQ(sim.instance("s")->pwork()[0], nullptr);
    }
    EXPECT_EQ(liveArrayCount(), liveBefore);
}

TEST(Simulation, StartTimeShiftsTimeNotSignalRows)
{
    // A signal plays row k at the k-th hit whatever start_time is, and holds its last row.
    const std::string text = R"(start_time: 3
stop_time: 7
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [1, 1, "[1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0]", 1, 1, 1, 1, 1, 0, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, signal: [[1], [2], [3]]}
log: [v]
)";
    Simulation sim(parseModel(text, "m.yaml", ""), {});
    sim.size();
    sim.connect();
    sim.initialize();
    std::vector<std::pair<double, double>> seen;
    sim.runHits(100, [&seen](double t, const std::vector<const double*>& v) { seen.emplace_back(t, *v[0]); });
    const std::vector<std::pair<double, double>> expected = {{3, 1}, {4, 2}, {5, 3}, {6, 3}, {7, 3}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sim.logHeader(), (std::vector<std::string>{"time", "v[0]"}));
}

}  // namespace
}  // namespace blocksim
