// blocksim coordinate end to end: the built command's result against the dense
// optimality system of the whole problem (to a stated tolerance, the arithmetic being
// different), its stops and messages, and the pass models it writes (bit for bit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "coord/centralised.h"
#include "coord/dense.h"
#include "coord/problem.h"
#include "engine/model/model_file.h"
#include "engine/mat/mat_file.h"
#include "engine/model/matrix_format.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// A CSV file split into text cells. The cells stay text so that a test can compare the printed
// digits themselves; number() turns a cell into a double where the value is wanted.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    // The cells under the first header equal to `name`, top to bottom. Each row must have at least
    // as many cells as that column's position needs, since r[c] is not range-checked.
    std::vector<std::string> column(const std::string& name) const
    {
        std::vector<std::string> out;
        for (std::size_t c = 0; c < header.size(); ++c) {
            if (header[c] != name) continue;
            for (const auto& r : rows) out.push_back(r[c]);
            return out;
        }
        // ADD_FAILURE marks the test as failed but does not end it, so callers go on with an empty
        // column and must not index into it unguarded.
        ADD_FAILURE() << "no column " << name;
        return out;
    }
};

// Splits at every comma and knows no quoting, so a quoted cell with a comma in it would become
// two. The first line becomes the header. An empty cell at the very end of a line is dropped:
// "1,2," gives two cells, not three.
Table parseTable(const std::string& text)
{
    Table csv;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        if (first) {
            csv.header = cells;
            first = false;
        } else {
            csv.rows.push_back(cells);
        }
    }
    return csv;
}

// Reads the leading number of a cell and ignores what follows it; text without a number gives 0,
// not an error. "nan" is read as NaN.
double number(const std::string& s)
{
    return std::strtod(s.c_str(), nullptr);
}

// Three coupled subsystems (2, 1, 1 states), Q and R with off-diagonal blocks.
const char* const kSystem = R"(system:
  A: "[0.9 0.1 0.05 0; 0.05 0.8 0 0.1; 0.1 0 0.95 0.2; 0 0.05 -0.1 0.85]"
  B: "[1 0 0; 0.2 0.1 0; 0 1 0; 0.1 0 1]"
  N: [2, 1, 1]
  M: [1, 1, 1]
horizon: 20
x0: [1, -1, 0.5, 2]
)";

// Ends inside the weights map, so a line indented by two spaces, such as Q2u or F, can be appended
// directly and becomes part of it. Any field at the left margin closes the map.
const char* const kWeights = R"(weights:
  Q: "[1 0.1 0 0; 0.1 2 0.2 0; 0 0.2 1 0.1; 0 0 0.1 1]"
  R: "[1 0.1 0; 0.1 2 0; 0 0 1]"
)";

// Twenty rows of four values: one row per step of the horizon of 20 in kSystem, one column per
// state.
const char* const kDisturbance = R"(disturbance:
  value: "[0 0.1 0 0; 0.1 0 -0.2 0; 0 0 0 0.3; 0.2 0 0 0; 0 -0.1 0 0; 0 0 0.1 0; 0 0 0 0; 0 0 0 0; 0.1 0.1 0.1 0.1; 0 0 0 0; 0 0 0 -0.2; 0 0.3 0 0; 0 0 0 0; 0 0 0 0; 0.1 0 0 0; 0 0 0 0; 0 0 0.2 0; 0 0 0 0; 0 0 0 0; 0 -0.1 0 0]"
)";

// One variation of the shared problem. Set weightsGiven when `extra` brings its own weights
// section; otherwise problemText adds kWeights, and a second section would be a duplicate field.
struct Case {
    const char* name;
    std::string extra;  // appended to the problem file
    bool weightsGiven = false;
};

// Puts the parts in the order system, weights, extra. When the weights are given, `extra` follows
// kSystem directly and has to start with them.
std::string problemText(const Case& c)
{
    return std::string(kSystem) + (c.weightsGiven ? "" : kWeights) + c.extra;
}

// The result read back: X (K+1) x n, U (K+1) x m, J per row.
struct Result {
    DenseMatrix X, U;
    std::vector<double> J;
};

// Rebuilds the matrices from the command's CSV text. With n = 4 and m = 3 it looks up the columns
// x[0] to x[3] and u[0] to u[2]; a column that is missing fails the test in Table::column and
// leaves its part of the matrix unfilled.
Result readResult(const std::string& text, int n, int m)
{
    const Table csv = parseTable(text);
    // The row count comes from the table and not from the problem, so a result of the wrong length
    // is only noticed by the caller's comparison with K + 1.
    Result r{DenseMatrix(static_cast<int>(csv.rows.size()), n), DenseMatrix(static_cast<int>(csv.rows.size()), m), {}};
    for (int e = 0; e < n; ++e) {
        const auto col = csv.column("x[" + std::to_string(e) + "]");
        for (std::size_t k = 0; k < col.size(); ++k) r.X.at(static_cast<int>(k), e) = number(col[k]);
    }
    for (int e = 0; e < m; ++e) {
        const auto col = csv.column("u[" + std::to_string(e) + "]");
        for (std::size_t k = 0; k < col.size(); ++k) r.U.at(static_cast<int>(k), e) = number(col[k]);
    }
    for (const auto& v : csv.column("J")) r.J.push_back(number(v));
    return r;
}

// Largest difference from the dense solution, relative to max(1, its largest element).
void expectCentralOptimum(const std::string& problemPath, const Result& r, double tolerance)
{
    // The problem is loaded again from the same file the command was given, so the reference
    // solution is independent of the command's passes but shares its reading of the input.
    const coord::Problem p = coord::loadProblemFile(problemPath);
    const coord::Trajectory t = coord::solveCentralised(p);
    // Guards the loops below, which index r.X and r.U up to row K. An ASSERT in a helper returns
    // from the helper only; the calling test goes on.
    ASSERT_EQ(r.X.rows, p.K + 1);
    // One scale serves states and controls together and is at least 1, so small solutions are
    // judged by absolute error. If the largest element is 2, a tolerance of 1e-12 allows a
    // difference of 2e-12.
    const double scale = std::fmax(1.0, std::fmax(coord::maxAbs(t.X), coord::maxAbs(t.U)));
    double worst = 0;
    for (int k = 0; k <= p.K; ++k) {
        for (int e = 0; e < p.n(); ++e) worst = std::fmax(worst, std::fabs(r.X.at(k, e) - t.X.at(k, e)));
        // The last row holds the final state, after which no control acts, so only the state is
        // compared there.
        if (k == p.K) continue;
        for (int e = 0; e < p.m(); ++e) worst = std::fmax(worst, std::fabs(r.U.at(k, e) - t.U.at(k, e)));
    }
    EXPECT_LE(worst, tolerance * scale);
    const double J = coord::cost(p, t.X, t.U);
    ASSERT_FALSE(r.J.empty());
    // The cost is recomputed from the dense solution, not taken from the command, and is judged
    // relative to its own size once that exceeds 1.
    EXPECT_NEAR(r.J.front(), J, tolerance * std::fmax(1.0, J));
    // J is one number for the whole trajectory, repeated on the rows of the table, so the first
    // and last must agree exactly.
    EXPECT_EQ(r.J.front(), r.J.back());
}

