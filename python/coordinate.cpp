// A thin layer over coord/coordination.h: settings checked as the command checks
// its options, the passes reported into arrays, Ctrl-C looked for after each pass.
#include "python/coordinate.h"

#include <cmath>

#include "cli/coordinate_text.h"
#include "cli/options.h"
#include "coord/coordination.h"
#include "engine/base/number_text.h"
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

int wholeSetting(const py::handle value, const std::string& option, int low, int high)
{
    const double v = numberSetting(value, option);
    if (v != std::floor(v) || v < low || v > high) {
        throw cli::UsageError("option '" + option + "': expected a whole number from " + std::to_string(low) + " to " +
                              std::to_string(high));
    }
    return static_cast<int>(v);
}

// The command's reading of the problem's settings and its options, in its order.
coord::Settings settingsFor(const coord::Problem& problem, const py::dict& a)
{
    coord::Settings settings = coord::problemSettings(problem);
    if (!a["passes"].is_none()) settings.passes = wholeSetting(a["passes"], "--passes", 1, 1000000);
    if (!a["tolerance"].is_none()) {
        settings.tolerance = numberSetting(a["tolerance"], "--tolerance");
        if (!(settings.tolerance > 0)) throw cli::UsageError("option '--tolerance': must be above 0");
    }
    if (!a["relax"].is_none()) {
        settings.relax = numberSetting(a["relax"], "--relax");
        if (!(settings.relax > 0 && settings.relax <= 1)) throw cli::UsageError("option '--relax': must lie in (0, 1]");
        settings.method = coord::Method::Passes;
    }
    if (!a["method"].is_none()) {
        const std::string f = a["method"].cast<std::string>();
        if (f == "gmres") {
            settings.method = coord::Method::Gmres;
        } else if (f == "passes") {
            settings.method = coord::Method::Passes;
        } else {
            throw cli::UsageError("option '--method': expected gmres or passes, got '" + f + "'");
        }
        if (settings.method == coord::Method::Gmres && !a["relax"].is_none()) {
            throw cli::UsageError("option '--relax' goes with --method passes (gmres needs no relaxation)");
        }
    }
    if (!problem.passes && a["passes"].is_none() && settings.method == coord::Method::Gmres) {
        settings.passes = coord::kDefaultGmresPasses;
    }
    if (!a["restart"].is_none()) settings.restart = wholeSetting(a["restart"], "--restart", 1, 10000);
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

// Converged or converged to round-off: the command exits 0.
bool converged(coord::Outcome::Status s)
{
    return s == coord::Outcome::Status::Converged || s == coord::Outcome::Status::RoundOff;
}

const char* statusName(coord::Outcome::Status s)
{
    switch (s) {
        case coord::Outcome::Status::Converged:
            return "converged";
        case coord::Outcome::Status::RoundOff:
            return "round_off";
        case coord::Outcome::Status::Stalled:
            return "stalled";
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
        std::vector<double> pass, dx, du, dl, cost, rate, residual;
        for (const coord::PassReport& r : history) {
            pass.push_back(r.pass);
            dx.push_back(r.changeX);
            du.push_back(r.changeU);
            dl.push_back(r.changeLambda);
            cost.push_back(r.cost);
            rate.push_back(r.rate);
            residual.push_back(r.residual);
        }
        py::dict h;
        h["pass"] = column(std::move(pass));
        h["change_x"] = column(std::move(dx));
        h["change_u"] = column(std::move(du));
        h["change_lambda"] = column(std::move(dl));
        h["J"] = column(std::move(cost));
        h["rate"] = column(std::move(rate));
        h["residual"] = column(std::move(residual));
        py::dict out;
        out["status"] = statusName(outcome.status);
        out["passes"] = outcome.passes;
        out["J"] = outcome.cost;
        out["residual"] = outcome.residual;
        out["x"] = arrayFromMatrix(std::move(outcome.result.X));
        out["u"] = arrayFromMatrix(std::move(outcome.result.U));
        out["lambda"] = arrayFromMatrix(std::move(outcome.result.Lambda));
        out["y"] = arrayFromMatrix(std::move(outcome.result.Y));
        out["history"] = h;
        if (!converged(outcome.status)) {
            const std::string message = cli::outcomeText(outcome, settings, NumberDigits::Full);
            out["message"] = message;
            if (check) raiseError("RunError", message, out);
        }
        return out;
    });
}

}  // namespace blocksim::python
