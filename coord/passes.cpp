/*
 * Carries out a pass of the coordination iteration in process, on a backward and a forward
 * simulation that are built once and rewound for each pass. The simulations read their signals
 * from shared matrices, so a pass first overwrites those with the previous records and the
 * coupling signals and terminal conditions formed from them. The backward run then yields Lambda
 * and Y, Y is turned round in time into the feedforward, and the forward run yields the new X and
 * U. The first records come from a separate simulation with zero feedforward. The coupling gains
 * exist both as dense matrices and as sparse rows; the passes use the sparse rows.
 */
#include "coord/passes.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "coord/dense.h"
#include "engine/run_loop.h"
#include "engine/simulation.h"
#include "riccati/riccati.h"

namespace blocksim::coord {

namespace {

std::size_t index(int i)
{
    return static_cast<std::size_t>(i);
}

// Keeps only the coupling between subsystems: each one's own block is overwritten with zeros. With
// state sizes 2 and 1, the top left 2 x 2 block and element (2, 2) of A become zero. For B
// (controlColumns) the blocks have the widths of the controls instead.
DenseMatrix offDiagonal(const Problem& p, const DenseMatrix& X, bool controlColumns)
{
    DenseMatrix out = X;
    for (int i = 0; i < p.subsystems(); ++i) {
        const int r0 = p.stateOffset[index(i)];
        const int c0 = controlColumns ? p.controlOffset[index(i)] : p.stateOffset[index(i)];
        const int cols = controlColumns ? p.M[index(i)] : p.N[index(i)];
        setBlock(out, r0, c0, DenseMatrix(p.N[index(i)], cols));
    }
    return out;
}

// The gain is [offT P, offT], so its product with the stacked vector [x; lambda] is offT (P x +
// lambda): the costate is formed and coupled in one product.
DenseMatrix costateGain(const Problem& p, const DenseMatrix& offT)
{
    const int n = p.n();
    DenseMatrix gain(offT.rows, 2 * n);
    setBlock(gain, 0, 0, multiplyBlockDiagonal(offT, p.localP));
    setBlock(gain, 0, n, offT);
    return gain;
}

DenseMatrix rowVector(const std::vector<int>& v)
{
    DenseMatrix out(1, static_cast<int>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) out.data[k] = v[k];
    return out;
}

// Port 0 is written as the bare block name and others with a suffix, such as sub2 and sub2:1.
SignalRef signalRef(const std::string& block, int port = 0)
{
    SignalRef r;
    r.block = block;
    r.port = port;
    r.text = port == 0 ? block : block + ":" + std::to_string(port);
    return r;
}

ModelBlock sfunction(const std::string& name, const std::string& sfunction, std::vector<ModelValue> parameters,
                     std::vector<SignalRef> inputs)
{
    ModelBlock b;
    b.name = name;
    b.kind = BlockKind::SFunction;
    b.sfunction = sfunction;
    // One empty location per parameter, as these models are built in memory. The count has to be
    // taken before the next line moves parameters away.
    b.parameterWhere.assign(parameters.size(), SourceLocation{});
    b.parameters = std::move(parameters);
    b.inputs = std::move(inputs);
    return b;
}

ModelBlock signal(const std::string& name, const ModelValue& value, bool reverse = false, std::int64_t offset = 0)
{
    ModelBlock b;
    b.name = name;
    b.kind = BlockKind::Signal;
    b.value = value;
    b.reverse = reverse;
    b.offset = offset;
    return b;
}

ModelBlock constant(const std::string& name, const ModelValue& value)
{
    ModelBlock b;
    b.name = name;
    b.kind = BlockKind::Constant;
    b.value = value;
    return b;
}

ModelBlock mux(const std::string& name, std::vector<SignalRef> parts)
{
    ModelBlock b;
    b.name = name;
    b.kind = BlockKind::Mux;
    b.mux = std::move(parts);
    return b;
}

// Port 0 of every block comes first, then port 1 of every block. A log in this order has the n
// state columns before the m control columns, which is what lets the records be split at column n.
std::vector<SignalRef> bothPorts(int nsub, const std::string& prefix)
{
    std::vector<SignalRef> out;
    for (int port = 0; port < 2; ++port) {
        for (int i = 0; i < nsub; ++i) out.push_back(signalRef(prefix + std::to_string(i + 1), port));
    }
    return out;
}

std::vector<SignalRef> portOfAll(int nsub, const std::string& prefix, int port)
{
    std::vector<SignalRef> out;
    for (int i = 0; i < nsub; ++i) out.push_back(signalRef(prefix + std::to_string(i + 1), port));
    return out;
}

// A matrix the runs read in place; its owner changes the elements between passes.
struct Shared {
    // matrix and value point to the same elements, one writable and one const. The order of the
    // two members matters, since value is initialised from matrix.
    std::shared_ptr<DenseMatrix> matrix;
    ModelValue value;
    explicit Shared(DenseMatrix m = DenseMatrix())
        : matrix(std::make_shared<DenseMatrix>(std::move(m))),
          value(std::shared_ptr<const DenseMatrix>(matrix))
    {
    }
};

// Only elements are copied, so the matrix that the simulations point to keeps its storage and
// shape. The target must hold at least as many elements as the source.
void copyInto(DenseMatrix& to, const DenseMatrix& from)
{
    std::copy(from.data.begin(), from.data.end(), to.data.begin());
}

// The subsystem of each of `count` elements laid out by `offsets` and `sizes`.
std::vector<int> owners(const std::vector<int>& offsets, const std::vector<int>& sizes, int count)
{
    // Offsets 0, 2 with sizes 2, 1 and count 3 give 0, 0, 1.
    std::vector<int> out(index(count));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (int e = 0; e < sizes[i]; ++e) out[index(offsets[i] + e)] = static_cast<int>(i);
    }
    return out;
}

// sparseRows of the gain the backward run's written model holds for e (`controls`
// false: A) or g (B): [X_off' P_d, X_off'] (stationary) or X_off' (time-varying), formed
// row by row with the same sums, without the dense n x 2n matrix and its products.
SparseRows couplingGainRows(const Problem& p, bool controls)
{
    const DenseMatrix& X = controls ? p.B : p.A;
    const bool tv = p.pair == Pair::TimeVarying;
    // With an infinity or NaN in X, the products with zeros outside a block no longer vanish, so
    // the gain is taken from the dense form and keeps the NaNs those products give.
    if (!allFinite(X)) {
        if (tv) return sparseRows(controls ? offDiagonalControlsT(p) : offDiagonalStatesT(p));
        return sparseRows(controls ? costateGainG(p) : costateGainE(p));
    }
    const int n = p.n();
    const std::vector<int> stateOwner = owners(p.stateOffset, p.N, n);
    const std::vector<int> rowOwner = controls ? owners(p.controlOffset, p.M, p.m()) : stateOwner;
    // Row r of X_off' is column r of X without subsystem rowOwner[r]'s rows.
    auto offT = [&](int r, int k) { return stateOwner[index(k)] == rowOwner[index(r)] ? 0.0 : X.at(k, r); };
    SparseRows out;
    out.start.push_back(0);
    auto keep = [&](int c, double v) {
        if (v == 0.0) return;
        out.column.push_back(index(c));
        out.value.push_back(v);
    };
    // The product with P fills columns 0 to n - 1 and X_off' columns n to 2n - 1, so the entries
    // of a row come out in ascending column. For two subsystems of one state each, X(0, 1) = 2 and
    // P = 3 and 5, row 1 gets 2 * 3 = 6 in column 0 and 2 in column 2; the sum over the second
    // block is zero and is dropped.
    for (int r = 0; r < X.cols; ++r) {
        if (!tv) {
            for (int j = 0; j < p.subsystems(); ++j) {
                const DenseMatrix& Pj = p.localP[index(j)];
                const int o = p.stateOffset[index(j)];
                for (int c = 0; c < Pj.cols; ++c) {
                    double s = 0.0;
                    for (int k = 0; k < Pj.rows; ++k) s += offT(r, o + k) * Pj.at(k, c);
                    keep(o + c, s);
                }
            }
        }
        for (int c = 0; c < n; ++c) keep(tv ? c : n + c, offT(r, c));
        out.start.push_back(out.column.size());
    }
    return out;
}

// Row tau of `out` = G times the vector `in(tau)`.
template <typename Input>
void applyRows(const SparseRows& G, int hits, const Input& in, DenseMatrix& out)
{
    // out must have as many columns as G has rows, and at least hits rows. A row of G without
    // entries gives 0.0, and in is asked only for columns that G holds.
    for (int tau = 0; tau < hits; ++tau) {
        for (int r = 0; r < out.cols; ++r) {
            double sum = 0.0;
            for (std::size_t k = G.start[index(r)]; k < G.start[index(r) + 1]; ++k) {
                sum += G.value[k] * in(tau, G.column[k]);
            }
            out.at(tau, r) = sum;
        }
    }
}

}  // namespace

