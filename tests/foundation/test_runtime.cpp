// The array store and the error path of the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace {

TEST(Store, RecyclesBuffersAndCountsLiveArrays)
{
    const auto live = blocksim::liveArrayCount();
    // Warm the free lists once, then the same pattern takes nothing from the heap.
    auto cycle = [] {
        mxArray* a[6];
        for (std::size_t k = 0; k < 6; ++k) a[k] = mxCreateDoubleMatrix(k + 1, 3, mxREAL);
        for (auto* p : a) mxDestroyArray(p);
        mxDestroyArray(mxCreateDoubleMatrix(300, 300, mxREAL));
    };
    cycle();
    const auto heap = blocksim::storeStats().heapBlocks;
    for (int k = 0; k < 1000; ++k) cycle();
    EXPECT_EQ(blocksim::storeStats().heapBlocks, heap);
    EXPECT_EQ(blocksim::liveArrayCount(), live);

    mxArray* a = mxCreateDoubleMatrix(2, 3, mxREAL);
    EXPECT_EQ(blocksim::liveArrayCount(), live + 1);
    EXPECT_EQ(mxGetM(a), 2u);
    EXPECT_EQ(mxGetN(a), 3u);
    mxDestroyArray(a);
    mxDestroyArray(nullptr);
    EXPECT_EQ(blocksim::liveArrayCount(), live);
}

TEST(Store, ViewReadsTheHostsElementsAndReleasesOnlyItself)
{
    const std::vector<double> data = {1, 2, 3, 4, 5, 6};
    const auto live = blocksim::liveArrayCount();
    mxArray* v = blocksim::createHostArrayView(2, 3, data.data());
    EXPECT_EQ(mxGetPr(v), data.data());
    EXPECT_EQ(mxGetM(v), 2u);
    EXPECT_EQ(mxGetN(v), 3u);
    EXPECT_EQ(mxGetScalar(v), 1.0);
    EXPECT_EQ(blocksim::liveArrayCount(), live + 1);
    mxDestroyArray(v);
    EXPECT_EQ(blocksim::liveArrayCount(), live);
    // The header comes back as an empty array of its own.
    mxArray* e = mxCreateDoubleMatrix(0, 0, mxREAL);
    EXPECT_NE(mxGetPr(e), data.data());
    mxDestroyArray(e);
    EXPECT_EQ(data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// Each thread works on a store of its own; the counts add up over the
// attached ones, and a detached thread's cached blocks go back to the heap.
TEST(Store, EveryThreadHasItsOwnStoreAndTheCountsAddUp)
{
    const auto before = blocksim::storeStats();
    const auto mark = blocksim::newestArraySerial();
    mxArray* mine = mxCreateDoubleMatrix(3, 3, mxREAL);
    std::vector<mxArray*> theirs;
    std::thread worker([&] {
        blocksim::attachThreadArrayStore();
        EXPECT_EQ(blocksim::newestArraySerial(), 0u);  // a fresh store
        for (int k = 0; k < 4; ++k) theirs.push_back(mxCreateDoubleMatrix(5, 5, mxREAL));
        mxDestroyArray(mxCreateDoubleMatrix(7, 7, mxREAL));  // cached in this thread's free list
        // Reclaiming after a failed call touches this thread's arrays only.
        SimStruct S;
        EXPECT_EQ(blocksim::reclaimArraysSince(2, &S), 2u);
        theirs.resize(2);
        blocksim::detachThreadArrayStore();
    });
    worker.join();
    EXPECT_EQ(blocksim::liveArrayCount(), before.liveArrays + 3);
    EXPECT_EQ(blocksim::storeStats().created, before.created + 1 + 5);
    EXPECT_EQ(blocksim::newestArraySerial(), mark + 1);
    // Released here, made there: the sums stay right.
    for (mxArray* a : theirs) mxDestroyArray(a);
    mxDestroyArray(mine);
    EXPECT_EQ(blocksim::liveArrayCount(), before.liveArrays);
}

// A thread that ends without detaching gives its store back all the same: its
// cached blocks return to the heap, its counts stay in the sums, and an array
// it left live is released elsewhere.
TEST(Store, AThreadThatEndsWithoutDetachingGivesItsStoreBack)
{
    const auto before = blocksim::storeStats();
    mxArray* left = nullptr;
    std::thread worker([&] {
        blocksim::attachThreadArrayStore();
        left = mxCreateDoubleMatrix(4, 4, mxREAL);
        mxDestroyArray(mxCreateDoubleMatrix(6, 6, mxREAL));  // cached in that thread's free list
    });
    worker.join();
    const auto after = blocksim::storeStats();
    EXPECT_EQ(after.liveArrays, before.liveArrays + 1);
    EXPECT_EQ(after.heapBlocks, before.heapBlocks + 1);
    EXPECT_EQ(after.created, before.created + 2);
    mxDestroyArray(left);
    EXPECT_EQ(blocksim::liveArrayCount(), before.liveArrays);
}

// Small arrays start on a cache line (each is its own heap block under the
// address sanitizer), and the blocks a thread carved stay usable after it has
// ended, then go back on whichever thread releases them.
TEST(Store, SmallArraysStartOnALineAndOutliveTheThreadThatMadeThem)
{
    const auto before = blocksim::storeStats();
    std::vector<mxArray*> made;
    std::thread worker([&] {
        blocksim::attachThreadArrayStore();
        for (std::size_t count : {1u, 7u, 8u, 64u, 200u, 1000u, 4000u}) made.push_back(mxCreateDoubleMatrix(count, 1, mxREAL));
        blocksim::detachThreadArrayStore();
    });
    worker.join();
    for (mxArray* a : made) {
        if (blocksim::smallArraysOnOwnLines()) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mxGetPr(a)) % 64, 0u) << mxGetM(a);
        }
        std::fill(mxGetPr(a), mxGetPr(a) + mxGetM(a), 2.5);
    }
    for (mxArray* a : made) {
        EXPECT_TRUE(std::all_of(mxGetPr(a), mxGetPr(a) + mxGetM(a), [](double v) { return v == 2.5; }));
        mxDestroyArray(a);
    }
    blocksim::trimArrayStore();
    EXPECT_EQ(blocksim::storeStats().liveArrays, before.liveArrays);
    // A fresh block after the release: the store still hands them out.
    mxArray* again = mxCreateDoubleMatrix(64, 1, mxREAL);
    if (blocksim::smallArraysOnOwnLines()) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mxGetPr(again)) % 64, 0u);
    }
    mxDestroyArray(again);
}

