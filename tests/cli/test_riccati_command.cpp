// blocksim riccati end to end: the built command's output read back and checked
// against the Riccati library (exactly where the arithmetic is the same, by the
// equation's residual where it is not).
#include <dirent.h>

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "engine/model/matrix_format.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/model_file.h"
#include "riccati/riccati.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals itself if its bits match. The
// shapes are compared first, so memcmp is not reached with buffers of different shapes.
bool sameBits(const DenseMatrix& a, const DenseMatrix& b)
{
    return a.rows == b.rows && a.cols == b.cols &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0;
}

// The one line a successful command prints, parsed.
DenseMatrix resultOf(const ProcessResult& r)
{
    // These are EXPECT checks because gtest's ASSERT macros need a function returning void. After
    // a failure the parse below still runs on whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first line end has to be the last character, so a second line of output fails the check.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return parseMatrixLiteral(r.out);
}

// Lists a directory without its . and .. entries, in whatever order the system returns them. The
// --write tests compare it with a one-name list to show that no temporary or backup file stays
// beside the model.
std::vector<std::string> files(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// The matrices are kept as text so that the command line and the library calls in the test start
// from the same characters.
struct System {
    const char* name;
    const char *A, *B, *Q, *R;
};

// Two checks are needed because the equation has more than one solution. For a = 2 and b = q = r =
// 1 it reads p * p = 4p + 1. The root 2 - sqrt(5) also has a zero residual, but its closed-loop
// pole is 2 / 0.764 = 2.618, outside the unit circle.
TEST(RiccatiDare, PrintsAStabilisingSolution)
{
    const System systems[] = {
        {"scalar, open-loop unstable", "2", "1", "1", "1"},
        {"two states, unstable", "[1.02 0.1; 0 0.95]", "[0; 1]", "eye(2)", "1"},
        {"three states, two inputs, R' = R + Q2ui", "[1.1 0.2 0; 0 0.9 0.3; 0.1 0 1.05]", "[1 0; 0 0; 0 1]",
         "[2 0 0; 0 1 0; 0 0 1]", "[1.5 0.2; 0.2 2]"},
        {"stable plant, cheap control", "[0.5 0.1; 0 0.3]", "[1; 1]", "eye(2)", "0.01"},
        // Nearly uncontrollable unstable mode: a solution exists, with ||P|| near 4.3e16.
        {"B entry 1e-8", "[1.5 0; 0 0.5]", "[1e-8; 1]", "eye(2)", "1"},
        {"B entry 1e-5", "[1.5 0; 0 0.5]", "[1e-5; 1]", "eye(2)", "1"},
        // The same double integrator in states of units 1e-4 and 1e4.
        {"state units 1e8 apart", "[1 1e7; 0 1]", "[50; 1e-5]", "[1e-8 0; 0 1e8]", "1"},
    };
    for (const System& s : systems) {
        SCOPED_TRACE(s.name);
        const DenseMatrix P =
            resultOf(runBlocksim({"riccati", "dare", "--A", s.A, "--B", s.B, "--Q", s.Q, "--R", s.R}));
        // Parsing the same strings gives the test the doubles the command should have used, so the
        // residual measures the solution and not a difference in input.
        const DenseMatrix A = parseMatrixLiteral(s.A), B = parseMatrixLiteral(s.B);
        const DenseMatrix Q = parseMatrixLiteral(s.Q), R = parseMatrixLiteral(s.R);
        // The bound is loose enough for the badly scaled systems above, where an exact comparison
        // would have no reference value to use.
        EXPECT_LT(dareResidual(A, B, Q, R, P), 1e-10);
        EXPECT_LT(closedLoopSpectralRadius(A, B, R, P), 1.0);
    }
    const DenseMatrix P = resultOf(
        runBlocksim({"riccati", "dare", "--A", "[1.5 0; 0 0.5]", "--B", "[1e-8; 1]", "--Q", "eye(2)", "--R", "1"}));
    // The tolerance is 1e14, about 0.2 percent of the value. It pins down the size of P, which a
    // small residual alone would not show.
    EXPECT_NEAR(P.at(0, 0), 4.27e16, 0.01e16);
    // When moving an unstable mode is very expensive, the optimal control reflects it into the
    // circle: the mode at 1.5 ends up near 1 / 1.5 = 2/3. The other mode, at 0.5, is smaller, so
    // the spectral radius shows the reflected one.
    EXPECT_NEAR(closedLoopSpectralRadius(parseMatrixLiteral("[1.5 0; 0 0.5]"), parseMatrixLiteral("[1e-8; 1]"),
                                         parseMatrixLiteral("1"), P),
                2.0 / 3.0, 1e-3);
}

// Names and literals have to lead to the same doubles, so the two results are compared bit by bit
// and not within a tolerance.
TEST(RiccatiDare, ReadsWorkspaceEntriesOfAModel)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string model = dir + "/m.yaml";
    // The entries are spelled in three ways, a quoted literal, nested YAML lists and a plain
    // number, and Q stays a literal on the command line, so names and literals are mixed in one
    // call.
    writeFile(model, "stop_time: 1\nworkspace:\n  A: \"[1.02 0.1; 0 0.95]\"\n  B: [[0], [1]]\n  R: 1\n"
                     "blocks:\n  - {name: c, constant: 0}\n");
    const DenseMatrix byName = resultOf(
        runBlocksim({"riccati", "dare", "--model", model, "--A", "A", "--B", "B", "--Q", "eye(2)", "--R", "R"}));
    const DenseMatrix byLiteral = resultOf(
        runBlocksim({"riccati", "dare", "--A", "[1.02 0.1; 0 0.95]", "--B", "[0; 1]", "--Q", "eye(2)", "--R", "1"}));
    EXPECT_TRUE(sameBits(byName, byLiteral));
}