// The costate is P_d x + lambda, so what remains for lambda at the final time is (F - P_d) x(K). A
// time-varying P_d is taken at its last index K; the stationary one is the same at every step, and
// index 0 serves.
DenseMatrix terminalCoupling(const Problem& p)
{
    return subtract(p.F, p.blockDiagonalP(p.pair == Pair::TimeVarying ? p.K : 0));
}

// Reads row K of X alone and sums over every column, zeros of FmP included, so that an infinity or
// NaN in x(K) spreads as in a full matrix product.
DenseMatrix terminalConditions(const Problem& p, const DenseMatrix& FmP, const DenseMatrix& X)
{
    const int n = p.n();
    DenseMatrix terminal(n, 1);
    for (int r = 0; r < n; ++r) {
        double s = 0.0;
        for (int c = 0; c < n; ++c) s += FmP.at(r, c) * X.at(p.K, c);
        terminal.at(r, 0) = s;
    }
    return terminal;
}

DenseMatrix offDiagonalStatesT(const Problem& p)
{
    return transpose(offDiagonal(p, p.A, false));
}

// m x n: the rows are controls and the columns are the states of the other subsystems they act on.
DenseMatrix offDiagonalControlsT(const Problem& p)
{
    return transpose(offDiagonal(p, p.B, true));
}

