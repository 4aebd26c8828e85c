// blocksim.run and blocksim.check: the command's run and check, with the rows
// kept in arrays instead of written out.
#include "python/run.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "cli/options.h"
#include "engine/base/errors.h"
#include "engine/mat/run_mat_writer.h"
#include "engine/base/whole_number.h"
#include "engine/run_checks.h"
#include "engine/run_loop.h"
#include "engine/simulation.h"
#include "python/convert.h"

namespace blocksim::python {

namespace {

// What run and check read: the model and how to run it.
struct Request {
    std::string source;  // a path, or model text
    bool isText = false;
    std::string label;                        // model text: the name its messages give
    std::string baseDir;                      // model text: where relative signal files are read
    std::vector<WorkspaceFile::Entry> inner;  // the model dict's own array entries
    // Set but empty is not the same as unset: an empty workspace argument still sends loadModel
    // down its override path.
    std::optional<WorkspaceFile> overrides;   // the workspace argument
    // Kept as text and left unset when not given, in which case the model's own times stand.
    std::optional<std::string> startTime, stopTime;
    unsigned threads = 1;
    std::vector<std::string> sfunctionPath;
    std::int64_t maxElements = kDefaultMaxElements;
    bool logCalls = false;
};

// None selects the default. Other values are parsed from their printed form, so True becomes
// "True" and is refused as not a whole number, and 0 is refused by the lower bound.
std::int64_t maxElementsFrom(const py::object& value)
{
    if (value.is_none()) return kDefaultMaxElements;
    const std::string text = py::str(value).cast<std::string>();
    const WholeNumber n = parseWholeNumber(text, kMaxElementLimit);
    if (n.kind != WholeNumber::Kind::Whole || n.value < 1) {
        throw cli::UsageError("option '--max-elements' needs a whole number from 1 to 2^58, got '" + text + "'");
    }
    return n.value;
}

// Each item is a (name, value) pair. The name is built into the argument label, so a bad value is
// reported as workspace['A'], for example. Order and duplicates are kept as given.
std::vector<WorkspaceFile::Entry> entriesFrom(const py::list& items)
{
    std::vector<WorkspaceFile::Entry> out;
    for (py::handle item : items) {
        auto pair = item.cast<py::tuple>();
        const std::string name = pair[0].cast<std::string>();
        out.push_back({name, matrixFromArray(pair[1], "workspace['" + name + "']"), {}});
    }
    return out;
}

// The overrides the run applies: the workspace argument's, then the model dict's
// own arrays that it does not replace (always used, so never refused).
WorkspaceFile mergedOverrides(const Request& r)
{
    // Starts from a copy of the workspace argument, so its entries win. With A in the workspace
    // and A and B in the model dict, the result is the workspace's A and the dict's B. Entries
    // just added are searched too, so a name repeated within `inner` keeps its first value.
    WorkspaceFile all;
    if (r.overrides) all = *r.overrides;
    for (const WorkspaceFile::Entry& e : r.inner) {
        bool replaced = false;
        for (const WorkspaceFile::Entry& o : all.entries) replaced = replaced || o.name == e.name;
        if (!replaced) all.entries.push_back(e);
    }
    return all;
}

// Uses only the C++ fields of Request, which is what lets both callers run it with the GIL
// released.
Model loadModel(const Request& r)
{
    const bool overridden = r.overrides.has_value() || !r.inner.empty();
    Model model;
    if (r.isText) {
        model = overridden ? parseModel(r.source, r.label, r.baseDir, mergedOverrides(r), r.maxElements)
                           : parseModel(r.source, r.label, r.baseDir, r.maxElements);
    } else {
        model = overridden ? loadModelFile(r.source, mergedOverrides(r), r.maxElements)
                           : loadModelFile(r.source, r.maxElements);
    }
    // Applied after parsing, so times given in the call replace those in the model.
    cli::overrideRunTimes(model, r.startTime, r.stopTime);
    return model;
}

SimulationOptions optionsFor(const Request& r)
{
    SimulationOptions options;
    options.maxElements = r.maxElements;
    options.sfunctionPath = r.sfunctionPath;
    options.threads = r.threads;
    if (r.logCalls) options.callLog = stderr;
    return options;
}

// Reads everything needed from the Python dict in one go, with the GIL held, so later steps can
// work without it. Every key must be present; None marks the optional ones as not given.
Request requestFrom(const py::dict& a)
{
    Request r;
    r.source = a["source"].cast<std::string>();
    r.isText = a["is_text"].cast<bool>();
    r.label = a["label"].cast<std::string>();
    r.baseDir = a["base_dir"].cast<std::string>();
    r.inner = entriesFrom(a["inner"].cast<py::list>());
    // A workspace file takes precedence: when both are given, the `workspace` entries are not
    // read.
    if (!a["workspace_file"].is_none()) {
        r.overrides = loadWorkspaceFile(a["workspace_file"].cast<std::string>());
    } else if (!a["workspace"].is_none()) {
        WorkspaceFile w;
        // In-memory entries have no file, so this word stands in the field that would otherwise
        // name one.
        w.file = "workspace";
        w.entries = entriesFrom(a["workspace"].cast<py::list>());
        r.overrides = std::move(w);
    }
    if (!a["start_time"].is_none()) r.startTime = a["start_time"].cast<std::string>();
    if (!a["stop_time"].is_none()) r.stopTime = a["stop_time"].cast<std::string>();
    r.threads = cli::parseThreadCount("--threads", a["threads"].cast<std::string>());
    r.sfunctionPath = a["sfunction_path"].cast<std::vector<std::string>>();
    r.maxElements = maxElementsFrom(a["max_elements"]);
    r.logCalls = a["log_calls"].cast<bool>();
    return r;
}

// Builds a Python list, so callers must hold the GIL.
py::list warningsOf(const Model& model)
{
    py::list out;
    for (const std::string& line : reversedSignalWarnings(model)) out.append(line);
    return out;
}

// The logged rows so far, one row-major vector per log entry.
class Rows : public RowSink {
public:
    std::vector<LoggedSignal> entries;
    std::vector<double> time;
    std::vector<std::vector<double>> values;

