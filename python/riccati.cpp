// The same calls as `blocksim riccati` (cli/riccati_command.cpp), and its checks and
// messages (cli/riccati_checks.h), so that both give the same bits; only the output
// is arrays instead of text.
#include "python/riccati.h"

#include "cli/options.h"
#include "cli/riccati_checks.h"
#include "python/convert.h"
#include "riccati/riccati.h"

namespace blocksim::python {

namespace {

// A report figure: one number, or one per subsystem.
py::object figure(const std::vector<double>& values, bool perSubsystem)
{
    // The whole-system solve has a single figure, returned as a plain Python float. at() throws on
    // an empty vector instead of reading past it.
    if (!perSubsystem) return py::float_(values.at(0));
    // Built as a 1 x n matrix and reshaped to 1-D, so three subsystems give an array of shape
    // (3,), not (1, 3).
    DenseMatrix row(1, static_cast<std::int32_t>(values.size()));
    row.data.assign(values.begin(), values.end());
    return arrayFromMatrix(std::move(row)).attr("reshape")(values.size());
}

}  // namespace

py::object dare(py::handle A, py::handle B, py::handle Q, py::handle R, py::handle N, py::handle M, bool gain,
                bool poles, bool report)
{
    return guarded("riccati", [&]() -> py::object {
        // Checked before any conversion, so a lone N or M is reported even when the other matrices
        // are bad too.
        if (N.is_none() != M.is_none()) throw cli::UsageError("options '--N' and '--M' go together");
        // A report includes K and the poles, so asking for it switches both on. The tests of `gain
        // || poles` below therefore cover `report` as well.
        gain = gain || report;
        poles = poles || report;
        const DenseMatrix a = matrixFromArray(A, "A");
        const DenseMatrix b = matrixFromArray(B, "B");
        const DenseMatrix q = matrixFromArray(Q, "Q");
        const DenseMatrix r = matrixFromArray(R, "R");
        const bool local = !N.is_none();
        std::vector<std::int32_t> n, m;
        if (local) {
            const DenseMatrix nv = matrixFromArray(N, "N");
            const DenseMatrix mv = matrixFromArray(M, "M");
            n = cli::partitionOption("--N", nv, 1);
            m = cli::partitionOption("--M", mv, 0);
        }
        // Declared outside the released block because the solver fills them without the GIL and
        // the arrays are made from them once it is held again.
        DenseMatrix P;
        cli::DareExtras extras;
        {
            // The inputs are C++ matrices by now, so the solve touches no Python object and other
            // Python threads can run meanwhile.
            py::gil_scoped_release release;
            if (local) {
                LocalDare solution = solveLocalDare(a, b, q, r, n, m);
                if (gain || poles) extras = cli::dareExtras(gain, poles, report, a, b, solution.K, solution.subsystems);
                P = std::move(solution.P);
            } else {
                // The gain is computed from solution.P, and the solution itself is passed on for
                // the report, so P may be moved out only after dareExtras has returned.
                DareSolution solution = solveDareReport(a, b, q, r);
                if (gain || poles)
                    extras = cli::dareExtras(gain, poles, report, a, b, dareGain(a, b, r, solution.P), {solution});
                P = std::move(solution.P);
            }
        }
        // With no extras asked for, the result is the bare P array; otherwise it is a dict.
        // Callers depend on this difference in type.
        if (!gain && !poles) return arrayFromMatrix(std::move(P));
        py::dict out;
        out["P"] = arrayFromMatrix(std::move(P));
        // K and poles are optional, and a key appears only if its matrix was computed.
        if (extras.K) out["K"] = arrayFromMatrix(std::move(*extras.K));
        if (extras.poles) out["poles"] = arrayFromMatrix(std::move(*extras.poles));
        if (report) {
            out["spectral_radius"] = py::float_(extras.spectralRadius);
            // `local` decides the shape: a float for the whole system, a 1-D array with one entry
            // per subsystem when N and M were given.
            out["residual"] = figure(extras.residual, local);
            out["condition"] = figure(extras.condition, local);
            out["refinement_steps"] = figure(extras.refinementSteps, local);
        }
        return out;
    });
}

py::object series(py::handle A, py::handle B, py::handle Q, py::handle R, py::handle F, py::handle horizon,
                  const std::string& order)
{
    return guarded("riccati", [&]() -> py::object {
        const DenseMatrix a = matrixFromArray(A, "A");
        const DenseMatrix b = matrixFromArray(B, "B");
        const DenseMatrix q = matrixFromArray(Q, "Q");
        const DenseMatrix r = matrixFromArray(R, "R");
        const DenseMatrix f = matrixFromArray(F, "F");
        // The horizon goes through its printed form so that it meets the same text parser as the
        // command's option: 2.5 arrives as "2.5" and is judged there, not silently truncated by a
        // cast.
        const std::string horizonText = py::str(horizon).cast<std::string>();
        const std::int64_t K = cli::seriesHorizon(horizonText);
        cli::checkSeriesOrder(order);
        // The command's checks, in its order, so the same inputs fail the same way.
        cli::checkSeriesSize(a, false, K, horizonText);
        DenseMatrix P;
        {
            py::gil_scoped_release release;
            const auto all = riccatiDifferenceSeries(a, b, q, r, f, static_cast<int>(K));
            // Any word but "forward" selects the reversed layout here, so the order has to be
            // checked before this point.
            P = order == "forward" ? layoutSeriesForward(all) : layoutSeriesReversed(all);
        }
        return arrayFromMatrix(std::move(P));
    });
}

}  // namespace blocksim::python