// n x 2n; costateGainG is the m x 2n counterpart for the controls. Both use the stationary localP,
// so the time-varying case applies the plain off-diagonal transposes to a costate from
// formCostate.
DenseMatrix costateGainE(const Problem& p)
{
    return costateGain(p, offDiagonalStatesT(p));
}

DenseMatrix costateGainG(const Problem& p)
{
    return costateGain(p, offDiagonalControlsT(p));
}

void formCostate(const Problem& p, const DenseMatrix& X, const DenseMatrix& Lambda, DenseMatrix& out)
{
    // Only P_d's diagonal blocks are not zero; a product with an exact zero adds
    // nothing to a sum of finite terms, so the blocks alone give the whole sum's bits.
    for (int tau = 0; tau < p.K; ++tau) {
        // tau counts the backward run's hits from the end of the horizon while X and the series
        // are stored in forward time. For K = 3, tau = 0, 1, 2 reads k = 3, 2, 1, so row 0 of X is
        // not used. Lambda is already in tau order.
        const int k = p.K - tau;
        for (int i = 0; i < p.subsystems(); ++i) {
            const DenseMatrix& Pi = p.series[index(i)][index(k)];
            const int o = p.stateOffset[index(i)], Ni = p.N[index(i)];
            for (int r = 0; r < Ni; ++r) {
                double s = 0.0;
                for (int c = 0; c < Ni; ++c) s += Pi.at(r, c) * X.at(k, o + c);
                // Lambda is added after the product is summed; putting it into the sum earlier
                // could round differently.
                out.at(tau, o + r) = s + Lambda.at(tau, o + r);
            }
        }
    }
}

// Y has K rows in backward order and the feedforward K + 1 in forward order. For K = 3, rows 0, 1,
// 2 take Y's rows 2, 1, 0, and row 3, which has no counterpart in Y, is zero.
void formFeedforward(const Problem& p, const DenseMatrix& Y, int i, DenseMatrix& out)
{
    const int Mi = p.M[index(i)], co = p.controlOffset[index(i)];
    for (int c = 0; c < Mi; ++c) {
        for (int k = 0; k < p.K; ++k) out.at(k, c) = Y.at(p.K - 1 - k, co + c);
        out.at(p.K, c) = 0.0;
    }
}

DenseMatrix forwardSeries(const Problem& p, int i)
{
    const auto& s = p.series[index(i)];
    const int Ni = p.N[index(i)];
    DenseMatrix laid = layoutSeriesForward(s);
    DenseMatrix out(Ni, 2 * (p.K + 1));
    setBlock(out, 0, 0, laid);
    setBlock(out, 0, 2 * p.K, s[index(p.K)]);
    return out;
}