TEST(Store, ScalarOfEmptyArrayIsZero)
{
    mxArray* e = mxCreateDoubleMatrix(0, 3, mxREAL);
    EXPECT_EQ(mxGetScalar(e), 0.0);
    mxDestroyArray(e);
}

TEST(Store, RefusesImpossibleSizesThroughTheErrorCall)
{
    const auto live = blocksim::liveArrayCount();
    EXPECT_THROW(mxCreateDoubleMatrix(std::size_t{1} << 40, std::size_t{1} << 40, mxREAL), blocksim::MexError);
    EXPECT_EQ(blocksim::liveArrayCount(), live);
}

TEST(Store, ReclaimsWhatAFailedCallLeftOutsidePWork)
{
    SimStruct S;
    ssSetNumPWork(&S, 2);
    const auto live = blocksim::liveArrayCount();
    const auto mark = blocksim::newestArraySerial();
    ssGetPWork(&S)[1] = mxCreateDoubleMatrix(1, 1, mxREAL);
    for (int k = 0; k < 5; ++k) mxCreateDoubleMatrix(2, 2, mxREAL);
    EXPECT_EQ(blocksim::reclaimArraysSince(mark, &S), 5u);
    EXPECT_EQ(blocksim::liveArrayCount(), live + 1);
    mxDestroyArray(static_cast<mxArray*>(ssGetPWork(&S)[1]));
    EXPECT_EQ(blocksim::liveArrayCount(), live);
}

