// The shared skeleton, the glue and the loader, through the test-only block.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/bench.h"

namespace blocksim::test {
namespace {

// Drives the fixture block `testblock` through the host's callbacks and compares what it declares,
// computes and reports with hand-worked values. A block is built from eight parameters, then
// sized, given sample times, given initial conditions, run through outputs and update, and
// terminated; the later calls rely on the earlier ones. The leak checks use the shared count of
// live arrays, so each baseline is taken before its block exists. The remaining tests call the
// library's entry point with malformed requests, and exercise the loader's failures and the
// library's exported symbols.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// n = 4, m = 2, N = [2 2], M = [1 1].
std::vector<DenseMatrix> params(double index = 2, DenseMatrix conditions = row({0.5, -1}), double optional = 0,
                                double extra = 0)
{
    // The off-diagonal entries couple the two subsystems unequally: rows 0-1 see [0.5 0; 0 0] of
    // the second, rows 2-3 see [0.25 0; 0 2] of the first. Swapping the two blocks would therefore
    // change the expected results.
    DenseMatrix A = eye(4);
    A.at(0, 2) = 0.5;
    A.at(2, 0) = 0.25;
    A.at(3, 1) = 2;
    DenseMatrix B = rows({{1, 0}, {0, 1}, {1, 0}, {0, 2}});
    // The order is part of the contract: tests replace single entries by position, such as p[3]
    // for M and p[6] for the optional inputs.
    return {A, B, row({2, 2}), row({1, 1}), scalar(index), conditions, scalar(optional), scalar(extra)};
}

TEST(Skeleton, DeclaresSizesInOrder)
{
    auto b = makeBlock("testblock", params());
    ASSERT_TRUE(b->initializeSizes().ok());
    EXPECT_EQ(b->numSFcnParams(), 8);
    EXPECT_EQ(b->numContStates(), 0);
    EXPECT_EQ(b->numDiscStates(), 2);
    ASSERT_EQ(b->numInputPorts(), 2);
    // Port 0 takes all 4 states and port 1 all 2 inputs, while the outputs have the selected
    // subsystem's own sizes, 2 states and 1 input.
    EXPECT_EQ(b->inputPortWidth(0), 4);
    EXPECT_EQ(b->inputPortWidth(1), 2);
    EXPECT_TRUE(b->directFeedThrough(0));
    EXPECT_FALSE(b->directFeedThrough(1));
    ASSERT_EQ(b->numOutputPorts(), 2);
    EXPECT_EQ(b->outputPortWidth(0), 2);
    EXPECT_EQ(b->outputPortWidth(1), 1);
    EXPECT_EQ(b->numSampleTimes(), 1);
    EXPECT_EQ(b->numPWork(), 6);
    EXPECT_EQ(b->numRWork(), 0);
    EXPECT_EQ(b->numIWork(), 0);
    EXPECT_EQ(b->options(), 2u);
    ASSERT_TRUE(b->initializeSampleTimes().ok());
    EXPECT_EQ(b->sampleTime(0), 1.0);
    EXPECT_EQ(b->offsetTime(0), 0.0);
}

TEST(Skeleton, OptionalAndExtraPorts)
{
    // The optional count is truncated, so 2.7 adds two ports (2 + 2 = 4) and 0.5 adds none. The
    // extra port appears only when its parameter is exactly 1; 2 and 0.5 add nothing. When present
    // it takes index 2 and moves the first optional port to 3.
    struct Case {
        double optional, extra;
        int ports;
        int firstOptional;
    } cases[] = {{2.7, 0, 4, 2}, {0.5, 0, 2, 2}, {0, 1, 3, 3}, {2, 1, 5, 3}, {1, 2, 3, 2}, {1, 0.5, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.optional) + " " + std::to_string(c.extra));
        auto b = makeBlock("testblock", params(2, row({0, 0}), c.optional, c.extra));
        ASSERT_TRUE(b->initializeSizes().ok());
        ASSERT_EQ(b->numInputPorts(), c.ports);
        if (c.extra == 1) {
            EXPECT_EQ(b->inputPortWidth(2), 4);
            EXPECT_FALSE(b->directFeedThrough(2));
        }
        // With no optional ports firstOptional equals ports, as in {0, 1, 3, 3}, and the loop does
        // not run.
        for (int p = c.firstOptional; p < c.ports; ++p) {
            EXPECT_EQ(b->inputPortWidth(p), 2);
            EXPECT_FALSE(b->directFeedThrough(p));
        }
    }
}

TEST(Skeleton, CheckMessagesInOrder)
{
    struct Case {
        const char* name;
        std::vector<DenseMatrix> p;
        const char* message;
    };
    // Replaces one parameter of an otherwise valid set, so the message in each of these cases can
    // come only from that entry.
    auto with = [](std::size_t k, DenseMatrix v) {
        auto p = params();
        p[k] = std::move(v);
        return p;
    };
    // Four parameters are wrong at once: A is 4 x 3, the index is 0, there are three conditions
    // and the optional count is -1. Only the message for A may appear, which pins the first check.
    auto bad = params(0, row({1, 2, 3}), -1);
    bad[0] = zeros(4, 3);
    // Some values pass one test to reach another. N = [5 -1] adds up to the required 4 yet is
    // refused with the row vector text, and M = [2] has the right sum but one entry for two
    // subsystems. An optional count of -0.1 is refused although it would truncate to 0, so the
    // sign is checked before truncation.
    const Case cases[] = {
        {"A first", bad, "Test A must be square."},
        {"B rows", with(1, zeros(3, 2)), "Test B rows are invalid."},
        {"N column", with(2, rows({{2}, {2}})), "Test N must be a row vector."},
        {"N 2x2", with(2, rows({{1, 1}, {1, 1}})), "Test N must be a row vector."},
        {"N no rows", with(2, zeros(0, 2)), "Test N must be a row vector."},
        {"N negative", with(2, row({5, -1})), "Test N must be a row vector."},
        {"N sum", with(2, row({2, 3})), "Test N sum is wrong."},
        {"N NaN", with(2, row({kNaN, 2})), "Test N sum is wrong."},
        {"N Inf", with(2, row({-kInf, 2})), "Test N sum is wrong."},
        {"N huge", with(2, row({1e300, 2})), "Test N sum is wrong."},
        {"N slice outside", with(2, row({5, -0.5, 0})), "Test N sum is wrong."},
        {"M short", with(3, row({2})), "Test M must be a row vector."},
        {"M sum", with(3, row({1, 2})), "Test M sum is wrong."},
        {"index 0", params(0), "Test index is invalid."},
        {"index 3", params(3), "Test index is invalid."},
        {"index NaN", params(kNaN), "Test index is invalid."},
        {"index huge", params(1e12), "Test index is invalid."},
        {"conditions column", params(2, rows({{1}, {2}})), "Test conditions must be a row vector."},
        {"conditions empty", params(2, zeros(0, 0)), "Test conditions must be a row vector."},
        {"conditions count", params(2, row({1, 2, 3})), "Test conditions count is wrong."},
        {"optional 1x2", params(2, row({0, 0}), 0, 0), nullptr},
        {"optional negative", params(2, row({0, 0}), -0.1), "Optional inputs parameter must be positive or zero."},
        {"optional NaN", params(2, row({0, 0}), kNaN), "Optional inputs parameter must be positive or zero."},
        {"optional huge", params(2, row({0, 0}), 1e10), "Optional inputs parameter must be positive or zero."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = makeBlock("testblock", c.p);
        CallOutcome out = b->initializeSizes();
        if (c.message == nullptr) {
            EXPECT_TRUE(out.ok()) << out.message;
            continue;
        }
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorStatus);
        EXPECT_EQ(out.message, c.message);
        // A refused parameter set must leave the block undeclared: the checks run before any port
        // or state is set.
        EXPECT_EQ(b->numInputPorts(), 0);
        EXPECT_EQ(b->numDiscStates(), 0);
    }
    // params() wraps the optional count in a scalar, so a 1 x 2 value has to be put in place by
    // hand, and it has a message of its own.
    auto p = params();
    p[6] = row({0, 0});
    auto b = makeBlock("testblock", p);
    EXPECT_EQ(b->initializeSizes().message, "Optional inputs parameter must be a scalar.");
}

TEST(Skeleton, IndexTruncatesTowardZero)
{
    // 1.9 selects the first subsystem, 2.99 the second; 0.5 gives -0.5, which truncates to 0.
    struct Case {
        // One is subtracted before truncation: 1.9 becomes 0.9 and then 0, 2.99 becomes 1.99 and
        // then 1. The order matters for 0.5, which is accepted here while an index of 0 gives -1
        // and is refused. Both entries of N are 2, so two states are expected each time.
        double index;
        int states;
    } cases[] = {{1.9, 2}, {2.99, 2}, {0.5, 2}};
    for (const auto& c : cases) {
        auto b = makeBlock("testblock", params(c.index));
        EXPECT_TRUE(b->initializeSizes().ok()) << c.index;
        EXPECT_EQ(b->numDiscStates(), c.states);
    }
}

TEST(Skeleton, ParameterCountMismatchDeclaresNothing)
{
    auto p = params();
    p.pop_back();
    auto b = makeBlock("testblock", p);
    CallOutcome out = b->initializeSizes();
    // With seven parameters the callback still declares that it expects eight, then returns
    // without an error status. The mismatch shows only in that declared count.
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(b->errorStatus(), nullptr);
    EXPECT_EQ(b->numSFcnParams(), 8);
    EXPECT_EQ(b->numInputPorts(), 0);
    EXPECT_EQ(b->numOutputPorts(), 0);
    EXPECT_EQ(b->numDiscStates(), 0);
}

TEST(Skeleton, RefusedPortCountEndsSizingSilently)
{
    auto b = makeBlock("testblock", params());
    b->refuseInputPortCount(true);
    EXPECT_TRUE(b->initializeSizes().ok());
    EXPECT_TRUE(b->portCountRefused());
    // Sizing goes through inputs, outputs and work vectors in that order, and a refusal stops it
    // at once. Refused inputs leave no outputs, while refused outputs leave the 2 inputs already
    // declared but no work slots.
    EXPECT_EQ(b->numOutputPorts(), 0);
    EXPECT_EQ(b->numPWork(), 0);

    auto c = makeBlock("testblock", params());
    c->refuseOutputPortCount(true);
    EXPECT_TRUE(c->initializeSizes().ok());
    EXPECT_TRUE(c->portCountRefused());
    EXPECT_EQ(c->numInputPorts(), 2);
    EXPECT_EQ(c->numPWork(), 0);

    // More optional ports than the host can hold is refused the same way.
    auto d = makeBlock("testblock", params(2, row({0, 0}), 1e6));
    EXPECT_TRUE(d->initializeSizes().ok());
    EXPECT_TRUE(d->portCountRefused());
}

// What the host holds per instance: the 8 parameters and the host-call record.
constexpr std::uint64_t kHostArrays = 9;

// Sizes and sample times for a fresh block.
std::unique_ptr<BlockInstance> ready(const std::vector<DenseMatrix>& p)
{
    auto b = makeBlock("testblock", p);
    // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(b->initializeSizes().ok());
    EXPECT_TRUE(b->initializeSampleTimes().ok());
    return b;
}

TEST(Skeleton, ConditionsTableLawsAndOptionalInputs)
{
    const auto live = liveArrayCount();
    // Two optional ports and the extra one give five inputs: state, input, d, then the optional
    // pair at 3 and 4.
    auto b = ready(params(2, row({0.5, -1}), 2, 1));
    ASSERT_TRUE(b->initializeConditions().ok());
    EXPECT_EQ(std::vector<double>(b->states().begin(), b->states().end()), (std::vector<double>{0.5, -1}));
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 6);  // 8 parameters, 6 slots