struct PassModels::Runs {
    // Held by reference, so the problem must outlive the PassModels object; the settings are
    // copied.
    const Problem& p;
    Settings settings;
    bool tv = false;
    // True: the state blocks read the previous pass's X and U. False: they read each other's
    // outputs within the same run.
    bool jacobi = true;
    DenseMatrix FmP;
    SparseRows terminalRows;              // FmP's nonzero elements
    DenseMatrix terminal;                 // this pass's terminal conditions
    std::vector<std::vector<double>> x0;  // per subsystem
    // What the runs read, changed in place between passes.
    Shared X, U, Lambda, z, costate;
    // The coupling signals e and g the backward run plays, formed here from the records
    // with the gains' nonzero elements alone (the written models keep the gains).
    Shared eSignal, gSignal;
    SparseRows eGain, gGain;
    // One matrix of K + 1 rows per subsystem, refilled from Y between the backward and the forward
    // run.
    std::vector<Shared> v;
    std::unique_ptr<Simulation> backward, forward;
    // Every block's states, set before each run (the runs are rewound, not restarted).
    std::vector<std::span<double>> adjointStates, stateStates;

    explicit Runs(const Problem& problem, const Settings& s) : p(problem), settings(s) {}

    SimulationOptions options() const
    {
        SimulationOptions o;
        o.sfunctionPath = settings.sfunctionPath;
        return o;
    }

    // The parameter values both runs share, one value each.
    struct Common {
        ModelValue A, B, N, M, Rforward, Q2u, P, zero, one;
        std::vector<ModelValue> series;  // time-varying, per subsystem
        std::vector<ModelValue> ids;
    };
    // Built once for the passes and the start: each value a copy of the problem's.
    std::unique_ptr<Common> values;

    // Reads tv, so the constructor has to set it before calling this.
    Common common() const
    {
        // The values are matched to the members by position. In the time-varying case P stays
        // empty, because the blocks get their series instead.
        Common c{p.A, p.B, rowVector(p.N), rowVector(p.M), p.R, p.Q2u,
                 tv ? DenseMatrix() : p.blockDiagonalP(0), DenseMatrix(1, 1, 0.0), DenseMatrix(1, 1, 1.0), {}, {}};
        for (int i = 0; i < p.subsystems(); ++i) {
            // Subsystem numbers are passed to the blocks counting from 1, like the numbers in the
            // block names.
            c.ids.emplace_back(DenseMatrix(1, 1, i + 1));
            if (tv) c.series.emplace_back(forwardSeries(p, i));
        }
        return c;
    }

    // The state blocks under wiring `coupled` (else the records X, U), fed v_i.
    Model forwardModel(const Common& c, bool coupled, const std::vector<ModelValue>& feed, bool constantFeed) const
    {
        Model m;
        m.file = "forward run";
        // Hits 0 to K, which gives the K + 1 rows of X and U.
        m.stopTime = p.K;
        const int nsub = p.subsystems();
        for (int i = 0; i < nsub; ++i) {
            const std::string id = std::to_string(i + 1);
            DenseMatrix x0i(1, p.N[index(i)]);
            for (int e = 0; e < p.N[index(i)]; ++e) x0i.data[index(e)] = p.x0[index(p.stateOffset[index(i)] + e)];
            m.blocks.push_back(sfunction("sub" + id, tv ? "stateblockTv" : "stateblock",
                                         {c.A, c.B, tv ? c.series[index(i)] : c.P, c.Rforward, c.Q2u, c.N, c.M,
                                          c.ids[index(i)], ModelValue(x0i), c.zero, c.one},
                                         {signalRef("v" + id), signalRef("x"), signalRef("u"), signalRef("z")}));
        }
        for (int i = 0; i < nsub; ++i) {
            const std::string name = "v" + std::to_string(i + 1);
            m.blocks.push_back(constantFeed ? constant(name, feed[index(i)]) : signal(name, feed[index(i)]));
        }
        // Coupled, x and u are the blocks' own ports joined in subsystem order, which matches the
        // column order of the records. Otherwise both are played from the shared matrices, which
        // hold the previous pass's records throughout the run.
        if (coupled) {
            m.blocks.push_back(mux("x", portOfAll(nsub, "sub", 0)));
            m.blocks.push_back(mux("u", portOfAll(nsub, "sub", 1)));
        } else {
            m.blocks.push_back(signal("x", X.value));
            m.blocks.push_back(signal("u", U.value));
        }
        m.blocks.push_back(signal("z", z.value));
        m.hasLog = true;
        m.log = bothPorts(nsub, "sub");
        return m;
    }

