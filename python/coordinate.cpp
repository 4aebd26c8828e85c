// A thin layer over coord/coordination.h: settings checked as the command checks
// its options, the passes reported into arrays, Ctrl-C looked for after each pass.
#include "python/coordinate.h"

#include <cmath>

#include "cli/coordinate_common.h"
#include "cli/options.h"
#include "coord/coordination.h"
#include "engine/base/number_text.h"
#include "python/convert.h"

namespace blocksim::python {

namespace {

// Thrown from the pass callback to end the iteration when Python has a pending signal.
struct Interrupted {};

// Takes Python ints and floats and their subclasses, so True counts as 1 while a numeric string is
// a TypeError. The message drops the leading dashes: "--relax" is reported as "relax".
double numberSetting(const py::handle value, const std::string& option)
{
    if (!py::isinstance<py::int_>(value) && !py::isinstance<py::float_>(value)) {
        throw py::type_error(option.substr(2) + ": expected a number");
    }
    const double v = value.cast<double>();
    // NaN and the infinities are Python floats and pass the type test, so they are refused here,
    // with the value quoted as Python prints it.
    if (!std::isfinite(v)) {
        throw cli::UsageError("option '" + option + "': expected a number, got '" + py::str(value).cast<std::string>() +
                              "'");
    }
    return v;
}

// A call's keyword arguments as the command's options: "--relax" is `relax`, None
// is an option not given.
class ArgumentValues : public cli::OptionValues {
public:
    // Keeps a reference to the dict, not a copy, so the dict must outlive this object. Each lookup
    // touches Python and needs the GIL.
    explicit ArgumentValues(const py::dict& a) : a_(a) {}
    bool has(const std::string& option) const override { return !value(option).is_none(); }
    double number(const std::string& option) const override { return numberSetting(value(option), option); }
    std::string word(const std::string& option) const override { return value(option).cast<std::string>(); }

private:
    const py::dict& a_;
    // The key must be present even for an option not given: None means absent, while a missing key
    // raises KeyError, from has() as well.
    py::object value(const std::string& option) const { return a_[py::str(option.substr(2))]; }
};

// The command's reading of the problem's settings and its options, in its order.
coord::Settings settingsFor(const coord::Problem& problem, const py::dict& a)
{
    // The temporary ArgumentValues lives until this call returns, which is as long as its lookups
    // are needed. The S-function path is not read through it but straight from the dict.
    coord::Settings settings = cli::coordinateSettings(problem, ArgumentValues(a));
    settings.sfunctionPath = a["sfunction_path"].cast<std::vector<std::string>>();
    return settings;
}

// Converged or converged to round-off: the command exits 0.
bool converged(coord::Outcome::Status s)
{
    return s == coord::Outcome::Status::Converged || s == coord::Outcome::Status::RoundOff;
}

// These strings are what Python callers compare against in result["status"], so changing one
// changes the interface.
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
    // The length is read before the move empties the vector. The n x 1 array is then reshaped to
    // 1-D, which needs no copy because its elements are contiguous.
    const std::size_t n = values.size();
    return arrayFromRows(std::move(values), n, 1).attr("reshape")(n);
}

}  // namespace

py::dict coordinate(const py::dict& a)
{
    // Declared outside the guarded body, so the thread's store stays attached until everything
    // made inside has been destroyed.
    ThreadStore store;
    return guarded("coordinate", [&]() -> py::dict {
        // These are plain C++ copies of the arguments, so parsing below can use them with the GIL
        // released.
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
                // The settings depend on the parsed problem but also read the Python dict, so the
                // GIL is taken back just for this block and dropped again before the iteration.
                py::gil_scoped_acquire acquire;
                settings = settingsFor(problem, a);
            }
            auto onPass = [&](const coord::PassReport& r) {
                // The report is stored before the signal check, and needs no GIL because it is C++
                // data.
                history.push_back(r);
                py::gil_scoped_acquire acquire;
                // A nonzero result means a signal handler raised, and that Python error stays
                // pending. Interrupted carries no Python object, so it can unwind through the
                // iteration after `acquire` has let the GIL go.
                if (PyErr_CheckSignals() != 0) throw Interrupted{};
            };
            try {
                outcome = coord::coordinate(problem, settings, onPass);
            } catch (const Interrupted&) {
                interrupted = true;
            }
        }
        // The GIL is held again here, so the error left pending by the signal check, normally
        // KeyboardInterrupt, can be collected and thrown.
        if (interrupted) throw py::error_already_set();
        // One vector per history column, with entry i belonging to pass report i. They are all
        // double, so "pass" comes out as a float64 array too.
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
        // The result matrices are moved into the arrays, so nothing below may read their elements
        // from `outcome`.
        out["x"] = arrayFromMatrix(std::move(outcome.result.X));
        out["u"] = arrayFromMatrix(std::move(outcome.result.U));
        out["lambda"] = arrayFromMatrix(std::move(outcome.result.Lambda));
        out["y"] = arrayFromMatrix(std::move(outcome.result.Y));
        out["history"] = h;
        // "message" exists only in a result that did not converge. With `check` set, the same
        // dict, message included, travels as the error's `rows`, so the caller still gets the last
        // iterate and the history; otherwise it is returned normally.
        if (!converged(outcome.status)) {
            const std::string message = cli::outcomeText(outcome, settings, NumberDigits::Full);
            out["message"] = message;
            if (check) raiseError("RunError", message, out);
        }
        return out;
    });
}

}  // namespace blocksim::python
