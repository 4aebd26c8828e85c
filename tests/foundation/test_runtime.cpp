// The array store and the error path of the runtime.
#include <gtest/gtest.h>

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

}  // namespace
