// The same calls, checks and messages as `blocksim riccati` (cli/riccati_command.cpp),
// so that both give the same bits; only the output is arrays instead of text.
#include "python/riccati.h"

#include <algorithm>
#include <cmath>

#include "cli/options.h"
#include "engine/base/files.h"
#include "engine/model/matrix_format.h"
#include "engine/model/matrix_literal.h"
#include "engine/base/message_text.h"
#include "engine/base/number_text.h"
#include "python/convert.h"
#include "riccati/riccati.h"

namespace blocksim::python {

namespace {

std::vector<std::int32_t> partitionOption(const std::string& option, const DenseMatrix& V, int least)
{
    if (V.rows > 1 && V.cols > 1) {
        throw cli::UsageError("option '" + option + "' must be a vector, got a " + std::to_string(V.rows) + "x" +
                              std::to_string(V.cols) + " matrix");
    }
    if (V.data.empty()) throw cli::UsageError("option '" + option + "' must not be empty");
    std::vector<std::int32_t> out;
    for (double v : V.data) {
        if (!(v >= least && v <= 1e9) || v != std::floor(v)) {
            throw cli::UsageError("option '" + option + "': entries must be whole numbers >= " + std::to_string(least) +
                                  ", got " + numberText(v));
        }
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

// A report figure: one number, or one per subsystem.
py::object figure(const std::vector<double>& values, bool perSubsystem)
{
    if (!perSubsystem) return py::float_(values.at(0));
    DenseMatrix row(1, static_cast<std::int32_t>(values.size()));
    row.data.assign(values.begin(), values.end());
    return arrayFromMatrix(std::move(row)).attr("reshape")(values.size());
}

struct Extras {
    std::optional<DenseMatrix> K, poles;
    std::optional<double> radius;
    std::vector<double> residual, condition, steps;
};

// K, the poles and the report figures, as asked for (the command's addExtras).
Extras extrasFor(bool gain, bool poles, bool report, const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K,
                 const std::vector<DareSolution>& parts)
{
    Extras out;
    if (gain) out.K = K;
    std::vector<Eigenvalue> eig;
    if (poles || report) eig = closedLoopPoles(A, B, K);
    if (poles) out.poles = polesMatrix(eig);
    if (!report) return out;
    out.radius = spectralRadiusOf(eig);
    for (const DareSolution& s : parts) {
        out.residual.push_back(s.residual);
        out.condition.push_back(s.condition);
        out.steps.push_back(s.refinementSteps);
    }
    return out;
}

}  // namespace

py::object dare(py::handle A, py::handle B, py::handle Q, py::handle R, py::handle N, py::handle M, bool gain,
                bool poles, bool report)
{
    return guarded("riccati", [&]() -> py::object {
        if (N.is_none() != M.is_none()) throw cli::UsageError("options '--N' and '--M' go together");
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
            n = partitionOption("--N", nv, 1);
            m = partitionOption("--M", mv, 0);
        }
        DenseMatrix P;
        Extras extras;
        {
            py::gil_scoped_release release;
            if (local) {
                LocalDare solution = solveLocalDare(a, b, q, r, n, m);
                if (gain || poles) extras = extrasFor(gain, poles, report, a, b, solution.K, solution.subsystems);
                P = std::move(solution.P);
            } else {
                DareSolution solution = solveDareReport(a, b, q, r);
                if (gain || poles)
                    extras = extrasFor(gain, poles, report, a, b, dareGain(a, b, r, solution.P), {solution});
                P = std::move(solution.P);
            }
        }
        if (!gain && !poles) return arrayFromMatrix(std::move(P));
        py::dict out;
        out["P"] = arrayFromMatrix(std::move(P));
        if (extras.K) out["K"] = arrayFromMatrix(std::move(*extras.K));
        if (extras.poles) out["poles"] = arrayFromMatrix(std::move(*extras.poles));
        if (report) {
            out["spectral_radius"] = py::float_(*extras.radius);
            out["residual"] = figure(extras.residual, local);
            out["condition"] = figure(extras.condition, local);
            out["refinement_steps"] = figure(extras.steps, local);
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
        const std::string horizonText = py::str(horizon).cast<std::string>();
        const std::int64_t K = cli::parseWholeTime("--horizon", horizonText);
        if (K < 1) throw cli::UsageError("option '--horizon' must be at least 1, got '" + horizonText + "'");
        if (order != "forward" && order != "reversed") {
            throw cli::UsageError("option '--order' must be 'forward' or 'reversed', got " + quotedForMessage(order));
        }
        // The command's checks, in its order, so the same inputs fail the same way.
        if (a.rows == a.cols && a.rows > 2) {
            layoutSeriesForward(std::vector<DenseMatrix>(2, DenseMatrix(a.rows, a.rows)));
        }
        const std::int64_t n = a.rows > 0 ? a.rows : 1;
        if (K > kMaxMatrixElements / (2 * n)) {
            throw cli::UsageError("option '--horizon': a series of " + horizonText + " samples would exceed the " +
                                  std::to_string(kMaxMatrixElements) + " elements a model value may hold");
        }
        if (K > static_cast<std::int64_t>(kMaxInputFileBytes - 65536) / (25 * 2 * n)) {
            throw cli::UsageError("option '--horizon': a series of " + horizonText +
                                  " samples would not fit in a model file the loader reads back (at most 1 GiB)");
        }
        DenseMatrix P;
        {
            py::gil_scoped_release release;
            const auto all = riccatiDifferenceSeries(a, b, q, r, f, static_cast<int>(K));
            P = order == "forward" ? layoutSeriesForward(all) : layoutSeriesReversed(all);
        }
        return arrayFromMatrix(std::move(P));
    });
}

}  // namespace blocksim::python
