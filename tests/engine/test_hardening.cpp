// Hostile model files and paths against the built command: each case is a fault
// once found and must stay mended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// A chain of muxes `depth` deep over a constant, feeding a direct-feedthrough
// input of a stateblock and logged at its far end.
std::string muxChain(int depth)
{
    std::string text = "stop_time: 2\nblocks:\n  - {name: v, constant: 0.5}\n  - {name: m0, mux: [v]}\n";
    for (int k = 1; k < depth; ++k) {
        text += "  - {name: m" + std::to_string(k) + ", mux: [m" + std::to_string(k - 1) + "]}\n";
    }
    const std::string last = "m" + std::to_string(depth - 1);
    text += "  - name: s\n    sfunction: stateblock\n    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]\n";
    text += "    inputs: [" + last + ", s, \"s:1\"]\n";
    text += "log: [" + last + ", s]\n";
    return text;
}

TEST(Hardening, DeepMuxChainNeedsNoDeepStack)
{
    // Deeper than the call stack held when resolution and ordering recursed per level.
    const TempDir temp;
    const std::string model = writeFile(temp.path(), "chain.yaml", muxChain(20000));
    const ProcessResult run = runBlocksim({"run", model});
    EXPECT_EQ(run.status, 0) << run.err;
    const Csv csv = parseCsv(run.out);
    ASSERT_EQ(csv.rows.size(), 3u);
    EXPECT_EQ(csv.header[1], "m19999[0]");
    EXPECT_EQ(csv.rows[0][1], 0.5);
    const ProcessResult check = runBlocksim({"check", model});
    EXPECT_EQ(check.status, 0) << check.err;
}

}  // namespace
}  // namespace blocksim::test