    // x = [1 2 3 4], u = [10 20], d = [0 0 7 8], optional [100 200], [1000 2000].
    b->setInput(0, {1, 2, 3, 4});
    b->setInput(1, {10, 20});
    b->setInput(2, {0, 0, 7, 8});
    b->setInput(3, {100, 200});
    b->setInput(4, {1000, 2000});
    ASSERT_TRUE(b->outputs(0).ok());
    // A_10 = rows 2-3, cols 0-1 = [0.25 0; 0 2], x_0 = [1 2] -> [0.25 4]; B_11^T = [0 2] -> 8; u_1 = 20.
    EXPECT_EQ(std::vector<double>(b->output(0).begin(), b->output(0).end()), (std::vector<double>{0.5, -1}));
    EXPECT_EQ(b->output(1)[0], 28.0);
    // The next state takes the other subsystem's input through B_10, but neither the block's own
    // input 20 nor the A_10 x_0 term used by the output. The sums are 1117.5 and 2207.
    ASSERT_TRUE(b->update(0).ok());
    // A_11 = I: [0.5 -1]; B_10 u_0 = [1 0]*10 = [10 0]; + d_1 = [7 8]; + optional ports.
    EXPECT_EQ(std::vector<double>(b->states().begin(), b->states().end()),
              (std::vector<double>{0.5 + 10 + 7 + 100 + 1000, -1 + 0 + 8 + 200 + 2000}));
    // The same count as before the two calls shows that outputs and update free their temporaries.
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 6);

    // A second conditions call rebuilds the table without losing the first.
    ASSERT_TRUE(b->initializeConditions().ok());
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 6);
    ASSERT_TRUE(b->terminate().ok());
    // Terminate frees the six table arrays and clears the slots; the parameters and the call
    // record stay until the instance itself is destroyed.
    EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    for (void* slot : b->pwork()) EXPECT_EQ(slot, nullptr);
    b.reset();
    EXPECT_EQ(liveArrayCount(), live);
}

