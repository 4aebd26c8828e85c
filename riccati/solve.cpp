#include "riccati/riccati.h"

// The stabilising solution: Schur solve, Newton refinement, acceptance; and the local solutions.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/number_text.h"
#include "riccati/fortran.h"
#include "riccati/riccati_internal.h"

namespace blocksim {

using namespace riccati_detail;

namespace {

std::string sb02odFailure(int info)
{
    switch (info) {
        case 1:
            return "the extended matrix pencil is singular";
        case 2:
            return "the QZ algorithm failed to converge";
        case 3:
            return "reordering of the generalised eigenvalues failed";
        case 4:
            return "rounding moved eigenvalues across the unit circle after reordering "
                   "(eigenvalues on or near the unit circle)";
        case 5:
            return "the pencil does not have n stable eigenvalues "
                   "(eigenvalues on the unit circle)";
        case 6:
            return "the stable invariant subspace gives a singular system for the solution "
                   "(is (A, B) stabilisable?)";
        default:
            return "the Schur solver reported failure code " + std::to_string(info);
    }
}

// ---- the solver on the scaled problem ----

struct ScaledSolution {
    DenseMatrix P;  // scaled coordinates
    Residual residual;
    int steps = 0;
    std::optional<SchurFactor> factor;  // of the closed loop of the last step taken
};

// One Newton step from `from`: P + X, X solving Ac'X Ac - X = -residual(P), with
// its residual formed in T. None when the step cannot be taken or gives no usable P.
template <class T>
std::optional<ScaledSolution> newtonStep(const Problem& p, const ScaledSolution& from)
{
    DenseMatrix rhs = from.residual.R;
    for (double& v : rhs.data) v = -v;
    SchurFactor factor;
    auto correction = solveStein(closedLoopMatrix(p.A, p.B, from.residual.K), std::move(rhs), factor);
    if (!correction) return std::nullopt;
    DenseMatrix next = from.P;
    for (std::size_t i = 0; i < next.data.size(); ++i) next.data[i] += correction->data[i];
    symmetrise(next);
    if (!allFinite(next)) return std::nullopt;
    Residual r;
    try {
        r = residualOf<T>(p, next);
    } catch (const RiccatiError&) {
        return std::nullopt;
    }
    return ScaledSolution{std::move(next), std::move(r), from.steps + 1, std::move(factor)};
}

// Newton's method on the Riccati residual: with Ac = A - BK(P), the correction X solves
// Ac'X Ac - X = -residual(P). Steps are kept while they lower the residual, and it stops
// once a step no longer halves it.
ScaledSolution refine(const Problem& p, DenseMatrix P)
{
    ScaledSolution best{P, residualOf<double>(p, P), 0, std::nullopt};
    constexpr double kRoundingLevel = 8 * std::numeric_limits<double>::epsilon();
    for (int step = 0; step < 12 && best.residual.relative > kRoundingLevel; ++step) {
        std::optional<ScaledSolution> next = newtonStep<double>(p, best);
        if (!next || !(next->residual.relative < best.residual.relative)) break;
        const bool halved = next->residual.relative <= 0.5 * best.residual.relative;
        best = std::move(*next);
        if (!halved) break;
    }
    return best;
}

// SB02OD on the scaled problem: the solution, or the reason it gave none.
std::optional<DenseMatrix> schurSolve(const Problem& p, std::string& why)
{
    const std::int32_t n = p.A.rows;
    const std::int32_t m = p.B.cols;
    const auto nz = static_cast<std::size_t>(n);
    const auto mz = static_cast<std::size_t>(m);
    const std::size_t order = 2 * nz + mz;
    const int N = n;
    const int M = m;
    const int P = 0;  // rows of C; unused when Q and R are given
    const int ldA = N;
    const int ldB = N;
    const int ldQ = N;
    const int ldR = std::max(1, M);
    const bool cross = crossWeight(p) != nullptr;
    const int ldL = cross ? N : 1;
    const int ldX = N;
    const int ldS = toFortranInt(order);
    const int ldT = ldS;
    const int ldU = toFortranInt(2 * nz);
    const std::size_t minWork = std::max({7 * (2 * nz + 1) + 16, 16 * nz, order, 3 * mz});
    const int ldWork = toFortranInt(std::max(minWork, 64 * order));

    // B and R are empty when m = 0; the routine still wants valid pointers.
    std::vector<double> bData(p.B.data.begin(), p.B.data.end());
    std::vector<double> rData(p.R.data.begin(), p.R.data.end());
    if (bData.empty()) bData.assign(1, 0.0);
    if (rData.empty()) rData.assign(1, 0.0);
    const double lDummy = 0.0;
    const double tol = 0.0;  // default tolerance for singularity of the pencil
    double rcond = 0.0;
    DenseMatrix X(n, n);
    std::vector<double> alfar(2 * nz), alfai(2 * nz), beta(2 * nz);
    std::vector<double> s(order * order), t(order * 2 * nz), u(4 * nz * nz);
    std::vector<int> iwork(std::max<std::size_t>({1, mz, 2 * nz}));
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    std::vector<int> bwork(2 * nz);
    int info = 0;

    sb02od_("D", "B", "N", "U", cross ? "N" : "Z", "S", &N, &M, &P, p.A.data.data(), &ldA, bData.data(), &ldB,
            p.Q.data.data(), &ldQ, rData.data(), &ldR, cross ? p.S.data.data() : &lDummy, &ldL, &rcond, X.data.data(),
            &ldX, alfar.data(), alfai.data(), beta.data(), s.data(), &ldS, t.data(), &ldT, u.data(), &ldU, &tol,
            iwork.data(), dwork.data(), &ldWork, bwork.data(), &info, 1, 1, 1, 1, 1, 1);

    if (info < 0) {
        fail("internal error: the Schur solver rejected argument " + std::to_string(-info));
    }
    if (info > 0) {
        why = sb02odFailure(info);
        return std::nullopt;
    }
    if (!allFinite(X)) {
        why = "the computed solution has non-finite entries";
        return std::nullopt;
    }
    symmetrise(X);
    return X;
}

double closedLoopRadiusUnchecked(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    const StepParts parts = stepParts(A, B, R, P);
    const DenseMatrix BK = multiply(B, parts.gain);
    DenseMatrix closed = A;
    for (std::size_t i = 0; i < closed.data.size(); ++i) closed.data[i] -= BK.data[i];
    if (!allFinite(closed)) fail("the closed loop has non-finite entries");
    return spectralRadius(std::move(closed));
}

constexpr double kResidualLimit = 1e-8;
// The estimated relative error of P (errorEstimate): above the target the answer is
// refined further, above the limit it is refused.
constexpr double kErrorTarget = 1e-8;
// A residual above this (about 45 eps) is not the rounding of a good P: refined further.
constexpr double kResidualTarget = 1e-14;
// Up to this many states the extended steps and the error estimate accumulate in quad.
constexpr std::int32_t kQuadStates = 64;
constexpr double kErrorLimit = 1e-2;
// A closed-loop radius within this of 1 has its unit-circle modes tested even when stable.
constexpr double kNearCircle = 1e-6;

// Newton steps with the residual formed in long double (in quad precision up to 64
// states, where its cost stays small): the double residual of an ill-conditioned P is
// mostly rounding, so steps on it stall early. Far from the solution a Newton step can
// raise the residual before the iteration settles, so a few steps that do not lower it
// are taken too; the best P seen is kept.
template <class T>
ScaledSolution refineExtendedIn(const Problem& p, const DenseMatrix& start, int steps)
{
    ScaledSolution best{start, residualOf<T>(p, start), steps, std::nullopt};
    ScaledSolution current = best;
    int idle = 0;
    for (int step = 0; step < 40 && idle < 4 && best.residual.relative > 0.0; ++step) {
        std::optional<ScaledSolution> next = newtonStep<T>(p, current);
        if (!next) break;
        current = std::move(*next);
        if (current.residual.relative < best.residual.relative) {
            best = current;
            idle = 0;
        } else {
            ++idle;
        }
    }
    return best;
}

ScaledSolution refineExtended(const Problem& p, const DenseMatrix& start, int steps)
{
    if (p.A.rows <= kQuadStates) return refineExtendedIn<Quad>(p, start, steps);
    return refineExtendedIn<long double>(p, start, steps);
}

// The problem in the user's units and in the balanced coordinates it is solved in.
struct Setting {
    const Problem& original;
    const Problem& scaled;
    const Scaling& scaling;
};

// One answer, judged in the balanced coordinates whichever problem gave it.
struct Candidate {
    DenseMatrix Ps;                                             // balanced coordinates
    DenseMatrix P;                                              // the user's units
    double residual = std::numeric_limits<double>::infinity();  // the user's units
    int steps = 0;
    DenseMatrix K;  // gain in balanced coordinates
    std::optional<SchurFactor> factor;
    // Filled by assess.
    DenseMatrix closed;
    double radius = std::numeric_limits<double>::infinity();
    double condition = std::numeric_limits<double>::infinity();
    double error = std::numeric_limits<double>::infinity();  // errorEstimate
    std::optional<DenseMatrix> closedLoopChange;             // errorEstimate
};

double userResidual(const Setting& s, const DenseMatrix& P)
{
    if (!allFinite(P)) return std::numeric_limits<double>::infinity();
    try {
        return residualOf<long double>(s.original, P).relative;
    } catch (const RiccatiError&) {
        return std::numeric_limits<double>::infinity();
    }
}

// The same with quad accumulation up to 64 states: what decides between two answers whose
// long double residuals are both at that precision's rounding level (or 0).
double preciseResidual(const Setting& s, const DenseMatrix& P)
{
    if (s.original.A.rows > kQuadStates) return userResidual(s, P);
    if (!allFinite(P)) return std::numeric_limits<double>::infinity();
    try {
        return residualOf<Quad>(s.original, P).relative;
    } catch (const RiccatiError&) {
        return std::numeric_limits<double>::infinity();
    }
}

// Better by the residual in the user's units, and never worse by the one reported unless
// that one is past the limit (where long double rounding alone can put it).
bool improves(const Setting& s, const Candidate& c, const Candidate& over)
{
    return (c.residual <= over.residual || !(over.residual <= kResidualLimit)) &&
           preciseResidual(s, c.P) < preciseResidual(s, over.P);
}

Candidate fromBalanced(const Setting& s, ScaledSolution sol)
{
    Candidate c;
    c.P = unscaleStateMatrix(sol.P, s.scaling);
    c.residual = userResidual(s, c.P);
    c.Ps = std::move(sol.P);
    c.steps = sol.steps;
    c.K = std::move(sol.residual.K);
    c.factor = std::move(sol.factor);
    return c;
}

bool isIdentity(const Scaling& s)
{
    const auto zero = [](int e) { return e == 0; };
    return std::all_of(s.state.begin(), s.state.end(), zero) && std::all_of(s.input.begin(), s.input.end(), zero);
}

// SB02OD on the balanced problem and the Newton steps of refine; the unrefined solution
// when refining raised the residual in the user's units.
std::optional<Candidate> balancedAttempt(const Setting& s, std::string& why)
{
    const std::optional<DenseMatrix> first = schurSolve(s.scaled, why);
    if (!first) return std::nullopt;
    ScaledSolution refined;
    try {
        refined = refine(s.scaled, *first);
    } catch (const RiccatiError& e) {
        why = e.what();
        return std::nullopt;
    }
    Candidate c = fromBalanced(s, std::move(refined));
    if (c.steps > 0) {
        DenseMatrix P0 = unscaleStateMatrix(*first, s.scaling);
        const double r0 = userResidual(s, P0);
        if (r0 < c.residual) {
            Candidate u;
            u.P = std::move(P0);
            u.residual = r0;
            u.Ps = *first;
            u.K = residualOf<double>(s.scaled, *first).K;
            return u;
        }
    }
    return c;
}

Candidate extended(const Setting& s, const Candidate& from)
{
    return fromBalanced(s, refineExtended(s.scaled, from.Ps, from.steps));
}

// The same on the problem as given: balancing can spoil a problem whose small entries
// carry the answer.
std::optional<Candidate> unscaledAttempt(const Setting& s, std::string& why)
{
    const std::optional<DenseMatrix> first = schurSolve(s.original, why);
    if (!first) return std::nullopt;
    ScaledSolution sol;
    try {
        sol = refine(s.original, *first);
        sol = refineExtended(s.original, sol.P, sol.steps);
    } catch (const RiccatiError& e) {
        why = e.what();
        return std::nullopt;
    }
    Candidate c;
    c.residual = userResidual(s, sol.P);
    c.Ps = scaleStateMatrix(sol.P, s.scaling);
    c.P = std::move(sol.P);
    c.steps = sol.steps;
    if (!allFinite(c.Ps)) return std::nullopt;
    try {
        c.K = residualOf<double>(s.scaled, c.Ps).K;
    } catch (const RiccatiError& e) {
        why = e.what();
        return std::nullopt;
    }
    return c;
}

// First-order relative error of P: the Newton correction L^-1(residual) that P still
// lacks, with the residual in long double, relative to P (balanced coordinates). This is
// the residual weighed by the conditioning of the Stein operator, without the
// pessimism of the normwise condition estimate, which nearly uncontrollable modes
// inflate even when P is accurate entry by entry.
// Also how that correction would change the closed loop, B (K(P) - K(P + X)): a P poorly
// determined along a mode B cannot reach moves the gain but not that mode's pole.
struct ErrorEstimate {
    double error = std::numeric_limits<double>::infinity();
    std::optional<DenseMatrix> closedLoopChange;
};

ErrorEstimate errorEstimate(const Setting& s, const Candidate& c)
{
    const Problem& p = s.scaled;
    ErrorEstimate out;
    try {
        const Residual r = p.A.rows <= kQuadStates ? residualOf<Quad>(p, c.Ps) : residualOf<long double>(p, c.Ps);
        DenseMatrix rhs = r.R;
        for (double& v : rhs.data) v = -v;
        SchurFactor factor;
        const auto X = solveStein(closedLoopMatrix(p.A, p.B, r.K), std::move(rhs), factor);
        const double pNorm = frobenius(c.Ps);
        if (!X || !(pNorm > 0.0)) {
            if (frobenius(r.R) == 0.0) out = {0.0, DenseMatrix(p.A.rows, p.A.rows)};
            return out;
        }
        const double e = frobenius(*X) / pNorm;
        if (std::isnan(e)) return out;
        out.error = e;
        DenseMatrix moved = c.Ps;
        for (std::size_t i = 0; i < moved.data.size(); ++i) moved.data[i] += X->data[i];
        DenseMatrix dK = r.K;
        const DenseMatrix K1 = stepParts(p.A, p.B, p.R, moved, crossWeight(p)).gain;
        for (std::size_t i = 0; i < dK.data.size(); ++i) dK.data[i] -= K1.data[i];
        DenseMatrix change = multiply(p.B, dK);
        if (allFinite(change)) out.closedLoopChange = std::move(change);
    } catch (const RiccatiError&) {
    }
    return out;
}

void assess(const Setting& s, Candidate& c)
{
    c.closed = closedLoopMatrix(s.scaled.A, s.scaled.B, c.K);
    c.radius = allFinite(c.closed) ? spectralRadius(c.closed) : std::numeric_limits<double>::infinity();
    if (!(c.radius < 1.0)) return;
    c.condition = conditionEstimate(s.scaled.A, s.scaled.B, s.scaled.Q, s.scaled.R, c.Ps, c.closed,
                                    c.factor ? &*c.factor : nullptr);
    const ErrorEstimate e = errorEstimate(s, c);
    c.error = e.error;
    c.closedLoopChange = e.closedLoopChange;
}

// Good enough to stop looking: refining further or trying the unscaled problem could only
// change bits.
bool passes(const Candidate& c)
{
    return c.radius < 1.0 && c.residual <= kResidualTarget && c.error <= kErrorTarget;
}

// No closed-loop pole is within what rounding, and the error left in P, can move it by:
// otherwise the closed loop may sit on the unit circle.
bool stableBeyondRounding(const Setting& s, const Candidate& c)
{
    if (!c.closedLoopChange) return false;
    const double eps = std::numeric_limits<double>::epsilon();
    const double bk = frobenius(s.scaled.B) * frobenius(c.K);
    const double rounding = 2.0 * s.scaled.A.rows * eps * (frobenius(s.scaled.A) + bk);
    if (polesClearOfCircle(c.closed, rounding, *c.closedLoopChange)) return true;
    return polesClearOfCircle(c.closed, rounding, *c.closedLoopChange, structuralModes(s.scaled));
}

// The balanced answer when it passes the gate; else the better of it refined in
// extended precision and the whole method on the unscaled problem.
std::optional<Candidate> bestCandidate(const Setting& setting, std::string& why)
{
    std::optional<Candidate> best = balancedAttempt(setting, why);
    if (best) assess(setting, *best);
    if (best && passes(*best)) return best;
    if (best) {
        Candidate more = extended(setting, *best);
        if (improves(setting, more, *best)) {
            assess(setting, more);
            if (more.radius < 1.0) best = std::move(more);
        }
    }
    if ((best && passes(*best)) || isIdentity(setting.scaling)) return best;
    std::string unscaledWhy;
    if (std::optional<Candidate> other = unscaledAttempt(setting, unscaledWhy)) {
        assess(setting, *other);
        if (other->radius < 1.0 && (!best || !(best->radius < 1.0) || improves(setting, *other, *best))) {
            best = std::move(other);
        }
    }
    return best;
}

DareSolution accepted(const Setting& setting, std::optional<Candidate> best, const std::string& why);

}  // namespace

std::optional<DenseMatrix> riccati_detail::schurSolution(const Problem& p, std::string& why)
{
    return schurSolve(p, why);
}

namespace {

// An all-zero S is no cross weight: the same arithmetic, and the same bits, as without.
void checkCrossWeight(const DenseMatrix& S, const DenseMatrix& B)
{
    checkStorage(S, "S");
    if (S.rows != B.rows || S.cols != B.cols) {
        fail("S must be " + shapeOf(B.rows, B.cols) + " like B (is " + shapeOf(S) + ")");
    }
    checkFinite(S, "S");
}

bool isZero(const DenseMatrix& M)
{
    return std::all_of(M.data.begin(), M.data.end(), [](double v) { return v == 0.0; });
}

}  // namespace

DareSolution solveDareReport(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    return solveDareWith(A, B, Q, R, nullptr);
}

DareSolution solveDareReport(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                             const DenseMatrix& S)
{
    return solveDareWith(A, B, Q, R, &S);
}

DareSolution riccati_detail::solveDareWith(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                                           const DenseMatrix& R, const DenseMatrix* S)
{
    checkSystem(A, B, R);
    const std::int32_t n = A.rows;
    checkStateSquare(Q, "Q", n);
    checkFinite(A, "A");
    checkFinite(B, "B");
    checkFinite(Q, "Q");
    checkFinite(R, "R");
    checkSymmetric(Q, "Q");
    checkSymmetric(R, "R");
    if (S) checkCrossWeight(*S, B);

    Problem original{A, B, Q, R, !S || isZero(*S) ? DenseMatrix() : *S};
    symmetrise(original.Q);
    symmetrise(original.R);
    const auto [scaling, scaled] = scaleProblem(original);
    const Setting setting{original, scaled, scaling};

    std::string why;
    std::optional<Candidate> best = bestCandidate(setting, why);
    return accepted(setting, std::move(best), why);
}

namespace {

DareSolution accepted(const Setting& setting, std::optional<Candidate> best, const std::string& why)
{
    const Problem& scaled = setting.scaled;
    const double radius = best ? best->radius : std::numeric_limits<double>::infinity();
    const bool clear = radius < 1.0 && stableBeyondRounding(setting, *best);
    // Rounding alone cannot put a pole this close to the circle, but a unit-circle
    // eigenvalue of the pencil, split by rounding, leaves one about sqrt(eps) inside.
    if (clear && radius >= 1.0 - kNearCircle) {
        if (auto mode = unstabilisableMode(scaled, true)) failNoSolution(*mode);
    }
    if (!clear) {
        if (auto mode = unstabilisableMode(scaled, radius < 1.0)) failNoSolution(*mode);
        // With Q >= 0 and R > 0 the pencil's circle eigenvalues are the modes just tested,
        // and a pole a hair inside the circle is not taken for one on it.
        if (!(radius < 1.0) || !definiteWeights(scaled)) {
            if (auto mode = pencilCircleMode(scaled)) failNoSolution(*mode);
        }
        if (!best) failIllConditioned("the Schur solver found no solution: " + why);
        if (!(radius < 1.0)) {
            const double kappa =
                conditionEstimate(scaled.A, scaled.B, scaled.Q, scaled.R, best->Ps, best->closed, nullptr);
            failIllConditioned("estimated condition " + conditionText(kappa) +
                               "; the computed solution leaves the closed loop with spectral radius " +
                               shortNumber(radius));
        }
    }

    DareSolution out;
    out.P = std::move(best->P);
    if (!allFinite(out.P)) failIllConditioned("the solution P overflows the double range");
    out.residual = best->residual;
    out.condition = best->condition;
    out.closedLoopRadius = radius;
    out.refinementSteps = best->steps;
    // Terms far larger than P can leave the long double residual at its own rounding.
    if (!(out.residual <= kResidualLimit)) out.residual = std::min(out.residual, preciseResidual(setting, out.P));
    if (!(out.residual <= kResidualLimit)) {
        failIllConditioned("estimated condition " + conditionText(out.condition) + "; relative residual " +
                           residualText(out.residual) + " after refinement, needs < 1e-8");
    }
    if (!(best->error <= kErrorLimit)) {
        failIllConditioned("estimated condition " + conditionText(out.condition) + "; relative residual " +
                           residualText(out.residual) + " after refinement, estimated relative error of P " +
                           conditionText(best->error) + ", needs < 0.01");
    }
    if (!clear) {
        // No mode explains it, but a stable closed loop is not shown either.
        failIllConditioned("estimated condition " + conditionText(out.condition) +
                           "; the computed solution leaves the closed loop with spectral radius " +
                           shortNumber(radius) + ", within rounding of the unit circle");
    }
    return out;
}

}  // namespace

DenseMatrix solveDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    return solveDareReport(A, B, Q, R).P;
}