// Runs the command over the combinations of pair, Riccati choice, forward run, Q2u, F and
// disturbance listed below, and holds each result against the same dense solution. Whatever the
// choice, it may change the path of the passes but not the point they settle at.
TEST(Coordinate, FixedPointIsTheCentralisedOptimum)
{
    const std::string q2u = "  Q2u: \"[0.5 0.1 0; 0.1 0.3 0; 0 0 0.7]\"\n";
    // F with off-diagonal blocks around each subsystem's own DARE solution P_ii.
    coord::Problem base;
    {
        // This problem is loaded only to obtain P for the same Q2u as in the cases below. The
        // inner block removes its folder as soon as it has been read.
        TempDir dir;
        writeFile(dir.path() + "/p.yaml", std::string(kSystem) + kWeights + q2u);
        base = coord::loadProblemFile(dir.path() + "/p.yaml");
    }
    // The partition [2, 1, 1] puts states 0 and 1 in the first block, 2 in the second and 3 in the
    // third. The pairs (0,2), (1,3) and (2,3) set below therefore all lie outside the diagonal
    // blocks, which keep the values of P. Each is set on both sides because F must be symmetric.
    DenseMatrix F = base.blockDiagonalP(0);
    F.at(0, 2) = F.at(2, 0) = 0.3;
    F.at(1, 3) = F.at(3, 1) = -0.2;
    F.at(2, 3) = F.at(3, 2) = 0.1;
    const std::string stationaryF = "  F: \"" + formatMatrixLiteral(F) + "\"\n";
    const std::string tvF = "  F: \"[2 0.1 0.3 0; 0.1 1 0 -0.2; 0.3 0 1.5 0.1; 0 -0.2 0.1 1]\"\n";

    // Where the flag is true, `extra` starts with kWeights and the Q2u and F lines come next,
    // before any field at the left margin, so that they still fall inside the weights map.
    const Case cases[] = {
        {"stationary, local P", ""},
        {"stationary, local P, disturbance, coupled forward", std::string(kDisturbance) + "forward: coupled\n"},
        {"stationary, local P, Q2u with off-diagonal blocks, F with off-diagonal blocks",
         std::string(kWeights) + q2u + stationaryF, true},
        {"stationary, central P (Q2x != 0), disturbance", std::string(kDisturbance) + "riccati: central\n"},
        {"stationary, central P, Q2u, coupled forward",
         std::string(kWeights) + q2u + "riccati: central\nforward: coupled\n", true},
        {"time-varying, F with off-diagonal blocks, disturbance",
         std::string(kWeights) + q2u + tvF + kDisturbance + "pair: time-varying\n", true},
        {"time-varying, default F, coupled forward", "pair: time-varying\nforward: coupled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/problem.yaml";
        writeFile(path, problemText(c));
        // The passes stop on their own change, not on the distance to the optimum, so the stopping
        // tolerance is a hundred times tighter than the 1e-12 used in the comparison.
        const ProcessResult r = runBlocksim({"coordinate", path, "--tolerance", "1e-14", "--passes", "400"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Progress and the verdict go to stderr, which leaves stdout holding nothing but the CSV
        // that readResult parses.
        EXPECT_NE(r.err.find("blocksim: pass 1: change x "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("blocksim: converged after "), std::string::npos) << r.err;
        expectCentralOptimum(path, readResult(r.out, 4, 3), 1e-12);
    }
}

// Checks that `riccati: central` really produces a correction Q2x. If it were zero, the central
// cases of the test above would still pass but would exercise nothing beyond the local choice.
TEST(Coordinate, CentralRiccatiChoiceCorrectsTheStateWeight)
{
    TempDir dir;
    writeFile(dir.path() + "/p.yaml", problemText({"", "riccati: central\n"}));
    const coord::Problem p = coord::loadProblemFile(dir.path() + "/p.yaml");
    EXPECT_GT(coord::maxAbs(p.Q2x), 1e-3);
}

// Strong coupling: a jacobi iteration whose change grows.
const char* const kStrong = R"(system:
  A: "[0.9 1.2 0; 1.2 0.8 1.2; 0 1.2 0.7]"
  B: eye(3)
  N: [1, 1, 1]
  M: [1, 1, 1]
weights:
  Q: eye(3)
  R: eye(3)
horizon: 20
x0: [1, -1, 0.5]
)";

// Follows the command's own advice: the plain passes diverge and name a relaxation, and a second
// run with exactly that value has to reach the optimum.
TEST(Coordinate, StrongCouplingDivergesAndRelaxationConverges)
{
    TempDir dir;
    const std::string path = dir.path() + "/strong.yaml";
    writeFile(path, kStrong);
    // The method must be named here, because the default is GMRES and would not show the growth of
    // the plain passes.
    const ProcessResult r = runBlocksim({"coordinate", path, "-o", dir.path() + "/r.csv", "--method", "passes"});
    EXPECT_EQ(r.status, 1);
    const std::size_t at = r.err.find("diverging");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t relax = r.err.find("try --relax ", at);
    ASSERT_NE(relax, std::string::npos) << r.err;
    // "try --relax " is 12 characters long, so the number starts at relax + 12 and runs to the
    // next space or line end: from "try --relax 0.3 " this cuts "0.3". It is passed on as text,
    // digit for digit.
    const std::string omega = r.err.substr(relax + 12, r.err.find_first_of(" \n", relax + 12) - relax - 12);
    EXPECT_GT(number(omega), 0.0);
    EXPECT_LT(number(omega), 1.0);
    // The result of the last pass is still written.
    EXPECT_EQ(parseTable(readFile(dir.path() + "/r.csv")).rows.size(), 21u);

    const ProcessResult relaxed =
        runBlocksim({"coordinate", path, "--relax", omega, "--passes", "2000", "--tolerance", "1e-14"});
    // A long run may print a line for each pass, so only the last 400 characters are shown. The
    // size test keeps the unsigned subtraction from wrapping when stderr is shorter.
    ASSERT_EQ(relaxed.status, 0) << relaxed.err.substr(relaxed.err.size() > 400 ? relaxed.err.size() - 400 : 0);
    expectCentralOptimum(path, readResult(relaxed.out, 3, 3), 1e-12);
}

// Running out of passes gives exit status 1 and still a complete result: 21 rows for the horizon
// of 20, the start included.
TEST(Coordinate, PassLimitIsReportedWithTheLastPass)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const ProcessResult r = runBlocksim({"coordinate", path, "--passes", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("blocksim: not converged after 2 passes (the pass limit)"), std::string::npos) << r.err;
    EXPECT_EQ(parseTable(r.out).rows.size(), 21u);
}

// --digits shortest: the same doubles in the result and the history, in fewer digits.
TEST(Coordinate, DigitsShortestKeepsTheValues)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const std::string full = dir.path() + "/full.csv";
    const std::string shortest = dir.path() + "/shortest.csv";
    // Both runs stop at the same limit of three passes, hence the status 1 expected below. Only
    // --digits differs between them, so their files can be compared cell by cell.
    const ProcessResult a = runBlocksim({"coordinate", path, "--passes", "3", "--history", full + ".h", "-o", full});
    const ProcessResult b = runBlocksim(
        {"coordinate", path, "--passes", "3", "--history", shortest + ".h", "-o", shortest, "--digits", "shortest"});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    // The empty suffix selects the result file and ".h" the history written beside it.
    for (const std::string& suffix : {std::string(), std::string(".h")}) {
        SCOPED_TRACE(suffix);
        const std::string fullText = readFile(full + suffix);
        const std::string shortText = readFile(shortest + suffix);
        EXPECT_LT(shortText.size(), fullText.size());
        const Table x = parseTable(fullText);
        const Table y = parseTable(shortText);
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (std::size_t r = 0; r < x.rows.size(); ++r) {
            ASSERT_EQ(x.rows[r].size(), y.rows[r].size());
            for (std::size_t c = 0; c < x.rows[r].size(); ++c) {
                const double u = std::strtod(x.rows[r][c].c_str(), nullptr);
                const double v = std::strtod(y.rows[r][c].c_str(), nullptr);
                // NaN is unequal to itself, so a pair of NaNs has to be accepted explicitly.
                EXPECT_TRUE(u == v || (std::isnan(u) && std::isnan(v))) << x.rows[r][c] << " " << y.rows[r][c];
            }
        }
    }
}

// Joins numbered columns one after another; `prefix` includes the opening bracket, so "x[" with
// count 4 reads x[0] to x[3]. The order, column by column and not row by row, has to match the
// lists the caller builds from the model runs.
std::vector<std::string> columnsOf(const Table& csv, const std::string& prefix, int count)
{
    std::vector<std::string> out;
    for (int e = 0; e < count; ++e) {
        for (const auto& v : csv.column(prefix + std::to_string(e) + "]")) out.push_back(v);
    }
    return out;
}

// Runs the written models on their own and checks that they carry the passes' numbers. Three
// passes are too few to converge, so status 1 is the expected outcome, and pass003 names the last
// models.
TEST(Coordinate, WrittenModelsReproduceThePasses)
{
    for (const char* pair : {"stationary", "time-varying"}) {
        SCOPED_TRACE(pair);
        TempDir dir;
        const std::string path = dir.path() + "/p.yaml";
        writeFile(path, problemText({"", std::string(kDisturbance) + "pair: " + pair + "\n"}));
        const std::string models = dir.path() + "/models";
        const ProcessResult r = runBlocksim({"coordinate", path, "--passes", "3", "--write-models", models});
        ASSERT_EQ(r.status, 1) << r.err;
        const Table result = parseTable(r.out);

        // The last forward run gives the result's x and u, bit for bit.
        const ProcessResult forward = runBlocksim({"run", models + "/pass003_forward.yaml"});
        ASSERT_EQ(forward.status, 0) << forward.err;
        const Table f = parseTable(forward.out);
        std::vector<std::string> x, u;
        // The first subsystem has two states and the others one each, so these four columns, in
        // this order, are x[0] to x[3] of the result.
        for (const char* c : {"sub1[0]", "sub1[1]", "sub2[0]", "sub3[0]"}) {
            for (const auto& v : f.column(c)) x.push_back(v);
        }
        for (const char* c : {"sub1:1[0]", "sub2:1[0]", "sub3:1[0]"}) {
            for (const auto& v : f.column(c)) u.push_back(v);
        }
        // The comparison is between printed cells, not rounded numbers: a difference in the last
        // printed digit fails.
        EXPECT_EQ(x, columnsOf(result, "x[", 4));
        EXPECT_EQ(u, columnsOf(result, "u[", 3));

        // The backward run of the same pass gives the feedforward the forward model plays.
        const ProcessResult backward = runBlocksim({"run", models + "/pass003_backward.yaml"});
        ASSERT_EQ(backward.status, 0) << backward.err;
        const Table b = parseTable(backward.out);
        // The forward model is loaded as well as run, because the signal it plays is stored in its
        // block v2 and has to be compared at the source.
        const Model fm = loadModelFile(models + "/pass003_forward.yaml");
        const std::vector<std::string> y = b.column("adj2:1[0]");
        const ModelBlock* v2 = findBlock(fm, "v2");
        ASSERT_NE(v2, nullptr);
        ASSERT_EQ(v2->value->rows, 21);
        // The backward run counts time from the end of the horizon, so its rows are read in
        // reverse: forward step 0 takes row 19 and step 19 takes row 0. The value has 21 rows, but
        // only these 20 are compared.
        for (int k = 0; k < 20; ++k) {
            EXPECT_EQ(v2->value->at(k, 0), number(y[static_cast<std::size_t>(19 - k)])) << k;
        }
        EXPECT_NE(readFile(models + "/pass000_forward.yaml").find("stop_time: 20"), std::string::npos);
    }
}

// A broken problem file with the place and the wording expected for it. `where` must follow the
// file name directly, while `message` may stand anywhere in the error line.
struct BadInput {
    const char* name;
    std::string text;
    std::string where;    // "LINE:" expected after the file name
    std::string message;  // part of the message
};

TEST(Coordinate, BadProblemFilesGiveOneErrorWithItsLine)
{
    const std::string sys = kSystem;
    const std::string w = kWeights;
    // Changes the first occurrence only. If `from` is absent, the EXPECT names it and
    // std::string::replace then throws std::out_of_range, so a case cannot quietly run on an
    // unbroken file after kSystem or kWeights has been edited.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const BadInput cases[] = {
        {"A not square",
         replace(sys, "\"[0.9 0.1 0.05 0; 0.05 0.8 0 0.1; 0.1 0 0.95 0.2; 0 0.05 -0.1 0.85]\"", "zeros(4,3)") + w,
         "2:", "field 'system.A': must be square and not empty, is 4 x 3"},
        {"partition sum", replace(sys, "N: [2, 1, 1]", "N: [2, 1, 2]") + w, "4:", "entries sum to 5"},
        {"partition counts", replace(sys, "M: [1, 1, 1]", "M: [2, 1]") + w, "5:", "one per subsystem"},
        {"R of the wrong size", sys + replace(w, "R: \"[1 0.1 0; 0.1 2 0; 0 0 1]\"", "R: eye(2)"),
         "10:", "field 'weights.R': must be m x m (3 x 3), is 2 x 2"},
        {"Q not symmetric", sys + replace(w, "0.2 0; 0 0.2 1", "0.2 0; 0 0.25 1"), "9:", "must be symmetric"},
        {"x0 of the wrong size", replace(sys, "x0: [1, -1, 0.5, 2]", "x0: [1, -1]") + w,
         "7:", "must hold n = 4 values"},
        {"three states in a time-varying subsystem",
         replace(replace(sys, "N: [2, 1, 1]", "N: [3, 1]"), "M: [1, 1, 1]", "M: [2, 1]") + w + "pair: time-varying\n",
         "4:", "subsystem 1 has 3 states"},
        {"Q indefinite with positive definite diagonal blocks",
         sys + replace(w, "Q: \"[1 0.1 0 0; 0.1 2 0.2 0; 0 0.2 1 0.1; 0 0 0.1 1]\"",
                       "Q: \"[1 0 0.9 0.9; 0 1 0.9 -0.9; 0.9 0.9 1 0; 0.9 -0.9 0 1]\""),
         "9:", "field 'weights.Q': must be positive semidefinite (else the cost has no minimum); its most negative "
               "eigenvalue is -0.273"},
        {"F indefinite", sys + w + "  F: \"[1 2 0 0; 2 1 0 0; 0 0 1 0; 0 0 0 1]\"\n",
         "11:", "field 'weights.F': must be positive semidefinite (else the cost has no minimum); its most negative "
                "eigenvalue is -1"},
        {"R + Q2u indefinite", sys + w + "  Q2u: \"[-2 0 0; 0 0 0; 0 0 0]\"\n",
         "11:", "R + Q2u must be positive definite (the cost must grow with every control); its smallest eigenvalue "
                "is -1"},
        {"unstabilisable subsystem",
         replace(replace(sys, "0.1 0 0.95 0.2", "0.1 0 2 0.2"), "[1 0 0; 0.2 0.1 0; 0 1 0; 0.1 0 1]",
                 "[1 0 0; 0.2 0.1 0; 0 0 0; 0.1 0 1]") +
             w,
         "2:",
         "field 'system.A': subsystem 2 (state 3, control 2): no stabilising solution of the Riccati equation "
         "exists: (A, B) is not stabilisable"},
        {"disturbance of the wrong length", sys + w + "disturbance: {value: \"[1 2 3 4]\"}\n",
         "11:", "field 'disturbance': must be K x n = 20 x 4"},
        {"unknown workspace name", replace(sys, "B: \"[1 0 0; 0.2 0.1 0; 0 1 0; 0.1 0 1]\"", "B: Bee") + w,
         "3:", "unknown workspace entry 'Bee'"},
        {"unknown field", sys + w + "horizons: 3\n", "11:", "unknown field 'horizons'"},
        {"central with the time-varying pair", sys + w + "pair: time-varying\nriccati: central\n",
         "12:", "'central' needs the stationary pair"},
        {"bad horizon", replace(sys, "horizon: 20", "horizon: 2.5") + w, "6:", "expected a whole number"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/bad.yaml";
        writeFile(path, c.text);
        const ProcessResult r = runBlocksim({"coordinate", path, "-o", dir.path() + "/r.csv"});
        // Status 2 marks input the command refuses; status 1 is left for runs that started but did
        // not converge.
        EXPECT_EQ(r.status, 2);
        // rfind with position 0 can match only at the start, so this is a test for a prefix:
        // program name, path and line, with nothing before them.
        EXPECT_EQ(r.err.rfind("blocksim: " + path + ":" + c.where, 0), 0u) << r.err;
        // A part of the message is enough, which lets eigenvalues be given with few digits. For Q,
        // with blocks of 0.9 beside identity blocks, the smallest is 1 - 0.9 * sqrt(2), about
        // -0.273. For R + Q2u the leading block [-1 0.1; 0.1 2] gives about -1.003, which "is -1"
        // also matches.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The first line break must be the last character, so there is exactly one line. On empty
        // text both sides would wrap to npos and agree; the prefix check above excludes that.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Problem files read through the model reader's YAML path: each message whole, as the
// command prints it after "blocksim: ".
const std::string kProblem = std::string(kSystem) + kWeights;

// Parses in this process and returns the message of a ModelError, or "(read)" when the text is
// accepted. An exception of another type is not caught and fails the calling test.
std::string problemError(const std::string& text)
{
    try {
        coord::parseProblem(text, "p.yaml", "");
    } catch (const ModelError& e) {
        return e.what();
    }
    return "(read)";
}

// Unlike BadInput, `message` is the entire text of the error, with file name, line and column, and
// is compared for equality.
struct BadProblem {
    const char* name;
    std::string text;
    std::string message;
};

// Each fault is reported at its place in the file, whichever part of the reader finds it.
const BadProblem kBadProblems[] = {
    {"bad YAML", kProblem + "x: [1, 2}\n", "p.yaml:11:9: bad YAML: illegal flow end"},
    {"key not a scalar", kProblem + "[a]: 1\n", "p.yaml:11:1: field names must be plain text"},
    {"unknown before a later duplicate", "foo: 1\n" + kProblem + "horizon: 3\n", "p.yaml:1:1: unknown field 'foo'"},
    {"duplicate", kProblem + "horizon: 3\n", "p.yaml:11:1: duplicate field 'horizon'"},
    {"workspace name", "workspace:\n  1x: 3\n" + kProblem,
     "p.yaml:2:7: field 'workspace.1x': bad workspace name '1x': use letters, digits and _, not starting with a digit"},
    {"workspace list item", "workspace:\n  - a: 1\n  - 3\n" + kProblem,
     "p.yaml:3:5: field 'workspace[1]': expected a map of names to values or a 'from' source, got '3'"},
    {"MAT variables without a file", "workspace:\n  variables: [a]\n" + kProblem,
     "p.yaml:2:14: field 'workspace.variables': needs 'from' naming the MAT file"},
    {"value", "workspace:\n  a: 1\n  b: [1, [2]]\n" + kProblem,
     "p.yaml:3:6: field 'workspace.b': mixes numbers and rows"},
    {"disturbance field", kProblem + "disturbance:\n  value: 1\n  foo: 2\n",
     "p.yaml:12:3: field 'disturbance': unknown field 'foo'"},
    // The line of the first definition is the file's own.
    {"defined twice", "workspace:\n  - a: 1\n  - a: 2\n" + kProblem,
     "p.yaml:3:8: field 'workspace[1].a': workspace entry 'a' is defined twice (first at line 2)"},
    // A byte that is not UTF-8 is shown as it is, as in a model file.
    {"byte not UTF-8", "workspace:\n  b: \"[1 \xff]\"\n" + kProblem,
     "p.yaml:2:6: field 'workspace.b': unexpected '\xff' at column 4"},
    // Quoted text is text, as in a model file.
    {"quoted true", "workspace:\n  b: \"true\"\n" + kProblem,
     "p.yaml:2:6: field 'workspace.b': unknown workspace entry 'true'"},
    {"quoted reverse", kProblem + "disturbance:\n  value: zeros(20,4)\n  reverse: \"true\"\n",
     "p.yaml:12:3: field 'disturbance.reverse': expected true or false, got 'true'"},
};

TEST(ProblemFile, FaultsAreReportedWhole)
{
    for (const BadProblem& c : kBadProblems) EXPECT_EQ(problemError(c.text), c.message) << c.name;
}

// A file of 64 KiB or more takes libyaml's reading; its messages and places are the same.
TEST(ProblemFile, LargeFilesReportAsSmallOnesDo)
{
    // The padding is a single YAML comment of 70004 bytes with its line breaks, which is above 64
    // KiB = 65536 on its own. It goes at the end, so the lines and columns in the expected
    // messages stay as they are.
    std::string pad = "\n# ";
    pad.append(70000, 'x');
    pad += "\n";
    for (const BadProblem& c : kBadProblems) EXPECT_EQ(problemError(c.text + pad), c.message) << c.name;
}

// What follows the first document is not read, as before.
TEST(ProblemFile, OnlyTheFirstDocumentIsRead)
{
    // The second document is deliberately broken YAML: if it were read, the unclosed list would
    // raise an error.
    EXPECT_EQ(problemError(kProblem + "---\nfoo: [1\n"), "(read)");
    // "..." ends the document, and the lone comma after it is not valid YAML. K = 20 shows that
    // the first document was really taken.
    EXPECT_EQ(coord::parseProblem(kProblem + "...\n,\n", "p.yaml", "").K, 20);
}

// Covers a missing file name, a relaxation of 0 and one above 1, a pass count of 0, an unknown
// word and a tolerance that is not a number. All are refused with status 2, whereas --help
// succeeds.
TEST(Coordinate, UsageErrors)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const std::vector<std::vector<std::string>> cases = {
        {"coordinate"},
        {"coordinate", path, "--relax", "0"},
        {"coordinate", path, "--relax", "1.5"},
        {"coordinate", path, "--passes", "0"},
        {"coordinate", path, "--forward", "gauss"},
        {"coordinate", path, "--tolerance", "x"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err.rfind("blocksim: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(runBlocksim({"coordinate", "--help"}).status, 0);
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

// Holds the shipped example to exact pass counts and to ten decimals of J. A change in arithmetic
// that costs or saves one pass fails here even if the optimum is still reached.
TEST(Coordinate, ExampleReachesTheCentralisedOptimumAsDocumented)
{
    const std::string path = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/coordination.yaml";
    const ProcessResult r = runBlocksim({"coordinate", path, "--method", "passes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("blocksim: converged after 42 passes; J = 90.3270837030"), std::string::npos) << r.err;
    const Result res = readResult(r.out, 6, 3);
    // 41 rows mean a horizon of 40 steps in the example; the 6 and 3 given to readResult are its
    // numbers of states and controls.
    ASSERT_EQ(res.X.rows, 41);
    expectCentralOptimum(path, res, 1e-12);

    // The default, GMRES on the pass map, in little more than half the passes.
    const ProcessResult g = runBlocksim({"coordinate", path});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.err.find("blocksim: converged after 24 passes; J = 90.3270837030"), std::string::npos) << g.err;
    expectCentralOptimum(path, readResult(g.out, 6, 3), 1e-12);
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

// Runs the same problem twice, once to CSV on stdout and once to a MAT file, and requires equal
// numbers in both.
TEST(Coordinate, MatResultHoldsTheCsvNumbers)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const ProcessResult csv = runBlocksim({"coordinate", path});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const ProcessResult mat = runBlocksim({"coordinate", path, "-o", dir.path() + "/r.mat"});
    ASSERT_EQ(mat.status, 0) << mat.err;
    EXPECT_EQ(mat.out, "");
    const Result r = readResult(csv.out, 4, 3);
    // The indices below follow the order of the names in this list.
    const auto vars = readMatMatrices(dir.path() + "/r.mat", {"time", "x", "u", "J"});
    EXPECT_EQ(vars[0].value.rows, 21);
    EXPECT_EQ(vars[0].value.at(20, 0), 20.0);
    // Exact equality is intended, although one side has gone through text: the CSV digits must be
    // enough to give back the same doubles.
    EXPECT_EQ(vars[1].value.data, r.X.data);
    EXPECT_EQ(vars[2].value.data, r.U.data);
    EXPECT_EQ(vars[3].value.at(0, 0), r.J.front());
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

// Eigenvalues of the pass map with real part 1.56: no relaxation converges.
const char* const kBeyondTheEdge = R"(system:
  A: "[0.42 1.16 0.48; -0.76 0.56 -0.86; 0.99 -1.31 0.52]"
  B: "[1.1 0 0; 0 0.43 0; 0 0 0.72]"
  N: [1, 1, 1]
  M: [1, 1, 1]
weights: {Q: eye(3), R: 10 * eye(3)}
horizon: 20
x0: [1, -1, 0.5]
)";

TEST(Coordinate, BeyondThePlainPassEdgeGmresReachesTheOptimum)
{
    TempDir dir;
    const std::string path = dir.path() + "/edge.yaml";
    writeFile(path, kBeyondTheEdge);
    const ProcessResult plain = runBlocksim({"coordinate", path, "--method", "passes"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("stays outside the unit circle for every --relax; use --method gmres\n"),
              std::string::npos)
        << plain.err;
    // Advice to relax would be useless here, so the hint seen for kStrong must be absent.
    EXPECT_EQ(plain.err.find("try --relax"), std::string::npos) << plain.err;

    const ProcessResult g = runBlocksim({"coordinate", path});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.err.find("blocksim: converged after "), std::string::npos) << g.err;
    expectCentralOptimum(path, readResult(g.out, 3, 3), 1e-12);
}

// Beyond the plain-pass edge too (largest real part about 4.7), and the start run
// under the local gains blows up (J ~ 1e34): GMRES from that start, judged by the
// change relative to the records, stopped as stalled 1e14 away. It needs one Krylov
// space of about 480 steps: shorter cycles make no headway until they are doubled
// (from 20: 40, 80, ... 640), and their stalls are no verdict before that.
const char* const kBlownUpStart = R"(system:
  A: "[1 2.1 -0.4 0 0 0 0 0 0; -0.2 -0.8 0.4 -0.4 0.2 1.4 2.1 0 0; -1.3 0.1 -0.6 1.1 -1.5 -1.2 -0.9 0 0; 0 1.5 -0.7 0.2 0.5 0.2 -0.3 0.8 1.8; 0 0.7 -2.1 -0.2 0.3 -0.3 -0.1 0.4 1; 0 -1.3 -1.1 0 -0.1 -0.7 -0.6 1.1 -1; 0 1 -2.1 1.2 0.5 -0.8 0.1 0.2 0.3; 0 0 0 0.1 0.1 0.4 -0.1 -0.8 0.4; 0 0 0 1 0.8 0.4 -1.2 2 0.8]"
  B: "[-2.4 0 0 0 0 0; 0 0.3 -0.1 0 0 0; 0 2.2 0 0 0 0; 0 0 0 2.2 0 0; 0 0 0 -0.7 0 0; 0 0 0 0.5 0 0; 0 0 0 1.5 0 0; 0 0 0 0 1 -1.8; 0 0 0 0 0.6 -1.4]"
  N: [1, 2, 4, 2]
  M: [1, 2, 1, 2]
weights:
  Q: "[2.2 0 0 0 -0.2 0.1 0 -0.1 0; 0 1.5 0.3 -0.2 0 -0.2 -0.2 0.1 -0.1; 0 0.3 1.1 -0.2 0 -0.1 -0.1 0 -0.1; 0 -0.2 -0.2 1.8 0.1 0.1 0 0 0; -0.2 0 0 0.1 2.1 0 0 0.1 0; 0.1 -0.2 -0.1 0.1 0 1.7 -0.1 0 0; 0 -0.2 -0.1 0 0 -0.1 1.9 0.1 0; -0.1 0.1 0 0 0.1 0 0.1 0.5 -0.1; 0 -0.1 -0.1 0 0 0 0 -0.1 1.5]"
  R: "[1 0 0 0 0 0; 0 0.5 -0.1 0.1 0 -0.1; 0 -0.1 0.5 -0.1 0 0.1; 0 0.1 -0.1 1 0 0; 0 0 0 0 1.3 0; 0 -0.1 0.1 0 0 0.8]"
  F: "[7.6 -0.1 -0.4 0 0.3 0.1 -0.2 0.1 0.1; -0.1 4 0.1 -0.6 0.7 1.2 -0.4 0.4 -0.2; -0.4 0.1 4.5 -0.7 0.7 0 0.2 0.3 0.3; 0 -0.6 -0.7 9.4 -1.3 0.4 0.1 -0.4 -0.3; 0.3 0.7 0.7 -1.3 9.3 0.2 -0.2 0.8 0.5; 0.1 1.2 0 0.4 0.2 3.8 -0.4 0.3 -0.2; -0.2 -0.4 0.2 0.1 -0.2 -0.4 6.2 -0.2 0.2; 0.1 0.4 0.3 -0.4 0.8 0.3 -0.2 6.6 0.2; 0.1 -0.2 0.3 -0.3 0.5 -0.2 0.2 0.2 3.8]"
riccati: central
pair: stationary
horizon: 38
x0: [-0.5, 1, -0, 1.4, 1.9, -0.3, 0.2, 1.7, -0]
)";

TEST(Coordinate, StartThatBlowsUpAndLongKrylovSpaceReachTheOptimum)
{
    TempDir dir;
    const std::string path = dir.path() + "/harsh.yaml";
    writeFile(path, kBlownUpStart);
    // A restart length of 1000 holds the roughly 480 steps needed in one cycle. With 20 the solver
    // only gets there by doubling: 20, 40, 80, 160, 320, 640.
    for (const char* restart : {"1000", "20"}) {
        SCOPED_TRACE(restart);
        const ProcessResult r = runBlocksim({"coordinate", path, "--restart", restart});
        ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
        EXPECT_NE(r.err.find("blocksim: converged after "), std::string::npos);
        // N sums to 1 + 2 + 4 + 2 = 9 states and M to 1 + 2 + 1 + 2 = 6 controls.
        expectCentralOptimum(path, readResult(r.out, 9, 6), 1e-12);
    }
    // Cycles cut short by the pass limit are no sign of round-off: the pass limit is said.
    // (Its change is 7e-12 relative there, within the round-off level.)
    const ProcessResult cut = runBlocksim({"coordinate", path, "--restart", "100"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("blocksim: not converged after 2000 passes (the pass limit)"), std::string::npos)
        << cut.err.substr(cut.err.size() > 400 ? cut.err.size() - 400 : 0);
}

TEST(Coordinate, TerminalWeightOtherThanTheLocalRiccatiSolution)
{
    // F_ii != P_ii everywhere, with off-diagonal blocks: the terminal conditions carry
    // the subsystems' own final states too.
    const std::string F = "  F: \"[3 0.2 0.5 0; 0.2 2 0 -0.3; 0.5 0 4 0.1; 0 -0.3 0.1 0.5]\"\n";
    // F continues the weights map, so it has to come straight after kWeights and before the
    // disturbance, riccati or forward fields.
    const Case cases[] = {
        {"stationary, local P", std::string(kWeights) + F, true},
        {"stationary, central P, disturbance", std::string(kWeights) + F + kDisturbance + "riccati: central\n", true},
        {"stationary, coupled forward", std::string(kWeights) + F + "forward: coupled\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/problem.yaml";
        writeFile(path, problemText(c));
        const ProcessResult r = runBlocksim({"coordinate", path, "--tolerance", "1e-14"});
        ASSERT_EQ(r.status, 0) << r.err;
        expectCentralOptimum(path, readResult(r.out, 4, 3), 1e-12);
    }
}

// Asks both methods for a relative change of 1e-17, far below the spacing of doubles near 1 (about
// 2.2e-16). The run must end with status 0, say that it stopped at round-off, and still meet the
// 1e-12 comparison.
TEST(Coordinate, ChangeStuckAtRoundOffIsConvergence)
{
    // No record can change by less than a unit in its last place: a tolerance below
    // that is met by the round-off stop, not by running to the pass limit.
    for (const char* method : {"passes", "gmres"}) {
        SCOPED_TRACE(method);
        TempDir dir;
        const std::string path = dir.path() + "/p.yaml";
        writeFile(path, problemText({"", ""}));
        const ProcessResult r = runBlocksim({"coordinate", path, "--method", method, "--tolerance", "1e-17"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("blocksim: converged to round-off after "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(it stopped falling above the tolerance 1e-17); J = "), std::string::npos) << r.err;
        expectCentralOptimum(path, readResult(r.out, 4, 3), 1e-12);
    }
}

// Reduces a history file to one number per pass, the largest of the changes in x, u and lambda.
// Row 0 belongs to the start, before any pass, and is skipped.
std::vector<double> historyChanges(const std::string& path)
{
    const Table h = parseTable(readFile(path));
    std::vector<double> out;
    const auto x = h.column("change_x"), u = h.column("change_u"), l = h.column("change_lambda");
    for (std::size_t k = 1; k < x.size(); ++k) {
        out.push_back(std::fmax(number(x[k]), std::fmax(number(u[k]), number(l[k]))));
    }
    return out;  // out[k] is pass k + 1
}

// Works out from the recorded changes at which pass the verdict is due, then requires the command
// to have stopped at that pass and to name it.
TEST(Coordinate, DivergenceVerdictComesAtTheDocumentedRunOfGrowingPasses)
{
    TempDir dir;
    const std::string path = dir.path() + "/strong.yaml";
    writeFile(path, kStrong);
    const std::string history = dir.path() + "/h.csv";
    const ProcessResult r = runBlocksim({"coordinate", path, "--method", "passes", "--history", history});
    EXPECT_EQ(r.status, 1);
    const std::vector<double> c = historyChanges(history);
    // Four growths in a row and above the first change.
    std::size_t verdict = 0;
    // c[k - 4] is needed, so the earliest verdict is at k = 4, which is pass 5: changes of 1, 2,
    // 3, 4, 5 would give it there. Once `verdict` is set the loop ends, so the first match counts.
    for (std::size_t k = 4; k < c.size() && verdict == 0; ++k) {
        if (c[k] > c[k - 1] && c[k - 1] > c[k - 2] && c[k - 2] > c[k - 3] && c[k - 3] > c[k - 4] && c[k] > c[0]) {
            verdict = k + 1;
        }
    }
    ASSERT_GT(verdict, 0u);
    // The history must end with the verdict's pass: a longer one would mean that the command
    // noticed the divergence late.
    EXPECT_EQ(c.size(), verdict);
    EXPECT_NE(r.err.find("blocksim: diverging after " + std::to_string(verdict) + " passes"), std::string::npos)
        << r.err;
}

TEST(Coordinate, TransientGrowthOfARelaxedConvergingIterationIsNotDivergence)
{
    // Relaxed by 0.1 the pass map's radius is about 0.99, and the change first grows
    // for several passes in a row.
    TempDir dir;
    const std::string path = dir.path() + "/strong.yaml";
    writeFile(path, kStrong);
    const std::string history = dir.path() + "/h.csv";
    // At a radius of about 0.99 the error shrinks slowly: 0.99 to the power 3000 is about 8e-14,
    // which is why so many passes are allowed.
    const ProcessResult r =
        runBlocksim({"coordinate", path, "--relax", "0.1", "--passes", "3000", "--history", history});
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
    EXPECT_EQ(r.err.find("diverging"), std::string::npos);
    const std::vector<double> c = historyChanges(history);
    // `run` counts the growths in a row up to pass k + 1 and falls back to 0 when the change does
    // not grow. Changes of 1, 2, 3, 4, 5, 3 give 1, 2, 3, 4, 0 and so a longest run of 4.
    int run = 0, longest = 0;
    for (std::size_t k = 1; k < c.size(); ++k) {
        run = c[k] > c[k - 1] ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Without a run of at least four growths the test would prove nothing, as the divergence rule
    // would not have been put to the question.
    EXPECT_GE(longest, 4);
    expectCentralOptimum(path, readResult(r.out, 3, 3), 1e-12);
}

// The predicted and the actual count must both be 42. The numbers agree with each other: 0.482 to
// the power 42 is about 5e-14, below 1e-13, while the power 41 is still just above it.
TEST(Coordinate, EstimatePredictsThePlainPasses)
{
    const std::string path = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples/coordination.yaml";
    const ProcessResult r = runBlocksim({"coordinate", path, "--method", "passes", "--estimate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("blocksim: estimate (20 runs of the pass map's linear part): the pass map's largest "
                         "eigenvalue modulus is about 0.482"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("about 42 passes to 1e-13\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("blocksim: converged after 42 passes"), std::string::npos) << r.err;
}

// Points each kind of output at a file the command reads, or at another output, and checks after
// every run that both input files still have their content.
TEST(Coordinate, OutputsNeverReplaceAnInput)
{
    TempDir dir;
    const std::string d = dir.path();
    const std::string problem = d + "/p.yaml";
    // The disturbance file gets a header and 20 rows, times 0 to 19, one for each step of the
    // horizon. The lambda is called on the spot to build the rows.
    writeFile(d + "/z.csv", "time,a,b,c,d\n" + [] {
        std::string rows;
        for (int k = 0; k < 20; ++k) rows += std::to_string(k) + ",0,0.1,0,0\n";
        return rows;
    }());
    const std::string text = problemText({"", "disturbance: {file: z.csv}\n"});
    writeFile(problem, text);
    // Two further names for the problem file. The paths differ as text, and the hard link does not
    // even resolve to the original name, so comparing paths alone would not recognise it.
    ASSERT_EQ(symlink(problem.c_str(), (d + "/link.yaml").c_str()), 0);
    ASSERT_EQ(link(problem.c_str(), (d + "/hard.yaml").c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"-o", problem},
        {"-o", d + "/link.yaml"},
        {"-o", d + "/hard.yaml"},
        {"-o", d + "/z.csv"},
        {"-o", d + "/hard.yaml", "--method", "passes"},
        {"--history", problem},
        {"--centralised", d + "/link.yaml"},
        {"-o", d + "/same.csv", "--history", d + "/same.csv"},
        {"--write-models", d},  // p.yaml is not a pass model's name, but z.csv and p.yaml stay
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra[1]);
        std::vector<std::string> args{"coordinate", problem};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = runBlocksim(args);
        // Writing models into the folder of the inputs is allowed, since their names differ from
        // p.yaml and z.csv. The other cases must be refused with one line.
        if (extra[0] == "--write-models") {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        EXPECT_EQ(readFile(problem), text);
        // The first 12 characters are exactly the header "time,a,b,c,d".
        EXPECT_EQ(readFile(d + "/z.csv").substr(0, 12), "time,a,b,c,d");
    }
    // A problem file named like a pass model is not written over either.
    const std::string models = d + "/models";
    ASSERT_EQ(mkdir(models.c_str(), 0755), 0);
    // This is the name --write-models gives to its first forward model, so here the input itself
    // stands where an output would go, and the command must refuse.
    writeFile(models + "/pass000_forward.yaml", text);
    const ProcessResult r = runBlocksim({"coordinate", models + "/pass000_forward.yaml", "--write-models", models});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pass000_forward.yaml"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(models + "/pass000_forward.yaml"), text);
}

// The extension alone selects the format, in capitals as well: OUT.MAT must be readable as a MAT
// file.
TEST(Coordinate, MatExtensionInAnyCaseWritesMat)
{
    TempDir dir;
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const ProcessResult r = runBlocksim({"coordinate", path, "-o", dir.path() + "/OUT.MAT"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto vars = readMatMatrices(dir.path() + "/OUT.MAT", {"x"});
    EXPECT_EQ(vars[0].value.rows, 21);

    // A link stays a link, its target replaced.
    const std::string target = dir.path() + "/target.mat", link = dir.path() + "/link.mat";
    writeFile(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(runBlocksim({"coordinate", path, "-o", link}).status, 0);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the target, so a link
    // replaced by a plain file would go unnoticed.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readMatMatrices(target, {"x"})[0].value.rows, 21);
}

TEST(Coordinate, FullHistoryDeviceIsAFailure)
{
    TempDir dir;
    const std::string full = dir.path() + "/full";
    // Making a device node usually needs privileges, so the test is skipped where they are
    // missing. Writes to this node are expected to fail with "No space left on device".
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const ProcessResult r = runBlocksim({"coordinate", path, "--history", full, "-o", dir.path() + "/r.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("blocksim: cannot write '" + full + "': No space left on device\n"), std::string::npos)
        << r.err;
    struct stat st {};
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    // The node must still be a character device: a command that wrote a temporary file and renamed
    // it over the path would have replaced it.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The states alone would take 1000001 * 60 doubles, about 480 MB for one trajectory, so the
// command has to refuse the horizon before it starts a pass.
TEST(Coordinate, RecordsBeyondTheBudgetAreRefusedBeforeAnyPass)
{
    TempDir dir;
    const std::string path = dir.path() + "/big.yaml";
    writeFile(path,
              "system: {A: 0.5 * eye(60), B: eye(60), N: 'ones(1, 60)', M: 'ones(1, 60)'}\n"
              "weights: {Q: eye(60), R: eye(60)}\n"
              "horizon: 1000000\n"
              "x0: 'ones(1, 60)'\n");
    const ProcessResult r = runBlocksim({"coordinate", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("blocksim: " + path + ":3:10: field 'horizon': the passes' records for K = 1000000", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("pass0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

TEST(Coordinate, BlockFaultNamesThePassOnceAndNoFileNeverWritten)
{
    // A library that is not an adjoint block under the adjoint block's name.
    TempDir dir;
    const std::string fake = dir.path() + "/lib";
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    // The file name decides which block the command takes it for, so another fixture's library
    // copied to adjblock.so is loaded in place of the adjoint block.
    writeFile(fake + "/adjblock.so", readFile(std::string(BLOCKSIM_TEST_FIXTURE_DIR) + "/updatefault.so"));
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const ProcessResult r = runBlocksim({"coordinate", path, "--sfunction-path", fake});
    EXPECT_EQ(r.status, 2);
    // The whole of stderr is compared, so a repeated prefix, a second line or the mention of some
    // model file would fail.
    EXPECT_EQ(r.err,
              "blocksim: setting up the passes: backward run: block 'adj1', field 'parameters': S-function "
              "'adjblock' expects 8 parameters, 13 given\n");
    EXPECT_EQ(r.out, "");
}

// A block's error in the third pass, by either method: the one error line names the
// pass, run, block and time, the exit status is a run's for a block fault, the history
// keeps the passes before it, and no result is written (an old one stays).
TEST(Coordinate, BlockFaultDuringAPassStopsWithoutAResult)
{
    TempDir dir;
    const std::string fake = dir.path() + "/lib";
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    writeFile(fake + "/adjblock.so", readFile(std::string(BLOCKSIM_TEST_FIXTURE_DIR) + "/adjointfault.so"));
    const std::string path = dir.path() + "/p.yaml";
    writeFile(path, problemText({"", ""}));
    const std::string out = dir.path() + "/out.csv", history = dir.path() + "/history.csv";
    for (const char* method : {"passes", "gmres"}) {
        SCOPED_TRACE(method);
        // Written anew for each method, so that the check of the old content below does not depend
        // on the previous round.
        writeFile(out, "old\n");
        const ProcessResult r = runBlocksim(
            {"coordinate", path, "--method", method, "-o", out, "--history", history, "--sfunction-path", fake});
        // A fault while a pass is running gives status 1, unlike the fault found during set-up in
        // the test above, which gives 2.
        EXPECT_EQ(r.status, 1);
        // The start's line, two passes' and the error, last.
        const std::string fault = "blocksim: pass 3, backward run: error in 'adj2' (adjblock) at t=3 in mdlOutputs: "
                                  "Adjoint fault at t = 3.\n";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
        // Keeps the subtraction in the next line from wrapping when stderr is shorter than the
        // expected message.
        ASSERT_GE(r.err.size(), fault.size());
        EXPECT_EQ(r.err.substr(r.err.size() - fault.size()), fault);
        EXPECT_NE(r.err.find("blocksim: pass 2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(out), "old\n");
        const Table h = parseTable(readFile(history));
        // The rows are the start and passes 1 and 2; the failed third pass leaves none, so the
        // last row begins with "2".
        ASSERT_EQ(h.rows.size(), 3u);
        EXPECT_EQ(h.rows.back().front(), "2");
    }
}

}  // namespace
}  // namespace blocksim::test
