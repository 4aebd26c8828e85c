// The blocksim command end to end: the built command on small model files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/simulation.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// One stateblock subsystem: A = 2, B = 1, P = 3, R = 1, Q2ui = 1, x0 = 1, v = 0.5.
const char* const kOneState = R"(stop_time: 3
blocks:
  - name: s
    sfunction: stateblock
    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";

// Replaces the first occurrence only. A search text that is missing marks the test as failed but
// returns the text unchanged, so a change to kOneState shows up here and not just as a puzzling
// mismatch later.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One wrong input and what the command must answer. An empty stderrLine means that the wording is
// not compared; the status and the form of the message still are.
struct BadCase {
    const char* name;
    std::string model;  // empty: no file written, the path does not exist
    std::vector<std::string> extraArgs;
    int status;
    std::string stderrLine;  // the whole line, with FILE standing for the model's path
};

// Runs the command once for each case and checks the status, an empty standard output and the form
// of standard error. Status 2 goes with errors the host finds, status 1 with the case in which the
// block itself reports an error.
TEST(RunCommand, BadInputGetsOneLineAndItsStatus)
{
    // Input 0 of each stateblock is direct feedthrough: s1 reads s2's second output through the
    // mux, and s2 reads s1's second output. Neither can be computed first. The expected message
    // names the two S-function blocks and leaves out the mux between them.
    const std::string loop = R"(stop_time: 3
blocks:
  - name: s1
    sfunction: stateblock
    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [m2, s1, "s1:1"]
  - name: s2
    sfunction: stateblock
    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: ["s1:1", s2, "s2:1"]
  - {name: m2, mux: ["s2:1"]}
)";
    // Positions count from 1 and point at the offending item where there is one. For the port out
    // of range, "inputs: [v, s, " ends at column 19 after the indent of 4, so the reference starts
    // at column 20. A wrong parameter count has no single item and points at the block.
    const BadCase cases[] = {
        {"unreadable file", "", {}, 2, "blocksim: FILE: cannot read model file: No such file or directory"},
        {"bad YAML",
         "stop_time: 3\nblocks: [\n",
         {},
         2,
         "blocksim: FILE:3:1: bad YAML: end of sequence flow not found"},
        {"missing stop time",
         replaced(kOneState, "stop_time: 3\n", ""),
         {},
         2,
         "blocksim: FILE:1:1: missing field 'stop_time'"},
        {"unknown field",
         replaced(kOneState, "    inputs:", "    bogus: 1\n    inputs:"),
         {},
         2,
         "blocksim: FILE:6:5: block 's': unknown field 'bogus'"},
        {"unknown block",
         replaced(kOneState, "[v, s,", "[w, s,"),
         {},
         2,
         "blocksim: FILE:6:14: block 's', field 'inputs[0]': unknown block 'w'"},
        {"port out of range",
         replaced(kOneState, "\"s:1\"]", "\"s:2\"]"),
         {},
         2,
         "blocksim: FILE:6:20: block 's', field 'inputs[2]': output port 2 of block 's' does not exist (stateblock "
         "has 2 output ports)"},
        {"path as S-function",
         replaced(kOneState, "sfunction: stateblock", "sfunction: ../lib/stateblock"),
         {},
         2,
         "blocksim: FILE:4:16: block 's', field 'sfunction': a path or bad name is not allowed: '../lib/stateblock'; "
         "give a plain identifier, the S-function search path finds the library"},
        {"non-numeric matrix", replaced(kOneState, "[2, 1, 3,", "[\"[1 x]\", 1, 3,"), {}, 2, ""},
        {"ragged matrix", replaced(kOneState, "[2, 1, 3,", "[\"[1 2; 3]\", 1, 3,"), {}, 2, ""},
        {"width mismatch",
         replaced(kOneState, "constant: 0.5", "constant: [1, 2]"),
         {},
         2,
         "blocksim: FILE:6:14: block 's', field 'inputs[0]': width mismatch: signal 'v' has 2 elements, input port 0 "
         "of S-function 'stateblock' expects 1"},
        {"algebraic loop",
         loop,
         {},
         2,
         "blocksim: FILE: algebraic loop through direct-feedthrough input ports: 's2' -> 's1' -> 's2'"},
        {"parameter count",
         replaced(kOneState, "1, 0, 0]", "1, 0]"),
         {},
         2,
         "blocksim: FILE:3:5: block 's', field 'parameters': S-function 'stateblock' expects 11 parameters, 10 given"},
        {"stop before start",
         kOneState,
         {"--start-time", "5"},
         2,
         "blocksim: FILE: field 'stop_time': stop time 3 is before the start time 5"},
        {"non-integer time",
         replaced(kOneState, "stop_time: 3", "stop_time: 1.5"),
         {},
         2,
         "blocksim: FILE:1:12: field 'stop_time': must be a whole number, got '1.5'"},
        {"non-finite time", replaced(kOneState, "stop_time: 3", "stop_time: .inf"), {}, 2, ""},
        {"bad time option",
         kOneState,
         {"--stop-time=x"},
         2,
         "blocksim: option '--stop-time' needs a whole number of samples, got 'x'"},
        {"unknown option", kOneState, {"--bogus"}, 2, "blocksim: unknown option '--bogus'"},
        {"option without value", kOneState, {"-o"}, 2, "blocksim: option '-o' needs a value"},
        {"block error status",
         replaced(kOneState, "[2, 1, 3,", "[[[1, 2]], 1, 3,"),
         {},
         1,
         "blocksim: FILE:3:5: error in 's' (stateblock) in mdlInitializeSizes: Matrix A must be square."},
        {"too many ports", replaced(kOneState, "1, 0, 0]", "1, 1e6, 0]"), {}, 2, ""},
    };
    const std::string dir = makeTempDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/model.yaml";
        // The model path is the same for each case, so an earlier file must go; otherwise the case
        // without a model would read a leftover one.
        std::remove(path.c_str());
        if (!c.model.empty()) writeFile(dir, "model.yaml", c.model);
        std::vector<std::string> args = {"run", path};
        // The extra arguments come after the model, which leaves "-o" as the last word with no
        // value behind it.
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        ProcessResult r = runProcess(blocksimPath(), args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "") << "nothing but CSV on standard output, and no CSV before the run starts";
        ASSERT_FALSE(r.err.empty());
        // One line, and after a block's own error one note naming what it was given.
        const std::string first = r.err.substr(0, r.err.find('\n') + 1);
        const std::string note = r.err.substr(first.size());
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << r.err;
        // An error raised by the block while it sets its sizes is followed by one note about its
        // parameters. An error found by the host must stand alone.
        if (c.status == 1) {
            EXPECT_EQ(note.rfind("blocksim: note: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(note, "") << r.err;
        }
        EXPECT_EQ(r.err.rfind("blocksim: ", 0), 0u) << r.err;
        if (!c.stderrLine.empty()) {
            std::string expected = c.stderrLine;
            // The path lies in a temporary directory, so it is put in at run time. Messages about
            // options do not name the model, and those are compared as they stand.
            auto at = expected.find("FILE");
            if (at != std::string::npos) expected.replace(at, 4, path);
            EXPECT_EQ(first, expected + "\n");
        }
    }
}

