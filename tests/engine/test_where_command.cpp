// Errors and warnings that say where, through the built command: the block's place
// in the model file, what each failing callback leaves in the output, the samples a
// time-varying P covers, CSV files without a header, reversed signals of the wrong
// length, muxes that contain themselves, and counts in the right number.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// Writes small models into a temp folder, runs the built command on them, and compares exit
// status, stdout and stderr, mostly as whole strings. The line and column numbers in the expected
// messages are counted from the model text, so a change to that text, even to its indentation, can
// shift them. Several tests build one model and rerun it with other commands or time options, to
// show which input makes a message appear or go away. The helper here answers whether an output
// file was left behind, which an empty read could not tell apart from an empty file.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// One stateblockTv subsystem: P = [3 0 5] covers the hits t = 0 and 1.
std::string tvModel(int stopTime, const std::string& p)
{
    return "stop_time: " + std::to_string(stopTime) +
           "\nblocks:\n"
           "  - name: s\n"
           "    sfunction: stateblockTv\n"
           "    parameters: [2, 1, \"" +
           p +
           "\", 1, 1, 1, 1, 1, 1, 0, 0]\n"
           "    inputs: [v, s, \"s:1\"]\n"
           "  - {name: v, constant: 0.5}\n";
}

// What the output holds after a failure in each callback (docs/csv-format.md).
TEST(WhereCommand, EachFailingCallbackLeavesItsOutput)
{
    const std::string dir = makeTempDir();
    struct Case {
        const char* callback;
        std::string parameters;  // of one stateblock subsystem
        // Separates a failure that comes before the output file is opened from one that comes
        // after it; csv is compared only when this is true.
        bool fileCreated;
        std::string csv;
    };
    const Case cases[] = {
        {"mdlInitializeSizes", "[[[1, 2]], 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]", false, ""},
        // B = 0 and R' = 0: the gain's inverse is singular when the table is built.
        {"mdlInitializeConditions", "[2, 0, 3, 0, 0, 1, 1, 1, 1, 0, 0]", true, "time,s:0[0],s:1[0]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        const std::string model =
            writeFile(dir, "m.yaml",
                      "stop_time: 3\nblocks:\n  - name: s\n    sfunction: stateblock\n"
                      "    parameters: " +
                          c.parameters + "\n    inputs: [v, s, \"s:1\"]\n  - {name: v, constant: 0.5}\n");
        const std::string out = dir + "/out.csv";
        // The cases share one output path, so a file left by an earlier case would make the exists
        // check below wrong.
        std::remove(out.c_str());
        const ProcessResult r = runProcess(blocksimPath(), {"run", model, "-o", out});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 matches at the start or not at all, so this is a prefix test: the
        // place, block and callback are fixed, while the callback's own wording is left open. 3:5
        // is the name key of the block's list item.
        EXPECT_EQ(r.err.rfind("blocksim: " + model + ":3:5: error in 's' (stateblock) in " + c.callback + ": ", 0), 0u)
            << r.err;
        EXPECT_EQ(exists(out), c.fileCreated);
        if (c.fileCreated) {
            // The header is there without a row: the failure comes after the header is written and
            // before the first hit is logged.
            EXPECT_EQ(readFile(out), c.csv);
        }
    }
}

TEST(WhereCommand, CheckReportsTheSamplesATimeVaryingPCovers)
{
    const std::string dir = makeTempDir();
    // With two columns per sample and a 1x1 block, hit k starts at column 2k. Three columns
    // therefore serve k = 0 (column 0) and k = 1 (column 2), just enough for a stop time of 1.
    const std::string fits = writeFile(dir, "fits.yaml", tvModel(1, "[3 0 5]"));
    ProcessResult r = runProcess(blocksimPath(), {"check", fits});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  P: 3 columns, two per sample: covers 2 samples (t = 0..1)\n"), std::string::npos)
        << r.out;

    // The same P with a last hit at t = 3 needs column 2*3 = 6, counted from zero, hence the 7
    // columns in the message.
    const std::string shortP = writeFile(dir, "short.yaml", tvModel(3, "[3 0 5]"));
    r = runProcess(blocksimPath(), {"check", shortP});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "blocksim: " + shortP +
                  ":5:24: block 's', field 'parameters[2]': P has 3 columns, which cover 2 samples (t = 0..1) at "
                  "two columns per sample, but the last hit is t = 3: it needs 7 columns\n");
    EXPECT_NE(r.out.find("covers 2 samples"), std::string::npos) << "the report comes before the error";

    // Four columns are more than the single hit at t = 0 needs, so the row count is what is wrong
    // here.
    const std::string noRows = writeFile(dir, "rows.yaml", tvModel(0, "zeros(0,4)"));
    r = runProcess(blocksimPath(), {"check", noRows});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: " + noRows +
                         ":5:24: block 's', field 'parameters[2]': P has 0 rows, but the subsystem's Riccati blocks "
                         "are 1x1 (N_i = 1)\n");

    // The examples' P cover their horizons.
    r = runProcess(blocksimPath(), {"check", std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/finite_horizon.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("covers 25 samples (t = 0..24)"), std::string::npos) << r.out;
}

