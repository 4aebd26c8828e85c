// The runs of a pass as models built once from the problem's values and run again
// with new records every pass: only the records' elements change between passes.
// The pass models written as text (coordination.h) hold the same values, computed
// by the same functions below, so `blocksim run` of them gives the same bits.
#pragma once

#include <memory>

#include "coord/coordination.h"

namespace blocksim::coord {

// ((F - P_d(K)) x(K)) for the previous pass's x(K), n x 1.
DenseMatrix terminalConditions(const Problem& problem, const DenseMatrix& FminusP, const DenseMatrix& X);
// F - P_d(K), n x n.
DenseMatrix terminalCoupling(const Problem& problem);
// Stationary pair: e = Ge [X(K-tau); Lambda(tau)], g = Gg [...]: [A_off' P_d, A_off'], [B_off' P_d, B_off'].
DenseMatrix costateGainE(const Problem& problem);
DenseMatrix costateGainG(const Problem& problem);
// Time-varying pair: row tau is p(tau) = P_d(K-tau) X(K-tau) + Lambda(tau), K x n.
void formCostate(const Problem& problem, const DenseMatrix& X, const DenseMatrix& Lambda, DenseMatrix& out);
// v_i(k) = Y_i(K-1-k), 0 at k = K: (K+1) x M_i.
void formFeedforward(const Problem& problem, const DenseMatrix& Y, int i, DenseMatrix& out);
// A and B transposed with their diagonal blocks zeroed.
DenseMatrix offDiagonalStatesT(const Problem& problem);
DenseMatrix offDiagonalControlsT(const Problem& problem);
// The time-varying state blocks' series: N_i x 2(K+1).
DenseMatrix forwardSeries(const Problem& problem, int i);

class PassModels {
public:
    // Builds, sizes and connects the backward and forward runs. Throws as coordinate().
    PassModels(const Problem& problem, const Settings& settings);
    ~PassModels();
    PassModels(const PassModels&) = delete;
    PassModels& operator=(const PassModels&) = delete;

    // Each subsystem under its own feedback (v = 0, the coupled wiring); Lambda, Y zero.
    Records start();
    // One pass from `previous` into `out`: the backward run, then the forward run.
    // `homogeneous`: x0 = 0 and z = 0, the linear part of the pass map.
    void pass(const Records& previous, bool homogeneous, int number, Records& out);

private:
    struct Runs;
    std::unique_ptr<Runs> runs_;
};

}  // namespace blocksim::coord
