// Chain-coupled networks: each subsystem coupled to its two neighbours (i - 1
// and i + 1, around a ring), N_i = 8, M_i = 4, random stable blocks, every
// other coupling block an exact zero. The whole-system matrices go to a MAT
// file as sparse variables, and the model names it.
//
//   blocksim_chain write KIND NSUB MODEL.yaml FILE.mat [--nan] [--hits H]
//        the network as a model file (for chain.sh); --nan puts a NaN into
//        subsystem 1's initial (or terminal) conditions
//   blocksim_chain hits KIND [NSUB...]    default 128 256 512 1024
//        per-hit time of `blocksim run`'s engine on the model read back from
//        its MAT file, against the sparse floor (the same laws over the
//        nonzero couplings only, fixed sizes, the same order and bits),
//        measured interleaved in this process; "bits": every block's final
//        state equals the floor's
//   blocksim_chain growth KIND [SMALL LARGE [ROUNDS]]   default 128 1024 40
//        both sizes in one process, a chunk of hits of each in turn: the
//        fastest chunk's time per hit of each, and their ratio, for the
//        engine and for the floor
//   blocksim_chain profile KIND NSUB HITS
//        engine hits alone after the setup, for a profiler; also the cache
//        lines the first instance lists for its calls, and whether the
//        engine fetches them ahead
//
// KIND: stateblock, stateblockTv, adjblock or adjblockTv. See scale.md.
#include <matio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor_laws.h"
#include "bench/system.h"
#include "engine/model/model_file.h"
#include "engine/simulation.h"
#include "riccati/riccati.h"

