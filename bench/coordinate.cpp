// blocksim_coord_bench: the cost of a coordination pass against its 2K + 1 block hits
// alone, and of a whole coordinate run, on a chain of coupled subsystems (N_i = 4,
// M_i = 2, K = 50). bench/coordinate.sh sets the whole runs beside a dense
// finite-horizon Riccati solve of the whole system in scipy (README.md).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "coord/centralised.h"
#include "coord/coordination.h"
#include "coord/dense.h"
#include "coord/passes.h"
#include "engine/block_instance.h"
#include "engine/model/matrix_format.h"
#include "engine/sfunction_library.h"

namespace blocksim::bench {
namespace {

// Everything scales with the benchmark argument, the number of subsystems: 8 give n = 32 states
// and m = 16 controls, 128 give n = 512 and m = 256.
constexpr int kNi = 4, kMi = 2, kHorizon = 50;

// Each subsystem a chain of four states driven at its second and fourth; neighbours
// coupled through their end states.
std::string chainProblem(int nsub)
{
    const int n = kNi * nsub, m = kMi * nsub;
    DenseMatrix A(n, n), B(n, m);
    const double diag[kNi] = {0.95, 0.9, 0.92, 0.97};
    for (int i = 0; i < nsub; ++i) {
        const int o = kNi * i;
        for (int r = 0; r < kNi; ++r) A.at(o + r, o + r) = diag[r];
        // The 0.1 sits above the diagonal, so state r is fed by state r + 1: the control at the
        // fourth state reaches the first through the two between them.
        for (int r = 0; r + 1 < kNi; ++r) A.at(o + r, o + r + 1) = 0.1;
        B.at(o + 1, kMi * i) = 1.0;
        B.at(o + 3, kMi * i + 1) = 1.0;
        // The last subsystem has no right neighbour, and o + kNi would be n there, one past the
        // matrix. For i = 0 the pair is A(3, 4) and A(4, 3).
        if (i + 1 < nsub) {
            A.at(o + 3, o + kNi) = 0.05;
            A.at(o + kNi, o + 3) = 0.05;
        }
    }
    std::string parts = "[";
    // A space precedes every entry but the first, and the closing bracket comes with the return
    // below: three subsystems give [4 4 4].
    for (int i = 0; i < nsub; ++i) parts += (i ? " " : "") + std::to_string(kNi);
    std::string controls = "[";
    for (int i = 0; i < nsub; ++i) controls += (i ? " " : "") + std::to_string(kMi);
    return "system:\n  A: \"" + formatMatrixLiteral(A) + "\"\n  B: \"" + formatMatrixLiteral(B) + "\"\n  N: \"" + parts +
           "]\"\n  M: \"" + controls + "]\"\nweights: {Q: eye(" + std::to_string(n) + "), R: eye(" + std::to_string(m) +
           ")}\nhorizon: " + std::to_string(kHorizon) + "\nx0: ones(1, " + std::to_string(n) + ")\n";
}

const coord::Problem& problem(int nsub)
{
    static std::map<int, std::unique_ptr<coord::Problem>> cache;
    // A new size starts as an empty pointer and is parsed once; if parsing throws, it stays empty
    // and the next call tries again. The Problem is held by pointer until the program ends, so a
    // returned reference stays valid as other sizes are added.
    auto& p = cache[nsub];
    if (!p) p = std::make_unique<coord::Problem>(coord::parseProblem(chainProblem(nsub), "chain.yaml", ""));
    return *p;
}

// The blocks of both runs called directly on fixed finite inputs, known finite as the
// engine tells them: K hits of the adjoint blocks, K + 1 of the state blocks, nothing else.
class BareHits {
public:
    explicit BareHits(const coord::Problem& p) : p_(p)
    {
        SFunctionLoader loader(sfunctionSearchPath({}));
        auto adj = loader.load("adjblock");
        auto state = loader.load("stateblock");
        const int n = p.n(), m = p.m();
        // Filled before anything is connected: the blocks are handed raw pointers into these
        // buffers and a hit passes no data, so none may be resized afterwards.
        e_.assign(static_cast<std::size_t>(n), 0.01);
        x_.assign(static_cast<std::size_t>(n), 0.5);
        g_.assign(static_cast<std::size_t>(m), 0.01);
        u_.assign(static_cast<std::size_t>(m), 0.1);
        d_.assign(static_cast<std::size_t>(n), 0.0);
        const DenseMatrix Pd = p.blockDiagonalP(0);
        DenseMatrix Nrow(1, p.subsystems()), Mrow(1, p.subsystems());
        for (int i = 0; i < p.subsystems(); ++i) {
            Nrow.data[static_cast<std::size_t>(i)] = p.N[static_cast<std::size_t>(i)];
            Mrow.data[static_cast<std::size_t>(i)] = p.M[static_cast<std::size_t>(i)];
        }
        // The adjoint blocks take R + Q2u as one matrix; the state blocks take the two apart.
        const DenseMatrix Rbar = coord::add(p.R, p.Q2u);
        for (int i = 0; i < p.subsystems(); ++i) {
            const int Ni = p.N[static_cast<std::size_t>(i)];
            auto a = std::make_unique<BlockInstance>(adj, "adj" + std::to_string(i + 1));
            // Parameters go by position, 13 here and 11 for the state block. The subsystem index
            // is one-based: i = 0 passes 1, matching the name adj1.
            a->setParameters({p.A, p.B, Pd, Rbar, p.Q, p.Q2x, DenseMatrix(m, m), Nrow, Mrow, DenseMatrix(1, 1, i + 1),
                              DenseMatrix(1, Ni), DenseMatrix(1, 1, 0.0), DenseMatrix(1, 1, 1.0)},
                             pool_);
            check(a->initializeSizes());
            auto s = std::make_unique<BlockInstance>(state, "sub" + std::to_string(i + 1));
            s->setParameters({p.A, p.B, Pd, p.R, p.Q2u, Nrow, Mrow, DenseMatrix(1, 1, i + 1), DenseMatrix(1, Ni, 1.0),
                              DenseMatrix(1, 1, 0.0), DenseMatrix(1, 1, 1.0)},
                             pool_);
            check(s->initializeSizes());
            adjoint_.push_back(std::move(a));
            state_.push_back(std::move(s));
        }
        v_.assign(static_cast<std::size_t>(m), 0.0);
        for (int i = 0; i < p.subsystems(); ++i) {
            auto& a = adjoint_[static_cast<std::size_t>(i)];
            a->connectInput(0, e_.data(), e_.size());
            a->connectInput(1, x_.data(), x_.size());
            a->connectInput(2, g_.data(), g_.size());
            a->connectInput(3, u_.data(), u_.size());
            a->connectInput(4, d_.data(), d_.size());
            auto& s = state_[static_cast<std::size_t>(i)];
            // A state block reads just its own M_i values of v_, from its offset on, while x_, u_
            // and d_ are connected whole.
            s->connectInput(0, v_.data() + p.controlOffset[static_cast<std::size_t>(i)],
                            static_cast<std::size_t>(p.M[static_cast<std::size_t>(i)]));
            s->connectInput(1, x_.data(), x_.size());
            s->connectInput(2, u_.data(), u_.size());
            s->connectInput(3, d_.data(), d_.size());
            // The inputs are finite, as the engine finds and tells the blocks each hit.
            for (int port = 0; port < 5; ++port) a->shareInputFiniteness(port, &finite_);
            for (int port = 0; port < 4; ++port) s->shareInputFiniteness(port, &finite_);
        }
        for (auto* set : {&adjoint_, &state_}) {
            for (auto& b : *set) {
                check(b->initializeSampleTimes());
                check(b->initializeConditions());
            }
        }
    }
    ~BareHits()
    {
        for (auto* set : {&adjoint_, &state_}) {
            for (auto& b : *set) b->terminate();
        }
    }