    Model backwardModel(const Common& c) const
    {
        Model m;
        m.file = "backward run";
        // Hits 0 to K - 1, one for each row of Lambda and Y.
        m.stopTime = p.K - 1;
        const int nsub = p.subsystems();
        // The adjoint blocks get R + Q2u as their R and a zero matrix as their Q2u, so the sum
        // enters once. The forward run passes the two separately.
        const ModelValue R(add(p.R, p.Q2u)), Q1x(p.Q), Q2x(p.Q2x), Q2u(DenseMatrix(p.m(), p.m()));
        for (int i = 0; i < nsub; ++i) {
            const std::string id = std::to_string(i + 1);
            const ModelValue P = tv ? ModelValue(layoutSeriesReversed(p.series[index(i)])) : c.P;
            // The initial state given here is zero; pass writes the terminal conditions over it
            // before each backward run.
            m.blocks.push_back(sfunction("adj" + id, tv ? "adjblockTv" : "adjblock",
                                         {c.A, c.B, P, R, Q1x, Q2x, Q2u, c.N, c.M, c.ids[index(i)],
                                          ModelValue(DenseMatrix(1, p.N[index(i)])), c.zero, c.one},
                                         {signalRef("e"), signalRef("x"), signalRef("g"), signalRef("u"), signalRef("d")}));
        }
        // e and g are formed in tau order and played as they are. x, u and d are stored in forward
        // time and therefore played in reverse.
        m.blocks.push_back(signal("e", eSignal.value));
        m.blocks.push_back(signal("g", gSignal.value));
        m.blocks.push_back(signal("x", X.value, true, 1));
        m.blocks.push_back(signal("u", U.value, true, 1));
        m.blocks.push_back(signal("d", z.value, true));
        m.hasLog = true;
        m.log = bothPorts(nsub, "adj");
        return m;
    }

    // Sizing, connecting and initialising are done here in this order, so errors in a model
    // surface at construction and not in a pass. The blocks' state spans are taken only from a
    // simulation that has been through all three.
    std::unique_ptr<Simulation> build(Model model) const
    {
        auto sim = std::make_unique<Simulation>(std::move(model), options());
        sim->size();
        sim->connect();
        sim->initialize();
        return sim;
    }
};

namespace {

// Row h of a run's logged columns into row h of (first, second), split after `split` columns.
class SplitRecords : public RowSink {
public:
    // Holds references, so both targets must outlive the run and already have their full shape:
    // rows are written, not appended. The row counter starts at 0 and is not reset, hence a new
    // object for each run.
    SplitRecords(int split, DenseMatrix& first, DenseMatrix& second) : split_(split), first_(first), second_(second) {}
    void begin(const std::vector<std::string>&, const std::vector<LoggedSignal>&) override {}
    void row(double, const std::vector<const double*>& values) override
    {
        for (int c = 0; c < split_; ++c) first_.at(hit_, c) = *values[index(c)];
        for (int c = 0; c < second_.cols; ++c) second_.at(hit_, c) = *values[index(split_ + c)];
        ++hit_;
    }
    void end() override {}
    std::string keepAfterFault() override { return {}; }

private:
    int split_;
    DenseMatrix& first_;
    DenseMatrix& second_;
    int hit_ = 0;
};

// Runs `sim` from its first hit into (first, second), split after `split` columns.
// `from`: Rewind when `startStates` sets every block's states.
void runInto(Simulation& sim, const std::string& pass, int split, DenseMatrix& first, DenseMatrix& second,
             const std::function<void(Simulation&)>& startStates, Rerun from)
{
    // Both kinds of failure are thrown again with the pass named in front of the text; a
    // ModelError turns into an InputError on the way.
    try {
        SplitRecords records(split, first, second);
        rerunToSink(sim, records, startStates, nullptr, from);
    } catch (const RunError& e) {
        throw RunError(pass + e.what());
    } catch (const ModelError& e) {
        throw InputError(pass + e.what());
    }
}

// The blocks' states of one run, by name, in subsystem order.
std::vector<std::span<double>> statesOf(Simulation& sim, const std::string& prefix, int nsub)
{
    // The spans are views into the simulation, so writing to them sets its states. They are valid
    // only while that simulation exists.
    std::vector<std::span<double>> out;
    for (int i = 0; i < nsub; ++i) out.push_back(sim.mutableStates(prefix + std::to_string(i + 1)));
    return out;
}

// (F - P_d(K)) x(K) over F - P_d's nonzero elements: the bits of terminalConditions
// for a finite x(K), which alone leaves the zeros out.
void formTerminal(const Problem& p, const DenseMatrix& FmP, const SparseRows& rows, const DenseMatrix& X,
                  DenseMatrix& out)
{
    // Only row K is tested, since no other row enters the product. With a row [0 2] of F - P_d and
    // x(K) = [inf, 1], the full sum is NaN while the nonzero elements alone would give 2.
    bool finite = true;
    for (int c = 0; c < X.cols; ++c) finite = finite && std::isfinite(X.at(p.K, c));
    if (!finite) {
        out = terminalConditions(p, FmP, X);
        return;
    }
    for (int r = 0; r < out.rows; ++r) {
        double s = 0.0;
        for (std::size_t k = rows.start[index(r)]; k < rows.start[index(r) + 1]; ++k) {
            s += rows.value[k] * X.at(p.K, static_cast<int>(rows.column[k]));
        }
        out.at(r, 0) = s;
    }
}

}  // namespace

