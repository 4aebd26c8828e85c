// Interaction sums that leave out the terms of exact zero coupling blocks give
// the bits of the sums over every term: random sparse networks of all four
// block kinds run both ways (BLOCKSIM_DENSE_SUMS=1 runs every product), with
// NaN and infinities put into one subsystem's state or signal.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "engine/model/matrix_format.h"
#include "engine/base/errors.h"
#include "engine/simulation.h"
#include "runtime/runtime.h"
#include "tests/engine/random_partition.h"

namespace blocksim::test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Where a non-finite value goes in.
enum class Poison { None, StateNaN, StateInf, AdjointMinusInf, SignalNaN };

struct NetworkSpec {
    int nsub = 6;
    unsigned seed = 1;
    int hits = 8;
    Poison poison = Poison::None;
};

// nsub subsystems (1 to 3 states, 1 or 2 controls), each coupled to a few
// others in A, B, R and Q1x; every other coupling block is an exact zero, some
// of them holding -0.0, and all of subsystem 0's. s<i>: stateblock or stateblockTv on x and u;
// a<i>: adjblock or adjblockTv reading them; t<i>: stateblock driven by a<i>.
std::string sparseNetwork(const NetworkSpec& net)
{
    std::mt19937_64 rng(net.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 1), pick(0, net.nsub - 1);
    const RandomPartition part = drawPartition(rng, net.nsub);
    const std::vector<int>&N = part.N, &M = part.M, &so = part.so, &co = part.co;
    const int n = part.n, m = part.m;
    auto sub = subsystemAt;
    // Each matrix its own pattern: i's neighbours i+1 and one at random;
    // subsystem 0 couples to none, so that each of its sums has only zero terms.
    auto pattern = [&] {
        std::set<std::pair<int, int>> on;
        for (int i = 0; i < net.nsub; ++i) {
            on.insert({i, i});
            const int next = (i + 1) % net.nsub, other = pick(rng);
            if (i == 0) continue;
            on.insert({i, next});
            on.insert({i, other});
        }
        return on;
    };
    // An exact zero block: mostly +0.0, some -0.0.
    auto zero = [&] { return coin(rng) == 1 && coin(rng) == 1 ? -0.0 : 0.0; };
    auto fill = [&](DenseMatrix& X, const std::vector<int>& rowOff, const std::vector<int>& colOff, double scale) {
        const auto on = pattern();
        for (int c = 0; c < X.cols; ++c)
            for (int r = 0; r < X.rows; ++r)
                X.at(r, c) = on.count({sub(rowOff, r), sub(colOff, c)}) ? scale * u(rng) : zero();
    };
    DenseMatrix A(n, n), B(n, m), P(n, n), R(m, m), Q1x(n, n), Q2x(n, n), Q2u(m, m), Nv(1, net.nsub), Mv(1, net.nsub);
    fill(A, so, so, 0.1);
    for (int k = 0; k < n; ++k) A.at(k, k) = 0.5 + 0.1 * u(rng);
    fill(B, so, co, 0.5);
    fill(Q1x, so, so, 0.01);
    fill(R, co, co, 0.05);
    for (int c = 0; c < m; ++c) {
        R.at(c, c) = 1.0;
        Q2u.at(c, c) = 0.1;
    }
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r <= c; ++r) {
            if (sub(so, r) != sub(so, c)) continue;
            const double v = r == c ? 1.5 + 0.2 * u(rng) : 0.1 * u(rng);
            P.at(r, c) = P.at(c, r) = v;
        }
        Q2x.at(c, c) = 0.2;
    }
    for (int i = 0; i < net.nsub; ++i) {
        Nv.at(0, i) = N[static_cast<std::size_t>(i)];
        Mv.at(0, i) = M[static_cast<std::size_t>(i)];
    }
    const int victim = pick(rng);

    std::ostringstream y;
    y << "stop_time: " << net.hits - 1 << "\nworkspace:\n";
    y << "  A: " << literal(A) << "\n  B: " << literal(B) << "\n  P: " << literal(P) << "\n  R: " << literal(R)
      << "\n  Q1x: " << literal(Q1x) << "\n  Q2x: " << literal(Q2x) << "\n  Q2u: " << literal(Q2u) << "\n  Q2ui: zeros("
      << m << ")\n  N: " << literal(Nv) << "\n  M: " << literal(Mv) << "\n";
    auto series = [&](int Ni) {
        DenseMatrix S(Ni, 2 * net.hits + Ni - 1);
        const double rho = 0.97 - 0.01 * u(rng);
        for (int c = 0; c < S.cols; ++c)
            for (int r = 0; r < Ni; ++r) S.at(r, c) = 1.0 + 0.5 * std::pow(rho, r + c);
        return literal(S);
    };
    auto conditions = [&](int i, double scale, bool poisoned, double bad) {
        DenseMatrix v(1, N[static_cast<std::size_t>(i)]);
        for (double& e : v.data) e = scale * u(rng);
        if (poisoned) v.data.back() = bad;
        return literal(v);
    };
    y << "blocks:\n";
    for (int i = 0; i < net.nsub; ++i) {
        const int Ni = N[static_cast<std::size_t>(i)];
        const bool tv = i < 2 ? i == 0 : coin(rng) == 1;
        const bool poisoned = i == victim && (net.poison == Poison::StateNaN || net.poison == Poison::StateInf);
        y << "  - name: s" << i << "\n    sfunction: " << (tv ? "stateblockTv" : "stateblock")
          << "\n    parameters: [A, B, " << (tv ? series(Ni) : "P") << ", R, Q2ui, N, M, " << i + 1 << ", "
          << conditions(i, 1.0, poisoned, net.poison == Poison::StateNaN ? kNaN : kInf) << ", 0, 0]\n"
          << "    inputs: [v" << i << ", x, u]\n";
        DenseMatrix v(net.hits, M[static_cast<std::size_t>(i)]);
        for (double& e : v.data) e = 0.2 * u(rng);
        if (i == victim && net.poison == Poison::SignalNaN) v.at(net.hits / 2, 0) = kNaN;
        y << "  - {name: v" << i << ", signal: " << literal(v) << "}\n";
    }
    for (int i = 0; i < net.nsub; ++i) {
        const int Ni = N[static_cast<std::size_t>(i)];
        const bool tv = i < 2 ? i == 1 : coin(rng) == 1;
        const bool poisoned = i == victim && net.poison == Poison::AdjointMinusInf;
        y << "  - name: a" << i << "\n    sfunction: " << (tv ? "adjblockTv" : "adjblock")
          << "\n    parameters: [A, B, " << (tv ? series(Ni) : "P") << ", R, Q1x, Q2x, Q2u, N, M, " << i + 1 << ", "
          << conditions(i, 0.1, poisoned, -kInf) << ", 0, 0]\n    inputs: [e, x, g, u]\n";
    }
    for (int i = 0; i < net.nsub; ++i) {
        y << "  - name: t" << i << "\n    sfunction: stateblock\n    parameters: [A, B, P, R, Q2ui, N, M, " << i + 1
          << ", " << conditions(i, 1.0, false, 0.0) << ", 0, 0]\n    inputs: [\"a" << i << ":1\", xt, ut]\n";
    }
    y << "  - {name: e, constant: " << literal(DenseMatrix(1, n, 0.01)) << "}\n";
    DenseMatrix g(1, m);
    for (double& e : g.data) e = 0.1 * u(rng);
    y << "  - {name: g, constant: " << literal(g) << "}\n";
    writeStateMuxes(y, net.nsub);
    return y.str();
}