namespace blocksim::bench {
namespace {

using fixed::size_t;
using Clock = std::chrono::steady_clock;

// Block sizes are compile-time constants because the floor's laws are templates on them. makeChain
// repeats them as the literals 8 and 4 where it fills Q and Rd, so a change has to reach those
// loops too.
constexpr size_t N = 8;
constexpr size_t M = 4;
// P series length of the time-varying blocks: hits run t = 0 .. kChainSamples-1.
constexpr std::int32_t kChainSamples = 400;

// Subsystem i's own blocks and its couplings to its neighbours nb[0] < nb[1].
struct Subsystem {
    // An[k], Bn[k], Rn[k] and Q1xn[k] couple to nb[k]. The ascending order fixes the order in
    // which the floor adds the two products, and rounding can make the result depend on it.
    size_t nb[2];
    double A[N * N], B[N * M], P[N * N], Q2x[N * N], Q2u[M * M], R[M * M];
    double An[2][N * N], Bn[2][N * M], Rn[2][M * M], Q1xn[2][N * N];
    // Filled for the time-varying kinds only. 2 * 400 + 8 = 808 columns: the window for t starts
    // at column 2t, so the last one, t = 399, covers columns 798 to 805.
    std::vector<double> Ptv;  // N x (2 kChainSamples + N)
    double initial[N];
};

struct Chain {
    BlockKind kind;
    size_t nsub = 0;
    std::vector<Subsystem> subs;
    // Fixed inputs: v_i for the state blocks, e, x, g, u for the adjoint blocks.
    std::vector<double> v, e, x, g, u;
    size_t n() const { return N * nsub; }
    size_t m() const { return M * nsub; }
};

// Draws the network from one generator seeded by nsub, so equal arguments give equal networks. No
// draw depends on kind, so every kind of one size shares its random numbers; a draw added or moved
// shifts all that follow.
Chain makeChain(BlockKind kind, size_t nsub, bool nan)
{
    // With 2 subsystems both neighbours would be the same one, and its coupling blocks would be
    // written twice at the same place.
    if (nsub < 3) throw std::invalid_argument("a chain needs at least 3 subsystems");
    std::mt19937_64 rng(20240601u + nsub);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Chain c;
    c.kind = kind;
    c.nsub = nsub;
    c.subs.resize(nsub);
    const double diagonal = isTimeVarying(kind) ? 0.5 : 0.9;
    DenseMatrix Q(N, N, 0.0), Rd(M, M, 0.0);
    for (std::int32_t k = 0; k < 8; ++k) Q.at(k, k) = 1.0;
    for (std::int32_t k = 0; k < 4; ++k) Rd.at(k, k) = 1.0;
    for (size_t i = 0; i < nsub; ++i) {
        Subsystem& s = c.subs[i];
        // Adding nsub before subtracting 1 keeps the index from passing below zero at i = 0. With
        // nsub = 5, i = 0 gives 4 and 1, stored as {1, 4}, and i = 4 gives 3 and 0, stored as {0,
        // 3}.
        s.nb[0] = std::min((i + nsub - 1) % nsub, (i + 1) % nsub);
        s.nb[1] = std::max((i + nsub - 1) % nsub, (i + 1) % nsub);
        // Multiples of N + 1 are the diagonal entries of a column-major N x N block: 0, 9, 18 up
        // to 63.
        for (size_t k = 0; k < N * N; ++k) s.A[k] = (k % (N + 1) == 0 ? diagonal : 0.0) + 0.1 * u(rng);
        for (size_t k = 0; k < N * M; ++k) s.B[k] = u(rng);
        for (int j = 0; j < 2; ++j) {
            for (double& a : s.An[j]) a = 0.02 * u(rng);
            for (double& b : s.Bn[j]) b = 0.02 * u(rng);
            for (double& r : s.Rn[j]) r = 0.01 * u(rng);
            for (double& q : s.Q1xn[j]) q = 0.01 * u(rng);
        }
        std::fill(std::begin(s.R), std::end(s.R), 0.0);
        std::fill(std::begin(s.Q2u), std::end(s.Q2u), 0.0);
        std::fill(std::begin(s.Q2x), std::end(s.Q2x), 0.0);
        for (size_t k = 0; k < M; ++k) {
            s.R[k * (M + 1)] = 1.0;
            s.Q2u[k * (M + 1)] = 0.1;
        }
        for (size_t k = 0; k < N; ++k) s.Q2x[k * (N + 1)] = 1.0;
        std::fill(std::begin(s.P), std::end(s.P), 0.0);
        if (!isTimeVarying(kind)) {
            DenseMatrix Aii(N, N), Bii(N, M);
            std::copy_n(s.A, N * N, Aii.data.data());
            std::copy_n(s.B, N * M, Bii.data.data());
            // Each P_ii solves the Riccati equation of its own subsystem, with the couplings left
            // out.
            const DenseMatrix Pii = solveDare(Aii, Bii, Q, Rd);
            std::copy_n(Pii.data.data(), N * N, s.P);
        } else {
            // A Hankel series: every window at an even column is symmetric.
            const auto cols = static_cast<size_t>(2 * kChainSamples) + N;
            s.Ptv.assign(N * cols, 0.0);
            // r + col reaches 7 + 807 = 814, inside the cols + N = 816 entries.
            std::vector<double> g(cols + N, 0.0);
            // g[d] is half the sum of b_l^d over N bases b_l. The window at column 2t is then the
            // sum of 0.5 b_l^(2t) v v^T with v = (1, b_l, b_l^2, ...), so in exact arithmetic it
            // is positive semidefinite as well as symmetric, and the matrix inverted in the laws,
            // which adds at least R_ii = I, is positive definite.
            for (size_t d = 0; d < g.size(); ++d)
                for (size_t l = 0; l < N; ++l)
                    g[d] += 0.5 * std::pow(1.0 - 0.0004 * static_cast<double>(l + 1) - 0.0001 * static_cast<double>(i),
                                           static_cast<double>(d));
            for (size_t col = 0; col < cols; ++col)
                for (size_t r = 0; r < N; ++r) s.Ptv[r + N * col] = g[r + col];
        }
        for (double& x : s.initial) x = u(rng);
    }
    // Done after the initial values are drawn, so the rest of the network matches the one without
    // the NaN. Index 1 is the block that the model file calls s2.
    if (nan) c.subs[1].initial[2] = std::numeric_limits<double>::quiet_NaN();
    // A constant drive keeps every state away from zero (and subnormal numbers).
    std::uniform_real_distribution<double> small(-0.1, 0.1);
    for (auto* in : {&c.v, &c.g, &c.u}) {
        in->resize(c.m());
        for (double& x : *in) x = small(rng);
    }
    for (auto* in : {&c.e, &c.x}) {
        in->resize(c.n());
        for (double& x : *in) x = small(rng);
    }
    return c;
}

// ---------------------------------------------------------------- the MAT file

// (row, column, value) of a sparse whole-system matrix, gathered by column.
struct Triplets {
    size_t rows, cols;
    // Kept per column because the file's sparse format is compressed by column.
    std::vector<std::vector<std::pair<size_t, double>>> byColumn;
    Triplets(size_t r, size_t c) : rows(r), cols(c), byColumn(c) {}
    // Block X (R x C, column-major) at (r0, c0).
    void block(size_t r0, size_t c0, size_t R, size_t C, const double* X)
    {
        // Exact zeros are left out, so a diagonal block costs only its diagonal and an all-zero
        // one adds nothing.
        for (size_t col = 0; col < C; ++col)
            for (size_t r = 0; r < R; ++r)
                if (X[r + R * col] != 0.0) byColumn[c0 + col].push_back({r0 + r, X[r + R * col]});
    }
};

void writeSparse(mat_t* mat, const char* name, Triplets& t)
{
    // jc holds cols + 1 running totals: entries jc[c] up to jc[c + 1] - 1 belong to column c.
    // Columns with 2, 0 and 1 entries give 0, 2, 2, 3.
    std::vector<mat_uint32_t> ir, jc(1, 0);
    std::vector<double> values;
    for (auto& column : t.byColumn) {
        // Own blocks are added before the neighbours', so rows can reach a column out of order;
        // the format wants them ascending. No row occurs twice, as the blocks do not overlap.
        std::sort(column.begin(), column.end());
        for (const auto& [r, v] : column) {
            ir.push_back(static_cast<mat_uint32_t>(r));
            values.push_back(v);
        }
        jc.push_back(static_cast<mat_uint32_t>(ir.size()));
    }
    mat_sparse_t sparse{};
    sparse.nzmax = static_cast<mat_uint32_t>(ir.size());
    sparse.ir = ir.data();
    sparse.nir = sparse.nzmax;
    sparse.jc = jc.data();
    sparse.njc = static_cast<mat_uint32_t>(jc.size());
    sparse.ndata = sparse.nzmax;
    sparse.data = values.data();
    std::size_t dims[2] = {t.rows, t.cols};
    // With MAT_F_DONT_COPY_DATA the variable points into the local vectors, so it must be written
    // and freed before they go out of scope; Mat_VarFree leaves the vectors alone.
    matvar_t* var = Mat_VarCreate(name, MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, MAT_F_DONT_COPY_DATA);
    if (var == nullptr || Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE) != 0)
        throw std::runtime_error(std::string("cannot write ") + name);
    Mat_VarFree(var);
}

void writeDense(mat_t* mat, const std::string& name, size_t rows, size_t cols, const double* data)
{
    std::size_t dims[2] = {rows, cols};
    matvar_t* var = Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, const_cast<double*>(data),
                                  MAT_F_DONT_COPY_DATA);
    if (var == nullptr || Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE) != 0)
        throw std::runtime_error("cannot write " + name);
    Mat_VarFree(var);
}

