// What the parts of the Riccati solver share: input checks, small dense algebra,
// the residual, the Stein solver, the power-of-two scaling and the diagnosis of
// problems without a solution. Not for callers outside riccati/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/dense_matrix.h"
#include "riccati/riccati.h"

namespace blocksim::riccati_detail {

inline constexpr const char* kNoSolution = "no stabilising solution of the Riccati equation exists";

[[noreturn]] void fail(const std::string& message);
[[noreturn]] void failNoSolution(const std::string& detail);
[[noreturn]] void failIllConditioned(const std::string& detail);

// ---- checks and dense algebra (matrix.cpp) ----

std::string shapeOf(const DenseMatrix& M);
std::string shapeOf(std::int32_t r, std::int32_t c);
void checkStorage(const DenseMatrix& M, const char* name);
void checkFinite(const DenseMatrix& M, const char* name);
void checkSymmetric(const DenseMatrix& M, const char* name);
void checkSystem(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R);
void checkStateSquare(const DenseMatrix& M, const char* name, std::int32_t n);

DenseMatrix multiply(const DenseMatrix& X, const DenseMatrix& Y);
DenseMatrix multiplyTransposed(const DenseMatrix& X, const DenseMatrix& Y);  // X' Y
void symmetrise(DenseMatrix& M);
bool allFinite(const DenseMatrix& M);
DenseMatrix luSolve(DenseMatrix S, DenseMatrix Y);  // S^-1 Y; "R + B'PB is singular"
int toFortranInt(std::size_t v);
double frobenius(const DenseMatrix& M);

std::vector<Eigenvalue> eigenvaluesOf(DenseMatrix M);
double spectralRadius(DenseMatrix M);
double singularValueRatio(DenseMatrix M);  // smallest over largest; 0 for a zero matrix

// ---- the Riccati map and its residual (residual.cpp) ----

struct StepParts {
    DenseMatrix AtPA;  // A'PA
    DenseMatrix BtPA;  // B'PA
    DenseMatrix gain;  // (R + B'PB)^-1 B'PA
};
// With the cross weight S (n x m, nullptr for none) B'PA becomes B'PA + S'.
StepParts stepParts(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P,
                    const DenseMatrix* S = nullptr);

// Q + A'PA - A'PB (R + B'PB)^-1 B'PA.
DenseMatrix riccatiMap(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                       const DenseMatrix& P);

// The residual of P and what a Newton step needs from it.
struct Residual {
    DenseMatrix R;          // Q + A'PA - A'PB (R + B'PB)^-1 B'PA - P, symmetrised
    DenseMatrix K;          // (R + B'PB)^-1 B'PA
    double relative = 0.0;  // ||R||_F / max(||P||_F, ||Q||_F); +Inf on overflow
};

// Software quadruple precision (113-bit significand), for residuals of ill-conditioned P.
using Quad = __float128;

// Accumulated in T (double, long double or Quad). With the cross weight S, the residual is
// Q + A'PA - (A'PB + S)(R + B'PB)^-1 (B'PA + S') - P and K = (R + B'PB)^-1 (B'PA + S').
template <class T>
Residual residualOf(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P, const DenseMatrix* S = nullptr);

DenseMatrix closedLoopMatrix(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K);

// ---- the Stein equation and the condition estimate (stein.cpp) ----

// The real Schur factorisation Ac = U S U' that a Stein solve leaves behind.
struct SchurFactor {
    DenseMatrix S, U;
};

// X with Ac'X Ac - X = C, or nothing when the solver fails; `factor` receives Ac's
// Schur factorisation.
std::optional<DenseMatrix> solveStein(DenseMatrix Ac, DenseMatrix C, SchurFactor& factor);
double steinSeparation(const DenseMatrix& Ac, const SchurFactor* factor);
double conditionEstimate(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const DenseMatrix& P, const DenseMatrix& Ac, const SchurFactor* factor);

// ---- power-of-two scaling (scaling.cpp) ----

// x = D x~, u = E u~ with D = diag(2^state), E = diag(2^input).
struct Scaling {
    std::vector<int> state;
    std::vector<int> input;
};

struct Problem {
    DenseMatrix A, B, Q, R;
    DenseMatrix S;  // cross weight x'Su, n x m; empty for none
};

inline const DenseMatrix* crossWeight(const Problem& p)
{
    return p.S.data.empty() ? nullptr : &p.S;
}

template <class T>
Residual residualOf(const Problem& p, const DenseMatrix& P)
{
    return residualOf<T>(p.A, p.B, p.Q, p.R, P, crossWeight(p));
}

Scaling chooseScaling(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R);
bool scaleExactly(double v, int e, double& out);
std::optional<Problem> scaledProblem(const Problem& p, const Scaling& s);
DenseMatrix unscaleStateMatrix(const DenseMatrix& Ps, const Scaling& s);
DenseMatrix scaleStateMatrix(const DenseMatrix& P, const Scaling& s);  // D P D
std::pair<Scaling, Problem> scaleProblem(const Problem& p);

// ---- the solver (solve.cpp) ----

// SB02OD's solution of p, unrefined (symmetrised), or nothing with the reason in `why`.
std::optional<DenseMatrix> schurSolution(const Problem& p, std::string& why);
// solveDareReport with or without a cross weight (nullptr).
DareSolution solveDareWith(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                           const DenseMatrix* S);

// ---- diagnosis (diagnosis.cpp) ----

std::string shortNumber(double x);
std::string modeText(const Eigenvalue& z);
// `tight`: a mode counts as on the circle only within its own accuracy (see modesOf), for
// a closed loop that is inside the circle.
std::optional<std::string> unstabilisableMode(const Problem& p, bool tight = false);
std::optional<std::string> pencilCircleMode(const Problem& p);
// Q positive semidefinite and R positive definite (to rounding).
bool definiteWeights(const Problem& p);
// True when every eigenvalue of `closed` stays inside the unit circle under any
// perturbation of norm `rounding` (to first order, by its condition number) on top of
// the first-order move that the perturbation `change` makes.
// A mode of A that B does not reach or Q does not see, with its accuracy: for the
// stabilising solution it is a closed-loop pole whatever the rest of P.
struct FixedMode {
    Eigenvalue z;
    double window = 0.0;
};
std::vector<FixedMode> structuralModes(const Problem& p);
// Poles at one of `fixed` (within rounding) that lies inside the circle need no margin.
bool polesClearOfCircle(const DenseMatrix& closed, double rounding, const DenseMatrix& change,
                        const std::vector<FixedMode>& fixed = {});
std::string conditionText(double kappa);
std::string rangeText(const char* what, std::int32_t from, std::int32_t count);

// Subsystem i owns N[i] >= 1 states and M[i] >= 0 controls, in order, adding up to A and B.
void checkPartition(const DenseMatrix& A, const DenseMatrix& B, const std::vector<std::int32_t>& N,
                    const std::vector<std::int32_t>& M);
DenseMatrix blockOf(const DenseMatrix& X, std::int32_t row, std::int32_t col, std::int32_t rows, std::int32_t cols);
// "subsystem 2 (state 3, control 2): " for messages.
std::string subsystemText(std::size_t i, std::int32_t r0, std::int32_t ni, std::int32_t c0, std::int32_t mi);

}  // namespace blocksim::riccati_detail
