// The worked examples in examples/, run through the built command the way a
// user runs them, and checked against what they claim: the decentralized loop
// settles, the P series are the Riccati recursion, and the finite-horizon runs
// are the optimum of their horizon cost, found here by a dense solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/model_file.h"
#include "tests/support/process.h"
#include "tests/support/reference.h"

namespace blocksim::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- dense algebra

using Mat = DenseMatrix;
using namespace ref;

double maxAbs(const Mat& x)
{
    double m = 0.0;
    for (double v : x.data) m = std::max(m, std::fabs(v));
    return m;
}

// P_k = Q + A'P A - A'P B (R' + B'P B)^-1 B'P A, back from P_K = F; element k is P_k.
std::vector<Mat> riccatiSeries(const Mat& A, const Mat& B, const Mat& Q, const Mat& Rp, const Mat& F, int K)
{
    std::vector<Mat> P(static_cast<std::size_t>(K) + 1);
    P[static_cast<std::size_t>(K)] = F;
    const Mat At = tr(A), Bt = tr(B);
    for (int k = K - 1; k >= 0; --k) {
        const Mat& next = P[static_cast<std::size_t>(k) + 1];
        const Mat gain = solve(Rp + Bt * next * B, Bt * next * A);
        P[static_cast<std::size_t>(k)] = Q + At * next * A - At * next * B * gain;
    }
    return P;
}

// ---------------------------------------------------------------- running the examples

std::string examplesDir()
{
    return std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples";
}

// The example models and CSVs in a fresh folder with an output/ beside them, so
// that pass 2 finds pass 1's CSV where scripts/examples.sh puts it.
class Staged {
public:
    Staged() : dir_(makeTempDir())
    {
        for (const auto& entry : fs::directory_iterator(examplesDir())) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".yaml" || ext == ".csv")) {
                fs::copy_file(entry.path(), fs::path(dir_) / entry.path().filename());
            }
        }
        fs::create_directory(fs::path(dir_) / "output");
    }
    ~Staged() { fs::remove_all(dir_); }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string output(const std::string& stem) const { return dir_ + "/output/" + stem + ".csv"; }

    // Runs examples/STEM.yaml into output/STEM.csv and returns what it wrote.
    Csv run(const std::string& stem) const
    {
        const ProcessResult r = runProcess(blocksimPath(), {"run", path(stem + ".yaml"), "-o", output(stem)}, dir_);
        EXPECT_EQ(r.status, 0) << stem << ": " << r.err;
        std::ifstream in(output(stem));
        std::stringstream text;
        text << in.rdbuf();
        return parseCsv(text.str());
    }

private:
    std::string dir_;
};

// Elements REF[0] .. REF[width-1] of one row as a column; NaN where a column is missing.
Mat signalAt(const Csv& csv, std::size_t row, const std::string& ref, int width)
{
    Mat v(width, 1);
    for (int e = 0; e < width; ++e) {
        const std::string name = ref + "[" + std::to_string(e) + "]";
        const auto at = std::find(csv.header.begin(), csv.header.end(), name);
        const auto c = static_cast<std::size_t>(at - csv.header.begin());
        const bool found = at != csv.header.end() && row < csv.rows.size() && c < csv.rows[row].size();
        EXPECT_TRUE(found) << name << " at row " << row;
        v.at(e, 0) = found ? csv.rows[row][c] : NAN;
    }
    return v;
}

const ModelBlock& sfunctionBlock(const Model& model)
{
    for (const ModelBlock& b : model.blocks)
        if (b.kind == BlockKind::SFunction) return b;
    ADD_FAILURE() << model.file << " has no S-function block";
    return model.blocks.front();
}

Mat workspaceEntry(const Model& model, const std::string& name)
{
    const auto found = model.workspace.find(name);
    EXPECT_NE(found, model.workspace.end()) << model.file << ": no workspace entry " << name;
    return found == model.workspace.end() ? Mat() : *found->second;
}

// ---------------------------------------------------------------- the horizon problem