    explicit Rows(const std::vector<LoggedSignal>& logged, std::int64_t hits) : entries(logged)
    {
        // Room for the whole run up front where it is modest; the rest grows.
        const auto reserveRows = static_cast<std::size_t>(std::min<std::int64_t>(hits, std::int64_t{1} << 16));
        time.reserve(reserveRows);
        for (const LoggedSignal& s : logged) {
            values.emplace_back();
            values.back().reserve(reserveRows * static_cast<std::size_t>(s.width));
        }
    }

    void begin(const std::vector<std::string>&, const std::vector<LoggedSignal>&) override {}
    // `row` is flat across all entries, so k keeps counting from one entry to the next. With
    // widths 2 and 3, pointers 0 and 1 go to the first entry and 2 to 4 to the second. The values
    // are copied at once, which leaves each vector row-major.
    void row(double t, const std::vector<const double*>& row) override
    {
        time.push_back(t);
        std::size_t k = 0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            for (std::int32_t j = 0; j < entries[e].width; ++j) values[e].push_back(*row[k++]);
        }
    }
    void end() override {}
    // The rows stay here for take().
    std::string keepAfterFault() override { return {}; }

    // {"time": 1-D, NAME: hits x width, ...} in log order; the vectors move into the arrays.
    py::dict take()
    {
        py::dict out;
        // Read before `time` is moved, since every array below needs it. The moves empty this
        // object, so take() is good for one call.
        const std::size_t hits = time.size();
        out["time"] = arrayFromRows(std::move(time), hits, 1).attr("reshape")(hits);
        // names[e] belongs to entries[e]. Using the MAT writer's naming keeps the dict's keys the
        // same as the variable names in a saved run.
        const std::vector<std::string> names = matRunVariableNames(entries);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            out[py::str(names[e])] =
                arrayFromRows(std::move(values[e]), hits, static_cast<std::size_t>(entries[e].width));
        }
        return out;
    }
};