PassModels::PassModels(const Problem& p, const Settings& settings) : runs_(std::make_unique<Runs>(p, settings))
{
    Runs& r = *runs_;
    // tv and the shared matrices must be in place before the models are built further down: the
    // model builders choose block types by tv and take pointers to the matrices.
    r.tv = p.pair == Pair::TimeVarying;
    r.jacobi = settings.forward == ForwardWiring::Jacobi;
    r.FmP = terminalCoupling(p);
    r.terminalRows = sparseRows(r.FmP);
    r.terminal = DenseMatrix(p.n(), 1);
    for (int i = 0; i < p.subsystems(); ++i) {
        const auto o = p.x0.begin() + p.stateOffset[index(i)];
        r.x0.emplace_back(o, o + p.N[index(i)]);
    }
    const int n = p.n(), m = p.m(), K = p.K;
    r.X = Shared(DenseMatrix(K + 1, n));
    r.U = Shared(DenseMatrix(K + 1, m));
    r.Lambda = Shared(DenseMatrix(K, n));
    // A copy of the problem's z, because a homogeneous pass overwrites it with zeros.
    r.z = Shared(p.z);
    if (r.tv) r.costate = Shared(DenseMatrix(K, n));
    r.eSignal = Shared(DenseMatrix(K, n));
    r.gSignal = Shared(DenseMatrix(K, m));
    // The gains depend on A, B and, in the stationary case, P alone, so one computation serves all
    // passes.
    r.eGain = couplingGainRows(p, false);
    r.gGain = couplingGainRows(p, true);
    std::vector<ModelValue> feed;
    for (int i = 0; i < p.subsystems(); ++i) {
        r.v.emplace_back(DenseMatrix(K + 1, p.M[index(i)]));
        // feed shares the matrix and not the Shared object, so it stays valid when r.v grows and
        // moves its elements.
        feed.push_back(r.v.back().value);
    }
    r.values = std::make_unique<Runs::Common>(r.common());
    const Runs::Common& c = *r.values;
    try {
        r.backward = r.build(r.backwardModel(c));
        r.forward = r.build(r.forwardModel(c, !r.jacobi, feed, false));
        // The spans are looked up by name once, after initialisation, and reused by each pass.
        r.adjointStates = statesOf(*r.backward, "adj", p.subsystems());
        r.stateStates = statesOf(*r.forward, "sub", p.subsystems());
    } catch (const RunError& e) {
        throw RunError(std::string("setting up the passes: ") + e.what());
    } catch (const ModelError& e) {
        throw InputError(std::string("setting up the passes: ") + e.what());
    }
}

PassModels::~PassModels() = default;

