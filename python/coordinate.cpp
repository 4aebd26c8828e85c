// A thin layer over coord/coordination.h: settings checked as the command checks
// its options, the passes reported into arrays, Ctrl-C looked for after each pass.
#include "python/coordinate.h"

#include <cmath>

#include "cli/options.h"
#include "coord/coordination.h"
#include "engine/number_text.h"
#include "python/convert.h"

namespace blocksim::python {

namespace {

// Thrown from the pass callback to end the iteration when Python has a pending signal.
struct Interrupted {};

double numberSetting(const py::handle value, const std::string& option)
{
    if (!py::isinstance<py::int_>(value) && !py::isinstance<py::float_>(value)) {
        throw py::type_error(option.substr(2) + ": expected a number");
    }
    const double v = value.cast<double>();
    if (!std::isfinite(v)) {
        throw cli::UsageError("option '" + option + "': expected a number, got '" + py::str(value).cast<std::string>() +
                              "'");
    }
    return v;
}

coord::Settings settingsFor(const coord::Problem& problem, const py::dict& a)
{
    coord::Settings settings;
    if (problem.passes) settings.passes = *problem.passes;
    if (problem.tolerance) settings.tolerance = *problem.tolerance;
    if (problem.relax) settings.relax = *problem.relax;
    if (problem.forward) settings.forward = *problem.forward;
    if (!a["passes"].is_none()) {
        const double v = numberSetting(a["passes"], "--passes");
        if (v != std::floor(v) || v < 1 || v > 1000000) {
            throw cli::UsageError("option '--passes': expected a whole number from 1 to 1000000");
        }
        settings.passes = static_cast<int>(v);
    }
    if (!a["tolerance"].is_none()) {
        settings.tolerance = numberSetting(a["tolerance"], "--tolerance");
        if (!(settings.tolerance > 0)) throw cli::UsageError("option '--tolerance': must be above 0");
    }
    if (!a["relax"].is_none()) {
        settings.relax = numberSetting(a["relax"], "--relax");
        if (!(settings.relax > 0 && settings.relax <= 1)) throw cli::UsageError("option '--relax': must lie in (0, 1]");
    }
    if (!a["forward"].is_none()) {
        const std::string f = a["forward"].cast<std::string>();
        if (f == "jacobi") {
            settings.forward = coord::ForwardWiring::Jacobi;
        } else if (f == "coupled") {
            settings.forward = coord::ForwardWiring::Coupled;
        } else {
            throw cli::UsageError("option '--forward': expected jacobi or coupled, got '" + f + "'");
        }
    }
    settings.sfunctionPath = a["sfunction_path"].cast<std::vector<std::string>>();
    return settings;
}

std::string shortText(double v)
{
    return roundedNumberText(v, 3);
}

std::string fullText(double v)
{
    return numberText(v);
}

// The command's closing line for an outcome that is not converged.
std::string notConverged(const coord::Outcome& outcome, const coord::Settings& settings)
{
    const std::string J = fullText(outcome.cost);
    if (outcome.status == coord::Outcome::Status::PassLimit) {
        return "not converged after " + std::to_string(outcome.passes) +
               " passes (the pass limit); the result is the last pass's; J = " + J;
    }
    return "diverging after " + std::to_string(outcome.passes) + " passes (the change grows about " +
           shortText(outcome.rate) + "x per pass); try --relax " + shortText(outcome.suggestedRelax) +
           (settings.forward == coord::ForwardWiring::Coupled ? " or --forward jacobi" : "") +
           (outcome.suggestedRelax < 0.01 ? " (so small a W converges very slowly: see docs/coordination.md "
                                            "for regrouping the subsystems)"
                                          : "");
}

const char* statusName(coord::Outcome::Status s)
{
    switch (s) {
        case coord::Outcome::Status::Converged:
            return "converged";
        case coord::Outcome::Status::PassLimit:
            return "pass_limit";
        case coord::Outcome::Status::Diverging:
            return "diverging";
    }
    return "unknown";
}

py::array column(std::vector<double>&& values)
{
    const std::size_t n = values.size();
    return arrayFromRows(std::move(values), n, 1).attr("reshape")(n);
}

}  // namespace

py::dict coordinate(const py::dict& a)
{
    ThreadStore store;
    return guarded("coordinate", [&]() -> py::dict {
        const std::string source = a["source"].cast<std::string>();
        const bool isText = a["is_text"].cast<bool>();
        const std::string label = a["label"].cast<std::string>();
        const std::string baseDir = a["base_dir"].cast<std::string>();
        const bool check = a["check"].cast<bool>();
        std::vector<coord::PassReport> history;
        coord::Outcome outcome;
        coord::Settings settings;
        bool interrupted = false;
        {
            py::gil_scoped_release release;
            const coord::Problem problem =
                isText ? coord::parseProblem(source, label, baseDir) : coord::loadProblemFile(source);
            {
                py::gil_scoped_acquire acquire;
                settings = settingsFor(problem, a);
            }
            auto onPass = [&](const coord::PassReport& r) {
                history.push_back(r);
                py::gil_scoped_acquire acquire;
                if (PyErr_CheckSignals() != 0) throw Interrupted{};
            };
            try {
                outcome = coord::coordinate(problem, settings, onPass);
            } catch (const Interrupted&) {
                interrupted = true;
            }
        }
        if (interrupted) throw py::error_already_set();
        std::vector<double> pass, dx, du, dl, cost, rate;
        for (const coord::PassReport& r : history) {
            pass.push_back(r.pass);
            dx.push_back(r.changeX);
            du.push_back(r.changeU);
            dl.push_back(r.changeLambda);
            cost.push_back(r.cost);
            rate.push_back(r.rate);
        }
        py::dict h;
        h["pass"] = column(std::move(pass));
        h["change_x"] = column(std::move(dx));
        h["change_u"] = column(std::move(du));
        h["change_lambda"] = column(std::move(dl));
        h["J"] = column(std::move(cost));
        h["rate"] = column(std::move(rate));
        py::dict out;
        out["status"] = statusName(outcome.status);
        out["passes"] = outcome.passes;
        out["J"] = outcome.cost;
        out["x"] = arrayFromMatrix(std::move(outcome.result.X));
        out["u"] = arrayFromMatrix(std::move(outcome.result.U));
        out["lambda"] = arrayFromMatrix(std::move(outcome.result.Lambda));
        out["y"] = arrayFromMatrix(std::move(outcome.result.Y));
        out["history"] = h;
        if (outcome.status != coord::Outcome::Status::Converged) {
            const std::string message = notConverged(outcome, settings);
            out["message"] = message;
            if (check) raiseError("RunError", message, out);
        }
        return out;
    });
}

}  // namespace blocksim::python