// Checks the help of each subcommand and the answers to mistyped commands, options and riccati
// modes. Standard error is compared whole, so help must leave it empty and a slip must give
// exactly one message.
TEST(RunCommand, EveryCommandAnswersHelpAndSlipsGetTheNearestName)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;                  // the beginning of standard output
        std::string err;                       // the whole of standard error
        std::vector<std::string> listed = {};  // options the usage must name
    };
    const std::vector<std::string> runOptions = {
        "-o",          "--output",         "--output-file", "--format",  "--mat-version",    "--start-time",
        "--stop-time", "--sfunction-path", "--log-calls",   "--threads", "--workspace-file", "--max-elements"};
    const std::vector<std::string> checkOptions = {"--sfunction-path", "--max-elements"};
    const std::vector<std::string> riccatiOptions = {
        "--A",    "--B",     "--Q",      "--R",      "--F",     "--N",     "--M",     "--horizon", "--order",
        "--gain", "--poles", "--report", "--format", "--model", "--write", "--entry", "-o",        "--mat-version"};
    const std::vector<std::string> plotOptions = {"-o",      "--output", "--output-file", "--panel", "--signals",
                                                  "--title", "--ylabel", "--steps",       "--lines"};
    const std::vector<std::string> coordinateOptions = {
        "-o",        "--passes",       "--tolerance",   "--relax",         "--forward",
        "--history", "--write-models", "--centralised", "--sfunction-path"};
    // The model and result files named here are not created. The answer must still be about the
    // mistyped option, so options have to be checked before a file is opened. Words with no near
    // match, such as "frobnicate", "lyap" and "--x", must get no suggestion.
    const std::vector<Case> cases = {
        {{"run", "--help"}, 0, "usage:\n  blocksim run MODEL", "", runOptions},
        {{"run", "-h"}, 0, "usage:\n  blocksim run MODEL", "", runOptions},
        {{"check", "--help"}, 0, "usage:\n  blocksim check MODEL", "", checkOptions},
        {{"check", "-h"}, 0, "usage:\n  blocksim check MODEL", "", checkOptions},
        {{"riccati", "--help"}, 0, "usage:\n  blocksim riccati", "", riccatiOptions},
        {{"riccati", "-h"}, 0, "usage:\n  blocksim riccati", "", riccatiOptions},
        {{"plot", "--help"}, 0, "usage:\n  blocksim plot", "", plotOptions},
        {{"plot", "-h"}, 0, "usage:\n  blocksim plot", "", plotOptions},
        {{"coordinate", "--help"}, 0, "usage:\n  blocksim coordinate", "", coordinateOptions},
        {{"coordinate", "-h"}, 0, "usage:\n  blocksim coordinate", "", coordinateOptions},
        {{"--help"}, 0, "usage:\n", "", {"--threads", "--workspace-file", "--format", "--mat-version"}},
        {{"-h"}, 0, "usage:\n", ""},
        {{"--versoin"},
         2,
         "",
         "blocksim: unknown command '--versoin'; did you mean '--version'? (see blocksim --help)\n"},
        {{"rnu", "m.yaml"}, 2, "", "blocksim: unknown command 'rnu'; did you mean 'run'? (see blocksim --help)\n"},
        {{"frobnicate"}, 2, "", "blocksim: unknown command 'frobnicate' (see blocksim --help)\n"},
        {{"run", "m.yaml", "--stop-tme", "3"},
         2,
         "",
         "blocksim: unknown option '--stop-tme'; did you mean '--stop-time'?\n"},
        {{"run", "m.yaml", "--thread", "2"}, 2, "", "blocksim: unknown option '--thread'; did you mean '--threads'?\n"},
        {{"check", "m.yaml", "--sfunction-pth", "."},
         2,
         "",
         "blocksim: unknown option '--sfunction-pth'; did you mean '--sfunction-path'?\n"},
        {{"riccati", "dare", "--gian"}, 2, "", "blocksim: unknown option '--gian'; did you mean '--gain'?\n"},
        {{"riccati", "daer"},
         2,
         "",
         "blocksim: riccati takes 'dare' or 'series'; did you mean 'dare'? (see blocksim riccati --help)\n"},
        {{"riccati", "lyap"}, 2, "", "blocksim: riccati takes 'dare' or 'series' (see blocksim riccati --help)\n"},
        {{"plot", "r.csv", "-o", "r.svg", "--panle", "x"},
         2,
         "",
         "blocksim: unknown option '--panle'; did you mean '--panel'?\n"},
        {{"plot", "r.csv", "-o", "r.svg", "--titel", "x"},
         2,
         "",
         "blocksim: unknown option '--titel'; did you mean '--title'?\n"},
        {{"coordinate", "p.yaml", "--pases", "3"},
         2,
         "",
         "blocksim: unknown option '--pases'; did you mean '--passes'?\n"},
        {{"run", "m.yaml", "--x"}, 2, "", "blocksim: unknown option '--x'\n"},
    };
    for (const auto& c : cases) {
        // The label is made of the first two arguments at most, enough to tell which command
        // failed.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ProcessResult r = runProcess(blocksimPath(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        if (c.status == 0) {
            EXPECT_NE(r.out.find("--"), std::string::npos) << "the usage lists the options";
        }
        for (const auto& option : c.listed) {
            // The name must be set off on both sides, by a space, bracket, comma or line end.
            // Otherwise "--output" would be found inside "--output-file", and an option missing
            // from the usage would go unnoticed.
            const bool named = r.out.find(" " + option + " ") != std::string::npos ||
                               r.out.find("[" + option + " ") != std::string::npos ||
                               r.out.find("[" + option + "]") != std::string::npos ||
                               r.out.find(" " + option + ",") != std::string::npos ||
                               r.out.find(" " + option + "\n") != std::string::npos;
            EXPECT_TRUE(named) << option << " is not in the usage";
        }
        EXPECT_EQ(r.err, c.err);
    }
}