double dareResidual(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(P, "P", A.rows);
    if (!allFinite(P)) return std::numeric_limits<double>::infinity();
    return residualOf<long double>(A, B, Q, R, P).relative;
}

std::string residualText(double residual)
{
    if (!std::isfinite(residual)) return "overflow";
    return roundedNumberText(residual, 3);
}

double closedLoopSpectralRadius(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    return closedLoopRadiusUnchecked(A, B, R, P);
}

DenseMatrix dareGain(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    return stepParts(A, B, R, P).gain;
}

DenseMatrix dareGain(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P,
                     const DenseMatrix& S)
{
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    checkCrossWeight(S, B);
    return stepParts(A, B, R, P, isZero(S) ? nullptr : &S).gain;
}

std::vector<Eigenvalue> closedLoopPoles(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K)
{
    checkStorage(A, "A");
    checkStorage(B, "B");
    checkStorage(K, "K");
    if (A.rows != A.cols) fail("A must be square (is " + shapeOf(A) + ")");
    if (B.rows != A.rows) {
        fail("B must have as many rows as A (A is " + shapeOf(A) + ", B is " + shapeOf(B) + ")");
    }
    if (K.rows != B.cols || K.cols != A.rows) {
        fail("K must be " + shapeOf(B.cols, A.rows) + " (is " + shapeOf(K) + ")");
    }
    const DenseMatrix closed = closedLoopMatrix(A, B, K);
    if (!allFinite(closed)) fail("the closed loop has non-finite entries");
    return eigenvaluesOf(closed);
}