TEST(Store, FailsTheKthCreationOnRequest)
{
    blocksim::failArrayCreationAfter(3);
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    mxArray* b = mxCreateDoubleMatrix(1, 1, mxREAL);
    try {
        mxCreateDoubleMatrix(1, 1, mxREAL);
        FAIL() << "the third creation should fail";
    } catch (const blocksim::MexError& e) {
        EXPECT_STREQ(e.what(), "Out of memory.");
    }
    mxArray* c = mxCreateDoubleMatrix(1, 1, mxREAL);  // only once
    for (auto* p : {a, b, c}) mxDestroyArray(p);
}

// Zero arrays: every element reads +0.0 (also where a recycled buffer held
// other values), a write to one changes no other, and they are counted,
// reclaimed and failed on request like any array, over more than one arena.
TEST(Store, ZeroArraysReadZeroKeepWritesApartAndCountAsAny)
{
    const auto before = blocksim::storeStats();
    std::vector<mxArray*> zeros;
    for (int k = 0; k < 70000; ++k) zeros.push_back(blocksimCreateZeroArray(8, k % 2 == 0 ? 8 : 4));
    auto allZero = [](const mxArray* a) {
        for (std::size_t e = 0; e < mxGetM(a) * mxGetN(a); ++e) {
            if (mxGetPr(a)[e] != 0.0 || std::signbit(mxGetPr(a)[e])) return false;
        }
        return true;
    };
    for (const mxArray* a : zeros) ASSERT_TRUE(allZero(a));
    EXPECT_EQ(mxGetM(zeros[1]), 8u);
    EXPECT_EQ(mxGetN(zeros[1]), 4u);
    for (double& v : std::span(mxGetPr(zeros[500]), 64)) v = std::nan("");
    EXPECT_TRUE(allZero(zeros[499]));
    EXPECT_TRUE(allZero(zeros[501]));
    auto now = blocksim::storeStats();
    EXPECT_EQ(now.liveArrays, before.liveArrays + zeros.size());
    EXPECT_EQ(now.cachedBlocks, before.cachedBlocks);

    // A large one is an ordinary array, cleared.
    mxArray* dirty = mxCreateDoubleMatrix(1000, 1000, mxREAL);
    for (double& v : std::span(mxGetPr(dirty), 1000000)) v = 1.0;
    mxDestroyArray(dirty);
    mxArray* large = blocksimCreateZeroArray(1000, 1000);
    EXPECT_TRUE(allZero(large));
    mxDestroyArray(large);

    SimStruct S;
    const auto mark = blocksim::newestArraySerial();
    for (int k = 0; k < 3; ++k) blocksimCreateZeroArray(2, 2);
    EXPECT_EQ(blocksim::reclaimArraysSince(mark, &S), 3u);

    blocksim::failArrayCreationAfter(2);
    zeros.push_back(blocksimCreateZeroArray(1, 1));
    EXPECT_THROW(blocksimCreateZeroArray(1, 1), blocksim::MexError);
    EXPECT_THROW(blocksimCreateZeroArray(std::size_t{1} << 40, 2), blocksim::MexError);

    for (mxArray* a : zeros) mxDestroyArray(a);
    now = blocksim::storeStats();
    EXPECT_EQ(now.liveArrays, before.liveArrays);
    EXPECT_EQ(now.cachedBlocks, before.cachedBlocks + 1);  // the large one's block
    // Where a NaN was written, nothing is handed out again.
    mxArray* fresh = blocksimCreateZeroArray(8, 8);
    EXPECT_TRUE(allZero(fresh));
    mxDestroyArray(fresh);
}