// A block's parameter error keeps its line and gets one note: each parameter's position,
// its text or workspace name and its size, so "must be a vector" can be traced to x0.
TEST(RunCommand, ABlockErrorIsFollowedByANoteOfItsParameters)
{
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "m.yaml", R"(stop_time: 3
workspace:
  A: 2
  x0: "[1 2; 3 4]"
blocks:
  - name: s
    sfunction: stateblock
    parameters: [A, 1, 3, 1, 1, 1, 1, 1, x0, 0, "zeros(1, 1) + 0.5"]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)");
    // Both commands size the blocks, and the error arises in mdlInitializeSizes, so run and check
    // must give the same two messages.
    for (const char* command : {"run", "check"}) {
        SCOPED_TRACE(command);
        const ProcessResult r = runProcess(blocksimPath(), {command, model});
        EXPECT_EQ(r.status, 1);
        // The parameter at fault is x0, a 2x2 matrix where a vector is needed. In the note a
        // workspace name stands bare, while literals and expressions are quoted. The error points
        // at the block (6:5) and the note at its first parameter (8:18).
        EXPECT_EQ(r.err, "blocksim: " + model +
                             ":6:5: error in 's' (stateblock) in mdlInitializeSizes: Initial conditions must be a "
                             "vector.\n"
                             "blocksim: note: " +
                             model +
                             ":8:18: parameters of 's': [0] A 1x1, [1] '1' 1x1, [2] '3' 1x1, [3] '1' 1x1, [4] '1' 1x1, "
                             "[5] '1' 1x1, [6] '1' 1x1, [7] '1' 1x1, [8] x0 2x2, [9] '0' 1x1, [10] 'zeros(1, 1) + "
                             "0.5' 1x1\n");
    }
}