// A model whose blocks need an entry not written yet (P) and a signal file not made
// yet, and whose workspace holds an entry that does not evaluate; only the entries
// the command names (and those they use) are read.
const char* const kPassTwoModel = "stop_time: 3\n"
                                  "workspace:\n"
                                  "  a1: 1.02\n"
                                  "  A: \"[a1 0.1; 0 0.95]\"\n"
                                  "  B: [[0], [1]]\n"
                                  "  broken: \"[1 2\"\n"
                                  "  R: 1\n"
                                  "blocks:\n"
                                  "  - {name: d, signal: {file: costate.csv, reverse: true}}\n"
                                  "  - {name: g, constant: P}\n"
                                  "log: [g]\n";

// Goes through the steps of a two-pass workflow in order, and each step builds on the file the
// previous one left: read by name, refuse to write, write P, write it again, and load the finished
// model.
TEST(RiccatiInputs, ReadOnlyTheNamedWorkspaceEntries)
{
    const TempDir temp;
    const std::string model = temp.path() + "/pass2.yaml";
    writeFile(model, kPassTwoModel);
    // A is itself an expression that uses a1, so looking up A has to bring in a1 as well, while
    // the entry named broken stays untouched.
    const std::vector<std::string> dare{"riccati", "dare", "--model", model,    "--A", "A",
                                        "--B",     "B",    "--Q",     "eye(2)", "--R", "R"};
    const DenseMatrix byName = resultOf(runBlocksim(dare));
    const DenseMatrix byLiteral = resultOf(
        runBlocksim({"riccati", "dare", "--A", "[1.02 0.1; 0 0.95]", "--B", "[0; 1]", "--Q", "eye(2)", "--R", "1"}));
    EXPECT_TRUE(sameBits(byName, byLiteral));

    // A MAT source that cannot hold the names asked for is not opened.
    const std::string withMat = temp.path() + "/mat.yaml";
    // The MAT source declares that it holds Z alone. None of A, B and R can come from it, so its
    // file need not exist, and the block that wants Z does not matter to this command.
    writeFile(withMat, "stop_time: 1\nworkspace:\n  - {from: not_made_yet.mat, variables: [Z]}\n"
                       "  - {A: \"[1.02 0.1; 0 0.95]\", B: [[0], [1]], R: 1}\nblocks:\n  - {name: c, constant: Z}\n");
    EXPECT_TRUE(sameBits(resultOf(runBlocksim({"riccati", "dare", "--model", withMat, "--A", "A", "--B", "B", "--Q",
                                               "eye(2)", "--R", "R"})),
                         byLiteral));

    // The entry that does not evaluate is reported once it is asked for.
    const ProcessResult bad =
        runBlocksim({"riccati", "dare", "--model", model, "--A", "broken", "--B", "1", "--Q", "1", "--R", "1"});
    // The same model served the run above. Asking for broken by name is what brings its error out,
    // and the message gives the field's place in the model.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("field 'workspace.broken'"), std::string::npos) << bad.err;

    // Written into the second-pass model whose signal file is not made yet: only P
    // need read back, and every other line stays. Any other fault still keeps it as is.
    std::vector<std::string> write = dare;
    // Reuses the reading command and adds the target. The model is both the source of A, B and R
    // and the file that gets the result.
    write.insert(write.end(), {"--write", model, "--entry", "P"});
    const ProcessResult refused = runBlocksim(write);
    // The entry that does not evaluate would still be in the edited model, so the write is turned
    // down and the file has to match the original text exactly.
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("left unchanged"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(model), kPassTwoModel);
    std::string pass2 = kPassTwoModel;
    // 17 is the length of the line being removed: two spaces, broken:, a space, the six characters
    // of the quoted value and the line end, 2 + 7 + 1 + 6 + 1.
    pass2.replace(pass2.find("  broken: \"[1 2\"\n"), 17, "");
    writeFile(model, pass2);
    const ProcessResult written = runBlocksim(write);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, "");
    // The expected line is built from the result of the literal run and uses the two-space
    // indentation of the other entries. It belongs right before blocks:, which directly follows
    // the last workspace entry.
    const std::string line = "  P: \"" + formatMatrixLiteral(byLiteral) + "\"\n";
    EXPECT_EQ(readFile(model), std::string(pass2).insert(pass2.find("blocks:"), line));
    // Again, now that the model holds the P its block reads: the same file.
    const ProcessResult again = runBlocksim(write);
    // The second write takes the other route: P now exists and is replaced instead of added. The
    // file must come out the same, so repeating the command is harmless.
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(model), std::string(pass2).insert(pass2.find("blocks:"), line));

    // Once the first pass has made the signal file, the model loads with P in it.
    writeFile(temp.path() + "/costate.csv", "d[0]\n1\n");
    // Loading the whole model now evaluates every entry and block. Comparing bits shows that P
    // survived being written as decimal text and read back.
    EXPECT_TRUE(sameBits(loadModelFile(model).workspace.at("P"), byLiteral));
}

// Splits lines of the form NAME = VALUE at the first " = ". A line without one is reported and
// left out, and a repeated name would keep its last value.
std::map<std::string, std::string> namedLines(const std::string& out)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find(" = ");
        EXPECT_NE(eq, std::string::npos) << line;
        // The 3 skips the separator: a space, the equals sign and a space.
        if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return lines;
}