// min sum_{k<K} (x_k'Q x_k + u_k'R' u_k) + x_K'F x_K  s.t.  x_{k+1} = A x_k + B u_k + z_k.
struct Horizon {
    Mat A, B, Q, Rp, F, x0;
    std::vector<Mat> z;  // z_0 .. z_{K-1}
    int K = 0;
};

// The problem a state-block model solves: A, B, R' = R + Q2ui and x0 from the
// block's parameters, Q and the terminal weight from the workspace, z from the
// `z` signal block (zero without one), K from the hits.
Horizon horizonOf(const Model& model, const std::string& terminalEntry)
{
    const ModelBlock& b = sfunctionBlock(model);
    Horizon h;
    h.A = b.parameters[0];
    h.B = b.parameters[1];
    h.Rp = b.parameters[3] + b.parameters[4];
    h.x0 = tr(b.parameters[8]);
    h.Q = workspaceEntry(model, "Q");
    h.F = workspaceEntry(model, terminalEntry);
    h.K = static_cast<int>(model.stopTime - model.startTime + 1);
    const ModelBlock* zb = findBlock(model, "z");
    for (int k = 0; k < h.K; ++k) {
        Mat zk(h.A.rows, 1);
        if (zb != nullptr) {
            const int row = std::min(k, zb->value->rows - 1);
            for (int e = 0; e < h.A.rows; ++e) zk.at(e, 0) = zb->value->at(row, e);
        }
        h.z.push_back(zk);
    }
    return h;
}

struct Trajectory {
    std::vector<Mat> x;  // x_0 .. x_K
    std::vector<Mat> u;  // u_0 .. u_{K-1}
};

double cost(const Horizon& h, const Trajectory& t)
{
    double J = 0.0;
    for (int k = 0; k < h.K; ++k) {
        const auto ks = static_cast<std::size_t>(k);
        J += (tr(t.x[ks]) * h.Q * t.x[ks]).at(0, 0) + (tr(t.u[ks]) * h.Rp * t.u[ks]).at(0, 0);
    }
    const Mat& xK = t.x[static_cast<std::size_t>(h.K)];
    return J + (tr(xK) * h.F * xK).at(0, 0);
}

// Eliminates x = c + G u (c from x0 and z) and solves (G' Qbar G + Rbar) u = -G' Qbar c.
Trajectory optimum(const Horizon& h)
{
    const int n = h.A.rows, m = h.B.cols, K = h.K;
    Mat G(n * (K + 1), m * K);
    Mat c(n * (K + 1), 1);
    Mat xk = h.x0;
    std::vector<Mat> blocks;  // blocks[j] = d x_k / d u_j for the current k
    for (int k = 0; k <= K; ++k) {
        for (int e = 0; e < n; ++e) c.at(k * n + e, 0) = xk.at(e, 0);
        for (int j = 0; j < k; ++j)
            for (int r = 0; r < n; ++r)
                for (int q = 0; q < m; ++q) G.at(k * n + r, j * m + q) = blocks[static_cast<std::size_t>(j)].at(r, q);
        if (k == K) break;
        xk = h.A * xk + h.z[static_cast<std::size_t>(k)];
        for (Mat& bj : blocks) bj = h.A * bj;
        blocks.push_back(h.B);
    }
    Mat Qbar(n * (K + 1), n * (K + 1));
    Mat Rbar(m * K, m * K);
    for (int k = 0; k <= K; ++k) {
        const Mat& W = k < K ? h.Q : h.F;
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q) Qbar.at(k * n + r, k * n + q) = W.at(r, q);
    }
    for (int k = 0; k < K; ++k)
        for (int r = 0; r < m; ++r)
            for (int q = 0; q < m; ++q) Rbar.at(k * m + r, k * m + q) = h.Rp.at(r, q);
    const Mat Gt = tr(G);
    Mat rhs = Gt * Qbar * c;
    for (double& v : rhs.data) v = -v;
    const Mat u = solve(Gt * Qbar * G + Rbar, rhs);
    const Mat x = c + G * u;

    Trajectory t;
    for (int k = 0; k <= K; ++k) {
        Mat xs(n, 1);
        for (int e = 0; e < n; ++e) xs.at(e, 0) = x.at(k * n + e, 0);
        t.x.push_back(xs);
    }
    for (int k = 0; k < K; ++k) {
        Mat us(m, 1);
        for (int e = 0; e < m; ++e) us.at(e, 0) = u.at(k * m + e, 0);
        t.u.push_back(us);
    }
    return t;
}