DenseMatrix polesMatrix(const std::vector<Eigenvalue>& poles)
{
    DenseMatrix M(static_cast<std::int32_t>(poles.size()), 2);
    for (std::size_t i = 0; i < poles.size(); ++i) {
        M.at(static_cast<std::int32_t>(i), 0) = poles[i].re;
        M.at(static_cast<std::int32_t>(i), 1) = poles[i].im;
    }
    return M;
}

double spectralRadiusOf(const std::vector<Eigenvalue>& poles)
{
    double radius = 0.0;
    for (const Eigenvalue& z : poles) radius = std::max(radius, std::hypot(z.re, z.im));
    return radius;
}

LocalDare solveLocalDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const std::vector<std::int32_t>& N, const std::vector<std::int32_t>& M)
{
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkPartition(A, B, N, M);
    LocalDare out{DenseMatrix(A.rows, A.rows), DenseMatrix(B.cols, A.rows), {}};
    std::int32_t r0 = 0, c0 = 0;
    for (std::size_t i = 0; i < N.size(); ++i) {
        const std::int32_t ni = N[i], mi = M[i];
        const DenseMatrix Ai = blockOf(A, r0, r0, ni, ni), Bi = blockOf(B, r0, c0, ni, mi);
        const DenseMatrix Qi = blockOf(Q, r0, r0, ni, ni), Ri = blockOf(R, c0, c0, mi, mi);
        DareSolution sol;
        DenseMatrix Ki;
        try {
            sol = solveDareReport(Ai, Bi, Qi, Ri);
            Ki = mi > 0 ? dareGain(Ai, Bi, Ri, sol.P) : DenseMatrix(0, ni);
        } catch (const RiccatiError& e) {
            fail(subsystemText(i, r0, ni, c0, mi) + e.what());
        }
        for (std::int32_t c = 0; c < ni; ++c) {
            for (std::int32_t r = 0; r < ni; ++r) out.P.at(r0 + r, r0 + c) = sol.P.at(r, c);
            for (std::int32_t r = 0; r < mi; ++r) out.K.at(c0 + r, r0 + c) = Ki.at(r, c);
        }
        out.subsystems.push_back(std::move(sol));
        r0 += ni;
        c0 += mi;
    }
    return out;
}

}  // namespace blocksim
