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

}  // namespace
}  // namespace blocksim::test