// The logged x_k and u_k of BLOCK, with x_K from the last hit through the dynamics.
Trajectory trajectoryOf(const Horizon& h, const Csv& csv, const std::string& block)
{
    Trajectory t;
    EXPECT_EQ(csv.rows.size(), static_cast<std::size_t>(h.K));
    for (std::size_t k = 0; k < csv.rows.size(); ++k) {
        t.x.push_back(signalAt(csv, k, block, h.A.rows));
        t.u.push_back(signalAt(csv, k, block + ":1", h.B.cols));
    }
    if (t.u.empty()) return t;
    t.x.push_back(h.A * t.x.back() + h.B * t.u.back() + h.z[t.u.size() - 1]);
    return t;
}

void expectSameTrajectory(const Trajectory& run, const Trajectory& best, double tol, const std::string& what)
{
    ASSERT_EQ(run.x.size(), best.x.size()) << what;
    for (std::size_t k = 0; k < best.u.size(); ++k) {
        EXPECT_LE(maxAbs(run.u[k] - best.u[k]), tol * std::max(1.0, maxAbs(best.u[k]))) << what << ": u at k=" << k;
        EXPECT_LE(maxAbs(run.x[k] - best.x[k]), tol * std::max(1.0, maxAbs(best.x[k]))) << what << ": x at k=" << k;
    }
}

// Pass 1's output with every value of its y column zero: pass 2 then runs on feedback alone.
void writeZeroFeedforward(const std::string& path, int K)
{
    std::ofstream out(path);
    out << "time,adjoint:1[0]\n";
    for (int k = 0; k < K; ++k) out << k << ",0\n";
}

// ---------------------------------------------------------------- tests

TEST(Examples, ThreeSubsystemsSettle)
{
    const Staged staged;
    const Csv csv = staged.run("three_subsystems");
    ASSERT_GT(csv.rows.size(), 1u);
    const double first = maxAbs(signalAt(csv, 0, "x", 6));
    const double last = maxAbs(signalAt(csv, csv.rows.size() - 1, "x", 6));
    EXPECT_GE(first, 0.5);
    EXPECT_LT(last, 1e-2);
}

// Every P in the examples is the Riccati solution of its workspace's problem:
// a DARE fixed point for the stationary blocks, the difference series run back
// from F in the layout the time-varying block reads (hit k at columns 2k, 2k+1).
TEST(Examples, RiccatiSolutionsMatchTheRecursion)
{
    enum Layout { STATIONARY, FORWARD, REVERSED };
    struct Case {
        const char* model;
        Layout layout;
        int controlWeightParam;  // Q2ui or Q2u, added to R (parameter 3)
    };
    const Case cases[] = {
        {"finite_horizon", FORWARD, 4},       {"disturbance_adjoint", STATIONARY, 6},
        {"disturbance_state", STATIONARY, 4}, {"disturbance_tv_adjoint", REVERSED, 6},
        {"disturbance_tv_state", FORWARD, 4},
    };
    const Staged staged;
    // Pass-2 models read pass 1's output when they load.
    staged.run("disturbance_adjoint");
    staged.run("disturbance_tv_adjoint");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Model model = loadModelFile(staged.path(std::string(c.model) + ".yaml"));
        const ModelBlock& b = sfunctionBlock(model);
        const Mat A = b.parameters[0], B = b.parameters[1];
        const Mat Rp = b.parameters[3] + b.parameters[static_cast<std::size_t>(c.controlWeightParam)];
        const Mat Q = workspaceEntry(model, "Q");
        const Mat P = b.parameters[2];
        const int n = A.rows;
        if (c.layout == STATIONARY) {
            const Mat step = riccatiSeries(A, B, Q, Rp, P, 1).front();
            EXPECT_LE(maxAbs(step - P), 1e-10 * maxAbs(P));
            continue;
        }
        const int K = static_cast<int>(model.stopTime + 1);
        ASSERT_EQ(P.rows, n);
        ASSERT_EQ(P.cols, 2 * K);
        const std::vector<Mat> series = riccatiSeries(A, B, Q, Rp, workspaceEntry(model, "F"), K);
        for (int hit = 0; hit < K; ++hit) {
            const Mat& expected = series[static_cast<std::size_t>(c.layout == FORWARD ? hit + 1 : K - hit)];
            for (int r = 0; r < n; ++r)
                for (int q = 0; q < n; ++q)
                    EXPECT_NEAR(P.at(r, 2 * hit + q), expected.at(r, q), 1e-10 * maxAbs(expected)) << "hit " << hit;
        }
    }
}