// Sets BLOCKSIM_DENSE_SUMS for one scope.
class DenseSums {
public:
    explicit DenseSums(bool on)
    {
        if (on) {
            setenv("BLOCKSIM_DENSE_SUMS", "1", 1);
        } else {
            unsetenv("BLOCKSIM_DENSE_SUMS");
        }
    }
    ~DenseSums() { unsetenv("BLOCKSIM_DENSE_SUMS"); }
    DenseSums(const DenseSums&) = delete;
    DenseSums& operator=(const DenseSums&) = delete;
};

using Rows = std::vector<std::vector<double>>;

// Runs the model through the engine; `poke` may change the instances after
// their tables are built.
Rows runModel(const std::string& text, bool dense, unsigned threads,
              const std::function<void(Simulation&)>& poke = nullptr,
              const std::function<void(const Simulation&)>& after = nullptr)
{
    DenseSums mode(dense);
    SimulationOptions options;
    options.threads = threads;
    options.parallelWorkThreshold = 0;
    Simulation sim(parseModel(text, "net.yaml", ""), options);
    sim.size();
    sim.connect();
    sim.initialize();
    if (poke) poke(sim);
    Rows rows;
    sim.runHits(sim.hitCount(), [&](double t, const std::vector<const double*>& values) {
        std::vector<double> r(1, t);
        for (const double* v : values) r.push_back(*v);
        rows.push_back(std::move(r));
    });
    if (after) after(sim);
    sim.terminate();
    return rows;
}

