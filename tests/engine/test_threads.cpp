// Hits over several threads: the same bits and the same first error as one
// thread. Also run under ThreadSanitizer (the tsan preset).
#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "engine/model/matrix_format.h"
#include "engine/base/errors.h"
#include "engine/simulation.h"
#include "runtime/runtime.h"
#include "tests/support/process.h"
#include "tests/engine/random_partition.h"

namespace blocksim::test {
namespace {

std::string number(double v)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A random coupled network of nsub subsystems (1 to 3 states, 1 or 2 controls
// each) with all four block kinds in three feedthrough depths:
//   s<i>: stateblock or stateblockTv, v from a signal, x and u from all s;
//   a<i>: adjblock or adjblockTv reading the s blocks' x and u (depth 1);
//   t<i>: stateblock whose v is a<i>'s second output (depth 2).
// failAt >= 0 gives the time-varying blocks in `failing` a P series that ends
// before hit failAt, so they fail there with "Submatrix borders exceed matrix dimensions.".
struct NetworkSpec {
    int nsub = 6;
    unsigned seed = 7;
    int hits = 12;
    int failAt = -1;
    std::vector<std::string> failing;
};

std::string randomNetwork(const NetworkSpec& net)
{
    std::mt19937_64 rng(net.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 1);
    const RandomPartition part = drawPartition(rng, net.nsub);
    const std::vector<int>&N = part.N, &M = part.M, &so = part.so, &co = part.co;
    const int n = part.n, m = part.m;
    auto sub = subsystemAt;
    DenseMatrix A(n, n), B(n, m), P(n, n), R(m, m), Q1x(n, n), Q2x(n, n), Q2u(m, m), Nv(1, net.nsub), Mv(1, net.nsub);
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r)
            A.at(r, c) = sub(so, r) == sub(so, c) ? (r == c ? 0.6 : 0.0) + 0.1 * u(rng) : 0.03 * u(rng);
    for (int c = 0; c < m; ++c)
        for (int r = 0; r < n; ++r) B.at(r, c) = (sub(so, r) == sub(co, c) ? 1.0 : 0.03) * u(rng);
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r <= c; ++r) {
            if (sub(so, r) != sub(so, c)) continue;
            const double v = r == c ? 1.5 + 0.2 * u(rng) : 0.1 * u(rng);
            P.at(r, c) = P.at(c, r) = v;
            Q1x.at(r, c) = Q1x.at(c, r) = 0.01 * u(rng);
        }
        Q2x.at(c, c) = 0.2;
    }
    for (int c = 0; c < m; ++c) {
        R.at(c, c) = 1.0;
        Q2u.at(c, c) = 0.1;
    }
    for (int i = 0; i < net.nsub; ++i) {
        Nv.at(0, i) = N[static_cast<std::size_t>(i)];
        Mv.at(0, i) = M[static_cast<std::size_t>(i)];
    }

    std::ostringstream y;
    y << "stop_time: " << net.hits - 1 << "\nworkspace:\n";
    y << "  A: " << literal(A) << "\n  B: " << literal(B) << "\n  P: " << literal(P) << "\n  R: " << literal(R)
      << "\n  Q1x: " << literal(Q1x) << "\n  Q2x: " << literal(Q2x) << "\n  Q2u: " << literal(Q2u) << "\n  Q2ui: zeros("
      << m << ")\n  N: " << literal(Nv) << "\n  M: " << literal(Mv) << "\n";
    // A Hankel series 1 + 0.5 rho^(r+c): every window at an even column is
    // symmetric and positive semidefinite.
    auto series = [&](const std::string& block, int Ni) {
        const int samples =
            (net.failAt >= 0 && std::find(net.failing.begin(), net.failing.end(), block) != net.failing.end())
                ? net.failAt
                : net.hits;
        DenseMatrix S(Ni, 2 * samples + Ni - 1);
        const double rho = 0.97 - 0.01 * u(rng);
        for (int c = 0; c < S.cols; ++c)
            for (int r = 0; r < Ni; ++r) S.at(r, c) = 1.0 + 0.5 * std::pow(rho, r + c);
        return literal(S);
    };
    auto row = [&](int count, double scale) {
        DenseMatrix v(1, count);
        for (double& e : v.data) e = scale * u(rng);
        return literal(v);
    };
    y << "blocks:\n";
    for (int i = 0; i < net.nsub; ++i) {
        const int Ni = N[static_cast<std::size_t>(i)];
        const std::string s = "s" + std::to_string(i);
        const bool tv = i < 2 ? i == 0 : coin(rng) == 1;  // both kinds always
        y << "  - name: " << s << "\n    sfunction: " << (tv ? "stateblockTv" : "stateblock")
          << "\n    parameters: [A, B, " << (tv ? series(s, Ni) : "P") << ", R, Q2ui, N, M, " << i + 1 << ", "
          << row(Ni, 1.0) << ", 0, 0]\n"
          << "    inputs: [v" << i << ", x, u]\n";
        DenseMatrix v(net.hits, M[static_cast<std::size_t>(i)]);
        for (double& e : v.data) e = 0.2 * u(rng);
        y << "  - {name: v" << i << ", signal: " << literal(v) << "}\n";
    }
    for (int i = 0; i < net.nsub; ++i) {
        const int Ni = N[static_cast<std::size_t>(i)];
        const std::string a = "a" + std::to_string(i);
        const bool tv = i < 2 ? i == 1 : coin(rng) == 1;
        y << "  - name: " << a << "\n    sfunction: " << (tv ? "adjblockTv" : "adjblock") << "\n    parameters: [A, B, "
          << (tv ? series(a, Ni) : "P") << ", R, Q1x, Q2x, Q2u, N, M, " << i + 1 << ", " << row(Ni, 0.1)
          << ", 0, 0]\n    inputs: [e, x, g, u]\n";
    }
    for (int i = 0; i < net.nsub; ++i) {
        y << "  - name: t" << i << "\n    sfunction: stateblock\n    parameters: [A, B, P, R, Q2ui, N, M, " << i + 1
          << ", " << row(N[static_cast<std::size_t>(i)], 1.0) << ", 0, 0]\n    inputs: [\"a" << i << ":1\", xt, ut]\n";
    }
    y << "  - {name: e, constant: " << literal(DenseMatrix(1, n, 0.01)) << "}\n";
    y << "  - {name: g, constant: " << row(m, 0.1) << "}\n";
    writeStateMuxes(y, net.nsub);
    return y.str();
}