TEST(Examples, FiniteHorizonControlIsTheTimeVaryingFeedback)
{
    const Staged staged;
    const Csv csv = staged.run("finite_horizon");
    const Model model = loadModelFile(staged.path("finite_horizon.yaml"));
    const Horizon h = horizonOf(model, "F");
    const std::vector<Mat> P = riccatiSeries(h.A, h.B, h.Q, h.Rp, h.F, h.K);
    const Mat Bt = tr(h.B);
    ASSERT_EQ(csv.rows.size(), static_cast<std::size_t>(h.K));
    for (int k = 0; k < h.K; ++k) {
        const Mat& next = P[static_cast<std::size_t>(k) + 1];
        const Mat gain = solve(h.Rp + Bt * next * h.B, Bt * next * h.A);
        const Mat x = signalAt(csv, static_cast<std::size_t>(k), "cart", 2);
        const double expected = -(gain * x).at(0, 0);
        EXPECT_NEAR(signalAt(csv, static_cast<std::size_t>(k), "cart:1", 1).at(0, 0), expected,
                    1e-10 * std::max(1.0, std::fabs(expected)))
            << "k=" << k;
    }
}

// Each finite-horizon example gives the trajectory and control that minimise its
// horizon cost; with a known disturbance, the adjoint pass's feedforward beats
// the same model on feedback alone.
TEST(Examples, FiniteHorizonRunsAreTheOptimum)
{
    struct Case {
        const char* pass1;  // nullptr: a single run
        const char* pass2;
        const char* block;
        const char* terminal;  // workspace entry of x_K's weight
    };
    const Case cases[] = {
        {nullptr, "finite_horizon", "cart", "F"},
        {"disturbance_adjoint", "disturbance_state", "plant", "P"},
        {"disturbance_tv_adjoint", "disturbance_tv_state", "plant", "F"},
    };
    const Staged staged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass2);
        if (c.pass1 != nullptr) staged.run(c.pass1);
        const Csv csv = staged.run(c.pass2);
        const Horizon h = horizonOf(loadModelFile(staged.path(std::string(c.pass2) + ".yaml")), c.terminal);
        const Trajectory best = optimum(h);
        const Trajectory run = trajectoryOf(h, csv, c.block);
        expectSameTrajectory(run, best, 1e-9, c.pass2);
        EXPECT_NEAR(cost(h, run), cost(h, best), 1e-9 * cost(h, best));
        if (c.pass1 == nullptr) continue;

        writeZeroFeedforward(staged.output(c.pass1), h.K);
        const Trajectory feedbackOnly = trajectoryOf(h, staged.run(c.pass2), c.block);
        EXPECT_LT(cost(h, run), cost(h, feedbackOnly));
    }
}

