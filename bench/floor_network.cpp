/*
 * Steps a network of coupled blocks through sizes fixed at compile time, with the laws in laws::
 * doing each block's arithmetic. Construction cuts every block's rows out of the system matrices
 * and forms its constant products. Each hit first fills y0_ and y1_ from the states in x_, then
 * overwrites x_ with the next states, so the output pass must finish before the update pass
 * starts. makeFloorNetwork chooses the class, and the base class owns the state and output buffers
 * and hands out views of them.
 */
#include "bench/floor_network.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "bench/floor_laws.h"

namespace blocksim::bench {

namespace {

using fixed::size_t;
using Buffer = std::vector<double>;

// Rows r0 .. r0+rows-1 of X, every column, column-major with `rows` rows.
Buffer rowBand(const DenseMatrix& X, size_t r0, size_t rows)
{
    const auto ld = static_cast<size_t>(X.rows);
    const auto cols = static_cast<size_t>(X.cols);
    // Packing the rows without gaps puts column block j, K columns wide, at offset rows * K * j,
    // which is where fixed::interaction looks for it.
    Buffer band(rows * cols);
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r) band[r + rows * c] = X.data[(r0 + r) + ld * c];
    return band;
}

// Copies the R x C block whose top left element is (r0, c0) into a packed buffer with leading
// dimension R, the layout the laws expect.
template <size_t R, size_t C>
void cutBlock(double* out, const DenseMatrix& X, size_t r0, size_t c0)
{
    const auto ld = static_cast<size_t>(X.rows);
    for (size_t c = 0; c < C; ++c)
        for (size_t r = 0; r < R; ++r) out[r + R * c] = X.data[(r0 + r) + ld * (c0 + c)];
}

// ---------------------------------------------------------------- state blocks

template <size_t N, size_t M>
struct StateBlock {
    laws::StateLaw<N, M> law;
    Buffer Aband, Bband;  // N x n, N x m
};

// The state blocks feed each other: the update of block i sums over the states and controls that
// the other blocks put out in the same hit.
template <size_t N, size_t M>
class StateFloor : public FloorNetwork {
public:
    StateFloor(const CoupledSystem& sys, bool timeVarying) : FloorNetwork(sys), tv_(timeVarying)
    {
        const auto nsub = static_cast<size_t>(sys.nsub);
        blocks_.resize(nsub);
        for (size_t i = 0; i < nsub; ++i) {
            StateBlock<N, M>& b = blocks_[i];
            b.Aband = rowBand(sys.A, i * N, N);
            b.Bband = rowBand(sys.B, i * N, N);
            double Rii[M * M], Qii[M * M], Pii[N * N];
            cutBlock<M, M>(Rii, sys.R, i * M, i * M);
            cutBlock<M, M>(Qii, sys.Q2ui, i * M, i * M);
            // A time-varying network leaves Pii unset and passes null below, which makes
            // buildStateLaw stop before the stationary gains.
            if (!tv_) cutBlock<N, N>(Pii, sys.P, i * N, i * N);
            // The diagonal blocks are read from the bands: with N = 8, M = 4 and i = 2, A_ii
            // starts at 8 * 8 * 2 = 128 and B_ii at 8 * 4 * 2 = 64.
            laws::buildStateLaw<N, M>(b.law, b.Aband.data() + N * N * i, b.Bband.data() + N * M * i, Rii, Qii,
                                      tv_ ? nullptr : Pii);
        }
    }

    void hit(double t) override
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        const size_t column = 2 * static_cast<size_t>(t);
        for (size_t i = 0; i < nsub; ++i) {
            const double* x = x_.data() + i * N;
            // y0_ keeps the states from before the update. The second loop sums over y0_ and not
            // x_, so block 1 does not see the value block 0 has just written.
            std::copy_n(x, N, y0_.data() + i * N);
            laws::stateOutput<N, M>(y1_.data() + i * M, blocks_[i].law, x, sys_.vIn.data() + i * M,
                                    riccatiNow(i, column));
        }
        // Needs y1_ complete for all blocks, since su for block 0 already reads the controls of
        // the last one.
        for (size_t i = 0; i < nsub; ++i) {
            const StateBlock<N, M>& b = blocks_[i];
            double sx[N], su[N];
            // The sums skip j == i; the block's own A_ii and B_ii terms are added inside
            // stateUpdate.
            fixed::interaction<N, N>(sx, b.Aband.data(), y0_.data(), i, nsub);
            fixed::interaction<N, M>(su, b.Bband.data(), y1_.data(), i, nsub);
            laws::stateUpdate<N, M>(x_.data() + i * N, b.law, sx, su, sys_.vIn.data() + i * M, sys_.dIn.data() + i * N,
                                    sys_.optIn.data() + i * N, riccatiNow(i, column));
        }
    }

private:
    bool tv_;
    std::vector<StateBlock<N, M>> blocks_;