// Table zero arrays share their read-only elements: +0.0 throughout, the
// same lines for every one of them; a release leaves the others alone, and
// the shared elements are not handed to an ordinary array afterwards.
// Beyond what is shared they are zero arrays of their own.
TEST(Store, TableZeroArraysShareTheirElementsAndCountAsAny)
{
    const auto before = blocksim::storeStats();
    mxArray* a = blocksimCreateTableZeroArray(4, 8);
    mxArray* b = blocksimCreateTableZeroArray(8, 8);
    mxArray* large = blocksimCreateTableZeroArray(100, 100);
    EXPECT_EQ(mxGetPr(a), mxGetPr(b));
    EXPECT_NE(mxGetPr(large), mxGetPr(a));
    EXPECT_EQ(mxGetM(a), 4u);
    EXPECT_EQ(mxGetN(a), 8u);
    for (const mxArray* z : {a, b, large}) {
        EXPECT_TRUE(std::all_of(mxGetPr(z), mxGetPr(z) + mxGetM(z) * mxGetN(z),
                                [](double v) { return v == 0.0 && !std::signbit(v); }));
    }
    EXPECT_EQ(blocksim::storeStats().liveArrays, before.liveArrays + 3);
    const double* shared = mxGetPr(b);
    mxDestroyArray(a);
    EXPECT_EQ(mxGetPr(b)[31], 0.0);
    mxArray* next = mxCreateDoubleMatrix(0, 0, mxREAL);  // a's header again, maybe
    mxArray* filled = mxCreateDoubleMatrix(4, 8, mxREAL);
    EXPECT_NE(mxGetPr(next), shared);
    EXPECT_NE(mxGetPr(filled), shared);
    for (mxArray* z : {b, large, next, filled}) mxDestroyArray(z);
    EXPECT_EQ(blocksim::storeStats().liveArrays, before.liveArrays);

    blocksim::failArrayCreationAfter(1);
    EXPECT_THROW(blocksimCreateTableZeroArray(2, 2), blocksim::MexError);
}

TEST(Record, RefusesPortCountsItCannotHold)
{
    struct Case {
        int count;
        bool refuseHook;
        int answer;
    } cases[] = {{3, false, 1}, {0, false, 1}, {-1, false, 0}, {blocksim::kMaxPortCount + 1, false, 0}, {3, true, 0}};
    for (const auto& c : cases) {
        SimStruct S;
        S.refuseInputPortCount = c.refuseHook;
        S.refuseOutputPortCount = c.refuseHook;
        EXPECT_EQ(ssSetNumInputPorts(&S, c.count), c.answer) << c.count;
        EXPECT_EQ(ssSetNumOutputPorts(&S, c.count), c.answer) << c.count;
        EXPECT_EQ(S.portCountRefused, c.answer == 0);
    }
}

TEST(Record, OutOfRangeIndicesAreIgnored)
{
    SimStruct S;
    ASSERT_EQ(ssSetNumInputPorts(&S, 1), 1);
    ssSetInputPortWidth(&S, 5, 3);
    ssSetInputPortWidth(&S, -1, 3);
    EXPECT_EQ(ssGetInputPortRealSignalPtrs(&S, 1), nullptr);
    EXPECT_EQ(ssGetOutputPortRealSignal(&S, 0), nullptr);
    EXPECT_EQ(ssGetSFcnParam(&S, 0), nullptr);
    ssSetSampleTime(&S, 0, 1.0);  // no sample time declared
    EXPECT_EQ(ssGetT(&S), 0.0);
}

// The finiteness byte the host shares: a block's first question marks it
// asked (so that the host starts to look) and is answered "not known"; only
// a byte the host set to known answers 1. The state fields of the head follow
// the declared count.
TEST(Record, FinitenessByteAndStateHead)
{
    SimStruct S;
    ASSERT_EQ(ssSetNumInputPorts(&S, 1), 1);
    ssSetInputPortWidth(&S, 0, 2);
    EXPECT_EQ(blocksimInputPortKnownFinite(&S, 0), 0);  // no byte shared
    unsigned char known = blocksim::kFinitenessNotAsked;
    S.inputs[0].knownFinite = &known;
    EXPECT_EQ(blocksimInputPortKnownFinite(&S, 0), 0);
    EXPECT_EQ(known, blocksim::kFinitenessAsked);
    EXPECT_EQ(blocksimInputPortKnownFinite(&S, 0), 0);
    EXPECT_EQ(known, blocksim::kFinitenessAsked);
    known = blocksim::kFinitenessKnown;
    EXPECT_EQ(blocksimInputPortKnownFinite(&S, 0), 1);
    EXPECT_EQ(known, blocksim::kFinitenessKnown);

    ssSetNumDiscStates(&S, 3);
    EXPECT_EQ(S.head.numDiscStates, 3);
    EXPECT_EQ(S.head.discStates, ssGetRealDiscStates(&S));
    ssSetUserData(&S, &known);
    EXPECT_EQ(S.head.userData, &known);
    EXPECT_EQ(ssGetUserData(&S), &known);
}

