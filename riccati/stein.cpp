// The Stein equation of a Newton step, its separation, and the condition estimate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "riccati/fortran.h"
#include "riccati/riccati_internal.h"

namespace blocksim::riccati_detail {

// ---- the Stein equation and the condition estimate (SLICOT SB03MD) ----

// X with Ac'X Ac - X = C, or nothing when the solver fails; `factor` receives Ac's
// Schur factorisation.
std::optional<DenseMatrix> solveStein(DenseMatrix Ac, DenseMatrix C, SchurFactor& factor)
{
    const int n = Ac.rows;
    const auto nz = static_cast<std::size_t>(n);
    DenseMatrix U(n, n);
    std::vector<double> wr(nz), wi(nz);
    std::vector<int> iwork(1);
    const int ldWork = toFortranInt(std::max<std::size_t>({1, nz * nz, 3 * nz}) + 64 * nz);
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    double scale = 1.0, sep = 0.0, ferr = 0.0;
    int info = 0;
    sb03md_("D", "X", "N", "N", &n, Ac.data.data(), &n, U.data.data(), &n, C.data.data(), &n, &scale, &sep, &ferr,
            wr.data(), wi.data(), iwork.data(), dwork.data(), &ldWork, &info, 1, 1, 1, 1);
    if (info != 0 || !(scale > 0.0)) return std::nullopt;
    factor = {std::move(Ac), std::move(U)};
    for (double& v : C.data) v /= scale;
    if (!allFinite(C)) return std::nullopt;
    return C;
}

// Estimated sep(Ac', Ac) = min ||Ac'X Ac - X||_F / ||X||_F from a Schur factorisation
// of Ac (computed here when `factor` is empty); 0 when it cannot be had.
double steinSeparation(const DenseMatrix& Ac, const SchurFactor* factor)
{
    const int n = Ac.rows;
    const auto nz = static_cast<std::size_t>(n);
    DenseMatrix S = factor ? factor->S : Ac;
    DenseMatrix U = factor ? factor->U : DenseMatrix(n, n);
    std::vector<double> wr(nz), wi(nz);
    std::vector<int> iwork(nz * nz + 1);
    const int ldWork = toFortranInt(2 * nz * nz + 2 * nz + 3 * nz + 64);
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    double cDummy = 0.0, scale = 1.0, sep = 0.0, ferr = 0.0;
    const int ldc = 1;
    int info = 0;
    sb03md_("D", "S", factor ? "F" : "N", "N", &n, S.data.data(), &n, U.data.data(), &n, &cDummy, &ldc, &scale, &sep,
            &ferr, wr.data(), wi.data(), iwork.data(), dwork.data(), &ldWork, &info, 1, 1, 1, 1);
    if (info != 0 && info != n + 1) return 0.0;
    return sep;
}

// First-order relative condition number of P for perturbations of Q, A and the
// effective G = B (R + B'PB)^-1 B' (Sun's bound with ||L^-1|| = 1 / sep):
//   (||Q|| + 2 ||A|| ||P Ac|| + ||P Ac||^2 ||G||) / (sep ||P||).
// `factor`, when given, is the Schur factorisation of a closed loop close to Ac (that
// of the last refinement step), which is good enough for an estimate.
double conditionEstimate(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const DenseMatrix& P, const DenseMatrix& Ac, const SchurFactor* factor)
{
    const double sep = steinSeparation(Ac, factor);
    const double pNorm = frobenius(P);
    if (!(sep > 0.0) || !(pNorm > 0.0)) return std::numeric_limits<double>::infinity();
    const double pac = frobenius(multiply(P, Ac));
    double g = 0.0;
    if (B.cols > 0) {
        DenseMatrix S = multiplyTransposed(B, multiply(P, B));
        for (std::size_t i = 0; i < S.data.size(); ++i) S.data[i] += R.data[i];
        DenseMatrix Bt(B.cols, B.rows);
        for (std::int32_t r = 0; r < B.rows; ++r) {
            for (std::int32_t c = 0; c < B.cols; ++c) Bt.at(c, r) = B.at(r, c);
        }
        try {
            g = frobenius(multiply(B, luSolve(std::move(S), std::move(Bt))));
        } catch (const RiccatiError&) {
            return std::numeric_limits<double>::infinity();
        }
    }
    const double kappa = (frobenius(Q) + 2.0 * frobenius(A) * pac + pac * pac * g) / (sep * pNorm);
    return std::isnan(kappa) ? std::numeric_limits<double>::infinity() : kappa;
}

}  // namespace blocksim::riccati_detail