    // Null selects the stationary branch of the laws, which uses the gains formed at construction.
    const double* riccatiNow(size_t i, size_t column) const
    {
        return tv_ ? sys_.Ptv[i].data.data() + N * column : nullptr;
    }
};

// ---------------------------------------------------------------- adjoint blocks

template <size_t N, size_t M>
struct AdjointBlock {
    laws::AdjointLaw<N, M> law;
    Buffer Aband, Bband, Rband, Q1xband;  // N x n, N x m, M x m, N x n
};

// Unlike the state blocks, these take x and u from the system's fixed inputs, so no block reads
// another's output; only lambda, kept in x_, changes from hit to hit.
template <size_t N, size_t M>
class AdjointFloor : public FloorNetwork {
public:
    AdjointFloor(const CoupledSystem& sys, bool timeVarying) : FloorNetwork(sys), tv_(timeVarying)
    {
        const auto nsub = static_cast<size_t>(sys.nsub);
        blocks_.resize(nsub);
        for (size_t i = 0; i < nsub; ++i) {
            AdjointBlock<N, M>& b = blocks_[i];
            b.Aband = rowBand(sys.A, i * N, N);
            b.Bband = rowBand(sys.B, i * N, N);
            // The interaction sums skip R_ii in this band; it is cut out separately below and
            // enters through the law's RQ.
            b.Rband = rowBand(sys.R, i * M, M);
            b.Q1xband = rowBand(sys.Q1x, i * N, N);
            double Rii[M * M], Q2x[N * N], Q2u[M * M], Pii[N * N];
            cutBlock<M, M>(Rii, sys.R, i * M, i * M);
            cutBlock<N, N>(Q2x, sys.Q2x, i * N, i * N);
            cutBlock<M, M>(Q2u, sys.Q2u, i * M, i * M);
            if (!tv_) cutBlock<N, N>(Pii, sys.P, i * N, i * N);
            laws::buildAdjointLaw<N, M>(b.law, b.Aband.data() + N * N * i, b.Bband.data() + N * M * i, Rii, Q2x, Q2u,
                                        tv_ ? nullptr : Pii);
        }
    }

    void hit(double t) override
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        const size_t column = 2 * static_cast<size_t>(t);
        const double* xin = sys_.xIn.data();
        const double* uin = sys_.uIn.data();
        for (size_t i = 0; i < nsub; ++i) {
            const AdjointBlock<N, M>& b = blocks_[i];
            const double* lambda = x_.data() + i * N;
            std::copy_n(lambda, N, y0_.data() + i * N);
            double z[N], sumRu[M];
            interactionVector(z, b, i);
            fixed::interaction<M, M>(sumRu, b.Rband.data(), uin, i, nsub);
            laws::adjointOutput<N, M>(y1_.data() + i * M, b.law, lambda, z, sumRu, sys_.gIn.data() + i * M, uin + i * M,
                                      sys_.dIn.data() + i * N, riccatiNow(i, column));
        }
        // Runs after the outputs because y_i is formed from lambda_i before its update. The sums
        // repeated here come from the same inputs and give the same values.
        for (size_t i = 0; i < nsub; ++i) {
            const AdjointBlock<N, M>& b = blocks_[i];
            double z[N], sumRu[M], sumQx[N];
            fixed::interaction<M, M>(sumRu, b.Rband.data(), uin, i, nsub);
            fixed::interaction<N, N>(sumQx, b.Q1xband.data(), xin, i, nsub);
            interactionVector(z, b, i);
            laws::adjointUpdate<N, M>(x_.data() + i * N, b.law, z, sumRu, sumQx, xin + i * N, sys_.eIn.data() + i * N,
                                      sys_.gIn.data() + i * M, uin + i * M, sys_.dIn.data() + i * N,
                                      sys_.optIn.data() + i * N, riccatiNow(i, column));
        }
    }