// A mistyped S-function is answered with the nearest library on the search path.
TEST(RunCommand, AMistypedSFunctionGetsTheNearestName)
{
    const std::string dir = makeTempDir();
    const std::string model =
        writeFile(dir, "m.yaml", replaced(kOneState, "sfunction: stateblock", "sfunction: stateblok"));
    const ProcessResult r = runProcess(blocksimPath(), {"check", model});
    EXPECT_EQ(r.status, 2);
    // The list of paths tried depends on the machine, so the message is checked by its beginning
    // here and by its end below.
    EXPECT_EQ(
        r.err.rfind(
            "blocksim: " + model + ":4:16: block 's', field 'sfunction': S-function 'stateblok' not found (tried ", 0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find("stateblok.so); did you mean 'stateblock'?\n"), std::string::npos) << r.err;
}

TEST(RunCommand, RowsBeforeARunTimeErrorStayInTheOutput)
{
    // P = [3 0 5] serves t = 0 and 1; the cut for t = 2 lies outside P.
    const std::string dir = makeTempDir();
    const std::string model =
        writeFile(dir, "tv.yaml",
                  replaced(replaced(kOneState, "stateblock", "stateblockTv"), "[2, 1, 3,", "[2, 1, \"[3 0 5]\","));
    const std::string out = dir + "/out.csv";
    ProcessResult r = runProcess(blocksimPath(), {"run", model, "--output", out});
    EXPECT_EQ(r.status, 1);
    // Warned before the first hit, as check would refuse it; the run still goes until the block fails.
    EXPECT_EQ(r.err, "blocksim: warning: " + model +
                         ":5:24: block 's', field 'parameters[2]': P has 3 columns, which cover 2 samples (t = 0..1) "
                         "at two columns per sample, but the last hit is t = 3: it needs 7 columns\n"
                         "blocksim: " +
                         model +
                         ":3:5: error in 's' (stateblockTv) at t=2 in mdlOutputs: Submatrix borders exceed matrix "
                         "dimensions.\n");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    Csv csv = parseCsv(text.str());
    ASSERT_EQ(csv.rows.size(), 2u);
    EXPECT_EQ(csv.header, (std::vector<std::string>{"time", "s:0[0]", "s:1[0]"}));
    EXPECT_EQ(csv.rows[0][1], 1.0);
    // At t = 0 P is 3, so the gain is 3 * 2 / (1 + 1 + 3) = 1.2 and the control is -1.2 * 1 + 0.5
    // = -0.7. The next state is 2 * 1 - 0.7 = 1.3.
    EXPECT_NEAR(csv.rows[0][2], -0.7, 1e-15);
    EXPECT_NEAR(csv.rows[1][1], 1.3, 1e-15);
    // At t = 1 P is 5, so the gain is 5 * 2 / (1 + 1 + 5) = 10/7 and the control is -13/7 + 1/2 =
    // -19/14.
    EXPECT_NEAR(csv.rows[1][2], -19.0 / 14.0, 1e-15);

    // The same to standard output, and through the aliases.
    for (const char* alias : {"-o", "--output-file"}) {
        ProcessResult s = runProcess(blocksimPath(), {"run", model, std::string(alias) + "=" + out});
        // The short option is run again with its value as a separate word, and that result
        // replaces the one from the "=" form. Status 1 is the right answer for both aliases, since
        // this model fails at t = 2.
        if (std::string(alias) == "-o") s = runProcess(blocksimPath(), {"run", model, alias, out});
        EXPECT_EQ(s.status, 1) << alias;
    }
    // Without an output option the same two rows go to standard output, although the run ends in
    // an error.
    ProcessResult toStdout = runProcess(blocksimPath(), {"run", model});
    EXPECT_EQ(parseCsv(toStdout.out).rows.size(), 2u);
}

// Independent stacked recursion of the example: x(k+1) = A x + B u, u_i = -K_i x_i,
// K_i = (R_ii + Q2ui_ii + B_ii' P_ii B_ii)^-1 B_ii' P_ii A_ii, every subsystem 2 states and 1 control.
TEST(RunCommand, CoupledThreeSubsystemsMatchTheStackedRecursion)
{
    ProcessResult r =
        runProcess(blocksimPath(), {"run", std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/three_subsystems.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(r.out);
    // One column for the time, six for the states and three for the controls.
    ASSERT_EQ(csv.header.size(), 10u);

    // Subsystem i owns rows and columns 2i and 2i + 1 of A and column i of B. The entries outside
    // its own blocks are the couplings; they enter the next state but not the gains.
    const double A[6][6] = {{1.02, 0.1, 0.03, 0, 0, 0.02},  {0, 0.95, 0, 0.04, 0, 0},      {0.02, 0, 0.9, 0.2, 0.03, 0},
                            {0, 0.03, -0.1, 1.01, 0, 0.02}, {0, 0.02, 0, 0.03, 1.0, 0.05}, {0.04, 0, 0, 0, 0.05, 0.97}};
    const double B[6][3] = {{0, 0.02, 0}, {1, 0, 0}, {0, 0.1, 0}, {0.03, 1, 0}, {0, 0, 0}, {0, 0.01, 0.5}};
    const double P[3][2][2] = {{{15.232212525020772, 2.1087732883871952}, {2.1087732883871952, 1.8640793951612511}},
                               {{3.9854895579406731, 0.56291361627291803}, {0.56291361627291803, 1.7730991089023029}},
                               {{23.41539888351026, 2.8111796106299196}, {2.8111796106299196, 2.7507514445232402}}};
    double K[3][2];
    for (int i = 0; i < 3; ++i) {
        const double b0 = B[2 * i][i], b1 = B[2 * i + 1][i];
        // These are the two elements of P_ii B_ii. P_ii is symmetric, so they also serve as the
        // row B_ii' P_ii in the gain.
        const double pb0 = P[i][0][0] * b0 + P[i][0][1] * b1, pb1 = P[i][1][0] * b0 + P[i][1][1] * b1;
        // With one control per subsystem the inverse is a plain division. The terms 1.0 and 0.0
        // are R_ii and Q2ui_ii.
        const double s = 1.0 / (1.0 + 0.0 + b0 * pb0 + b1 * pb1);
        for (int c = 0; c < 2; ++c) K[i][c] = s * (pb0 * A[2 * i][2 * i + c] + pb1 * A[2 * i + 1][2 * i + c]);
    }
    double x[6] = {1, -0.5, -0.8, 0.3, 0.5, 1};
    // Each row is compared with the state and control of the recursion at the same hit, and the
    // state is moved on afterwards. The first row is therefore checked against the initial state
    // itself.
    for (const auto& row : csv.rows) {
        double u[3];
        for (int i = 0; i < 3; ++i) u[i] = -(K[i][0] * x[2 * i] + K[i][1] * x[2 * i + 1]);
        // The states stand in columns 1 to 6 and the controls in 7 to 9. The tolerance is relative
        // for large values and close to 1e-12 for values near zero, where a purely relative one
        // would be too strict.
        for (int e = 0; e < 6; ++e)
            EXPECT_NEAR(row[1 + static_cast<std::size_t>(e)], x[e], 1e-12 * (1 + std::fabs(x[e])));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(row[7 + static_cast<std::size_t>(i)], u[i], 1e-12 * (1 + std::fabs(u[i])));
        double next[6];
        // The whole next state is built from the old one and copied over at the end. Updating x in
        // place would feed new elements into the rows still to be computed.
        for (int r0 = 0; r0 < 6; ++r0) {
            next[r0] = 0;
            for (int c = 0; c < 6; ++c) next[r0] += A[r0][c] * x[c];
            for (int c = 0; c < 3; ++c) next[r0] += B[r0][c] * u[c];
        }
        std::copy(next, next + 6, x);
    }
    // By now x is one step past the last row. Its first element started at 1, so this shows that
    // the controlled system settles and that the comparison did not run on a growing state.
    EXPECT_LT(std::fabs(x[0]), 0.05);
}

TEST(RunCommand, AllFourBlocksInOneModel)
{
    // Two subsystems of one state and one control; each block kind on subsystem 1 or 2.
    const std::string model = R"(stop_time: 2
workspace:
  A: "[0.9 0.1; 0.05 0.8]"
  B: "[1 0; 0 1]"
  P: "[2 0; 0 3]"
  PTv: "[2 0 2 0 2 0]"
  I2: eye(2)
  Z2: zeros(2,2)
  N: "[1 1]"
  M: "[1 1]"
blocks:
  - {name: st, sfunction: stateblock, parameters: [A, B, P, I2, Z2, N, M, 1, 1, 0, 0], inputs: [v, x, u]}
  - {name: stv, sfunction: stateblockTv, parameters: [A, B, "[3 0 3 0 3 0]", I2, Z2, N, M, 2, -1, 0, 0], inputs: [v, x, u]}
  - {name: ad, sfunction: adjblock, parameters: [A, B, P, I2, Z2, I2, Z2, N, M, 1, 0, 0, 0], inputs: [x2, x, u, u]}
  - {name: adtv, sfunction: adjblockTv, parameters: [A, B, PTv, I2, Z2, I2, Z2, N, M, 2, 0, 0, 0], inputs: [x2, x, u, u]}
  - {name: v, constant: 0}
  - {name: x2, constant: [0, 0]}
  - {name: x, mux: [st, stv]}
  - {name: u, mux: ["st:1", "stv:1"]}
)";
    const std::string dir = makeTempDir();
    ProcessResult r = runProcess(blocksimPath(), {"run", writeFile(dir, "four.yaml", model)});
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(r.out);
    // The model has no log field. The columns are then both output ports of each S-function block
    // in the order of declaration, and the constants and muxes are left out.
    EXPECT_EQ(csv.header, (std::vector<std::string>{"time", "st:0[0]", "st:1[0]", "stv:0[0]", "stv:1[0]", "ad:0[0]",
                                                    "ad:1[0]", "adtv:0[0]", "adtv:1[0]"}));
    ASSERT_EQ(csv.rows.size(), 3u);
    // Only finiteness is checked here, not the values: the point is that the four kinds of block
    // can be connected and run together.
    for (const auto& row : csv.rows)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
}

// A fixture whose mdlUpdate fails at t = 2: the row of that hit was logged
// between the outputs and the updates, so it is in the output.
TEST(RunCommand, RowOfAHitWhoseUpdateFailsStaysInTheOutput)
{
    // The fixture library lies outside the usual place, so its directory is passed with
    // --sfunction-path. The stop time is 4, which puts the failure at t = 2 well inside the run.
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "fault.yaml", R"(stop_time: 4
blocks:
  - {name: f, sfunction: updatefault, parameters: [0, 0, 1, 1, 1, 10, 0, 0]}
)");
    ProcessResult r = runProcess(blocksimPath(), {"run", model, "--sfunction-path", BLOCKSIM_TEST_FIXTURE_DIR});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is one message: a failure at run time has no parameter note,
    // unlike one in mdlInitializeSizes.
    EXPECT_EQ(r.err,
              "blocksim: " + model + ":3:5: error in 'f' (updatefault) at t=2 in mdlUpdate: Update fails at t = 2.\n");
    // The row for t = 2 must be there although the run failed at that hit, and no row for t = 3
    // may follow.
    EXPECT_EQ(r.out, "time,f:0[0],f:1[0]\n0,10,10\n1,11,11\n2,12,12\n");
}

// Every number with the 17 significant digits that read back exactly.
TEST(RunCommand, NumbersKeepAllSeventeenDigits)
{
    const std::string dir = makeTempDir();
    const std::string logged = writeFile(dir, "logged.yaml", R"(stop_time: 0
blocks:
  - {name: c, constant: [0.1, 1e21, 1e-6, -0, 0.3, 5e-324, 123456789012345678]}
  - {name: w, constant: [100000, 999999999999999, 1e15, 1000000000000001, 1e16, -7, 9007199254740993, 1e17, 4503599627370495.5]}
log: [c, w]
)");
    // Stop time 0 still gives one hit, so a single row carries all the values.
    ProcessResult r = runProcess(blocksimPath(), {"run", logged});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text follows the rule of 17 significant digits: 1e16 has 17 digits and is written out,
    // while 1e17 would need 18 and takes an exponent. Negative zero keeps its sign.
    // 9007199254740993 lies between two doubles and is already ...992 once it has been read.
    EXPECT_EQ(r.out, "time,c[0],c[1],c[2],c[3],c[4],c[5],c[6],w[0],w[1],w[2],w[3],w[4],w[5],w[6],w[7],w[8]\n"
                     "0,0.10000000000000001,1e+21,9.9999999999999995e-07,-0,0.29999999999999999,"
                     "4.9406564584124654e-324,1.2345678901234568e+17,"
                     "100000,999999999999999,1000000000000000,1000000000000001,10000000000000000,-7,"
                     "9007199254740992,1e+17,4503599627370495.5\n");
}

// --digits shortest: "0.8", not "0.80000000000000004"; still the same doubles.
TEST(RunCommand, DigitsShortestPrintsTheShortestTextThatReadsBack)
{
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "m.yaml", R"(stop_time: 1
blocks:
  - {name: c, constant: [0.8, 0.1, 1e-7, -0, 100000, .inf]}
log: [c]
)");
    const ProcessResult shortest = runProcess(blocksimPath(), {"run", model, "--digits", "shortest"});
    ASSERT_EQ(shortest.status, 0) << shortest.err;
    // Shortest goes by the length of the text, so 100000 becomes 1e+05, five characters instead of
    // six. The full form further down keeps 100000.
    EXPECT_EQ(shortest.out, "time,c[0],c[1],c[2],c[3],c[4],c[5]\n"
                            "0,0.8,0.1,1e-07,-0,1e+05,Inf\n1,0.8,0.1,1e-07,-0,1e+05,Inf\n");
    const ProcessResult full = runProcess(blocksimPath(), {"run", model, "--digits=full"});
    ASSERT_EQ(full.status, 0) << full.err;
    // Full is the default, so naming it must change nothing. This call also covers the form that
    // joins option and value with "=".
    EXPECT_EQ(full.out, runProcess(blocksimPath(), {"run", model}).out);
    EXPECT_NE(full.out.find("0,0.80000000000000004,0.10000000000000001,9.9999999999999995e-08,-0,100000,Inf\n"),
              std::string::npos)
        << full.out;
    const ProcessResult bad = runProcess(blocksimPath(), {"run", model, "--digits", "short"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "blocksim: option '--digits' takes 'full' or 'shortest', got 'short'\n");
    // The option has no meaning for a MAT file and is refused instead of being ignored. The format
    // follows from the .mat ending, as no --format is given.
    const ProcessResult mat =
        runProcess(blocksimPath(), {"run", model, "-o", dir + "/out.mat", "--digits", "shortest"});
    EXPECT_EQ(mat.status, 2);
    EXPECT_EQ(mat.err, "blocksim: option '--digits' sets how a CSV spells its numbers; a MAT file keeps every bit\n");
}

// A run's CSV read back gives the very bits the blocks put out in-process.
TEST(RunCommand, CsvReadsBackToTheOutputBits)
{
    // Runs each example twice, once through the command and once in-process, and compares the
    // numbers bit by bit. A digit lost in writing or reading the CSV would show here.
    for (const char* name : {"three_subsystems.yaml", "disturbance_tv_adjoint.yaml"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/" + name;
        ProcessResult r = runProcess(blocksimPath(), {"run", path});
        ASSERT_EQ(r.status, 0) << r.err;
        const Csv csv = parseCsv(r.out);

        std::vector<std::vector<double>> rows;
        Simulation sim(loadModelFile(path), {});
        // The calls follow the life of a simulation: sizes first, then the connections that depend
        // on them, then the initial values, and only then the hits.
        sim.size();
        sim.connect();
        sim.initialize();
        // The callback gets pointers to the signals, so the values are copied out during the call,
        // before later hits can change what they point to. The time goes first to match column 0
        // of the CSV.
        sim.runHits(sim.hitCount(), [&rows](double t, const std::vector<const double*>& values) {
            rows.push_back({t});
            for (const double* v : values) rows.back().push_back(*v);
        });
        sim.terminate();
        EXPECT_EQ(csv.header, sim.logHeader());
        ASSERT_EQ(csv.rows.size(), rows.size());
        std::size_t inexact = 0;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            ASSERT_EQ(csv.rows[k].size(), rows[k].size()) << k;
            for (std::size_t e = 0; e < rows[k].size(); ++e)
                if (std::memcmp(&csv.rows[k][e], &rows[k][e], sizeof(double)) != 0) ++inexact;
        }
        EXPECT_EQ(inexact, 0u);
    }
}

TEST(RunCommand, CheckShowsDeclaredPorts)
{
    // The declared-sizes examples: n = 4, m = 2, N = [2 2], M = [1 1], subsystem 2,
    // the adjoint block with switch 1 and two optional inputs, the state block plain.
    const std::string model = R"(stop_time: 0
workspace:
  I4: eye(4)
  B: zeros(4,2)
  I2: eye(2)
blocks:
  - {name: adj, sfunction: adjblock, parameters: [I4, B, I4, I2, I4, I4, I2, "[2 2]", "[1 1]", 2, "[0 0]", 2, 1],
     inputs: [x, x, u, u, x, o, o]}
  - {name: st, sfunction: stateblock, parameters: [I4, B, I4, I2, I2, "[2 2]", "[1 1]", 2, "[0 0]", 0, 0],
     inputs: [v, x, u]}
  - {name: x, constant: [0, 0, 0, 0]}
  - {name: u, constant: [0, 0]}
  - {name: o, constant: [0, 0]}
  - {name: v, constant: 0}
)";
    const std::string dir = makeTempDir();
    ProcessResult r = runProcess(blocksimPath(), {"check", writeFile(dir, "check.yaml", model)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& out = r.out;
    // Cuts out the report of one block, from its heading to the next heading or the end of the
    // output. Without this, a line from the other block could satisfy a check. The end is moved by
    // one to keep the last newline, which the searched lines include.
    auto section = [&](const std::string& name) {
        auto start = out.find("block " + name + " (");
        EXPECT_NE(start, std::string::npos);
        auto end = out.find("\nblock ", start + 1);
        return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    };
    const std::string adj = section("adj");
    EXPECT_NE(adj.find("  parameters: 13\n"), std::string::npos);
    EXPECT_NE(adj.find("  states: 2 discrete, 0 continuous\n"), std::string::npos);
    // Four regular inputs, one more because the last parameter is 1, and the two optional ones
    // make 7.
    EXPECT_NE(adj.find("  input ports: 7\n"), std::string::npos);
    EXPECT_NE(adj.find("    0   width 4     feedthrough no  <- x\n"), std::string::npos);
    EXPECT_NE(adj.find("    4   width 4     feedthrough yes <- x\n"), std::string::npos);
    EXPECT_NE(adj.find("    6   width 2     feedthrough yes <- o\n"), std::string::npos);
    // An output line ends right after the width, while an input line goes on with its feedthrough.
    // The newline in the search text therefore keeps input port 1 from matching.
    EXPECT_NE(adj.find("    1   width 1\n"), std::string::npos);
    EXPECT_NE(adj.find("  PWork: 17\n"), std::string::npos);
    const std::string st = section("st");
    EXPECT_NE(st.find("  input ports: 3\n"), std::string::npos);
    // Only v passes straight through the state block. Its state and control inputs do not, which
    // is why other models can feed a block its own outputs without making an algebraic loop.
    EXPECT_NE(st.find("    0   width 1     feedthrough yes <- v\n"), std::string::npos);
    EXPECT_NE(st.find("    1   width 4     feedthrough no  <- x\n"), std::string::npos);
    EXPECT_NE(st.find("    2   width 2     feedthrough no  <- u\n"), std::string::npos);
    EXPECT_NE(st.find("  PWork: 11\n"), std::string::npos);
}

TEST(RunCommand, HelpVersionAndUsage)
{
    ProcessResult help = runProcess(blocksimPath(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("blocksim run MODEL"), std::string::npos);
    ProcessResult version = runProcess(blocksimPath(), {"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the program name is compared, so the test does not depend on the version number.
    EXPECT_EQ(version.out.rfind("blocksim ", 0), 0u);
    // A missing command, an unknown command and a run without a model are all usage errors, with
    // status 2.
    EXPECT_EQ(runProcess(blocksimPath(), {}).status, 2);
    EXPECT_EQ(runProcess(blocksimPath(), {"fly"}).status, 2);
    EXPECT_EQ(runProcess(blocksimPath(), {"run"}).status, 2);
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

TEST(RunCommand, GainsMultiplyAndOffsetsShiftSignals)
{
    // h is declared before the gain it reads; its row sum runs from 0.0 in ascending
    // k, so [1e16, 1, -1e16] sums to 0, not 1.
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "g.yaml", R"(stop_time: 3
blocks:
  - {name: h, gain: "[2 0; 0 2]", input: g}
  - {name: s, signal: {value: "[1 2; 3 4; 5 6; 7 8]", reverse: true, offset: 1}}
  - {name: t, signal: {value: "[1; 2; 3; 4]", offset: 2}}
  - {name: g, gain: "[1 0 0.5; 0 1 1]", input: m}
  - {name: m, mux: [s, t]}
  - {name: big, constant: [1e16, 1, -1e16]}
  - {name: sum, gain: "[1 1 1]", input: big}
log: [s, t, g, h, sum]
)");
    const ProcessResult r = runProcess(blocksimPath(), {"run", model});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reversed, s reads [7 8], [5 6], [3 4], [1 2], and its offset of 1 starts it at [5 6]. With
    // its offset of 2, t starts at 3. At time 0, g is [5 + 0.5 * 3, 6 + 3] = [6.5, 9] and h
    // doubles it to [13, 18]. Past their last row both signals hold their final value, so the rows
    // for times 2 and 3 are alike.
    EXPECT_EQ(r.out, "time,s[0],s[1],t[0],g[0],g[1],h[0],h[1],sum[0]\n"
                     "0,5,6,3,6.5,9,13,18,0\n"
                     "1,3,4,4,5,8,10,16,0\n"
                     "2,1,2,4,3,6,6,12,0\n"
                     "3,1,2,4,3,6,6,12,0\n");

    // A gain feeding a block's own direct-feedthrough port closes a loop; a wrong width is named.
    const std::string loop = writeFile(dir, "loop.yaml", R"(stop_time: 1
blocks:
  - name: s
    sfunction: stateblock
    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [k, s, "s:1"]
  - {name: k, gain: 0.5, input: "s:1"}
)");
    const ProcessResult l = runProcess(blocksimPath(), {"run", loop});
    // Gain k reads the control output of s, and that output depends on k through input 0. Unlike a
    // mux, the gain is named in the loop.
    EXPECT_EQ(l.status, 2);
    EXPECT_EQ(l.err,
              "blocksim: " + loop + ": algebraic loop through direct-feedthrough input ports: 'k' -> 's' -> 'k'\n");
    const std::string wide = writeFile(dir, "wide.yaml",
                                       "stop_time: 1\nblocks:\n  - {name: c, constant: [1, 2]}\n"
                                       "  - {name: g, gain: \"[1 2 3]\", input: c}\n");
    const ProcessResult w = runProcess(blocksimPath(), {"run", wide});
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.err, "blocksim: " + wide +
                         ":4:39: block 'g', field 'input': width mismatch: signal 'c' has 2 "
                         "elements, the gain's matrix has 3 columns\n");
}

}  // namespace
}  // namespace blocksim::test
