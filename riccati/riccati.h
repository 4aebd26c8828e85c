// Riccati solutions for the linear-quadratic blocks: the stabilising solution of
// the discrete algebraic Riccati equation, the finite-horizon difference series,
// and the two-column-per-sample layouts the time-varying blocks read. The text
// form of a result is formatMatrixLiteral (engine/model/matrix_format.h).
//
// Every function checks its inputs (shapes, data length, finite entries) and
// throws RiccatiError with a one-line message instead of computing garbage.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/model/dense_matrix.h"

namespace blocksim {

class RiccatiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stabilising solution P (n x n, symmetric) of the discrete algebraic Riccati equation
//     P = Q + A'PA - A'PB (R + B'PB)^-1 B'PA
// for A (n x n), B (n x m), Q (n x n, symmetric), R (m x m, symmetric); m may be 0.
// Solved by the generalised Schur method, then checked: the closed loop
// A - B (R + B'PB)^-1 B'PA must have spectral radius < 1.
// Throws RiccatiError on bad input or when no stabilising solution exists.
DenseMatrix solveDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                      const DenseMatrix& R);

// Relative residual ||Q + A'PA - A'PB (R + B'PB)^-1 B'PA - P||_F / max(1, ||P||_F).
// Throws RiccatiError on bad shapes or a singular R + B'PB.
double dareResidual(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                    const DenseMatrix& R, const DenseMatrix& P);

// Largest eigenvalue modulus of A - B (R + B'PB)^-1 B'PA.
// Throws RiccatiError on bad shapes or a singular R + B'PB.
double closedLoopSpectralRadius(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R,
                                const DenseMatrix& P);

// Finite-horizon Riccati difference equation, run backwards from P_K = F:
//     P_k = Q + A'P_{k+1}A - A'P_{k+1}B (R + B'P_{k+1}B)^-1 B'P_{k+1}A,  k = K-1 .. 0.
// Returns K + 1 matrices; element k is P_k. Requires K >= 1 and F n x n.
// Throws RiccatiError on bad input, a singular R + B'P_{k+1}B, or overflow.
std::vector<DenseMatrix> riccatiDifferenceSeries(const DenseMatrix& A, const DenseMatrix& B,
                                                 const DenseMatrix& Q, const DenseMatrix& R,
                                                 const DenseMatrix& F, int K);

// Layouts for the time-varying blocks, which read the N x N block for hit k at
// row 0, columns 2k onward: two columns per sample whatever N, so N must be 1 or 2
// (for N = 1 the odd columns are 0). Both take the full series P_0 .. P_K (K >= 1,
// all N x N) and return an N x 2K matrix.
//
// State blocks, forward time: [P_1 P_2 ... P_K]; hit k gets P_{k+1}.
DenseMatrix layoutSeriesForward(const std::vector<DenseMatrix>& series);
// Adjoint blocks, reversed time: [P_K P_{K-1} ... P_1]; hit t gets P_{K-t}.
DenseMatrix layoutSeriesReversed(const std::vector<DenseMatrix>& series);

}  // namespace blocksim