struct RunResult {
    std::vector<std::vector<double>> rows;  // time, then every logged element
    int status = 0;
    std::string error;
    bool parallel = false;
    std::vector<std::string> warnings;
    std::set<unsigned> threadsUsed;
};

// Runs a model text through the engine with `options`, however small the
// model (no work estimate); the warnings and the thread counts used are kept.
RunResult runModel(const std::string& text, SimulationOptions options)
{
    RunResult result;
    options.parallelWorkThreshold = 0;
    options.warn = [&](const std::string& line) { result.warnings.push_back(line); };
    Simulation sim(parseModel(text, "net.yaml", ""), options);
    sim.size();
    sim.connect();
    try {
        sim.initialize();
        sim.runHits(sim.hitCount(), [&](double t, const std::vector<const double*>& values) {
            std::vector<double> r(1, t);
            for (const double* v : values) r.push_back(*v);
            result.rows.push_back(std::move(r));
            result.threadsUsed.insert(sim.threadsInUse());
        });
    } catch (const RunError& e) {
        result.status = kExitRunError;
        result.error = e.what();
    }
    result.parallel = sim.parallel();
    sim.terminate();
    return result;
}

RunResult runModel(const std::string& text, unsigned threads)
{
    SimulationOptions options;
    options.threads = threads;
    return runModel(text, options);
}

// Bit for bit, NaN included.
bool sameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size()) return false;
        if (std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(double)) != 0) return false;
    }
    return true;
}

TEST(Threads, EveryThreadCountGivesTheSerialBits)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        NetworkSpec net;
        net.nsub = 5 + static_cast<int>(seed);
        net.seed = seed;
        net.hits = 15;
        const std::string text = randomNetwork(net);
        const auto live = liveArrayCount();
        const RunResult serial = runModel(text, 1);
        ASSERT_EQ(serial.status, 0) << serial.error;
        ASSERT_EQ(serial.rows.size(), 15u);
        EXPECT_FALSE(serial.parallel);
        for (unsigned threads : {2u, 4u, 8u}) {
            const RunResult run = runModel(text, threads);
            EXPECT_EQ(run.status, 0) << run.error;
            EXPECT_TRUE(run.parallel);
            EXPECT_TRUE(sameBits(run.rows, serial.rows)) << "seed " << seed << ", " << threads << " threads";
        }
        EXPECT_EQ(liveArrayCount(), live);  // the workers' arrays are counted, and all released
    }
}

struct FaultCase {
    const char* name;
    std::vector<std::string> failing;
    std::string expected;  // where the block is, the block and the callback the error names
};