// The text of a row vector as a quoted YAML string, such as "[1 0.5]". 17 significant digits bring
// every finite double back exactly, which the bit comparison with the floor needs.
std::string row(const double* x, size_t count)
{
    std::string out = "\"[";
    char buf[40];
    for (size_t k = 0; k < count; ++k) {
        std::snprintf(buf, sizeof buf, "%s%.17g", k ? " " : "", x[k]);
        out += buf;
    }
    return out + "]\"";
}

void writeChain(const Chain& c, const std::string& modelPath, const std::string& matPath, std::int64_t hits)
{
    const size_t n = c.n(), m = c.m(), nsub = c.nsub;
    const bool adjoint = isAdjoint(c.kind), tv = isTimeVarying(c.kind);
    mat_t* mat = Mat_CreateVer(matPath.c_str(), nullptr, MAT_FT_MAT5);
    if (mat == nullptr) throw std::runtime_error("cannot create " + matPath);
    {
        // Q2ui gets no blocks and is written as an all-zero sparse matrix, matching the zero that
        // ChainFloor passes for it. The braces free these lists before the rest is written.
        Triplets A(n, n), B(n, m), P(n, n), R(m, m), Q1x(n, n), Q2x(n, n), Q2u(m, m), Q2ui(m, m);
        for (size_t i = 0; i < nsub; ++i) {
            const Subsystem& s = c.subs[i];
            A.block(N * i, N * i, N, N, s.A);
            B.block(N * i, M * i, N, M, s.B);
            P.block(N * i, N * i, N, N, s.P);
            R.block(M * i, M * i, M, M, s.R);
            Q2x.block(N * i, N * i, N, N, s.Q2x);
            Q2u.block(M * i, M * i, M, M, s.Q2u);
            for (int k = 0; k < 2; ++k) {
                const size_t j = s.nb[k];
                A.block(N * i, N * j, N, N, s.An[k]);
                B.block(N * i, M * j, N, M, s.Bn[k]);
                R.block(M * i, M * j, M, M, s.Rn[k]);
                Q1x.block(N * i, N * j, N, N, s.Q1xn[k]);
            }
        }
        writeSparse(mat, "A", A);
        writeSparse(mat, "B", B);
        if (!tv) writeSparse(mat, "P", P);
        writeSparse(mat, "R", R);
        if (adjoint) {
            writeSparse(mat, "Q1x", Q1x);
            writeSparse(mat, "Q2x", Q2x);
            writeSparse(mat, "Q2u", Q2u);
        } else {
            writeSparse(mat, "Q2ui", Q2ui);
        }
    }
    const std::vector<double> Nv(nsub, static_cast<double>(N)), Mv(nsub, static_cast<double>(M));
    writeDense(mat, "N", 1, nsub, Nv.data());
    writeDense(mat, "M", 1, nsub, Mv.data());
    // A time-varying block has its own series, so each gets a variable: P1, P2 and so on, each 8 x
    // 808, in place of the shared P.
    if (tv) {
        for (size_t i = 0; i < nsub; ++i)
            writeDense(mat, "P" + std::to_string(i + 1), N, c.subs[i].Ptv.size() / N, c.subs[i].Ptv.data());
    }
    if (adjoint) {
        writeDense(mat, "e", 1, n, c.e.data());
        writeDense(mat, "xin", 1, n, c.x.data());
        writeDense(mat, "g", 1, m, c.g.data());
        writeDense(mat, "uin", 1, m, c.u.data());
    }
    Mat_Close(mat);

    std::ofstream y(modelPath);
    // Hits run at t = 0, 1, 2 and so on, so H hits end at H - 1. Only the file name of the MAT
    // file is given, without its directory.
    y << "stop_time: " << hits - 1 << "\nworkspace: {from: " << std::filesystem::path(matPath).filename().string()
      << "}\nblocks:\n";
    for (size_t i = 0; i < nsub; ++i) {
        const std::string k = std::to_string(i + 1);
        const std::string P = tv ? "P" + k : "P";
        const std::string init = row(c.subs[i].initial, N);
        y << "  - name: s" << k << "\n    sfunction: " << sfunctionName(c.kind) << "\n    parameters: [A, B, " << P;
        // The adjoint list fills the 13 parameters in the order of the dialog, and its inputs the
        // four ports in the order e, x, g, u.
        if (adjoint) {
            y << ", R, Q1x, Q2x, Q2u, N, M, " << k << ", " << init << ", 0, 0]\n    inputs: [ec, xc, gc, uc]\n";
        } else {
            y << ", R, Q2ui, N, M, " << k << ", " << init << ", 0, 0]\n    inputs: [v" << k << ", x, u]\n";
            y << "  - {name: v" << k << ", constant: " << row(c.v.data() + M * i, M) << "}\n";
        }
    }
    // The adjoint blocks read shared constants and nothing from one another, so each one's
    // lambda_i evolves alone.
    if (adjoint) {
        y << "  - {name: ec, constant: e}\n  - {name: xc, constant: xin}\n  - {name: gc, constant: g}\n"
          << "  - {name: uc, constant: uin}\n";
    } else {
        // The multiplexers list the blocks in order, so subsystem i's slice of x starts at N * i
        // and its slice of u, taken from output 1, at M * i.
        y << "  - {name: x, mux: [";
        for (size_t i = 0; i < nsub; ++i) y << (i ? ", " : "") << "s" << i + 1;
        y << "]}\n  - {name: u, mux: [";
        for (size_t i = 0; i < nsub; ++i) y << (i ? ", " : "") << "\"s" << i + 1 << ":1\"";
        y << "]}\n";
    }
}