TEST(Skeleton, OneSubsystemSumIsTheScalarZero)
{
    // N = [1], M = [1]: the interaction sum is 1 x 1 zero and the output is B^T * 0 + u.
    auto b = ready({scalar(2), scalar(3), row({1}), row({1}), scalar(1), row({4}), scalar(0), scalar(0)});
    ASSERT_TRUE(b->initializeConditions().ok());
    b->setInput(0, {9});
    b->setInput(1, {5});
    ASSERT_TRUE(b->outputs(0).ok());
    // The state input 9 has no effect, since there is no other subsystem to couple with: 3 * 0 + 5
    // = 5.
    EXPECT_EQ(b->output(1)[0], 5.0);
    ASSERT_TRUE(b->update(0).ok());
    EXPECT_EQ(b->states()[0], 8.0);  // 2 * 4 + the 1 x 1 zero sum
    b->terminate();
}

TEST(Skeleton, KernelFaultReclaimsTemporariesAndKeepsTheTable)
{
    // One subsystem with two states: the output law multiplies B^T (1 x 2) by the 1 x 1 zero sum.
    const auto live = liveArrayCount();
    auto b = ready({eye(2), rows({{1}, {0}}), row({2}), row({1}), scalar(1), row({1, 1}), scalar(0), scalar(0)});
    ASSERT_TRUE(b->initializeConditions().ok());
    const auto stored = liveArrayCount();
    // One subsystem needs 4 slots against 6 for two, which fits two coupling blocks per subsystem
    // plus two more arrays.
    EXPECT_EQ(stored, live + kHostArrays + 4);
    b->setInput(0, {1, 1});
    b->setInput(1, {1});
    CallOutcome out = b->outputs(0);
    EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
    // The product does not treat a 1 x 1 matrix as a scalar factor, so the same law that works
    // with one state fails with two.
    EXPECT_EQ(out.message, "Inner matrix dimensions must agree.");
    // The error call leaves outputs midway, so its temporaries must be reclaimed without touching
    // the stored table, which still belongs to terminate.
    EXPECT_EQ(liveArrayCount(), stored);
    ASSERT_TRUE(b->terminate().ok());
    EXPECT_EQ(liveArrayCount(), live + kHostArrays);
}