TEST(WhereCommand, SignalFileWithoutHeaderIsAnError)
{
    const std::string dir = makeTempDir();
    writeFile(dir, "saved.csv", "0,0.5\n1,0.25\n");
    const std::string model =
        writeFile(dir, "m.yaml", "stop_time: 1\nblocks:\n  - {name: z, signal: {file: saved.csv}}\nlog: [z]\n");
    const ProcessResult r = runProcess(blocksimPath(), {"run", model});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The message carries two places: 3:30 is the file name's value in the model, and the :1 after
    // the CSV path is the line inside that file. The CSV is named without a folder in the model
    // but reported with the model's folder.
    EXPECT_EQ(r.err, "blocksim: " + model + ":3:30: block 'z', field 'signal.file': " + dir +
                         "/saved.csv:1: header line missing: the first line holds only numbers, but it must name the "
                         "columns (for example time,z0,z1)\n");
}

TEST(WhereCommand, ReversedSignalOfAnotherLengthIsWarnedAbout)
{
    const std::string dir = makeTempDir();
    const std::string head = "blocks:\n  - {name: v, signal: {value: \"[1; 2; 3]\", reverse: true}}\nlog: [v]\n";
    const std::string model = writeFile(dir, "m.yaml", "stop_time: 4\n" + head);
    const std::string warning = "blocksim: warning: " + model +
                                ":3:31: block 'v', field 'signal': reversed signal has 3 rows but the run has 5 hits: "
                                "its last row goes to the first hit, so it lines up with the run only when the two "
                                "are equal\n";
    ProcessResult r = runProcess(blocksimPath(), {"run", model});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    // The rows 1, 2, 3 come out as 3, 2, 1 for t = 0 to 2, and the value 1 is then held for t = 3
    // and 4. The run still succeeds, so the mismatch is a warning and not an error.
    EXPECT_EQ(r.out, "time,v[0]\n0,3\n1,2\n2,1\n3,1\n4,1\n");
    r = runProcess(blocksimPath(), {"check", model});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);

    // Equal counts, also when the command line sets the times: no warning.
    r = runProcess(blocksimPath(), {"run", model, "--stop-time", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = runProcess(blocksimPath(), {"run", model, "--start-time", "2"});
    EXPECT_EQ(r.err, "");
    r = runProcess(blocksimPath(), {"run", model, "--stop-time", "0"});
    // The colon right after "hit" is part of the search, so a plural "hits" would not match.
    EXPECT_NE(r.err.find("reversed signal has 3 rows but the run has 1 hit:"), std::string::npos) << r.err;

    // With an offset n, the rows after it are the ones that must match the hits.
    const std::string offset =
        writeFile(dir, "offset.yaml",
                  "stop_time: 2\nblocks:\n  - {name: v, signal: {value: \"[1; 2; 3; 4]\", reverse: true, offset: 1}}\n"
                  "log: [v]\n");
    // Four rows less the offset of 1 leave three, which equals the hits 0, 1, 2. Stopping at 4
    // below makes five hits, and the warning then gives both the total and the remaining rows.
    r = runProcess(blocksimPath(), {"run", offset});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = runProcess(blocksimPath(), {"run", offset, "--stop-time", "4"});
    EXPECT_NE(r.err.find("reversed signal has 4 rows, 3 after its offset of 1, but the run has 5 hits:"),
              std::string::npos)
        << r.err;
}

TEST(WhereCommand, MuxThatContainsItselfIsAnErrorEvenUnread)
{
    const std::string dir = makeTempDir();
    // The log names just c, so nothing reads the muxes and the error has to come from checking the
    // blocks themselves. In the second case a and b feed each other, and the message names a, the
    // one listed first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  - {name: c, constant: 1}\n  - {name: m, mux: [c, m]}\n",
         ":4:5: block 'm', field 'mux': mux 'm' feeds itself"},
        {"  - {name: c, constant: 1}\n  - {name: a, mux: [c, b]}\n  - {name: b, mux: [a]}\n",
         ":4:5: block 'a', field 'mux': mux 'a' feeds itself"},
    };
    for (const auto& [blocks, message] : cases) {
        SCOPED_TRACE(blocks);
        const std::string model = writeFile(dir, "m.yaml", "stop_time: 1\nblocks:\n" + blocks + "log: [c]\n");
        // Both commands must refuse the model with the same text, and run must do so before it
        // prints a CSV header.
        for (const char* command : {"run", "check"}) {
            const ProcessResult r = runProcess(blocksimPath(), {command, model});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "blocksim: " + model + message + "\n");
        }
    }
}

TEST(WhereCommand, CountsInMessagesAgreeWithTheirNouns)
{
    const std::string dir = makeTempDir();
    writeFile(dir, "short.csv", "a,b\n1,2\n3\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  - {name: z, signal: {file: short.csv}}\n",
         ":3:30: block 'z', field 'signal.file': " + dir + "/short.csv:3: row has 1 cell, the header has 2"},
        {"  - {name: z, constant: [[1, 2], [3]]}\n",
         ":3:34: block 'z', field 'constant': row 2 has 1 element, row 1 has 2"},
        {"  - {name: z, constant: 1}\n  - {name: s, sfunction: stateblock, inputs: [z], parameters: [2, 1, 3, 1, 1, 1, "
         "1, 1, 1, 0, 0]}\n",
         ":4:5: block 's', field 'inputs': S-function 'stateblock' declared 3 input ports, 1 input given"},
    };
    for (const auto& [blocks, message] : cases) {
        SCOPED_TRACE(blocks);
        const std::string model = writeFile(dir, "m.yaml", "stop_time: 2\nblocks:\n" + blocks);
        const ProcessResult r = runProcess(blocksimPath(), {"run", model});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "blocksim: " + model + message + "\n");
    }
}

}  // namespace
}  // namespace blocksim::test