TEST(Threads, AFaultGivesTheSerialErrorAndRows)
{
    // s1 (depth 0) feeds the adjoint a (depth 1), which comes before s2
    // (depth 0) in the serial order: when both fail at one hit, a is the one.
    const std::string model = R"(stop_time: 9
blocks:
  - name: s1
    sfunction: stateblock
    parameters: [0.9, 1, 2, 1, 0, 1, 1, 1, 1, 0, 0]
    inputs: [v, s1, "s1:1"]
  - name: a
    sfunction: adjblockTv
    parameters: [0.9, 1, "PA", 1, 0, 1, 0.1, 1, 1, 1, 0.5, 0, 0]
    inputs: [v, s1, "s1:1", "s1:1"]
  - name: s2
    sfunction: stateblockTv
    parameters: [0.8, 1, "PS", 1, 0, 1, 1, 1, 1, 0, 0]
    inputs: [v, s2, "s2:1"]
  - {name: v, constant: 0.25}
)";
    auto seriesFor = [](bool shortSeries) {
        std::string s = "\"[";
        for (int c = 0; c < (shortSeries ? 10 : 20); ++c) s += (c ? " " : "") + number(1.0 + 0.1 * c);
        return s + "]\"";
    };
    const FaultCase cases[] = {
        {"both fail: the one first in serial order",
         {"a", "s2"},
         "net.yaml:7:5: error in 'a' (adjblockTv) at t=5 in mdlOutputs"},
        {"only the deeper block", {"a"}, "net.yaml:7:5: error in 'a' (adjblockTv) at t=5 in mdlOutputs"},
        {"only the shallower block", {"s2"}, "net.yaml:11:5: error in 's2' (stateblockTv) at t=5 in mdlOutputs"},
    };
    for (const FaultCase& c : cases) {
        std::string text = model;
        for (const char* name : {"a", "s2"}) {
            const bool shortSeries = std::find(c.failing.begin(), c.failing.end(), name) != c.failing.end();
            const std::string key = std::string(name) == "a" ? "\"PA\"" : "\"PS\"";
            text.replace(text.find(key), key.size(), seriesFor(shortSeries));
        }
        const auto live = liveArrayCount();
        const RunResult serial = runModel(text, 1);
        EXPECT_EQ(serial.status, 1) << c.name;
        EXPECT_EQ(serial.error, c.expected + ": Submatrix borders exceed matrix dimensions.") << c.name;
        EXPECT_EQ(serial.rows.size(), 5u) << c.name;
        for (unsigned threads : {2u, 3u, 8u}) {
            const RunResult run = runModel(text, threads);
            EXPECT_TRUE(run.parallel);
            EXPECT_EQ(run.status, serial.status) << c.name;
            EXPECT_EQ(run.error, serial.error) << c.name << ", " << threads << " threads";
            EXPECT_TRUE(sameBits(run.rows, serial.rows)) << c.name << ", " << threads << " threads";
        }
        EXPECT_EQ(liveArrayCount(), live) << c.name;  // a failed callback's arrays reclaimed on its own thread
    }
}

TEST(Threads, ManyBlocksFailingTogetherReportTheFirstInFileOrder)
{
    NetworkSpec net;
    net.nsub = 8;
    net.seed = 11;
    net.hits = 12;
    net.failAt = 6;
    const std::string probe = randomNetwork(net);
    // Every time-varying block fails at t=6; which they are depends on the seed.
    for (int i = 0; i < net.nsub; ++i) {
        net.failing.push_back("s" + std::to_string(i));
        net.failing.push_back("a" + std::to_string(i));
    }
    const std::string text = randomNetwork(net);
    const RunResult serial = runModel(text, 1);
    ASSERT_EQ(serial.status, 1);
    ASSERT_NE(serial.error.find("at t=6 in mdlOutputs"), std::string::npos) << serial.error;
    for (unsigned threads : {2u, 4u, 8u}) {
        const RunResult run = runModel(text, threads);
        EXPECT_EQ(run.error, serial.error) << threads << " threads";
        EXPECT_TRUE(sameBits(run.rows, serial.rows)) << threads << " threads";
    }
}

TEST(Threads, CommandGivesTheSameOutputWithThreads)
{
    NetworkSpec net;
    net.nsub = 32;
    net.seed = 5;
    net.hits = 20;
    const std::string dir = makeTempDir();
    const std::string ok = writeFile(dir, "net.yaml", randomNetwork(net));
    {
        // Large enough that the command's default estimate takes the pool.
        SimulationOptions options;
        options.threads = 2;
        Simulation sim(parseModel(randomNetwork(net), "net.yaml", ""), options);
        sim.size();
        sim.connect();
        sim.initialize();
        sim.runHits(1, {});
        EXPECT_TRUE(sim.parallel());
    }
    net.failAt = 9;
    net.failing = {"s3", "a3", "s17", "a20", "s29"};
    const std::string bad = writeFile(dir, "bad.yaml", randomNetwork(net));
    for (const std::string& model : {ok, bad}) {
        const ProcessResult serial = runProcess(blocksimPath(), {"run", model});
        for (const char* threads : {"2", "8"}) {
            const ProcessResult run = runProcess(blocksimPath(), {"run", model, "--threads", threads});
            EXPECT_EQ(run.status, serial.status) << model;
            EXPECT_EQ(run.out, serial.out) << model << ", " << threads << " threads";
            EXPECT_EQ(run.err, serial.err) << model;
        }
    }
}