TEST(Skeleton, FaultDuringTableBuildLeavesBuiltSlotsToTerminate)
{
    // A_ii singular: inv fails after the coupling blocks and B_ii^T are stored.
    const auto live = liveArrayCount();
    auto b = ready({zeros(2, 2), rows({{1}, {0}}), row({2}), row({1}), scalar(1), row({1, 1}), scalar(0), scalar(0)});
    CallOutcome out = b->initializeConditions();
    EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
    EXPECT_EQ(out.message, "Matrix is singular to working precision.");
    // Two coupling blocks and B_ii^T make 3; the inverse was never stored. Terminate must cope
    // with a partly filled table.
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 3);
    ASSERT_TRUE(b->terminate().ok());
    EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    // The first block must be gone before the loop, because the counts below are compared with the
    // bare baseline.
    b.reset();

    // Every creation in the build failing in turn: nothing leaks either way.
    for (std::uint64_t k = 1; k <= 6; ++k) {
        auto c = ready(params());
        // Armed after ready(), so that only creations in the table build count; the six values of
        // k match its six slots. It is disarmed right after the call, or it could also hit later
        // creations.
        failArrayCreationAfter(k);
        CallOutcome o = c->initializeConditions();
        failArrayCreationAfter(0);
        EXPECT_EQ(o.message, "Out of memory.") << k;
        c->terminate();
        c.reset();
        EXPECT_EQ(liveArrayCount(), live) << k;
    }
}