bool sameBits(const Rows& a, const Rows& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size()) return false;
        if (std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(double)) != 0) return false;
    }
    return true;
}

bool anyNonFinite(const Rows& rows)
{
    for (const auto& r : rows)
        for (double v : r)
            if (!std::isfinite(v)) return true;
    return false;
}

TEST(SparseSums, SkippingZeroBlocksKeepsEveryBit)
{
    struct Case {
        const char* name;
        Poison poison;
    };
    const Case cases[] = {
        {"all finite", Poison::None},
        {"NaN in one initial state", Poison::StateNaN},
        {"Inf in one initial state", Poison::StateInf},
        {"-Inf in one terminal condition", Poison::AdjointMinusInf},
        {"NaN in one signal from a later hit", Poison::SignalNaN},
    };
    const auto live = liveArrayCount();
    for (const Case& c : cases) {
        for (unsigned seed : {1u, 2u, 3u}) {
            NetworkSpec net;
            net.nsub = 4 + 2 * static_cast<int>(seed);
            net.seed = seed;
            net.poison = c.poison;
            const std::string text = sparseNetwork(net);
            const Rows dense = runModel(text, true, 1);
            ASSERT_EQ(dense.size(), static_cast<std::size_t>(net.hits));
            EXPECT_EQ(anyNonFinite(dense), c.poison != Poison::None) << c.name;
            for (unsigned threads : {1u, 3u}) {
                EXPECT_TRUE(sameBits(runModel(text, false, threads), dense))
                    << c.name << ", seed " << seed << ", " << threads << " threads";
            }
        }
    }
    EXPECT_EQ(liveArrayCount(), live);
}

// The host scans a signal for finiteness only once a block has asked about
// it: the skipping sums ask (and then get "known" from the host, not from a
// scan of their own each), the dense ones never do.
TEST(SparseSums, TheHostScansOnlySignalsABlockAskedAbout)
{
    NetworkSpec net;
    net.nsub = 6;
    const std::string text = sparseNetwork(net);
    for (const bool dense : {false, true}) {
        SCOPED_TRACE(dense ? "dense" : "skipping");
        std::size_t known = 0, notAsked = 0;
        runModel(text, dense, 1, nullptr, [&](const Simulation& sim) {
            for (const BlockReport& b : sim.blocks()) {
                if (b.instance == nullptr || b.block->name[0] != 's') continue;
                const unsigned char* byte = b.instance->record()->inputs[1].knownFinite;  // x
                ASSERT_NE(byte, nullptr);
                known += *byte == kFinitenessKnown ? 1 : 0;
                notAsked += *byte == kFinitenessNotAsked ? 1 : 0;
            }
        });
        if (dense) {
            EXPECT_EQ(notAsked, static_cast<std::size_t>(net.nsub));
        } else {
            EXPECT_EQ(known, static_cast<std::size_t>(net.nsub));
        }
    }
}

// The adjoint blocks read x and u, which state blocks write, in their
// outputs: once those blocks have run, the host answers for the signal there
// too (seen between a hit's outputs and its updates), instead of each
// adjoint block scanning the whole port.
TEST(SparseSums, BlockFedSignalsAreAnsweredWithinTheOutputs)
{
    struct Case {
        const char* name;
        Poison poison;
        unsigned char expected;
    };
    for (const Case& c : {Case{"all finite", Poison::None, kFinitenessKnown},
                          Case{"NaN in one initial state", Poison::StateNaN, kFinitenessAsked}}) {
        NetworkSpec net;
        net.nsub = 6;
        net.poison = c.poison;
        DenseSums mode(false);
        Simulation sim(parseModel(sparseNetwork(net), "net.yaml", ""), SimulationOptions{});
        sim.size();
        sim.connect();
        sim.initialize();
        const unsigned char* byte = nullptr;
        for (const BlockReport& b : sim.blocks()) {
            if (b.block->name == "a2") byte = b.instance->record()->inputs[1].knownFinite;  // x
        }
        ASSERT_NE(byte, nullptr);
        std::vector<unsigned char> seen;
        sim.runHits(3, [&](double, const std::vector<const double*>&) { seen.push_back(*byte); });
        // The first hit's outputs are where the blocks first ask.
        EXPECT_EQ(seen, (std::vector<unsigned char>{kFinitenessAsked, c.expected, c.expected})) << c.name;
        sim.terminate();
    }
}

