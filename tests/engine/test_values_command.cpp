// Values written as expressions, through the built command.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// Runs the built command on generated models and compares exit status and output text. One test
// reads an example through readText, swaps its literals for equivalent expressions in the string,
// writes the result to a temp folder, and runs both models. The other gives `check` a product that
// cannot be formed. An unreadable example comes back as empty text, so the ASSERTs on the find
// results stop the test before anything is replaced.
std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example's P and B written from their pieces give the same CSV, bit for bit.
TEST(ValuesCommand, ExpressionsGiveTheSameRunAsLiterals)
{
    const std::string source = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/three_subsystems.yaml";
    std::string model = readText(source);
    const std::size_t pStart = model.find("  P: |\n");
    const std::size_t pEnd = model.find("  R: eye(3)\n");
    ASSERT_NE(pStart, std::string::npos);
    ASSERT_NE(pEnd, std::string::npos);
    // The replaced span runs from the P entry up to, but not including, the R entry. P1 to P3
    // stand above the P that joins them.
    model.replace(pStart, pEnd - pStart,
                  "  P1: \"[15.232212525020772 2.1087732883871952; 2.1087732883871952 1.8640793951612511]\"\n"
                  "  P2: \"[3.9854895579406731 0.56291361627291803; 0.56291361627291803 1.7730991089023029]\"\n"
                  "  P3: \"[23.41539888351026 2.8111796106299196; 2.8111796106299196 2.7507514445232402]'\"\n"
                  "  P: blkdiag(P1, P2, P3)\n"
                  "  Bt: B'\n");
    // Each pass rewrites one subsystem's B. The edited list no longer matches the search text, so
    // the next find lands on the following block, and the model needs three such lists. In
    // "parameters: [A, B," the B is at offset 16.
    for (const char* b : {"\"(Bt)'\"", "\"[B zeros(6,0)]\"", "\"-(-B)\""}) {
        const std::size_t use = model.find("parameters: [A, B,");
        ASSERT_NE(use, std::string::npos);
        model.replace(use + 16, 1, b);
    }
    const std::string dir = makeTempDir();
    const std::string path = writeFile(dir, "pieces.yaml", model);

    const ProcessResult want = runProcess(blocksimPath(), {"run", source});
    const ProcessResult got = runProcess(blocksimPath(), {"run", path});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
}

TEST(ValuesCommand, EvaluationErrorIsOneLineWithPositionAndSizes)
{
    const std::string dir = makeTempDir();
    const std::string path = writeFile(dir, "m.yaml",
                                       "stop_time: 1\n"
                                       "workspace:\n"
                                       "  A: eye(2)\n"
                                       "  B: \"[1 2 3]\"\n"
                                       "  C: A*B\n"
                                       "blocks: []\n");
    const ProcessResult r = runProcess(blocksimPath(), {"check", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "blocksim: " + path +
                         ":5:6: field 'workspace.C': dimension mismatch for '*': 2x2 times 1x3 (inner sizes 2 and 1 "
                         "differ) at column 2\n");
}

}  // namespace
}  // namespace blocksim::test