// What README.md says of the disturbance figures: the optimal control turns against the
// push (z from k = 10) at k = 9, feedback alone only at k = 11; the costs; and the
// time-varying run's control is 0 at the last hit.
TEST(Examples, DisturbanceRunsShowWhatTheReadmeSays)
{
    struct Case {
        const char* pass1;
        const char* pass2;
        const char* terminal;
        double cost;
        double feedbackCost;
    };
    const Case cases[] = {
        {"disturbance_adjoint", "disturbance_state", "P", 7.04, 9.99},
        {"disturbance_tv_adjoint", "disturbance_tv_state", "F", 7.04, 9.98},
    };
    const Staged staged;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pass2);
        staged.run(c.pass1);
        const Horizon h = horizonOf(loadModelFile(staged.path(std::string(c.pass2) + ".yaml")), c.terminal);
        const Trajectory run = trajectoryOf(h, staged.run(c.pass2), "plant");
        writeZeroFeedforward(staged.output(c.pass1), h.K);
        const Trajectory alone = trajectoryOf(h, staged.run(c.pass2), "plant");
        ASSERT_EQ(run.u.size(), 30u);
        EXPECT_GT(run.u[8].at(0, 0), 0.0);
        EXPECT_LT(run.u[9].at(0, 0), 0.0);
        EXPECT_GT(alone.u[10].at(0, 0), 0.0);
        EXPECT_LT(alone.u[11].at(0, 0), 0.0);
        EXPECT_NEAR(cost(h, run), c.cost, 0.005);
        EXPECT_NEAR(cost(h, alone), c.feedbackCost, 0.005);
        if (std::string(c.terminal) == "F") {
            EXPECT_EQ(run.u.back().at(0, 0), 0.0);
        }
    }
}

// The README's layout table names every folder of the tree, and host/README.md the
// host-call version the header defines: both had fallen behind.
TEST(Examples, ReadmesNameEveryFolderAndTheHostCallVersion)
{
    const std::filesystem::path root = BLOCKSIM_TEST_SOURCE_DIR;
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string readme = read(root / "README.md");
    const std::size_t layout = readme.find("\n## Layout\n");
    ASSERT_NE(layout, std::string::npos);
    const std::string table = readme.substr(layout, readme.find("\n## ", layout + 1) - layout);
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || name.front() == '.' || name == "build" || name == "out") continue;
        EXPECT_NE(table.find("`" + name + "/`"), std::string::npos) << name << "/ is not in the README's layout table";
    }

    const std::string header = read(root / "host" / "sfunction_host.h");
    const std::string define = "#define BLOCKSIM_HOST_CALL_VERSION ";
    const std::size_t at = header.find(define);
    ASSERT_NE(at, std::string::npos);
    const std::string version = header.substr(
        at + define.size(), header.find_first_not_of("0123456789", at + define.size()) - at - define.size());
    EXPECT_NE(read(root / "host" / "README.md").find("`BLOCKSIM_HOST_CALL_VERSION` (" + version + ")"),
              std::string::npos)
        << "host/README.md does not give version " << version;
}

// A build preset with a fixed job count overrides CMAKE_BUILD_PARALLEL_LEVEL and the
// machine's own cores; the scripts set the level, the presets leave it.
TEST(Examples, BuildPresetsLeaveTheJobCountToTheMachine)
{
    std::ifstream in(std::filesystem::path(BLOCKSIM_TEST_SOURCE_DIR) / "CMakePresets.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string presets = text.str();
    const std::size_t build = presets.find("\"buildPresets\"");
    ASSERT_NE(build, std::string::npos);
    const std::string buildPresets = presets.substr(build, presets.find(']', presets.find("\"fuzz\"", build)) - build);
    EXPECT_EQ(buildPresets.find("\"jobs\""), std::string::npos) << buildPresets;
    const std::size_t tests = presets.find("\"testPresets\"");
    ASSERT_NE(tests, std::string::npos);
    for (const char* name : {"release", "debug"}) {
        const std::size_t at = presets.find("{\"name\": \"" + std::string(name) + "\"", tests);
        ASSERT_NE(at, std::string::npos) << name;
        const std::string preset = presets.substr(at, presets.find('\n', at) - at);
        EXPECT_EQ(preset.find("\"jobs\""), std::string::npos) << preset;
    }
}

}  // namespace
}  // namespace blocksim::test