// ---------------------------------------------------------------- the sparse floor

// Sum over the two neighbours, ascending, of G_j vec_j: from 0.0, each product
// formed whole, then added, as the blocks sum the terms they keep.
template <size_t R, size_t K>
inline void neighbours(double* __restrict acc, const double (&G)[2][R * K], const size_t (&nb)[2],
                       const double* __restrict vec)
{
    double s[R];
    // Starts from 0.0 rather than from the first product: 0.0 + -0.0 is 0.0, so copying a product
    // of -0.0 could leave other bits.
    for (size_t r = 0; r < R; ++r) s[r] = 0.0;
    for (int j = 0; j < 2; ++j) {
        double p[R];
        fixed::mul<R, K, 1>(p, G[j], vec + K * nb[j]);
        for (size_t r = 0; r < R; ++r) s[r] = s[r] + p[r];
    }
    for (size_t r = 0; r < R; ++r) acc[r] = s[r];
}

// The floor's laws (floor_laws.h) over the two nonzero couplings of each
// subsystem; neither switch is on.
class ChainFloor {
public:
    // Keeps a reference to c, so the chain has to outlive the floor. The states start from the
    // same initial values as the model's.
    explicit ChainFloor(const Chain& c) : c_(c), x_(c.n()), y0_(c.n()), y1_(c.m())
    {
        const bool tv = isTimeVarying(c.kind);
        if (isAdjoint(c.kind)) {
            adjoint_.resize(c.nsub);
        } else {
            state_.resize(c.nsub);
        }
        for (size_t i = 0; i < c.nsub; ++i) {
            const Subsystem& s = c.subs[i];
            std::copy_n(s.initial, N, x_.data() + N * i);
            // Null leaves P out of the prebuilt law; the time-varying kinds hand it over at each
            // hit through riccatiNow.
            const double* P = tv ? nullptr : s.P;
            if (isAdjoint(c.kind)) {
                laws::buildAdjointLaw<N, M>(adjoint_[i], s.A, s.B, s.R, s.Q2x, s.Q2u, P);
            } else {
                // The state blocks' Q2ui is zero.
                const double Q[M * M] = {};
                laws::buildStateLaw<N, M>(state_[i], s.A, s.B, s.R, Q, P);
            }
        }
    }