TEST(Threads, ThreadCountMustBeAWholeNumberFromOne)
{
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "net.yaml", randomNetwork(NetworkSpec{}));
    for (const char* bad : {"0", "-1", "two", "1.5", "100000"}) {
        const ProcessResult run = runProcess(blocksimPath(), {"run", model, "--threads", bad});
        EXPECT_EQ(run.status, 2) << bad;
        EXPECT_EQ(run.err,
                  std::string("blocksim: option '--threads' needs a whole number of threads from 1 to 1024, got '") +
                      bad + "'\n");
        EXPECT_EQ(run.out, "");
    }
}

// The pool changes how many of its threads a hit uses as it times them; with
// a window of no time it changes every hit, and every count gives the serial
// bits and the serial first error.
TEST(Threads, ThreadCountsChangingEveryHitGiveTheSerialResults)
{
    NetworkSpec net;
    net.nsub = 8;
    net.seed = 13;
    net.hits = 60;
    const std::string ok = randomNetwork(net);
    net.failAt = 47;
    net.failing = {"s2", "a5"};
    const std::string bad = randomNetwork(net);
    for (const std::string& text : {ok, bad}) {
        const RunResult serial = runModel(text, 1);
        SimulationOptions options;
        options.threads = 8;
        options.threadPacing.window = std::chrono::microseconds(0);
        const RunResult run = runModel(text, options);
        EXPECT_EQ(run.status, serial.status);
        EXPECT_EQ(run.error, serial.error);
        EXPECT_TRUE(sameBits(run.rows, serial.rows));
        EXPECT_TRUE(run.parallel);
        EXPECT_GE(run.threadsUsed.size(), 2u);
    }
}

// Threads that cannot be started are said, and the run goes on with those
// that could; with none it runs serially. The same bits in every case.
TEST(Threads, ThreadsThatCannotBeStartedAreSaidAndTheRunGoesOn)
{
    NetworkSpec net;
    net.nsub = 7;
    net.seed = 17;
    const std::string text = randomNetwork(net);
    const RunResult serial = runModel(text, 1);
    ASSERT_EQ(serial.status, 0) << serial.error;
    const struct {
        unsigned threads, startLimit;
        bool parallel;
        const char* warning;  // "" for none
    } cases[] = {
        // A quarter of those started (rounded down) go again.
        {8, 4, true, "only 5 of 8 threads could be started (Resource temporarily unavailable); the run uses 4"},
        {8, 2, true, "only 3 of 8 threads could be started (Resource temporarily unavailable); the run uses 3"},
        {8, 0, false, "only 1 of 8 threads could be started (Resource temporarily unavailable); the run uses 1"},
        {2, 0, false, "only 1 of 2 threads could be started (Resource temporarily unavailable); the run uses 1"},
        {4, 3, true, ""},
        {4, UINT_MAX, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, start limit " + std::to_string(c.startLimit));
        const auto live = liveArrayCount();
        SimulationOptions options;
        options.threads = c.threads;
        options.threadPacing.startLimit = c.startLimit;
        const RunResult run = runModel(text, options);
        EXPECT_EQ(run.status, 0) << run.error;
        EXPECT_EQ(run.parallel, c.parallel);
        EXPECT_TRUE(sameBits(run.rows, serial.rows));
        EXPECT_EQ(run.warnings,
                  c.warning[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        EXPECT_EQ(liveArrayCount(), live);
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BLOCKSIM_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BLOCKSIM_TEST_SANITIZED 1
#endif

// Under an address-space limit that holds far fewer thread stacks than asked
// for, the command says how many threads it could start and writes the rows
// the serial run writes (it used to abort with nothing written).
TEST(Threads, CommandUnderAnAddressSpaceLimitRunsOnTheThreadsItCouldStart)
{
#ifdef BLOCKSIM_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    NetworkSpec net;
    net.nsub = 32;
    net.seed = 5;
    net.hits = 20;
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "net.yaml", randomNetwork(net));
    const ProcessResult serial = runProcess(blocksimPath(), {"run", model});
    ASSERT_EQ(serial.status, 0) << serial.err;
    // 8 MiB stacks, 1 GiB in all; the child has its own timeout.
    const ProcessResult run = runProcess(
        "/bin/sh", {"-c", "ulimit -s 8192 && ulimit -v 1048576 && exec timeout 60 \"$0\" run \"$1\" --threads 1024",
                    blocksimPath(), model});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, serial.out);
    const std::regex said(
        "blocksim: warning: only [0-9]+ of 1024 threads could be started \\(Resource temporarily unavailable\\); "
        "the run uses [0-9]+\n");
    EXPECT_TRUE(std::regex_match(run.err, said)) << run.err;
#endif
}

}  // namespace
}  // namespace blocksim::test