// A serial hit fetches the listed lines ahead only once all of them pass the
// bound (by default the core's second-level cache, which a network this small
// stays in); the bits are the same either way.
TEST(SparseSums, HitsFetchAheadOnlyPastTheBound)
{
    NetworkSpec net;
    net.nsub = 6;
    net.poison = Poison::StateNaN;
    const std::string text = sparseNetwork(net);
    auto run = [&](std::int64_t from, bool& fetched) {
        SimulationOptions options;
        options.fetchAheadFrom = from;
        Simulation sim(parseModel(text, "net.yaml", ""), options);
        sim.size();
        sim.connect();
        sim.initialize();
        Rows rows;
        sim.runHits(sim.hitCount(), [&](double t, const std::vector<const double*>& values) {
            std::vector<double> r(1, t);
            for (const double* v : values) r.push_back(*v);
            rows.push_back(std::move(r));
        });
        fetched = sim.fetchesAhead(BLOCKSIM_HOT_OUTPUTS) && sim.fetchesAhead(BLOCKSIM_HOT_UPDATE);
        sim.terminate();
        return rows;
    };
    bool always = false, byDefault = true;
    const Rows fetching = run(0, always);
    const Rows plain = run(-1, byDefault);
    EXPECT_TRUE(always);
    EXPECT_FALSE(byDefault);
    EXPECT_TRUE(anyNonFinite(plain));
    EXPECT_TRUE(sameBits(fetching, plain));
}

// A threaded hit answers for a block-fed signal once the deepest of its
// feeders has run, as the serial hit does after its last feeder: the host
// scans as many signals either way (so the adjoint blocks need not scan x
// and u themselves), and the bits stay those of the serial run.
TEST(SparseSums, ThreadedHitsAnswerBlockFedSignalsAsSerialOnesDo)
{
    NetworkSpec net;
    net.nsub = 6;
    for (const Poison poison : {Poison::None, Poison::StateNaN}) {
        net.poison = poison;
        const std::string text = sparseNetwork(net);
        std::uint64_t scans[2] = {0, 0};
        Rows rows[2];
        for (const unsigned threads : {1u, 3u}) {
            rows[threads > 1] = runModel(text, false, threads, nullptr, [&](const Simulation& sim) {
                EXPECT_EQ(sim.parallel(), threads > 1);
                scans[threads > 1] = sim.finitenessScans();
            });
        }
        EXPECT_GT(scans[0], 0u);
        EXPECT_EQ(scans[1], scans[0]) << (poison == Poison::None ? "finite" : "NaN");
        EXPECT_TRUE(sameBits(rows[1], rows[0]));
    }
}

// The zero blocks are found when the table is built and their products not
// formed: a NaN written into one after the build reaches the sums only when
// every product is formed.
TEST(SparseSums, ZeroBlocksFoundOnceAreNotMultiplied)
{
    NetworkSpec net;
    net.nsub = 6;
    const std::string text = sparseNetwork(net);
    auto poisonZeroSlots = [](Simulation& sim) {
        for (const BlockReport& b : sim.blocks()) {
            if (b.block->name != "s0") continue;
            // Slots 0 .. 2 nsub-1 hold A_0j and B_0j.
            std::span<void* const> pwork = b.instance->pwork();
            for (std::size_t k = 1; k < 12; ++k) {
                auto* slot = static_cast<mxArray*>(pwork[k]);
                double* x = mxGetPr(slot);
                const std::size_t count = mxGetM(slot) * mxGetN(slot);
                bool zero = count != 0;
                for (std::size_t e = 0; e < count; ++e) zero = zero && x[e] == 0.0;
                if (zero && k != 6) x[0] = kNaN;
            }
        }
    };
    const Rows skipped = runModel(text, false, 1, poisonZeroSlots);
    const Rows dense = runModel(text, true, 1, poisonZeroSlots);
    EXPECT_FALSE(anyNonFinite(skipped));
    EXPECT_TRUE(anyNonFinite(dense));
    EXPECT_TRUE(sameBits(skipped, runModel(text, true, 1)));
}

