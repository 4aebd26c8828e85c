// Riccati solutions for the linear-quadratic blocks: the stabilising solution of
// the discrete algebraic Riccati equation (with its gain, closed-loop poles and the
// local solutions of a partitioned system), the finite-horizon difference series,
// and the two-column-per-sample layouts the time-varying blocks read. The text
// form of a result is formatMatrixLiteral (engine/model/matrix_format.h). Callers:
// blocksim riccati and blocksim coordinate. Nothing here keeps state between calls.
//
// Every function checks its inputs (shapes, data length, finite entries) and
// throws RiccatiError with a one-line message instead of computing garbage.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/dense_matrix.h"

namespace blocksim {

class RiccatiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What solveDareReport found besides P.
struct DareSolution {
    DenseMatrix P;           // n x n, exactly symmetric
    double residual = 0.0;   // final relative residual, as dareResidual gives it
    double condition = 0.0;  // estimated relative condition number of P
    double closedLoopRadius = 0.0;
    int refinementSteps = 0;  // Newton steps that lowered the residual (0: the Schur solver's P)
};

// Stabilising solution P (n x n, symmetric) of the discrete algebraic Riccati equation
//     P = Q + A'PA - A'PB (R + B'PB)^-1 B'PA
// for A (n x n), B (n x m), Q (n x n, symmetric), R (m x m, symmetric); m may be 0.
// Q and R count as symmetric when each pair of mirrored entries differs by at most
// 1e-10 times the matrix's Frobenius norm; they are symmetrised before use.
//
// Method: the states and controls are scaled by powers of two chosen by balancing the
// symplectic pencil (so the scaling and its undoing are exact); the scaled problem is
// solved by the generalised Schur method (SLICOT SB02OD), then refined by Newton steps
// on the Riccati residual (each a Stein equation, SLICOT SB03MD) until the residual
// stops falling. An answer that misses the gate (closed loop stable beyond rounding,
// residual and estimated error at most 1e-8) is refined further with the residual in
// extended precision, and the unscaled problem is tried too; the better by the residual
// in the user's units is kept.
//
// Throws RiccatiError on bad input and when no acceptable solution is found:
//   "no stabilising solution of the Riccati equation exists: ..." only when the
//     closed loop is not stable beyond rounding and a test of (A, B) for
//     stabilisability and of (Q, A) for unobservable modes on the unit circle, or of
//     the symplectic pencil for eigenvalues on the unit circle, confirms it, naming
//     the mode;
//   "the problem is too ill-conditioned for double precision (...)" otherwise, with
//     the estimated condition number where a solution was computed, when the refined
//     residual stays above 1e-8, the estimated relative error of P above 1e-2, or the
//     closed loop is not stable beyond rounding.
DareSolution solveDareReport(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R);

// The same with the cost x'Qx + 2x'Su + u'Ru, S (n x m) the cross weight:
//     P = Q + A'PA - (A'PB + S)(R + B'PB)^-1 (B'PA + S'),
// with gain K = (R + B'PB)^-1 (B'PA + S'). An all-zero S gives the bits of the form above.
DareSolution solveDareReport(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                             const DenseMatrix& S);

// solveDareReport(...).P.
DenseMatrix solveDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R);

// Relative residual ||Q + A'PA - A'PB (R + B'PB)^-1 B'PA - P||_F / max(||P||_F, ||Q||_F)
// (0 when the residual and both norms are 0), accumulated in long double. Never NaN:
// a residual that overflows, or one of a P with non-finite entries, is +Inf (see
// residualText).
// Throws RiccatiError on bad shapes or a singular R + B'PB.
double dareResidual(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P);

// A residual for messages: "%.3g"-style, or "overflow" when it is not finite.
std::string residualText(double residual);

// Largest eigenvalue modulus of A - B (R + B'PB)^-1 B'PA.
// Throws RiccatiError on bad shapes or a singular R + B'PB.
double closedLoopSpectralRadius(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P);

// The state-feedback gain K = (R + B'PB)^-1 B'PA (m x n) that goes with P, as dlqr gives it.
// Throws RiccatiError on bad shapes or a singular R + B'PB.
DenseMatrix dareGain(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P);
// With the cross weight S: K = (R + B'PB)^-1 (B'PA + S').
DenseMatrix dareGain(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P,
                     const DenseMatrix& S);

// Eigenvalues of A - BK (n of them, LAPACK's order: complex pairs adjacent, positive
// imaginary part first). Throws RiccatiError on bad shapes or non-finite entries.
struct Eigenvalue {
    double re = 0.0;
    double im = 0.0;
};
std::vector<Eigenvalue> closedLoopPoles(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K);
// The poles as an n x 2 matrix (real parts, imaginary parts), and their largest modulus.
DenseMatrix polesMatrix(const std::vector<Eigenvalue>& poles);
double spectralRadiusOf(const std::vector<Eigenvalue>& poles);

// Local solutions of a partitioned system: subsystem i owns N[i] states (N[i] >= 1) and
// M[i] controls (M[i] >= 0), in order, so sum(N) = n and sum(M) = m. Each subsystem's own
// DARE of A_ii, B_ii, Q_ii, R_ii (its diagonal blocks; B_ii its rows and columns of B) is
// solved with solveDareReport; `P` is the n x n block-diagonal matrix of those solutions,
// `K` the m x n block-diagonal matrix of their gains. Subsystems are numbered from 1 in
// messages: a failure of subsystem i throws "subsystem i (states a..b, controls c..d): "
// ("state a" for one, "no controls" for none) followed by solveDareReport's message.
struct LocalDare {
    DenseMatrix P;
    DenseMatrix K;
    std::vector<DareSolution> subsystems;
};
LocalDare solveLocalDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const std::vector<std::int32_t>& N, const std::vector<std::int32_t>& M);

// Finite-horizon Riccati difference equation, run backwards from P_K = F:
//     P_k = Q + A'P_{k+1}A - A'P_{k+1}B (R + B'P_{k+1}B)^-1 B'P_{k+1}A,  k = K-1 .. 0.
// Returns K + 1 matrices; element k is P_k. Requires K >= 1 and F n x n. Run on the
// same power-of-two scaling as solveDareReport (exactly undone), so only a series whose
// own values leave the double range overflows.
// Throws RiccatiError on bad input, a singular R + B'P_{k+1}B, or overflow.
std::vector<DenseMatrix> riccatiDifferenceSeries(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                                                 const DenseMatrix& R, const DenseMatrix& F, int K);

// Each subsystem's own series (subsystems as for solveLocalDare; A_ii, B_ii, Q_ii, R_ii and
// F_ii, its diagonal block of F), laid out as layoutSeriesForward (or Reversed) and
// stacked: rows a..b of the result, subsystem i's own states, hold its layout, so the
// time-varying block of subsystem i takes those rows. Every N[i] must be 1 or 2. Returns
// sum(N) x 2K. A failure of subsystem i throws "subsystem i (...): " followed by the message.
DenseMatrix localSeriesLayout(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                              const DenseMatrix& F, int K, const std::vector<std::int32_t>& N,
                              const std::vector<std::int32_t>& M, bool reversed);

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
