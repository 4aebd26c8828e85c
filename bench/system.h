// The coupled test system every benchmark runs: nsub subsystems of N_i states
// and M_i controls, weak random couplings, and the weights each block kind reads.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/dense_matrix.h"

namespace blocksim::bench {

enum class BlockKind { State, StateTv, Adjoint, AdjointTv };

const char* sfunctionName(BlockKind kind);
bool isTimeVarying(BlockKind kind);
bool isAdjoint(BlockKind kind);

// Samples in the P series of the time-varying blocks; hits run t = 0 .. kSamples-1.
inline constexpr std::int32_t kSamples = 1000;
// States go back to their initial values every kEpisode hits, so that a
// decaying loop never reaches subnormal numbers, whose arithmetic is slow.
inline constexpr std::int64_t kEpisode = 100;

struct CoupledSystem {
    std::int32_t nsub = 0;
    std::int32_t Ni = 0;  // every subsystem alike
    std::int32_t Mi = 0;
    std::int32_t n = 0;
    std::int32_t m = 0;
    DenseMatrix A, B;
    DenseMatrix P;                 // block diagonal, each block its subsystem's DARE solution
    std::vector<DenseMatrix> Ptv;  // per subsystem: Ni x (2 kSamples + Ni), every window at (0, 2k) symmetric
    DenseMatrix R, Q2ui, Q1x, Q2x, Q2u;
    DenseMatrix Nvec, Mvec;                    // 1 x nsub
    std::vector<std::vector<double>> initial;  // per subsystem, Ni values
    // What the adjoint blocks read on ports x, g and u: a stored forward
    // trajectory stands in as fixed values.
    std::vector<double> xIn, gIn, uIn;
    // Nonzero inputs into every other port a law reads, so that a regrouping
    // of the terms they enter shows: v_i (slice i of vIn, m) for the state
    // blocks, e (n) for the adjoint blocks; for both the extra input d (n)
    // and one optional input per block (slice i of optIn, n).
    std::vector<double> vIn, eIn, dIn, optIn;
    // Columns of each P series: 2 * samples + Ni.
    std::int32_t samples = kSamples;

    std::int32_t stateOffset(std::int32_t j) const { return j * Ni; }
    std::int32_t controlOffset(std::int32_t j) const { return j * Mi; }
};

// `samples` sets the length of the time-varying blocks' P series (hits at
// t = 0 .. samples - 1 find their block in it).
CoupledSystem makeSystem(BlockKind kind, std::int32_t nsub, std::int32_t Ni = 8, std::int32_t Mi = 4,
                         unsigned seed = 20240601u, std::int32_t samples = kSamples);

// Both switches on: the extra input d and one optional input per block.
inline constexpr std::int32_t kOptionalInputs = 1;

// The dialog parameters of block i (zero-based) in the order its S-function reads them.
std::vector<DenseMatrix> blockParameters(BlockKind kind, const CoupledSystem& sys, std::int32_t i);

}  // namespace blocksim::bench