private:
    bool tv_;
    std::vector<AdjointBlock<N, M>> blocks_;

    const double* riccatiNow(size_t i, size_t column) const
    {
        return tv_ ? sys_.Ptv[i].data.data() + N * column : nullptr;
    }

    // z_i = sum A_ij x_j + sum B_ij u_j
    void interactionVector(double* z, const AdjointBlock<N, M>& b, size_t i) const
    {
        const auto nsub = static_cast<size_t>(sys_.nsub);
        // Each sum is formed whole and then added; running the B terms into the A sum would group
        // the additions differently and could change the last bits.
        double sa[N], sb[N];
        fixed::interaction<N, N>(sa, b.Aband.data(), sys_.xIn.data(), i, nsub);
        fixed::interaction<N, M>(sb, b.Bband.data(), sys_.uIn.data(), i, nsub);
        fixed::add<N>(z, sa, sb);
    }
};

// Null is returned only for a kind that the switch does not list.
template <size_t N, size_t M>
std::unique_ptr<FloorNetwork> makeSized(BlockKind kind, const CoupledSystem& sys)
{
    switch (kind) {
        case BlockKind::State:
            return std::make_unique<StateFloor<N, M>>(sys, false);
        case BlockKind::StateTv:
            return std::make_unique<StateFloor<N, M>>(sys, true);
        case BlockKind::Adjoint:
            return std::make_unique<AdjointFloor<N, M>>(sys, false);
        case BlockKind::AdjointTv:
            return std::make_unique<AdjointFloor<N, M>>(sys, true);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<FloorNetwork> makeFloorNetwork(BlockKind kind, const CoupledSystem& sys)
{
    // The sizes are template arguments, so each supported pair needs its own instantiation here;
    // nsub stays free at run time.
    if (sys.Ni == 8 && sys.Mi == 4) return makeSized<8, 4>(kind, sys);
    throw std::invalid_argument("floor: built for N_i = 8 and M_i = 4 only");
}

FloorNetwork::FloorNetwork(const CoupledSystem& sys)
    : sys_(sys),
      x_(static_cast<std::size_t>(sys.n)),
      y0_(static_cast<std::size_t>(sys.n)),
      y1_(static_cast<std::size_t>(sys.m))
{
    // Comes after the initialisers because it writes into x_, which must already have its full
    // length.
    resetStates();
}

// Restores x_ alone; y0_ and y1_ keep the values of the last hit until the next one.
void FloorNetwork::resetStates()
{
    for (std::int32_t i = 0; i < sys_.nsub; ++i) {
        const auto& x0 = sys_.initial[static_cast<std::size_t>(i)];
        // Copies as many values as x0 holds, so each initial vector must have N_i entries: a
        // longer one would run into the next block's slice or past the end.
        std::copy(x0.begin(), x0.end(), x_.begin() + sys_.stateOffset(i));
    }
}

// A view into x_, not a copy: the next hit or reset changes what it shows.
std::span<const double> FloorNetwork::states(std::int32_t i) const
{
    return std::span<const double>(x_).subspan(static_cast<std::size_t>(sys_.stateOffset(i)),
                                               static_cast<std::size_t>(sys_.Ni));
}

std::span<const double> FloorNetwork::output(std::int32_t i, int port) const
{
    // Port 0 is the state the last hit started from, so after hit(0) it shows the initial state
    // while states(i) is already one step ahead. Any other port number gives the control.
    if (port == 0) {
        return std::span<const double>(y0_).subspan(static_cast<std::size_t>(sys_.stateOffset(i)),
                                                    static_cast<std::size_t>(sys_.Ni));
    }
    return std::span<const double>(y1_).subspan(static_cast<std::size_t>(sys_.controlOffset(i)),
                                                static_cast<std::size_t>(sys_.Mi));
}

}  // namespace blocksim::bench