// Gives the iteration its first records from feedback alone. It reads the shared z as it stands,
// so it must not directly follow a homogeneous pass, which leaves z at zero.
Records PassModels::start()
{
    Runs& r = *runs_;
    const Problem& p = r.p;
    const Runs::Common& c = *r.values;
    std::vector<ModelValue> zeros;
    for (int i = 0; i < p.subsystems(); ++i) zeros.emplace_back(DenseMatrix(1, p.M[index(i)]));
    // No backward run takes place here, so Lambda and Y stay zero and the first pass sees a
    // costate of P_d x alone.
    Records out{DenseMatrix(p.K + 1, p.n()), DenseMatrix(p.K + 1, p.m()), DenseMatrix(p.K, p.n()),
                DenseMatrix(p.K, p.m())};
    std::unique_ptr<Simulation> sim;
    try {
        // The blocks are coupled within the run whatever the forward wiring, since there are no
        // earlier records to read. The single zero row of each feed is held constant over the run.
        sim = r.build(r.forwardModel(c, true, zeros, true));
    } catch (const RunError& e) {
        throw RunError(std::string("start, ") + e.what());
    } catch (const ModelError& e) {
        throw InputError(std::string("start, ") + e.what());
    }
    // No start states are passed, so the run restarts and takes x0 from the blocks' parameters.
    runInto(*sim, "start, ", p.n(), out.X, out.U, {}, Rerun::Restart);
    return out;
}

// Maps the previous records to the next. With homogeneous set, z and the initial states are zero,
// which leaves the linear part of the map. out must already have its full shape. Everything needed
// from previous is read before the first run writes to out.
void PassModels::pass(const Records& previous, bool homogeneous, int number, Records& out)
{
    Runs& r = *runs_;
    const Problem& p = r.p;
    const std::string name = "pass " + std::to_string(number) + ", ";
    copyInto(*r.X.matrix, previous.X);
    copyInto(*r.U.matrix, previous.U);
    copyInto(*r.Lambda.matrix, previous.Lambda);
    if (homogeneous) {
        std::fill(r.z.matrix->data.begin(), r.z.matrix->data.end(), 0.0);
    } else {
        // Copied in every ordinary pass, because a homogeneous one before it may have left zeros.
        copyInto(*r.z.matrix, p.z);
    }
    if (r.tv) {
        const DenseMatrix& pc = *r.costate.matrix;
        // The time-varying P changes with k and cannot be folded into one gain, so the costate is
        // formed first and the gains are plain off-diagonal transposes.
        formCostate(p, previous.X, previous.Lambda, *r.costate.matrix);
        auto in = [&](int tau, std::size_t c) { return pc.at(tau, static_cast<int>(c)); };
        applyRows(r.eGain, p.K, in, *r.eSignal.matrix);
        applyRows(r.gGain, p.K, in, *r.gSignal.matrix);
    } else {
        // [X(K - tau); Lambda(tau)], as the written model's mux of the two records.
        const int n = p.n();
        auto in = [&](int tau, std::size_t c) {
            const int col = static_cast<int>(c);
            // The gain's first n columns take the state and the next n take lambda. For K = 3, n =
            // 2 and tau = 1, column 0 reads X(2, 0) and column 3 reads Lambda(1, 1).
            return col < n ? previous.X.at(p.K - tau, col) : previous.Lambda.at(tau, col - n);
        };
        applyRows(r.eGain, p.K, in, *r.eSignal.matrix);
        applyRows(r.gGain, p.K, in, *r.gSignal.matrix);
    }
    formTerminal(p, r.FmP, r.terminalRows, previous.X, r.terminal);
    // The blocks' tables depend on their parameters alone, which no pass changes, and
    // every state is set here: the runs are rewound rather than started again.
    const auto terminalStates = [&](Simulation&) {
        // The stacked terminal vector is cut at the state offsets, so each adjoint block starts
        // from its own part.
        for (int i = 0; i < p.subsystems(); ++i) {
            const std::span<double> s = r.adjointStates[index(i)];
            for (std::size_t e = 0; e < s.size(); ++e) s[e] = r.terminal.data[index(p.stateOffset[index(i)]) + e];
        }
    };
    const auto startStates = [&](Simulation&) {
        for (int i = 0; i < p.subsystems(); ++i) {
            const std::span<double> s = r.stateStates[index(i)];
            for (std::size_t e = 0; e < s.size(); ++e) s[e] = homogeneous ? 0.0 : r.x0[index(i)][e];
        }
    };
    // The order is fixed: the backward run completes Y, the feedforward is formed from all of it,
    // as its first row is Y's last, and only then can the forward run start.
    runInto(*r.backward, name, p.n(), out.Lambda, out.Y, terminalStates, Rerun::Rewind);
    for (int i = 0; i < p.subsystems(); ++i) formFeedforward(p, out.Y, i, *r.v[index(i)].matrix);
    runInto(*r.forward, name, p.n(), out.X, out.U, startStates, Rerun::Rewind);
}

}  // namespace blocksim::coord