    void run()
    {
        // With K = 50 this makes 50 + 51 = 101 hits. For 8 subsystems each hit calls 8 blocks, so
        // one run is 808 outputs and 808 updates.
        for (int k = 0; k < p_.K; ++k) hit(adjoint_, k);
        for (int k = 0; k <= p_.K; ++k) hit(state_, k);
    }

private:
    const coord::Problem& p_;
    // Declared before the blocks, so destroyed after them; their parameters were all set through
    // this pool.
    ParameterPool pool_;
    std::vector<std::unique_ptr<BlockInstance>> adjoint_, state_;
    std::vector<double> e_, x_, g_, u_, d_, v_;
    unsigned char finite_ = kFinitenessKnown;  // never asked: it stays known

    static void check(const CallOutcome& o)
    {
        if (!o.ok()) throw std::runtime_error(o.message);
    }
    static void hit(std::vector<std::unique_ptr<BlockInstance>>& blocks, int k)
    {
        // All outputs come before the first update, so no block moves on to its update while
        // another still has its outputs to compute for the same k.
        for (auto& b : blocks) check(b->outputs(k));
        for (auto& b : blocks) check(b->update(k));
    }
};

void BM_BlockHits(benchmark::State& state)
{
    const coord::Problem& p = problem(static_cast<int>(state.range(0)));
    // Loading, sizing and connecting the blocks happen here, outside the timed loop.
    BareHits hits(p);
    for (auto _ : state) hits.run();
}

void BM_Pass(benchmark::State& state)
{
    const coord::Problem& p = problem(static_cast<int>(state.range(0)));
    coord::Settings s;
    coord::PassModels runs(p, s);
    // The start run is not timed. Each iteration passes from these same const records, not from
    // the previous result, so the iterations repeat the same work; out is set up once and reused.
    const coord::Records from = runs.start();
    coord::Records out = from;
    for (auto _ : state) runs.pass(from, false, 1, out);
}

// What the command does before the start run: the problem file's text read, checked
// (convexity: eigenvalues of the whole Q and R + Q2u) and completed (local Riccati
// solutions).
void BM_Problem(benchmark::State& state)
{
    // The text is built once, untimed. Parsing goes round the cache in problem(), which would
    // otherwise leave nothing to measure after the first iteration.
    const std::string text = chainProblem(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(coord::parseProblem(text, "chain.yaml", ""));
}

void BM_Coordinate(benchmark::State& state)
{
    const coord::Problem& p = problem(static_cast<int>(state.range(0)));
    coord::Settings s;
    s.tolerance = 1e-12;
    int passes = 0;
    for (auto _ : state) {
        const coord::Outcome o = coord::coordinate(p, s, {});
        // Stopping at round-off counts as success beside convergence, the tolerance being as tight
        // as 1e-12; another status is reported as an error.
        if (o.status != coord::Outcome::Status::Converged && o.status != coord::Outcome::Status::RoundOff) {
            state.SkipWithError("not converged");
        }
        passes = o.passes;
    }
    // The count of the last iteration; every iteration solves the same problem with the same
    // settings.
    state.counters["passes"] = passes;
}

// The argument is the number of subsystems. All four benchmarks use the same sizes, so their times
// can be compared size by size.
BENCHMARK(BM_BlockHits)->Arg(8)->Arg(16)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass)->Arg(8)->Arg(16)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Problem)->Arg(8)->Arg(16)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Coordinate)->Arg(8)->Arg(16)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace blocksim::bench

BENCHMARK_MAIN();