    // One sample: the outputs of the whole network first, then every state's step. For
    // time-varying kinds t picks the window of the P series and has to stay below kChainSamples.
    void hit(double t)
    {
        if (isAdjoint(c_.kind)) {
            adjointHit(t);
        } else {
            stateHit(t);
        }
    }

    const std::vector<double>& states() const { return x_; }

private:
    const Chain& c_;
    std::vector<laws::StateLaw<N, M>> state_;
    std::vector<laws::AdjointLaw<N, M>> adjoint_;
    std::vector<double> x_, y0_, y1_;

    const double* riccatiNow(const Subsystem& s, double t) const
    {
        // Two columns per sample: t = 3 gives an offset of 8 * 2 * 3 = 48 doubles, the top of
        // column 6.
        return isTimeVarying(c_.kind) ? s.Ptv.data() + N * 2 * static_cast<size_t>(t) : nullptr;
    }

    void stateHit(double time)
    {
        const size_t nsub = c_.nsub;
        // This pass must finish before the next begins: updates read the neighbours' outputs, and
        // y0_ keeps the old states while x_ is overwritten. In a single loop, subsystem 1 would
        // see subsystem 0's next state.
        for (size_t i = 0; i < nsub; ++i) {
            const double* x = x_.data() + i * N;
            std::copy_n(x, N, y0_.data() + i * N);
            laws::stateOutput<N, M>(y1_.data() + i * M, state_[i], x, c_.v.data() + i * M,
                                    riccatiNow(c_.subs[i], time));
        }
        for (size_t i = 0; i < nsub; ++i) {
            const Subsystem& s = c_.subs[i];
            double sx[N], su[N];
            neighbours<N, N>(sx, s.An, s.nb, y0_.data());
            neighbours<N, M>(su, s.Bn, s.nb, y1_.data());
            laws::stateUpdate<N, M>(x_.data() + i * N, state_[i], sx, su, c_.v.data() + i * M, nullptr, nullptr,
                                    riccatiNow(s, time));
        }
    }

    // z_i = sum A_ij x_j + sum B_ij u_j
    void interactionVector(double* z, const Subsystem& s) const
    {
        double sa[N], sb[N];
        neighbours<N, N>(sa, s.An, s.nb, c_.x.data());
        neighbours<N, M>(sb, s.Bn, s.nb, c_.u.data());
        // The A and B sums are completed apart and then added, as the blocks group them;
        // interleaving the terms could round differently.
        fixed::add<N>(z, sa, sb);
    }

    void adjointHit(double time)
    {
        const size_t nsub = c_.nsub;
        const double* xin = c_.x.data();
        const double* uin = c_.u.data();
        for (size_t i = 0; i < nsub; ++i) {
            const Subsystem& s = c_.subs[i];
            const double* lambda = x_.data() + i * N;
            std::copy_n(lambda, N, y0_.data() + i * N);
            double z[N], sumRu[M];
            interactionVector(z, s);
            neighbours<M, M>(sumRu, s.Rn, s.nb, uin);
            laws::adjointOutput<N, M>(y1_.data() + i * M, adjoint_[i], lambda, z, sumRu, c_.g.data() + i * M,
                                      uin + i * M, nullptr, riccatiNow(s, time));
        }
        // z and the sum of R_ij u_j are formed again although the inputs have not changed, because
        // the blocks also form them once for the output and once for the update.
        for (size_t i = 0; i < nsub; ++i) {
            const Subsystem& s = c_.subs[i];
            double z[N], sumRu[M], sumQx[N];
            neighbours<M, M>(sumRu, s.Rn, s.nb, uin);
            neighbours<N, N>(sumQx, s.Q1xn, s.nb, xin);
            interactionVector(z, s);
            laws::adjointUpdate<N, M>(x_.data() + i * N, adjoint_[i], z, sumRu, sumQx, xin + i * N, c_.e.data() + i * N,
                                      c_.g.data() + i * M, uin + i * M, nullptr, nullptr, riccatiNow(s, time));
        }
    }
};