// a = 2, b = q = r = 1: p = 2 + sqrt(5), K = 2p / (1 + p), pole 2 / (1 + p).
TEST(RiccatiDare, GainPolesAndReportAsDlqrGivesThem)
{
    // The scalar problem has a closed form to test against: p is about 4.236, K about 8.472 /
    // 5.236 = 1.618 and the pole about 0.382, which is also 2 - K.
    const std::vector<std::string> scalar{"riccati", "dare", "--A", "2", "--B", "1", "--Q", "1", "--R", "1"};
    const double p = 2 + std::sqrt(5.0);
    // Adds the given options to a copy of the scalar command, so the calls do not affect each
    // other, and returns the printed values by name.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = scalar;
        args.insert(args.end(), tail.begin(), tail.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return namedLines(r.out);
    };
    const auto gain = with({"--gain"});
    // Exactly two lines, so --gain on its own does not bring in the poles or the other report
    // figures.
    ASSERT_EQ(gain.size(), 2u);
    // The tolerance scales with p, which allows an error of roughly 4e-14 in a value of 4.236.
    EXPECT_NEAR(parseMatrixLiteral(gain.at("P")).data.at(0), p, 1e-14 * p);
    EXPECT_NEAR(parseMatrixLiteral(gain.at("K")).data.at(0), 2 * p / (1 + p), 1e-15);
    const auto poles = with({"--poles"});
    ASSERT_EQ(poles.size(), 2u);
    const DenseMatrix z = parseMatrixLiteral(poles.at("poles"));
    // One row per pole, with the real part in column 0 and the imaginary part in column 1. The
    // pole is real here, so the second entry is exactly zero.
    ASSERT_EQ(z.rows, 1);
    ASSERT_EQ(z.cols, 2);
    EXPECT_NEAR(z.at(0, 0), 2 / (1 + p), 1e-15);
    EXPECT_EQ(z.at(0, 1), 0.0);
    const auto report = with({"--report"});
    for (const char* key : {"P", "K", "poles", "spectral_radius", "residual", "condition", "refinement_steps"}) {
        EXPECT_EQ(report.count(key), 1u) << key;
    }
    EXPECT_NEAR(std::stod(report.at("spectral_radius")), 2 / (1 + p), 1e-15);
    EXPECT_LT(std::stod(report.at("residual")), 1e-15);
    // A condition number cannot be below 1, and that bound holds whatever estimate the solver
    // uses.
    EXPECT_GE(std::stod(report.at("condition")), 1.0);

    // The same figures as CSV and JSON, to the bit.
    const ProcessResult csv =
        runBlocksim({"riccati", "dare", "--A", "2", "--B", "1", "--Q", "1", "--R", "1", "--report", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The literal form of a 1x1 matrix has brackets round it, and substr(1, size - 2) takes them
    // off to leave the number as CSV shows it.
    EXPECT_EQ(
        csv.out.rfind(
            "name,row,column,value\nP,1,1," + report.at("P").substr(1, report.at("P").size() - 2) + "\nK,1,1,", 0),
        0u)
        << csv.out;
    // Rows and columns count from 1 in the CSV, so poles,1,2 is the imaginary part of the first
    // pole.
    EXPECT_NE(csv.out.find("\npoles,1,2,0\nspectral_radius,1,1," + report.at("spectral_radius") + "\n"),
              std::string::npos)
        << csv.out;
    const ProcessResult json =
        runBlocksim({"riccati", "dare", "--A", "2", "--B", "1", "--Q", "1", "--R", "1", "--report", "--format=json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The YAML parser reads the JSON output as well, because the JSON written here is valid YAML
    // in flow style.
    const YAML::Node doc = YAML::Load(json.out);
    // Compared for equality and not within a tolerance: both formats have to print enough digits
    // to give back the same double.
    EXPECT_EQ(doc["P"][0][0].as<double>(), parseMatrixLiteral(report.at("P")).data.at(0));
    EXPECT_EQ(doc["K"][0][0].as<double>(), parseMatrixLiteral(report.at("K")).data.at(0));
    EXPECT_EQ(doc["poles"][0][1].as<double>(), 0.0);
    EXPECT_EQ(doc["refinement_steps"].as<int>(), std::stoi(report.at("refinement_steps")));
}

// With --N and --M each subsystem is solved by itself from its diagonal blocks. The coupling
// entries of A, such as 0.2 and 0.1 between states 2 and 3, must have no influence on the result.
TEST(RiccatiDare, LocalSolutionsOfAPartitionedSystem)
{
    const char* A = "[1.2 0.1 0; 0.05 0.9 0.2; 0 0.1 1.1]";
    const char* B = "[1 0; 0.5 0; 0 1]";
    const char* Q = "[2 0 0; 0 1 0; 0 0 3]";
    const char* R = "[1 0; 0 2]";
    // N is given as a row and M as a column, so both shapes of vector have to be accepted.
    const ProcessResult r = runBlocksim({"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R, "--N", "[2 1]",
                                         "--M", "[1; 1]", "--gain", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const YAML::Node doc = YAML::Load(r.out);
    // Subsystem 1: states 1..2, control 1; subsystem 2: state 3, control 2.
    const DenseMatrix P1 = solveDare(parseMatrixLiteral("[1.2 0.1; 0.05 0.9]"), parseMatrixLiteral("[1; 0.5]"),
                                     parseMatrixLiteral("[2 0; 0 1]"), parseMatrixLiteral("1"));
    const DenseMatrix P2 =
        solveDare(parseMatrixLiteral("1.1"), parseMatrixLiteral("1"), parseMatrixLiteral("3"), parseMatrixLiteral("2"));
    // The expected P is block diagonal: rows and columns 0 and 1 hold P1, entry (2, 2) holds P2
    // and everything between the subsystems is zero. The values are compared exactly because the
    // command and the test solve the same small problems.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double expected = i < 2 && j < 2 ? P1.at(i, j) : (i == 2 && j == 2 ? P2.at(0, 0) : 0.0);
            EXPECT_EQ(doc["P"][i][j].as<double>(), expected) << i << "," << j;
        }
    }
    // The full gain has one row per control and one column per state. Control 1 uses states 1 and
    // 2, so its row is K1 followed by a zero, and control 2 acts on state 3 alone.
    const DenseMatrix K1 = dareGain(parseMatrixLiteral("[1.2 0.1; 0.05 0.9]"), parseMatrixLiteral("[1; 0.5]"),
                                    parseMatrixLiteral("1"), P1);
    EXPECT_EQ(doc["K"][0][0].as<double>(), K1.at(0, 0));
    EXPECT_EQ(doc["K"][0][1].as<double>(), K1.at(0, 1));
    EXPECT_EQ(doc["K"][0][2].as<double>(), 0.0);
    EXPECT_EQ(doc["K"][1][0].as<double>(), 0.0);
    EXPECT_EQ(doc["K"][1][2].as<double>(),
              dareGain(parseMatrixLiteral("1.1"), parseMatrixLiteral("1"), parseMatrixLiteral("2"), P2).at(0, 0));

    // The second subsystem cannot move its own unstable state.
    const ProcessResult refused = runBlocksim(
        {"riccati", "dare", "--A", A, "--B", "[1 0; 0.5 0; 0 0]", "--Q", Q, "--R", R, "--N", "[2 1]", "--M", "[1 1]"});
    // B has a zero where control 2 meets state 3, so that state keeps its mode at 1.1. The message
    // gives the states and controls by their numbers in the whole system, which is how the caller
    // knows them.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("blocksim: subsystem 2 (state 3, control 2): no stabilising solution of the Riccati "
                               "equation exists: (A, B) is not stabilisable: the mode of A at z = 1.1"),
              std::string::npos)
        << refused.err;
}

// Each sample takes two columns, so a horizon of K gives 2 * K columns. The command's result is
// compared with the library's layout functions and then, for the first sample, with the series
// itself.
TEST(RiccatiSeries, IsTheDifferenceSeriesInTheBlocksLayout)
{
    struct Case {
        const char* name;
        const char *A, *B, *Q, *R, *F;
        int K;
        const char* order;  // nullptr: the default
    };
    const Case cases[] = {
        {"N = 1 forward", "1.1", "0.5", "2", "1", "3", 4, "forward"},
        {"N = 1 reversed", "1.1", "0.5", "2", "1", "3", 4, "reversed"},
        {"N = 2 default order", "[1 0.1; 0 1]", "[0; 1]", "eye(2)", "1", "[2 0.5; 0.5 1]", 5, nullptr},
        {"N = 2 reversed", "[1 0.1; 0 1]", "[0; 1]", "eye(2)", "1", "[2 0.5; 0.5 1]", 5, "reversed"},
        {"N = 2, K = 1", "[0.9 0; 0.2 0.8]", "[1 0; 0 1]", "eye(2)", "eye(2)", "zeros(2)", 1, "forward"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"riccati", "series", "--A", c.A,   "--B", c.B,         "--Q",
                                      c.Q,       "--R",    c.R,   "--F", c.F,   "--horizon", std::to_string(c.K)};
        // A null order leaves the option off the command line, which is how the default gets
        // tested. The comparison below then expects the forward layout.
        if (c.order != nullptr) args.insert(args.end(), {"--order", c.order});
        const DenseMatrix got = resultOf(runBlocksim(args));
        // The series is indexed by time step, and element 0 is not the first one laid out: forward
        // starts at element 1 and reversed at element K.
        const auto series =
            riccatiDifferenceSeries(parseMatrixLiteral(c.A), parseMatrixLiteral(c.B), parseMatrixLiteral(c.Q),
                                    parseMatrixLiteral(c.R), parseMatrixLiteral(c.F), c.K);
        const bool reversed = c.order != nullptr && std::strcmp(c.order, "reversed") == 0;
        EXPECT_TRUE(sameBits(got, reversed ? layoutSeriesReversed(series) : layoutSeriesForward(series)));
        // Independent of the layout code: where P_1 and P_K land.
        const std::int32_t n = series[0].rows;
        // Stops before the loops below, which read columns by index and need the full width.
        ASSERT_EQ(got.cols, 2 * c.K);
        const DenseMatrix& firstHit = reversed ? series[static_cast<std::size_t>(c.K)] : series[1];
        for (std::int32_t r = 0; r < n; ++r) {
            for (std::int32_t col = 0; col < n; ++col) EXPECT_EQ(got.at(r, col), firstHit.at(r, col));
        }
        // A scalar series needs one column per sample but still gets two, the second filled with
        // zeros. With K = 4 the values are in columns 0, 2, 4 and 6 and the zeros in 1, 3, 5 and
        // 7.
        if (n == 1) {
            for (std::int32_t col = 1; col < got.cols; col += 2) EXPECT_EQ(got.at(0, col), 0.0) << "column " << col;
        }
    }
}

// Each case breaks one rule of the command line or of the matrix sizes. The result has to be a
// single line that starts with the program name, status 2 and no output.
TEST(RiccatiCommand, BadInputIsOneLineAndStatusTwo)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string model = dir + "/m.yaml";
    writeFile(model, "stop_time: 1\nworkspace:\n  A: 2\nblocks:\n  - {name: c, constant: 0}\n");
    const std::vector<std::string> scalar{"--A", "2", "--B", "1", "--Q", "1", "--R", "1"};
    // Puts the mode and the option under test in front of the shared scalar problem, so that
    // problem is otherwise complete and the option under test is what gets refused.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* fragment;
    };
    // Sizes follow from A and B: with a 2x2 A and a B of one column, Q has to be 2x2 and R 1x1. In
    // the partition case N sums to 1 + 1 = 2 while A has one state.
    const Case cases[] = {
        {"no mode", {"riccati"}, "riccati takes 'dare' or 'series'"},
        {"unknown option", with({"riccati", "dare", "--S", "1"}, scalar), "unknown option '--S'"},
        {"missing option", {"riccati", "dare", "--A", "2", "--B", "1", "--R", "1"}, "missing option '--Q'"},
        {"bad literal",
         {"riccati", "dare", "--A", "2", "--B", "1", "--Q", "1", "--R", "[1 2"},
         "option '--R': bad matrix literal '[1 2': missing ']'"},
        {"name without a model",
         {"riccati", "dare", "--A", "Ad", "--B", "1", "--Q", "1", "--R", "1"},
         "option '--A': 'Ad' is not a matrix literal (workspace names need --model FILE)"},
        {"name not in the workspace",
         {"riccati", "dare", "--model", model, "--A", "A", "--B", "Bd", "--Q", "1", "--R", "1"},
         "option '--B': no workspace entry 'Bd'"},
        {"non-square A",
         {"riccati", "dare", "--A", "[1 2]", "--B", "1", "--Q", "1", "--R", "1"},
         "A must be square (is 1x2)"},
        {"B with other rows than A",
         {"riccati", "dare", "--A", "eye(2)", "--B", "[1; 0; 0]", "--Q", "eye(2)", "--R", "1"},
         "B must have as many rows as A"},
        {"Q of the wrong size",
         {"riccati", "dare", "--A", "eye(2)", "--B", "[0; 1]", "--Q", "1", "--R", "1"},
         "Q must be 2x2"},
        {"R of the wrong size",
         {"riccati", "dare", "--A", "eye(2)", "--B", "[0; 1]", "--Q", "eye(2)", "--R", "eye(2)"},
         "R must be 1x1"},
        {"no stabilising solution",
         {"riccati", "dare", "--A", "2", "--B", "0", "--Q", "1", "--R", "1"},
         "no stabilising solution of the Riccati equation exists"},
        {"series option for dare", with({"riccati", "dare", "--horizon", "3"}, scalar),
         "option '--horizon' is for 'series' only"},
        {"F of the wrong size", with({"riccati", "series", "--F", "eye(2)", "--horizon", "3"}, scalar),
         "F must be 1x1"},
        {"missing horizon", with({"riccati", "series", "--F", "1"}, scalar), "missing option '--horizon'"},
        {"horizon 0", with({"riccati", "series", "--F", "1", "--horizon", "0"}, scalar),
         "'--horizon' must be at least 1"},
        {"fractional horizon", with({"riccati", "series", "--F", "1", "--horizon", "1.5"}, scalar),
         "option '--horizon' needs a whole number"},
        {"bad order", with({"riccati", "series", "--F", "1", "--horizon", "2", "--order", "backward"}, scalar),
         "'--order' must be 'forward' or 'reversed'"},
        {"series of three states",
         {"riccati", "series", "--A", "eye(3)", "--B", "[1; 0; 0]", "--Q", "eye(3)", "--R", "1", "--F", "eye(3)",
          "--horizon", "2"},
         "a series for a subsystem of 3 states cannot be laid out two columns per sample"},
        {"write without entry", with({"riccati", "dare", "--write", model}, scalar),
         "'--write' and '--entry' go together"},
        {"N without M", with({"riccati", "dare", "--N", "1"}, scalar), "options '--N' and '--M' go together"},
        {"gain for series", with({"riccati", "series", "--F", "1", "--horizon", "2", "--gain"}, scalar),
         "option '--gain' is for 'dare' only"},
        {"bad format", with({"riccati", "dare", "--format", "xml"}, scalar),
         "option '--format' must be 'literal', 'csv' or 'json', got 'xml'"},
        {"fractional partition", with({"riccati", "dare", "--N", "1.5", "--M", "1"}, scalar),
         "option '--N': entries must be whole numbers >= 1, got 1.5"},
        {"partition that does not add up", with({"riccati", "dare", "--N", "[1 1]", "--M", "[1 0]"}, scalar),
         "the state partition N sums to 2 but A is 1x1"},
        {"matrix as partition", with({"riccati", "dare", "--N", "eye(2)", "--M", "1"}, scalar),
         "option '--N' must be a vector, got a 2x2 matrix"},
        {"bad entry name", with({"riccati", "dare", "--write", model, "--entry", "2P"}, scalar),
         "option '--entry': '2P' is not a workspace name"},
    };
    // Taken before the loop because two of the cases pass --write with this model. The comparison
    // after the loop shows that neither of them changed it.
    const std::string modelBefore = readFile(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = runBlocksim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Matches at position 0 or not at all, so nothing may come before the program name.
        EXPECT_EQ(r.err.rfind("blocksim: ", 0), 0u) << r.err;
        // The first line end is also the last character, which makes the message exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(model), modelBefore);
}

// Compares the edited file as a whole with the expected text, so an unwanted change to a comment,
// a blank line or an indentation shows up along with a wrong value.
TEST(RiccatiWrite, ReplacesOrAddsOneEntryAndKeepsEveryOtherLine)
{
    const std::vector<std::string> dare{"riccati", "dare", "--A", "[1.02 0.1; 0 0.95]", "--B", "[0; 1]", "--Q",
                                        "eye(2)",  "--R",  "1"};
    const ProcessResult printed = runBlocksim(dare);
    const DenseMatrix P = resultOf(printed);
    // The file has to hold the same digits as the command prints. The last character of the output
    // is its line end, which is cut off before the quotes are added.
    const std::string literal = "\"" + printed.out.substr(0, printed.out.size() - 1) + "\"";

    // The comments and the uneven spacing are there to be preserved. A tool that loaded the YAML
    // and wrote it out again would lose them.
    const std::string head = "# two blocks\nstop_time: 2   # hits 0..2\n";
    const std::string tail = "# blocks follow\nblocks:\n  - {name: c, constant: 0}\nlog: [c]\n";
    // Indented by four spaces, with entries in three styles: a value on the key's line, a list
    // that starts at the same indentation as its key, and a block scalar with a blank line in it.
    // The end of an entry cannot be told from indentation or blank lines alone.
    const std::string workspace = "workspace:\n"
                                  "    # plant\n"
                                  "    P: \"[1]\"   # old one\n"
                                  "    Q:\n"
                                  "    - [1, 0]\n"
                                  "    - [0, 1]\n"
                                  "\n"
                                  "    K: |\n"
                                  "      [1 2\n"
                                  "\n"
                                  "       3 4]\n"
                                  "\n";
    // Builds the expected file by swapping one piece of the workspace text and leaving the rest as
    // it is. The piece has to be found exactly as written, or the first check fails.
    auto edited = [&](const std::string& from, const std::string& to) {
        const std::size_t at = workspace.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return head + std::string(workspace).replace(at, from.size(), to) + tail;
    };
    struct Case {
        const char* name;
        std::string before;
        std::string entry;
        std::string after;
    };
    // A replaced line keeps its comment, with one space before it instead of three. The blank line
    // after K is not part of K, so it stays, and a new entry goes in ahead of it. Without a
    // workspace section one is added at the end of the file, and in a CRLF file the new line ends
    // in CRLF too.
    const std::string model = head + workspace + tail;
    const Case cases[] = {
        {"one-line entry, its comment kept", model, "P",
         edited("    P: \"[1]\"   # old one\n", "    P: " + literal + " # old one\n")},
        {"block sequence at the key's indentation", model, "Q",
         edited("    Q:\n    - [1, 0]\n    - [0, 1]\n", "    Q: " + literal + "\n")},
        {"block scalar with a blank line inside", model, "K",
         edited("    K: |\n      [1 2\n\n       3 4]\n", "    K: " + literal + "\n")},
        {"new entry after the last one", model, "Pnew",
         edited("       3 4]\n", "       3 4]\n    Pnew: " + literal + "\n")},
        {"no workspace section", head + tail, "P", head + tail + "workspace:\n  P: " + literal + "\n"},
        {"CRLF line ends", "stop_time: 1\r\nworkspace:\r\n  A: 1\r\nblocks: [{name: c, constant: 0}]\r\n", "P",
         "stop_time: 1\r\nworkspace:\r\n  A: 1\r\n  P: " + literal + "\r\nblocks: [{name: c, constant: 0}]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so the listing at the end shows what this one write
        // left there.
        const TempDir temp;
        const std::string& dir = temp.path();
        const std::string path = dir + "/model.yaml";
        writeFile(path, c.before);
        std::vector<std::string> args = dare;
        args.insert(args.end(), {"--write", path, "--entry", c.entry});
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // With --write the result goes into the model and is not printed as well.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(path), c.after);
        // The edited text also has to load as a model, and the entry has to evaluate to the very
        // bits of the printed matrix.
        EXPECT_TRUE(sameBits(loadModelFile(path).workspace.at(c.entry), P));
        EXPECT_EQ(files(dir), std::vector<std::string>{"model.yaml"});
    }
}

// The equation itself can be solved in each case, so the refusal comes from the model file and not
// from the matrices. The file must keep every byte.
TEST(RiccatiWrite, LeavesAModelItCannotEditUnchanged)
{
    struct Case {
        const char* name;
        std::string model;
        const char* fragment;
    };
    // The first model logs a signal that no block provides, so it would not load after the edit.
    // The other two are written in flow style, where there is no separate line for an entry to go
    // on.
    const Case cases[] = {
        {"no longer loads", "stop_time: 1\nworkspace:\n  A: 1\nblocks:\n  - {name: c, constant: 0}\nlog: [nope]\n",
         "left unchanged"},
        {"JSON", "{\"stop_time\": 1, \"blocks\": [{\"name\": \"c\", \"constant\": 0}]}\n", "flow style"},
        {"workspace on one line", "stop_time: 1\nworkspace: {A: 1}\nblocks:\n  - {name: c, constant: 0}\n",
         "written on one line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir temp;
        const std::string& dir = temp.path();
        const std::string model = dir + "/model.yaml";
        writeFile(model, c.model);
        const ProcessResult r = runBlocksim(
            {"riccati", "dare", "--A", "0.5", "--B", "1", "--Q", "1", "--R", "1", "--write", model, "--entry", "P"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
        EXPECT_EQ(readFile(model), c.model);
        // A refused write must clean up after itself too: nothing but the model may be in the
        // directory.
        EXPECT_EQ(files(dir), std::vector<std::string>{"model.yaml"});
    }
}

// --digits shortest for what is printed, in every format: the same doubles in fewer digits.
TEST(RiccatiCommand, DigitsShortest)
{
    // Collects every number in a text whatever the format around it. In CSV that includes the row
    // and column numbers, which are the same in both outputs and so do not disturb the comparison.
    const auto numbers = [](const std::string& text) {
        std::vector<double> out;
        for (const char* p = text.c_str(); *p != '\0';) {
            char* end = nullptr;
            // A number is tried at a digit or a minus sign only, so that strtod does not read
            // letters of a name as inf or nan. The cast is needed because isdigit is undefined for
            // negative char values.
            const double v = (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-') ? std::strtod(p, &end) : 0.0;
            // end stays null if no conversion was tried and equals p if one failed, as for a lone
            // minus sign. In both cases the scan moves on by one character, so the loop always
            // advances.
            if (end != nullptr && end != p) {
                out.push_back(v);
                p = end;
            } else {
                ++p;
            }
        }
        return out;
    };
    for (const std::string format : {"literal", "json", "csv"}) {
        SCOPED_TRACE(format);
        // 0.8 and 0.3 have no exact binary form, so the results are not round numbers and full
        // precision needs many digits.
        const std::vector<std::string> args = {"riccati", "dare", "--A", "0.8",    "--B",      "1",   "--Q",
                                               "1",       "--R",  "0.3", "--gain", "--format", format};
        const ProcessResult full = runBlocksim(args);
        std::vector<std::string> shortestArgs = args;
        shortestArgs.insert(shortestArgs.end(), {"--digits", "shortest"});
        const ProcessResult shortest = runBlocksim(shortestArgs);
        ASSERT_EQ(full.status, 0) << full.err;
        ASSERT_EQ(shortest.status, 0) << shortest.err;
        // The same doubles must come back from fewer characters: equal lists here and a smaller
        // size on the next line, so shortening may not round anything.
        EXPECT_EQ(numbers(shortest.out), numbers(full.out));
        EXPECT_LT(shortest.out.size(), full.out.size()) << shortest.out;
    }
    const ProcessResult bad =
        runBlocksim({"riccati", "dare", "--A", "1", "--B", "1", "--Q", "1", "--R", "2", "--digits", "17"});
    // A number of digits is not accepted, just the two words, even though 17 digits would be
    // enough to restore any double.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "blocksim: option '--digits' takes 'full' or 'shortest', got '17'\n");
}

// A matrix option is a model-file expression without names: "-eye(2)" was refused.
TEST(RiccatiCommand, MatrixOptionsTakeExpressions)
{
    // The first pair is meant to fail: B has two columns, so R has to be 2x2 and the 1 given is
    // refused. Identical messages show that the expressions produced matrices of the same sizes as
    // the literals.
    const ProcessResult literal = runBlocksim(
        {"riccati", "dare", "--A", "[-0.5 0; 0 -0.5]", "--B", "[1 0; 0 1]", "--Q", "[1 0; 0 1]", "--R", "1"});
    const ProcessResult expression =
        runBlocksim({"riccati", "dare", "--A", "-0.5*eye(2)", "--B", "eye(2)", "--Q", "diag([1 1])", "--R", "1"});
    ASSERT_EQ(literal.status, 2) << "R must be 2x2";
    ASSERT_EQ(expression.status, 2);
    EXPECT_EQ(expression.err, literal.err);
    // The second pair succeeds. -eye(2)/2 has -0.5 on its diagonal and repmat(1, 1) is a plain 1,
    // so both calls describe the same problem and must print the same text.
    const ProcessResult fixed = runBlocksim(
        {"riccati", "dare", "--A", "-eye(2)/2", "--B", "eye(2)", "--Q", "eye(2)", "--R", "repmat(1, 1) * eye(2)"});
    const ProcessResult plain = runBlocksim(
        {"riccati", "dare", "--A", "[-0.5 0; 0 -0.5]", "--B", "[1 0; 0 1]", "--Q", "[1 0; 0 1]", "--R", "[1 0; 0 1]"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.out, plain.out);
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

// The edge of solvability end to end: no P where a unit-circle mode rules one out, the
// right P where the closed loop is a hair inside the circle.
TEST(RiccatiDare, UnitCircleCasesRefusedOrAnswered)
{
    // The expected standard error is compared whole, since the message has to tell a mode that Q
    // does not see from one that B cannot move.
    struct Refused {
        const char* name;
        const char *A, *B, *Q, *R;
        const char* message;
    };
    // The entries are fractions over powers of two, so they are exact in binary and the mode is
    // exactly at 1. In the first A the state (1, 0) is its own successor and Q gives it no cost.
    // In the second the difference of states 1 and 2 reproduces itself, and B adds -0.8125 to
    // both, which cancels.
    const Refused refused[] = {
        {"unseen mode at 1", "[1 -0.875; 0 -0.0625]", "[-0.5625 -0.375; -1 -0.875]", "[0 0; 0 1.140625]",
         "[1 0; 0 0.25]",
         "blocksim: no stabilising solution of the Riccati equation exists: the mode of A at z = 1 on the unit "
         "circle is not seen by Q (unobservable)\n"},
        {"unreachable mode at 1", "[-2.1875 1.0625 0.625; -3.1875 2.0625 0.625; -1.4375 0.3125 0.75]",
         "[-0.8125; -0.8125; -2.3125]",
         "[31.15625 -11.640625 -6.703125; -11.640625 4.53125 2.46875; -6.703125 2.46875 1.453125]", "1.5",
         "blocksim: no stabilising solution of the Riccati equation exists: (A, B) is not stabilisable: the mode of "
         "A at z = 1 (|z| = 1) cannot be moved by B\n"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        // --report is given to show that a refusal prints none of the report lines either.
        const ProcessResult r =
            runBlocksim({"riccati", "dare", "--A", c.A, "--B", c.B, "--Q", c.Q, "--R", c.R, "--report"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
    // A slow mode seen three steps later: P11 is the scalar solution for (a, b, 1, r).
    struct Answered {
        const char* name;
        const char *a, *b, *r;
        double p11;  // to 16 digits, from a 60-digit evaluation of the closed form
    };
    // A rough check of the first value: with a = 1 - e and b = e for a small e, p = x / e turns
    // the equation into 4x * x + 2x - 1 = 0 for R = 0.25. That gives x = 0.30902 and p near
    // 3.09e9. In the third case the control costs so much that p is close to 1 / (2e) = 5e7.
    const Answered answered[] = {
        {"1 - 1e-10", "0.9999999999", "1e-10", "0.25", 3090169829.750588},
        {"1 - 1e-12", "0.999999999999", "1e-12", "0.25", 309020051543.7102},
        {"1 - 1e-8, R 1e6", "0.99999999", "1e-8", "1e6", 49999987.49876854},
    };
    for (const Answered& c : answered) {
        SCOPED_TRACE(c.name);
        // The first state follows a and b, and each of the other three takes over the value of the
        // one before it. Q weights the fourth alone, so the cost sees the first state after a
        // delay of three steps.
        const std::string A = std::string("[") + c.a + " 0 0 0; 1 0 0 0; 0 1 0 0; 0 0 1 0]";
        const std::string B = std::string("[") + c.b + "; 0; 0; 0]";
        const DenseMatrix P = resultOf(runBlocksim(
            {"riccati", "dare", "--A", A, "--B", B, "--Q", "[0 0 0 0; 0 0 0 0; 0 0 0 0; 0 0 0 1]", "--R", c.r}));
        ASSERT_EQ(P.rows, 4);
        // A relative error of 1e-15 is only a few times the rounding unit of a double, so nearly
        // every printed digit is tested. An error of order 1e-10 in 1 - a would already show.
        EXPECT_LT(std::fabs(P.at(0, 0) - c.p11) / c.p11, 1e-15) << P.at(0, 0);
    }
}

// The cross weight S couples states and controls in the cost. The printed P and K must equal the
// library's own results exactly, as both use the same solver on the same doubles.
TEST(RiccatiDare, CrossWeightAsDlqrGivesIt)
{
    const char *A = "[1.1 0.1; 0.2 0.9]", *B = "[1; 0]", *Q = "eye(2)", *R = "1", *S = "[0.1; 0.2]";
    const ProcessResult r = runBlocksim(
        {"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R, "--cross", S, "--gain", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const YAML::Node doc = YAML::Load(r.out);
    const DenseMatrix Am = parseMatrixLiteral(A), Bm = parseMatrixLiteral(B), Rm = parseMatrixLiteral(R);
    const DenseMatrix Sm = parseMatrixLiteral(S);
    const DareSolution s = solveDareReport(Am, Bm, parseMatrixLiteral(Q), Rm, Sm);
    // S is passed here as well as to the solver, because the gain depends on it directly and not
    // just through P.
    const DenseMatrix K = dareGain(Am, Bm, Rm, s.P, Sm);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(doc["K"][0][i].as<double>(), K.at(0, i));
        for (int j = 0; j < 2; ++j) EXPECT_EQ(doc["P"][i][j].as<double>(), s.P.at(i, j));
    }
    // Different from the problem without it, and an all-zero S is that problem.
    EXPECT_NE(s.P.data, solveDare(Am, Bm, parseMatrixLiteral(Q), Rm).data);
    const ProcessResult zero =
        runBlocksim({"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R, "--cross", "[0; 0]"});
    const ProcessResult none = runBlocksim({"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R});
    // The printed text is compared, so an all-zero S may not change even the last digit.
    EXPECT_EQ(zero.out, none.out);
    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    // S has one row per state and one column per control, here 2x1, so a 1x2 matrix is refused.
    // The other two cases are combinations --cross does not support: a partitioned system and a
    // series.
    const Bad bad[] = {
        {{"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R, "--cross", "[1 2]"},
         "blocksim: S must be 2x1 like B (is 1x2)\n"},
        {{"riccati", "dare", "--A", A, "--B", B, "--Q", Q, "--R", R, "--cross", S, "--N", "[1 1]", "--M", "[1 0]"},
         "blocksim: option '--cross' is for the whole system's 'dare', not with '--N' and '--M'\n"},
        {{"riccati", "series", "--A", A, "--B", B, "--Q", Q, "--R", R, "--F", Q, "--horizon", "2", "--cross", S},
         "blocksim: option '--cross' is for 'dare' only\n"},
    };
    for (const Bad& b : bad) {
        const ProcessResult e = runBlocksim(b.args);
        EXPECT_EQ(e.status, 2);
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, b.message);
    }
}

// Every coupling block holds nonzero numbers, so a solution that let one subsystem see the other
// would give different values. F is partitioned in the same way as Q.
TEST(RiccatiSeries, LocalSeriesStackedBySubsystem)
{
    const char *A = "[1.1 0.1 0.3; 0.2 0.9 0.3; 0.4 0.1 1.05]", *B = "[1 0.7; 0 0.2; 0.3 1]";
    const char *Q = "[2 0.5 0.1; 0.5 1 0.2; 0.1 0.2 3]", *R = "[1 0.4; 0.4 2]", *F = "[5 1 2; 1 4 0; 2 0 6]";
    for (const char* order : {"forward", "reversed"}) {
        SCOPED_TRACE(order);
        const DenseMatrix got = resultOf(
            runBlocksim({"riccati", "series", "--A",       A,   "--B",     B,     "--Q", Q,       "--R", R,
                         "--F",     F,        "--horizon", "3", "--order", order, "--N", "[2 1]", "--M", "[1 1]"}));
        // The arguments after F are the horizon, the state sizes, the control sizes and whether
        // the samples are in reverse order.
        const DenseMatrix expected = localSeriesLayout(
            parseMatrixLiteral(A), parseMatrixLiteral(B), parseMatrixLiteral(Q), parseMatrixLiteral(R),
            parseMatrixLiteral(F), 3, {2, 1}, {1, 1}, std::string(order) == "reversed");
        EXPECT_TRUE(sameBits(got, expected));
        // Subsystem 2's rows are its own scalar series.
        const auto own =
            riccatiDifferenceSeries(parseMatrixLiteral("1.05"), parseMatrixLiteral("1"), parseMatrixLiteral("3"),
                                    parseMatrixLiteral("2"), parseMatrixLiteral("6"), 3);
        // Row 2 is the one row of subsystem 2, below the two rows of subsystem 1. Its scalar
        // problem is made of the last diagonal entries: 1.05, 1, 3, 2 and 6. Column 0 holds the
        // first sample, which is step 1 in forward order and step 3 in reverse.
        EXPECT_EQ(got.at(2, 0), std::string(order) == "reversed" ? own[3].at(0, 0) : own[1].at(0, 0));
    }
    // A partition with a single part of three states passes the size checks, as 3 and 2 match A
    // and B. It is the layout of two columns per sample that has no room for it.
    const ProcessResult e = runBlocksim({"riccati", "series", "--A", A, "--B", B, "--Q", Q, "--R", R, "--F", F,
                                         "--horizon", "3", "--N", "[3]", "--M", "[2]"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err, "blocksim: subsystem 1 (states 1..3, controls 1..2): a series for a subsystem of 3 states cannot "
                     "be laid out two columns per sample (only 1 or 2 states)\n");
}

}  // namespace
}  // namespace blocksim::test
