// The results of plain passes, byte for byte, as the command wrote them when each
// pass still went through model text: running the passes in process, from the same
// values, must not move a bit.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

struct Pinned {
    const char* problem;  // under tests/cli/coordinate_pinned, or the example
    std::vector<std::string> options;
    const char* expected;
    int status;
};

TEST(CoordinatePinned, PlainPassesKeepTheirBits)
{
    const std::string src = BLOCKSIM_TEST_SOURCE_DIR;
    const std::string dir = src + "/tests/cli/coordinate_pinned/";
    const Pinned cases[] = {
        {"examples/coordination.yaml", {}, "example.csv", 0},
        {"coupled4.yaml", {"--tolerance", "1e-14"}, "coupled4_local_jacobi.csv", 0},
        {"coupled4.yaml", {"--tolerance", "1e-14", "--forward", "coupled", "--passes", "30"},
         "coupled4_local_coupled.csv", 1},
        {"coupled4_central.yaml", {"--tolerance", "1e-14"}, "coupled4_central.csv", 0},
        {"coupled4_tv.yaml", {"--tolerance", "1e-14", "--passes", "25"}, "coupled4_tv.csv", 1},
        {"strong3.yaml", {"--relax", "0.26", "--passes", "40"}, "strong3_relaxed.csv", 1},
    };
    for (const Pinned& c : cases) {
        SCOPED_TRACE(std::string(c.problem) + " -> " + c.expected);
        const std::string problem = std::string(c.problem).find('/') != std::string::npos ? src + "/" + c.problem
                                                                                          : dir + c.problem;
        std::vector<std::string> args{"coordinate", problem, "--method", "passes"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, readFile(dir + c.expected));
    }
}

// The default method and the spectrum estimate, on dense and chain (mostly zero)
// couplings, local, central, time-varying and a terminal weight of its own: the
// result, every pass's history row and, where given, the progress text.
struct PinnedRun {
    const char* problem;
    std::vector<std::string> options;
    const char* expected;  // NAME.csv, NAME_history.csv and, when `progress`, NAME.err
    int status;
    bool progress;
};

TEST(CoordinatePinned, IterationsKeepTheirBits)
{
    const std::string src = BLOCKSIM_TEST_SOURCE_DIR;
    const std::string dir = src + "/tests/cli/coordinate_pinned/";
    const PinnedRun cases[] = {
        {"examples/coordination.yaml", {}, "example_gmres", 0, false},
        {"coupled4.yaml", {"--tolerance", "1e-14"}, "coupled4_gmres", 0, false},
        {"coupled4_central.yaml", {}, "coupled4_central_gmres", 0, false},
        {"coupled4_tv.yaml", {}, "coupled4_tv_gmres", 0, false},
        {"strong3.yaml", {}, "strong3_gmres", 0, false},
        {"strong3.yaml", {"--method", "passes", "--estimate"}, "strong3_passes", 1, true},
        {"chain4.yaml", {}, "chain4_gmres", 0, false},
        {"chain4.yaml", {"--method", "passes", "--estimate"}, "chain4_passes", 0, true},
        {"chain4_f.yaml", {"--restart", "5"}, "chain4_f_gmres", 0, false},
        {"chain4_tv.yaml", {}, "chain4_tv_gmres", 0, false},
    };
    for (const PinnedRun& c : cases) {
        SCOPED_TRACE(std::string(c.problem) + " -> " + c.expected);
        TempDir tmp;
        const std::string history = tmp.path() + "/history.csv";
        const std::string problem = std::string(c.problem).find('/') != std::string::npos ? src + "/" + c.problem
                                                                                          : dir + c.problem;
        std::vector<std::string> args{"coordinate", problem, "--history", history};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string name = dir + c.expected;
        EXPECT_EQ(r.out, readFile(name + ".csv"));
        EXPECT_EQ(readFile(history), readFile(name + "_history.csv"));
        if (c.progress) {
            EXPECT_EQ(r.err, readFile(name + ".err"));
        }
    }
}

// The spectrum's estimate and the Krylov cycles share their work vectors: an estimate
// run first must leave the iteration's bits as they are.
TEST(CoordinatePinned, GmresAfterAnEstimateKeepsItsBits)
{
    const std::string dir = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/tests/cli/coordinate_pinned/";
    const Pinned cases[] = {
        {"strong3.yaml", {}, "strong3_gmres", 0},
        {"chain4_f.yaml", {"--restart", "5"}, "chain4_f_gmres", 0},
        {"coupled4_tv.yaml", {}, "coupled4_tv_gmres", 0},
    };
    for (const Pinned& c : cases) {
        SCOPED_TRACE(std::string(c.problem) + " -> " + c.expected);
        TempDir tmp;
        const std::string history = tmp.path() + "/history.csv";
        std::vector<std::string> args{"coordinate", dir + c.problem, "--history", history, "--estimate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("estimate ("), std::string::npos) << r.err;
        EXPECT_EQ(r.out, readFile(dir + c.expected + ".csv"));
        EXPECT_EQ(readFile(history), readFile(dir + c.expected + "_history.csv"));
    }
}

}  // namespace
}  // namespace blocksim::test