TEST(Glue, UnservedRequestsAndPlainCalls)
{
    auto b = ready(params());
    CallOutcome out = b->call(BLOCKSIM_REQ_SET_WORK_WIDTHS);
    // An unserved request is reported through the block's error status, unlike the entry calls
    // below, which throw.
    EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorStatus);
    EXPECT_EQ(out.message, "Unexpected call to mdlSetWorkWidths");
    EXPECT_EQ(b->call(BLOCKSIM_REQ_ZERO_CROSSINGS).message, "Unexpected call to mdlZeroCrossings");
    EXPECT_EQ(b->call(99).message, "Unexpected call to an unknown S-function method");

    // A call that is not a host request gets the error call, not a crash.
    mxArray* plain = mxCreateDoubleMatrix(1, 1, mxREAL);
    const mxArray* prhs[1] = {plain};
    EXPECT_THROW(b->library().entry(0, nullptr, 1, prhs), MexError);
    EXPECT_THROW(b->library().entry(0, nullptr, 0, nullptr), MexError);
    mxDestroyArray(plain);
}

// What the glue refuses before any callback runs, each with its own message.
TEST(Glue, RefusesWhatIsNotAHostRequest)
{
    auto b = makeBlock("testblock", params());
    const char* const notHost = "This MEX file is an S-function; it can only be called by a simulation host.";
    const char* const badRecord = "S-function called with a host-call record of an unsupported version.";
    struct RefusalCase {
        const char* name;
        std::uint32_t magic, version;
        bool withRecord;
        const char* message;
    };
    const RefusalCase cases[] = {
        {"bad magic word", BLOCKSIM_HOST_CALL_MAGIC ^ 1u, BLOCKSIM_HOST_CALL_VERSION, true, badRecord},
        {"older version", BLOCKSIM_HOST_CALL_MAGIC, BLOCKSIM_HOST_CALL_VERSION - 1, true, badRecord},
        {"newer version", BLOCKSIM_HOST_CALL_MAGIC, BLOCKSIM_HOST_CALL_VERSION + 1, true, badRecord},
        {"null record", BLOCKSIM_HOST_CALL_MAGIC, BLOCKSIM_HOST_CALL_VERSION, false,
         "S-function called without a block record."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block has not been sized, so its parameter count is still -1. A changed count would
        // show that a callback ran despite the refusal.
        BlocksimHostCall call{c.magic, c.version, BLOCKSIM_REQ_INITIALIZE_SIZES, 0,
                              c.withRecord ? b->record() : nullptr};
        mxArray* wrapped = blocksimCreateHostCallArray(&call);
        const mxArray* prhs[1] = {wrapped};
        // Starts empty, so an entry call that throws nothing fails the comparison below.
        std::string message;
        try {
            b->library().entry(0, nullptr, 1, prhs);
        } catch (const MexError& e) {
            message = e.what();
        }
        mxDestroyArray(wrapped);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(b->numSFcnParams(), -1) << "mdlInitializeSizes ran";
    }

    // Not a host-call array, or no argument at all.
    mxArray* plain = mxCreateDoubleMatrix(1, 1, mxREAL);
    const mxArray* prhs[1] = {plain};
    for (int nrhs : {1, 0}) {
        std::string message;
        try {
            b->library().entry(0, nullptr, nrhs, nrhs == 1 ? prhs : nullptr);
        } catch (const MexError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, notHost) << nrhs;
    }
    mxDestroyArray(plain);
}

TEST(Loader, ThreeDistinctFailuresAndOneLoadPerLibrary)
{
    // The first directory does not exist, so finding the block proves that the search goes on to
    // the second. For a missing block the message must name the path tried in each.
    SFunctionLoader loader({"/nonexistent", fixtureDir()});
    auto first = loader.load("testblock");
    // Loading the same name again must return the same library object while `first` still holds
    // it.
    EXPECT_EQ(loader.load("testblock").get(), first.get());
    try {
        loader.load("missing_block");
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_EQ(e.kind(), LoadError::Kind::NotFound);
        EXPECT_NE(std::string(e.what()).find("/nonexistent/missing_block.so"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(fixtureDir() + "/missing_block.so"), std::string::npos);
    }
    try {
        loader.load("no_entry");
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_EQ(e.kind(), LoadError::Kind::NoEntry);
    }
    // A separator, a dot, an empty name and a leading digit are each rejected as a bad name rather
    // than reported as not found.
    for (const char* name : {"../testblock", "a/b", "testblock.so", "", "9lives"}) {
        try {
            loader.load(name);
            FAIL() << name;
        } catch (const LoadError& e) {
            EXPECT_EQ(e.kind(), LoadError::Kind::BadName) << name;
        }
    }
}

TEST(Loader, CannotOpenGivesTheLoaderReason)
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/blocksim-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/broken.so";
    // The file exists but is no shared library, which separates a failed open from a file that is
    // not found.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("not an ELF file", f);
    std::fclose(f);
    SFunctionLoader loader({dir});
    try {
        loader.load("broken");
        FAIL();
    } catch (const LoadError& e) {
        EXPECT_EQ(e.kind(), LoadError::Kind::CannotOpen);
        EXPECT_NE(std::string(e.what()).find("broken.so"), std::string::npos);
    }
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(Exports, OnlyMexFunction)
{
    // The comparison is with the whole list, so any further symbol the library defines for dynamic
    // linking fails the test.
    EXPECT_EQ(definedDynamicSymbols(fixtureDir() + "/testblock.so"), (std::vector<std::string>{"mexFunction"}));
}

}  // namespace
}  // namespace blocksim::test
