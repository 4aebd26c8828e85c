// blocksim run and blocksim check.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_output.h"
#include "engine/base/errors.h"
#include "engine/base/whole_number.h"
#include "engine/run_checks.h"
#include "engine/run_loop.h"
#include "engine/run_sinks.h"
#include "engine/simulation.h"

namespace blocksim::cli {

namespace {

// The second flag marks an option that may be repeated: --sfunction-path is read with all(), which
// keeps every directory, while the others are read with last().
const std::vector<OptionSpec> kRunOptions = {
    {{"--start-time"}, true, false},
    {{"--stop-time"}, true, false},
    {{"--output", "-o", "--output-file"}, true, false},
    {{"--sfunction-path"}, true, true},
    {{"--log-calls"}, false, false},
    {{"--max-elements"}, true, false},
    {{"--help", "-h"}, false, false},
    {{"--threads"}, true, false},
    {{"--format"}, true, false},
    {{"--mat-version"}, true, false},
    {{"--workspace-file"}, true, false},
    {{"--digits"}, true, false},
};

const std::vector<OptionSpec> kCheckOptions = {
    {{"--sfunction-path"}, true, true},
    {{"--max-elements"}, true, false},
    {{"--help", "-h"}, false, false},
};

// A std::string, unlike the usage text of check, because kDigitsHelp is joined into the middle.
const std::string kRunUsage =
    std::string("usage:\n"
                "  blocksim run MODEL [options]\n"
                "  blocksim run --help\n"
                "\n"
                "Runs the model from its first to its last sample hit and writes the logged\n"
                "signals as CSV: a header time,REF[e],... and one row per hit.\n"
                "  -o, --output, --output-file FILE   where the CSV goes (default: standard output);\n"
                "                                     FILE.mat writes a MAT file instead\n"
                "  --format csv|mat                   the output's format, whatever FILE ends in\n"
                "  --mat-version 5|7.3                MAT level (default 5; 7.3 for large runs)\n"
                "  --start-time T, --stop-time T      override the model's first and last hit\n"
                "                                     (whole numbers)\n"
                "  --sfunction-path DIR               look for S-function libraries in DIR first;\n"
                "                                     may be given again\n"
                "  --log-calls                        write every callback the engine makes to\n"
                "                                     standard error (the run stays on one thread)\n"
                "  --threads N                        run each hit's callbacks on N threads\n"
                "                                     (default 1); the same results and errors\n"
                "  --workspace-file RUN.yaml|RUN.mat  replace workspace entries of the model for\n"
                "                                     this run (YAML: a workspace field only)\n"
                "  --max-elements N                   the element budget: values, signals and port\n"
                "                                     widths together (default 268435456 = 2^28)\n") +
    kDigitsHelp +
    "Options take --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 success, 1 a block reported an error, 2 a usage or model error.\n";

const char* const kCheckUsage =
    "usage:\n"
    "  blocksim check MODEL [--sfunction-path DIR]... [--max-elements N]\n"
    "  blocksim check --help\n"
    "\n"
    "Sizes every S-function block of the model and prints its ports, states and\n"
    "PWork (and how many samples the P of a time-varying block covers), then checks\n"
    "every connection and that each such P reaches the last hit; runs no sample hit.\n"
    "  --sfunction-path DIR   look for S-function libraries in DIR first; may be given again\n"
    "  --max-elements N       the element budget (default 268435456 = 2^28)\n"
    "Exit status: 0 success, 1 a block reported an error, 2 a usage or model error.\n";

// `--help` prints the command's usage on standard output.
bool printedHelp(const ParsedArgs& parsed, const std::string& usage)
{
    if (!parsed.has("--help")) return false;
    std::fputs(usage.c_str(), stdout);
    return true;
}

// --max-elements, or the default budget.
std::int64_t maxElements(const ParsedArgs& parsed)
{
    const auto text = parsed.last("--max-elements");
    if (!text) return kDefaultMaxElements;
    const WholeNumber n = parseWholeNumber(*text, kMaxElementLimit);
    // The kind is tested before the value is used. "0" is a whole number too, so it takes the
    // second test to refuse it.
    if (n.kind != WholeNumber::Kind::Whole || n.value < 1) {
        throw UsageError("option '--max-elements' needs a whole number from 1 to 2^58, got '" + *text + "'");
    }
    return n.value;
}

std::string singleModel(const ParsedArgs& parsed, const char* command)
{
    if (parsed.positional.size() != 1) {
        throw UsageError(std::string(command) + " takes one model file (see blocksim --help)");
    }
    return parsed.positional.front();
}

// A progress line on a terminal for runs that last; nothing otherwise. Also says
// why the rows before an error could not be kept.
class Progress : public RunWatcher {
public:
    // Shown just when standard error is a terminal, so a redirected log does not fill up with
    // carriage returns.
    explicit Progress(std::int64_t total) : total_(total), enabled_(isatty(STDERR_FILENO) != 0) {}
    void afterBatch(std::int64_t done) override
    {
        if (!enabled_) return;
        auto now = Clock::now();
        // Silent for the first second, then at most one line per 200 ms. Batches ending at 1.00,
        // 1.05 and 1.25 s print at 1.00 and 1.25; a run of 0.9 s prints nothing.
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        // The carriage return makes each line overwrite the last. The percentage is rounded down,
        // so hit 7 of 9 shows 77%, and a total of 0 is replaced by 1 to avoid dividing by zero.
        std::fprintf(stderr, "\rblocksim: hit %lld of %lld (%d%%)", static_cast<long long>(done),
                     static_cast<long long>(total_), static_cast<int>(100 * done / (total_ == 0 ? 1 : total_)));
        std::fflush(stderr);
    }
    void stopped() override
    {
        // Erases the progress line so that the next message starts on an empty one. Clearing
        // shown_ makes a second call harmless.
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }
    // Not tied to enabled_: lost rows must be reported even when standard error is a file.
    void rowsNotKept(const std::string& why) override { std::fprintf(stderr, "blocksim: %s\n", why.c_str()); }

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    // Initialised from start_, so it must stay declared after it.
    Clock::time_point last_ = start_;
};

void printWarnings(const Model& model)
{
    for (const std::string& line : reversedSignalWarnings(model)) std::fprintf(stderr, "blocksim: %s\n", line.c_str());
    std::fflush(stderr);
}

// The workspace file takes part in the load itself, while the times are replaced on the loaded
// model, so the command line wins over the times in the file.
Model loadWithOverrides(const std::string& path, const ParsedArgs& parsed)
{
    Model model = parsed.has("--workspace-file")
                      ? loadModelFile(path, loadWorkspaceFile(*parsed.last("--workspace-file")), maxElements(parsed))
                      : loadModelFile(path, maxElements(parsed));
    overrideRunTimes(model, parsed.last("--start-time"), parsed.last("--stop-time"));
    return model;
}

// Runs one model: options and model first, then sizing and connecting, then the hits. Each stage
// throws on failure, so reaching the end means success.
int runModel(const ParsedArgs& parsed)
{
    const std::string path = singleModel(parsed, "run");
    // Chosen before the model is loaded, so a bad output option is reported without waiting for a
    // large file.
    const RunOutput output = chooseRunOutput(parsed);
    Model model = loadWithOverrides(path, parsed);
    printWarnings(model);
    SimulationOptions options;
    // The same budget that limited the load also limits the simulation.
    options.maxElements = maxElements(parsed);
    options.sfunctionPath = parsed.all("--sfunction-path");
    if (parsed.has("--log-calls")) options.callLog = stderr;
    if (auto v = parsed.last("--threads")) options.threads = parseThreadCount("--threads", *v);
    const NumberDigits digits = digitsOption(parsed);
    if (output.mat && parsed.has("--digits")) {
        throw UsageError("option '--digits' sets how a CSV spells its numbers; a MAT file keeps every bit");
    }
    options.warn = [](const std::string& line) { std::fprintf(stderr, "blocksim: warning: %s\n", line.c_str()); };
    // The model is moved into the simulation, so from here on it must be reached through
    // sim.model().
    Simulation sim(std::move(model), options);
    // size() has to come before connect(): connections are checked against port widths, which the
    // blocks report while being sized.
    sim.size();
    sim.connect();
    // The blocks still fail at the first hit past their P; this says so up front.
    for (const std::string& line : seriesCoverageWarnings(sim.model())) {
        std::fprintf(stderr, "blocksim: %s\n", line.c_str());
    }
    std::fflush(stderr);
    // A sink is made after sizing and connecting have succeeded, so a model error there ends the
    // run before any output is started.
    if (output.mat) {
        MatRunSink sink(*output.path, output.version, sim);
        // Made right before the run, because its clock starts on construction and should not count
        // the time spent loading and sizing.
        Progress progress(sim.hitCount());
        runToSink(sim, sink, &progress);
    } else {
        CsvRunSink sink(output.path.value_or(""), sim.inputFiles(), digits);
        Progress progress(sim.hitCount());
        runToSink(sim, sink, &progress);
    }
    return 0;
}

// Prints what the blocks reported during sizing, so it needs size() but not connect().
void printCheck(const Simulation& sim)
{
    for (const BlockReport& r : sim.blocks()) {
        const ModelBlock& b = *r.block;
        const BlockInstance& inst = *r.instance;
        std::printf("block %s (%s, %s)\n", b.name.c_str(), b.sfunction.c_str(), inst.library().path.c_str());
        std::printf("  parameters: %d\n", inst.numSFcnParams());
        std::printf("  states: %d discrete, %d continuous\n", inst.numDiscStates(), inst.numContStates());
        std::printf("  input ports: %d\n", inst.numInputPorts());
        for (int p = 0; p < inst.numInputPorts(); ++p) {
            // A block may have more ports than the model lists inputs for: with three ports and
            // two inputs, port 2 shows "(nothing)". The cast avoids comparing a signed with an
            // unsigned number.
            const std::string from = static_cast<std::size_t>(p) < b.inputs.size() ? b.inputs[p].text : "(nothing)";
            std::printf("    %-3d width %-5d feedthrough %-3s <- %s\n", p, inst.inputPortWidth(p),
                        inst.directFeedThrough(p) ? "yes" : "no", from.c_str());
        }
        std::printf("  output ports: %d\n", inst.numOutputPorts());
        for (int p = 0; p < inst.numOutputPorts(); ++p) {
            std::printf("    %-3d width %d\n", p, inst.outputPortWidth(p));
        }
        std::printf("  PWork: %d\n", inst.numPWork());
        // Empty for a block without a time-varying P, which then gets no such line.
        if (const auto c = seriesCoverage(b)) {
            std::printf("  P: %d columns, two per sample: covers %lld sample%s", c->columns,
                        static_cast<long long>(c->samples), c->samples == 1 ? "" : "s");
            // Samples count from 0, so 6 columns cover 3 samples, t = 0..2. With no samples the
            // range is left out, as it would read 0..-1.
            if (c->samples > 0) std::printf(" (t = 0..%lld)", static_cast<long long>(c->samples - 1));
            std::printf("\n");
        }
    }
}

int checkModel(const ParsedArgs& parsed)
{
    const std::string path = singleModel(parsed, "check");
    Model model = loadModelFile(path, maxElements(parsed));
    printWarnings(model);
    SimulationOptions options;
    options.maxElements = maxElements(parsed);
    options.sfunctionPath = parsed.all("--sfunction-path");
    Simulation sim(std::move(model), options);
    sim.size();
    // Printed between sizing and connecting, so that when a connection fails the user still has
    // the widths needed to see why. The flush puts the report out before any error message.
    printCheck(sim);
    std::fflush(stdout);
    sim.connect();
    // Comes last and goes further than run, which prints coverage warnings and carries on.
    checkSeriesCoverage(sim.model());
    return 0;
}

}  // namespace

int runCommand(const std::vector<std::string>& args)
{
    // Help is handled before runModel asks for a model file, so `blocksim run --help` works
    // without one; checkCommand does the same.
    const ParsedArgs parsed = parseArgs(args, kRunOptions);
    if (printedHelp(parsed, kRunUsage)) return 0;
    return runModel(parsed);
}

int checkCommand(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parseArgs(args, kCheckOptions);
    if (printedHelp(parsed, kCheckUsage)) return 0;
    return checkModel(parsed);
}

}  // namespace blocksim::cli