// ---------------------------------------------------------------- commands

BlockKind kindOf(const std::string& name)
{
    for (BlockKind k : {BlockKind::State, BlockKind::StateTv, BlockKind::Adjoint, BlockKind::AdjointTv})
        if (name == sfunctionName(k)) return k;
    throw std::invalid_argument("unknown block kind '" + name + "'");
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double fastest(const std::vector<double>& v)
{
    // The minimum drops chunks slowed by other work on the machine; an empty list gives 0 instead
    // of reading past its end.
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// The model read back and started as `blocksim run` starts it; the adjoint
// networks' seven whole-system matrices pass the default budget at nsub 1024.
std::unique_ptr<Simulation> startChainModel(const std::string& model)
{
    // At nsub 1024, n = 8192 and m = 4096, and those seven matrices have 335,544,320 elements
    // counted with their zeros, well below 2^31. The loader and the simulation both take the
    // limit.
    constexpr std::int64_t kBudget = std::int64_t{1} << 31;
    SimulationOptions options;
    options.maxElements = kBudget;
    auto sim = std::make_unique<Simulation>(loadModelFile(model, kBudget), options);
    sim->size();
    sim->connect();
    sim->initialize();
    return sim;
}

void measure(BlockKind kind, size_t nsub)
{
    // The process id keeps runs at the same time apart. The directory is removed at the end of
    // each size, so the next one can use the name again.
    const std::string dir = std::filesystem::temp_directory_path() / ("blocksim-chain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/chain.yaml", matFile = dir + "/chain.mat";
    constexpr std::int64_t kWarmup = 3;
    // Fewer hits per chunk for larger networks: 128 gives 156, clamped to 40, and 1024 gives 19.
    const std::int64_t chunk = std::clamp<std::int64_t>(static_cast<std::int64_t>(20000 / nsub), 4, 40);
    // Keeps warm-up and chunks inside the P series: chunks of 40 allow 397 / 40 = 9, or 363 hits
    // in all, and chunks of 19 allow 20, or 383.
    const std::int64_t chunks = std::min<std::int64_t>(30, (kChainSamples - kWarmup) / chunk);
    const Chain chain = makeChain(kind, nsub, false);
    writeChain(chain, model, matFile, kWarmup + chunk * chunks);
    const auto t0 = Clock::now();
    const std::unique_ptr<Simulation> started = startChainModel(model);
    Simulation& sim = *started;
    const double setup = seconds(Clock::now() - t0);
    ChainFloor floor(chain);
    // Engine and floor both run the warm-up, untimed, so that their states stay in step.
    sim.runHits(kWarmup, {});
    for (std::int64_t h = 0; h < kWarmup; ++h) floor.hit(static_cast<double>(h));
    std::vector<double> engine, ref;
    std::int64_t hit = kWarmup;
    for (std::int64_t c = 0; c < chunks; ++c) {
        // The engine and the floor take turns on the same hits; the engine keeps its own time,
        // while the floor is told it through hit.
        auto a = Clock::now();
        sim.runHits(chunk, {});
        engine.push_back(seconds(Clock::now() - a) / static_cast<double>(chunk));
        a = Clock::now();
        for (std::int64_t h = 0; h < chunk; ++h) floor.hit(static_cast<double>(hit + h));
        ref.push_back(seconds(Clock::now() - a) / static_cast<double>(chunk));
        hit += chunk;
    }
    std::vector<double> states;
    for (const BlockReport& r : sim.blocks()) {
        auto s = r.instance->states();
        states.insert(states.end(), s.begin(), s.end());
    }
    // The size is compared first so that memcmp stays within both arrays. Comparing bytes tells
    // 0.0 from -0.0 and lets equal NaN bits match, which == would not.
    const bool same = states.size() == floor.states().size() &&
                      std::memcmp(states.data(), floor.states().data(), states.size() * sizeof(double)) == 0;
    const double e = fastest(engine) * 1e6, f = fastest(ref) * 1e6;
    std::printf("%-13s %6zu %8.2f %12.1f %12.1f %8.2f %s\n", sfunctionName(kind), nsub, setup, e, f, e / f,
                same ? "same" : "DIFFER");
    std::fflush(stdout);
    sim.terminate();
    std::filesystem::remove_all(dir);
}

// Engine hits alone, for a profiler: setup, then `hits` hits (the time-varying
// kinds stop at the end of their P series).
void profile(BlockKind kind, size_t nsub, std::int64_t hits)
{
    if (isTimeVarying(kind)) hits = std::min<std::int64_t>(hits, kChainSamples);
    const std::string dir = std::filesystem::temp_directory_path() / ("blocksim-chain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string model = dir + "/chain.yaml", matFile = dir + "/chain.mat";
    writeChain(makeChain(kind, nsub, false), model, matFile, hits);
    const std::unique_ptr<Simulation> started = startChainModel(model);
    Simulation& sim = *started;
    const auto t0 = Clock::now();
    sim.runHits(hits, {});
    std::printf("%-13s %6zu %12.1f us per hit over %lld hits\n", sfunctionName(kind), nsub,
                seconds(Clock::now() - t0) * 1e6 / static_cast<double>(hits), static_cast<long long>(hits));
    // What the first instance told the host to fetch before each callback.
    for (const BlockReport& r : sim.blocks()) {
        if (r.instance == nullptr) continue;
        std::printf("cache lines listed per instance: %zu for its outputs, %zu for its update; fetched ahead: %s, %s\n",
                    r.instance->hotLineCount(BLOCKSIM_HOT_OUTPUTS), r.instance->hotLineCount(BLOCKSIM_HOT_UPDATE),
                    sim.fetchesAhead(BLOCKSIM_HOT_OUTPUTS) ? "yes" : "no",
                    sim.fetchesAhead(BLOCKSIM_HOT_UPDATE) ? "yes" : "no");
        break;
    }
    sim.terminate();
    std::filesystem::remove_all(dir);
}

// One network's engine and floor, side by side in this process.
struct ChainPair {
    std::string dir;
    // Declared before floor and so destroyed after it: the floor refers to this object. The pair
    // is held by pointer for the same reason, since moving it would leave the floor with the old
    // address.
    Chain chain;
    std::unique_ptr<Simulation> sim;
    std::unique_ptr<ChainFloor> floor;
    std::int64_t hit = 0;
    std::vector<double> engine, ref;
};

std::unique_ptr<ChainPair> startPair(BlockKind kind, size_t nsub, std::int64_t hits, const std::string& tag)
{
    auto p = std::make_unique<ChainPair>();
    // Both pairs live in one process, so the tag keeps their directories apart.
    p->dir = std::filesystem::temp_directory_path() / ("blocksim-chain-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::create_directories(p->dir);
    p->chain = makeChain(kind, nsub, false);
    writeChain(p->chain, p->dir + "/chain.yaml", p->dir + "/chain.mat", hits);
    p->sim = startChainModel(p->dir + "/chain.yaml");
    p->floor = std::make_unique<ChainFloor>(p->chain);
    return p;
}

// Runs the same hits on the engine and then the floor, and records the time per hit of each only
// when keep is set, so that a warm-up advances both without being counted.
void timeChunk(ChainPair& p, std::int64_t hits, bool keep)
{
    auto a = Clock::now();
    p.sim->runHits(hits, {});
    const double e = seconds(Clock::now() - a) / static_cast<double>(hits);
    a = Clock::now();
    for (std::int64_t h = 0; h < hits; ++h) p.floor->hit(static_cast<double>(p.hit + h));
    const double f = seconds(Clock::now() - a) / static_cast<double>(hits);
    p.hit += hits;
    if (keep) {
        p.engine.push_back(e);
        p.ref.push_back(f);
    }
}

bool sameStates(ChainPair& p)
{
    std::vector<double> states;
    for (const BlockReport& r : p.sim->blocks()) {
        auto s = r.instance->states();
        states.insert(states.end(), s.begin(), s.end());
    }
    return states.size() == p.floor->states().size() &&
           std::memcmp(states.data(), p.floor->states().data(), states.size() * sizeof(double)) == 0;
}

// Both sizes in one process, their chunks taking turns, so that the ratio of
// their times is taken under the same load of the machine: the other jobs'
// share of the cores and caches drifts between processes by more than the
// growth the ratio is to show.
void growth(BlockKind kind, size_t small, size_t large, std::int64_t rounds)
{
    constexpr std::int64_t kWarmup = 3;
    const std::int64_t smallChunk = std::clamp<std::int64_t>(static_cast<std::int64_t>(20000 / small), 4, 20);
    const std::int64_t largeChunk = std::clamp<std::int64_t>(static_cast<std::int64_t>(20000 / large), 4, 20);
    const std::int64_t most = isTimeVarying(kind) ? kChainSamples : std::numeric_limits<std::int64_t>::max();
    // The longer chunk bounds both networks. For time-varying kinds at 128 and 1024 the chunks are
    // 20 and 19, so 40 rounds become 397 / 20 = 19 and the small network ends after 383 hits.
    rounds = std::min(rounds, (most - kWarmup) / std::max(smallChunk, largeChunk));
    const std::unique_ptr<ChainPair> a = startPair(kind, small, kWarmup + smallChunk * rounds, "small");
    const std::unique_ptr<ChainPair> b = startPair(kind, large, kWarmup + largeChunk * rounds, "large");
    timeChunk(*a, kWarmup, false);
    timeChunk(*b, kWarmup, false);
    for (std::int64_t r = 0; r < rounds; ++r) {
        timeChunk(*a, smallChunk, true);
        timeChunk(*b, largeChunk, true);
    }
    const double es = fastest(a->engine) * 1e6, fs = fastest(a->ref) * 1e6;
    // A hit covers the whole network, so going from 128 to 1024 subsystems a growth of 8 means a
    // constant cost per subsystem.
    const double el = fastest(b->engine) * 1e6, fl = fastest(b->ref) * 1e6;
    std::printf("%-13s %6zu %6zu %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f %s\n", sfunctionName(kind), small, large, es,
                el, el / es, fs, fl, fl / fs, sameStates(*a) && sameStates(*b) ? "same" : "DIFFER");
    std::fflush(stdout);
    for (ChainPair* p : {a.get(), b.get()}) {
        p->sim->terminate();
        std::filesystem::remove_all(p->dir);
    }
}

int run(int argc, char** argv)
{
    const std::string usage = "usage: blocksim_chain write KIND NSUB MODEL.yaml FILE.mat [--nan] [--hits H]\n"
                              "       blocksim_chain hits KIND [NSUB...]\n"
                              "       blocksim_chain profile KIND NSUB HITS\n"
                              "       blocksim_chain growth KIND [SMALL LARGE [ROUNDS]]\n";
    if (argc < 3) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    const std::string command = argv[1];
    const BlockKind kind = kindOf(argv[2]);
    if (command == "write" && argc >= 6) {
        bool nan = false;
        // One hit unless --hits says otherwise, which makes the stop time 0.
        std::int64_t hits = 1;
        for (int a = 6; a < argc; ++a) {
            if (std::strcmp(argv[a], "--nan") == 0) {
                nan = true;
            } else if (std::strcmp(argv[a], "--hits") == 0 && a + 1 < argc) {
                // ++a steps over the value; --hits as the last argument has none and ends in the
                // usage text.
                hits = std::stoll(argv[++a]);
            } else {
                std::fputs(usage.c_str(), stderr);
                return 2;
            }
        }
        writeChain(makeChain(kind, std::stoul(argv[3]), nan), argv[4], argv[5], hits);
        return 0;
    }
    if (command == "hits") {
        std::vector<size_t> sizes;
        for (int a = 3; a < argc; ++a) sizes.push_back(std::stoul(argv[a]));
        if (sizes.empty()) sizes = {128, 256, 512, 1024};
        std::printf("%-13s %6s %8s %12s %12s %8s %s\n", "kind", "nsub", "setup_s", "engine_us", "floor_us", "ratio",
                    "bits");
        for (size_t nsub : sizes) measure(kind, nsub);
        return 0;
    }
    // SMALL and LARGE come as a pair: argc 4, SMALL alone, falls through to the usage text.
    if (command == "growth" && (argc == 3 || argc == 5 || argc == 6)) {
        const size_t small = argc >= 5 ? std::stoul(argv[3]) : 128;
        const size_t large = argc >= 5 ? std::stoul(argv[4]) : 1024;
        const std::int64_t rounds = argc == 6 ? std::stoll(argv[5]) : 40;
        std::printf("%-13s %6s %6s %10s %10s %8s %10s %10s %8s %s\n", "kind", "small", "large", "engine_us", "engine_us",
                    "growth", "floor_us", "floor_us", "growth", "bits");
        growth(kind, small, large, rounds);
        return 0;
    }
    if (command == "profile" && argc == 5) {
        profile(kind, std::stoul(argv[3]), std::stoll(argv[4]));
        return 0;
    }
    // Reached for an unknown command or a wrong number of arguments; the status 2 sets this apart
    // from the 1 that main returns for an exception.
    std::fputs(usage.c_str(), stderr);
    return 2;
}

}  // namespace
}  // namespace blocksim::bench

int main(int argc, char** argv)
{
    try {
        return blocksim::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "blocksim_chain: %s\n", e.what());
        return 1;
    }
}