// Each block tells the host what its hits read, for the host to fetch ahead,
// once its first hit is over: its plan and the coupling blocks its sums
// multiply, not the slots only the table's build read (the adjoint's
// identity); nothing before and nothing once it has ended. The adjoint's
// outputs and updates read different slots (Theta only in the update).
TEST(SparseSums, BlocksTellTheHostWhatTheirHitsRead)
{
    NetworkSpec net;
    net.nsub = 6;
    Simulation sim(parseModel(sparseNetwork(net), "net.yaml", ""), SimulationOptions{});
    sim.size();
    sim.connect();
    sim.initialize();
    auto lines = [](const BlockReport& b, int callback) {
        std::size_t count = 0;
        for (const HotRun run : b.instance->record()->hotRuns[callback]) count += run.lines();
        return count;
    };
    auto listed = [](const BlockReport& b, int callback, const void* at) {
        const char* line = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63});
        for (const HotRun run : b.instance->record()->hotRuns[callback]) {
            if (line >= run.first() && line < run.first() + 64 * run.lines()) return true;
        }
        return false;
    };
    // adjblock's slots from 2 nsub on: P, R, Q2x, Q2u, S, identity, zero, A^T,
    // B^T, B^T P, Phi, Gamma, Theta.
    auto slot = [&](const BlockReport& b, int k) {
        return mxGetPr(static_cast<const mxArray*>(b.instance->pwork()[static_cast<std::size_t>(2 * net.nsub + k)]));
    };
    constexpr int kIdentity = 5, kTheta = 12;
    std::size_t adjoints = 0;
    for (const BlockReport& b : sim.blocks()) {
        adjoints += b.block->sfunction == "adjblock" ? 1 : 0;
        EXPECT_EQ(lines(b, BLOCKSIM_HOT_OUTPUTS) + lines(b, BLOCKSIM_HOT_UPDATE), 0u) << b.block->name;
    }
    sim.runHits(2, {});
    std::size_t couplings = 0;
    for (const BlockReport& b : sim.blocks()) {
        SCOPED_TRACE(b.block->name);
        for (const int callback : {BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE}) {
            EXPECT_GT(lines(b, callback), 0u);
            EXPECT_LE(lines(b, callback), kMaxHotLines);
            EXPECT_TRUE(listed(b, callback, b.instance->record()->head.userData));
        }
        // The nonzero A_ij, j != i, of subsystem i: a term of the A sum, which
        // the updates of every kind form.
        const int i = std::stoi(b.block->name.substr(1));
        for (int j = 0; j < net.nsub; ++j) {
            const auto* a = static_cast<const mxArray*>(b.instance->pwork()[static_cast<std::size_t>(j)]);
            const double* x = mxGetPr(a);
            if (j == i || std::all_of(x, x + mxGetM(a) * mxGetN(a), [](double v) { return v == 0.0; })) continue;
            ++couplings;
            // Its elements: the sum reads them without the array's header.
            EXPECT_TRUE(listed(b, BLOCKSIM_HOT_UPDATE, x)) << "A_" << i << j;
            EXPECT_TRUE(listed(b, BLOCKSIM_HOT_UPDATE, x + mxGetM(a) * mxGetN(a) - 1)) << "A_" << i << j;
        }
        if (b.block->sfunction == "adjblock") {
            // Under the address sanitizer arrays are heap blocks 16 bytes
            // apart, and a small one's lines also hold a listed neighbour's bytes.
            if (blocksim::smallArraysOnOwnLines()) {
                EXPECT_FALSE(listed(b, BLOCKSIM_HOT_OUTPUTS, slot(b, kIdentity)));
                EXPECT_FALSE(listed(b, BLOCKSIM_HOT_UPDATE, slot(b, kIdentity)));
                EXPECT_FALSE(listed(b, BLOCKSIM_HOT_OUTPUTS, slot(b, kTheta)));
            }
            EXPECT_TRUE(listed(b, BLOCKSIM_HOT_UPDATE, slot(b, kTheta)));
        }
    }
    EXPECT_GT(adjoints, 0u);
    EXPECT_GT(couplings, 0u);
    sim.terminate();
    for (const BlockReport& b : sim.blocks()) {
        EXPECT_TRUE(b.instance->record()->hotRuns[0].empty()) << b.block->name;
        EXPECT_TRUE(b.instance->record()->hotRuns[1].empty()) << b.block->name;
    }
}

}  // namespace
}  // namespace blocksim::test