// The lines of a record's hot runs, in order.
std::vector<const void*> hotLinesOf(const SimStruct& S, int callback)
{
    std::vector<const void*> lines;
    for (const blocksim::HotRun run : S.hotRuns[callback]) {
        for (std::size_t k = 0; k < run.lines(); ++k) lines.push_back(run.first() + 64 * k);
    }
    return lines;
}

// A block's hot spans become the cache lines the host fetches before the
// callback they belong to: each line once, in the block's order, adjacent
// lines in one run, empty and null spans left out. A list of more than
// kMaxHotLines lines is dropped whole, and a count of 0 clears it; either way
// the other callback's list stays as it is. Every call counts a generation.
TEST(Record, HotSpansBecomeEachLineOnceUpToTheCap)
{
    SimStruct S;
    alignas(64) static char memory[64 * 4];
    const BlocksimHotSpan spans[] = {
        {memory + 64 + 8, 100},  // lines 1 and 2
        {memory, 1},             // line 0
        {memory + 70, 10},       // line 1 again
        {nullptr, 64},
        {memory + 192, 0},
        {memory + 190, 4},       // lines 2 (again) and 3
    };
    const std::uint64_t generation = blocksim::hotSpansGeneration();
    blocksimSetHotSpans(&S, BLOCKSIM_HOT_OUTPUTS, spans, 6);
    EXPECT_GT(blocksim::hotSpansGeneration(), generation);
    const std::vector<const void*> expected{memory + 64, memory + 128, memory, memory + 192};
    EXPECT_EQ(hotLinesOf(S, BLOCKSIM_HOT_OUTPUTS), expected);
    EXPECT_EQ(S.hotRuns[BLOCKSIM_HOT_OUTPUTS].size(), 3u);  // 1-2, 0, 3
    EXPECT_TRUE(S.hotRuns[BLOCKSIM_HOT_UPDATE].empty());

    // Exactly the cap, from a line boundary and not: kept, in one run.
    alignas(64) static char big[64 * (blocksim::kMaxHotLines + 1)];
    const BlocksimHotSpan full[] = {{big, 64 * blocksim::kMaxHotLines}};
    blocksimSetHotSpans(&S, BLOCKSIM_HOT_UPDATE, full, 1);
    EXPECT_EQ(hotLinesOf(S, BLOCKSIM_HOT_UPDATE).size(), blocksim::kMaxHotLines);
    EXPECT_EQ(S.hotRuns[BLOCKSIM_HOT_UPDATE].size(), 1u);
    const BlocksimHotSpan over[] = {{big + 8, 64 * blocksim::kMaxHotLines}};  // one line more
    blocksimSetHotSpans(&S, BLOCKSIM_HOT_UPDATE, over, 1);
    EXPECT_TRUE(S.hotRuns[BLOCKSIM_HOT_UPDATE].empty());

    blocksimSetHotSpans(&S, BLOCKSIM_HOT_UPDATE, full, 1);
    blocksimSetHotSpans(&S, 2, spans, 1);  // no such callback
    EXPECT_EQ(hotLinesOf(S, BLOCKSIM_HOT_UPDATE).size(), blocksim::kMaxHotLines);
    blocksimSetHotSpans(&S, BLOCKSIM_HOT_UPDATE, nullptr, 0);
    EXPECT_TRUE(S.hotRuns[BLOCKSIM_HOT_UPDATE].empty());
    EXPECT_EQ(hotLinesOf(S, BLOCKSIM_HOT_OUTPUTS), expected);
}

}  // namespace