// The hits run with the GIL released; Ctrl-C is looked for, the GIL taken back
// briefly, between batches of hits that each take some milliseconds.
class Interruptible : public RunWatcher {
public:
    std::int64_t nextBatch() override
    {
        // Starts the clock that afterBatch reads, so the two must be called in pairs.
        begin_ = Clock::now();
        return batch_;
    }
    void afterBatch(std::int64_t) override
    {
        {
            py::gil_scoped_acquire acquire;
            // The exception takes the pending Python error with it, so it can pass through the run
            // loop after the GIL is dropped; run() rethrows it unchanged.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        // Measured after the signal check, so time spent waiting for the GIL counts as part of the
        // batch.
        const auto took = Clock::now() - begin_;
        // Batches double while under 5 ms and halve above 50 ms, staying between 1 and 65536 hits.
        // At 10 microseconds a hit, sizes climb 1, 2, 4 up to 512, which takes 5.12 ms and is
        // kept. The gap between the limits stops the size from swinging back and forth.
        if (took < std::chrono::milliseconds(5) && batch_ < (std::int64_t{1} << 16)) batch_ *= 2;
        if (took > std::chrono::milliseconds(50) && batch_ > 1) batch_ /= 2;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Begins with a single hit, so a model with very slow hits is still interruptible after the
    // first one.
    std::int64_t batch_ = 1;
    Clock::time_point begin_;
};

}  // namespace

py::tuple run(const py::dict& arguments)
{
    // Declared first and so destroyed last, after the simulation and rows, whose arrays may belong
    // to this thread's store.
    ThreadStore store;
    // These live outside the try block because the handlers need them: `sim` to terminate the
    // blocks, `rows` to save what was computed. That is why guarded is not used here.
    std::unique_ptr<Simulation> sim;
    std::unique_ptr<Rows> rows;
    py::list warnings;
    try {
        const Request request = requestFrom(arguments);
        {
            py::gil_scoped_release release;
            Model model = loadModel(request);
            {
                py::gil_scoped_acquire acquire;
                // Taken while `model` is still intact, since the next step moves it into the
                // simulation. Building the list needs the GIL.
                warnings = warningsOf(model);
            }
            sim = std::make_unique<Simulation>(std::move(model), optionsFor(request));
            // The order matters: sizes first, then connections, and only then the logged signals
            // and hit count from which Rows takes its layout.
            sim->size();
            sim->connect();
            rows = std::make_unique<Rows>(sim->loggedSignals(), sim->hitCount());
            Interruptible watcher;
            runToSink(*sim, *rows, &watcher);
        }
        // The released block has ended, so the GIL is held for building the arrays.
        return py::make_tuple(rows->take(), warnings);
    } catch (const py::error_already_set&) {
        // pybind11's exceptions derive from std::exception, so they are caught ahead of it;
        // otherwise a KeyboardInterrupt would come out as a ModelError. Here the simulation is
        // ended and the Python error goes on unchanged.
        if (sim) sim->terminate();
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        // The rows already computed stay with the error.
        if (sim) sim->terminate();
        // A failure before Rows was created, such as a parse error, gives None. A fault during the
        // hits gives the completed rows in the same dict form as a normal result.
        py::object partial = rows ? py::object(rows->take()) : py::object(py::none());
        raiseFor(e, "run", partial);
    } catch (...) {
        if (sim) sim->terminate();
        raiseError("ModelError", "unknown error", rows ? py::object(rows->take()) : py::object(py::none()));
    }
}

// Loads, sizes and connects the model as run() does, but executes no hits, then describes the
// blocks found.
py::tuple check(const py::dict& arguments)
{
    ThreadStore store;
    return guarded("check", [&]() {
        const Request request = requestFrom(arguments);
        // Stays in force to the end of the lambda, apart from `acquire` below. Locals go in
        // reverse order, so the simulation is destroyed without the GIL, and it is taken back
        // before returning to Python.
        py::gil_scoped_release release;
        Model model = loadModel(request);
        Simulation sim(std::move(model), optionsFor(request));
        sim.size();
        sim.connect();
        checkSeriesCoverage(sim.model());
        py::gil_scoped_acquire acquire;
        py::dict out;
        // Block and instance are borrowed from `sim`, so the values are copied into Python objects
        // while it is alive.
        for (const BlockReport& r : sim.blocks()) {
            const ModelBlock& b = *r.block;
            const BlockInstance& inst = *r.instance;
            py::dict block;
            block["sfunction"] = b.sfunction;
            block["library"] = inst.library().path;
            block["parameters"] = inst.numSFcnParams();
            block["discrete_states"] = inst.numDiscStates();
            block["continuous_states"] = inst.numContStates();
            py::list inputs;
            for (int p = 0; p < inst.numInputPorts(); ++p) {
                py::dict port;
                port["width"] = inst.inputPortWidth(p);
                port["feedthrough"] = inst.directFeedThrough(p);
                // An instance may have more ports than the model lists inputs for. With three
                // ports and two listed inputs, port 2 gets None as its source.
                port["source"] = static_cast<std::size_t>(p) < b.inputs.size() ? py::object(py::str(b.inputs[p].text))
                                                                               : py::object(py::none());
                inputs.append(port);
            }
            block["inputs"] = inputs;
            py::list outputs;
            for (int p = 0; p < inst.numOutputPorts(); ++p) outputs.append(inst.outputPortWidth(p));
            block["outputs"] = outputs;
            block["pwork"] = inst.numPWork();
            // The "series" key is present only for blocks that seriesCoverage has a result for.
            if (const auto c = seriesCoverage(b)) {
                py::dict series;
                series["columns"] = c->columns;
                series["samples"] = c->samples;
                block["series"] = series;
            }
            out[py::str(b.name)] = block;
        }
        // Read from the simulation because the local `model` has been moved from.
        return py::make_tuple(out, warningsOf(sim.model()));
    });
}

}  // namespace blocksim::python
