// blocksim coordinate: the decomposition-coordination iteration of a problem file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/commands.h"
#include "cli/coordinate_common.h"
#include "cli/options.h"
#include "coord/centralised.h"
#include "coord/coordination.h"
#include "engine/model/csv.h"
#include "engine/base/files.h"
#include "engine/base/output_file.h"
#include "engine/mat/mat_file.h"
#include "engine/base/number_text.h"

namespace blocksim::cli {
namespace {

// Fixed text that `--help` prints on standard output. The defaults it quotes are not computed from
// the settings code, so a changed default has to be changed here as well.
const char* const kCoordinateUsage =
    "usage:\n"
    "  blocksim coordinate PROBLEM.yaml [-o RESULT.csv|.mat] [--method gmres|passes] [--passes N]\n"
    "                      [--tolerance T] [--relax W] [--restart S] [--forward jacobi|coupled]\n"
    "                      [--estimate] [--history FILE] [--write-models DIR] [--centralised FILE]\n"
    "                      [--sfunction-path DIR]...\n"
    "  blocksim coordinate --help\n"
    "\n"
    "Solves the coupled LQ problem of PROBLEM.yaml subsystem by subsystem: each pass runs\n"
    "one adjoint block per subsystem backward, then one state block per subsystem forward,\n"
    "until the largest change of each record (x, u, lambda) is at most T times\n"
    "max(1, its largest element). The fixed point is the centralised optimum\n"
    "(docs/coordination.md).\n"
    "\n"
    "-o FILE           the result as CSV (default standard output): time, x[0..n-1],\n"
    "                  u[0..m-1] for k = 0 .. K and J, the cost, in every row; FILE.mat:\n"
    "                  variables time, x, u (rows k = 0 .. K) and J (MAT level 5)\n"
    "--method M        gmres (default): restarted GMRES on the pass map's fixed-point\n"
    "                  equation, one pass per Krylov step; passes: plain passes\n"
    "--passes N        at most N passes (default 2000 with gmres, 500 with passes, or the\n"
    "                  file's 'passes')\n"
    "--tolerance T     default 1e-13, or the file's 'tolerance'\n"
    "--relax W         plain passes: 0 < W <= 1, records <- (1 - W) old + W new after\n"
    "                  each pass (default 1); implies --method passes\n"
    "--restart S       gmres: S Krylov steps between true residuals (default 1000),\n"
    "                  twice as many after a cycle that did not halve the change\n"
    "--forward WIRING  jacobi (default): the state blocks read the previous pass's x and u;\n"
    "                  coupled: each other's outputs, as in a plain model\n"
    "--estimate        after the first pass, estimate the pass map's spectral radius and\n"
    "                  the plain passes it predicts, and print them before going on\n"
    "--history FILE    one CSV row per pass: pass, changes of x, u and lambda, J, rate,\n"
    "                  residual (NaN where a Krylov step does not know them)\n"
    "--write-models DIR  every pass's two runs as model files (passNNN_backward.yaml,\n"
    "                  passNNN_forward.yaml; pass000_forward.yaml is the start) whose\n"
    "                  blocksim run gives the same records\n"
    "--centralised FILE  also solve the whole problem at once (dense optimality system)\n"
    "                  and write it in the result's form (CSV or .mat), u(K) as NaN\n"
    "--digits shortest numbers as the shortest text that reads back to the same double\n"
    "                  (default full: 17 significant digits)\n"
    "\n"
    "One progress line per pass goes to standard error.\n"
    "Exit status: 0 converged, 1 not converged (pass limit, stalled or diverging) or a\n"
    "block error, 2 a usage or problem-file error.\n";

// In each entry the first spelling is the one the code below looks up, so `-o` is found as
// `--output`. The first flag says that the option takes a value, the second that it may be given
// more than once; `--sfunction-path` alone sets the second, and it is read with `all()` instead of
// `last()`.
const std::vector<OptionSpec> kCoordinateOptions = {
    {{"--output", "-o", "--output-file"}, true, false},
    {{"--passes"}, true, false},
    {{"--tolerance"}, true, false},
    {{"--relax"}, true, false},
    {{"--forward"}, true, false},
    {{"--method"}, true, false},
    {{"--restart"}, true, false},
    {{"--estimate"}, false, false},
    {{"--history"}, true, false},
    {{"--write-models"}, true, false},
    {{"--centralised"}, true, false},
    {{"--sfunction-path"}, true, true},
    {{"--help", "-h"}, false, false},
    {{"--digits"}, true, false},
};

// Messages go to standard error because the result may be going to standard output.
void printLine(const std::string& message)
{
    std::fprintf(stderr, "blocksim: %s\n", message.c_str());
    std::fflush(stderr);
}

// For progress and estimate figures only; costs go through `fullText` so that they keep the digits
// the user asked for.
std::string shortText(double v)
{
    return roundedNumberText(v, 3);
}

// From --digits, set before anything is written.
NumberDigits gDigits = NumberDigits::Full;

// Reads `gDigits` at the time of the call, so it follows `--digits` only once `coordinate` has
// stored the option.
std::string fullText(double v)
{
    return numberText(v, gDigits);
}

// The option must have been given: the result of `last()` is dereferenced without a test, so
// callers ask `has()` first.
double numberOption(const ParsedArgs& parsed, const std::string& option)
{
    const std::string text = *parsed.last(option);
    char* end = nullptr;
    // `strtod` sets `errno` on a range error but never clears it, so a value left by an earlier
    // call would reject a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be one finite number. For "1e-13x" `end` stops at the x, short of the
    // end, and the option is refused; "1e999" sets `errno`; "inf" and "nan" parse without error
    // and are caught by `isfinite`.
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) {
        throw UsageError("option '" + option + "': expected a number, got '" + text + "'");
    }
    return v;
}

// Lets the settings code ask for options without knowing how the command line was parsed. `number`
// and `word` are valid only for an option for which `has` returns true.
class CommandLineValues : public OptionValues {
public:
    explicit CommandLineValues(const ParsedArgs& parsed) : parsed_(parsed) {}
    bool has(const std::string& option) const override { return parsed_.has(option); }
    double number(const std::string& option) const override { return numberOption(parsed_, option); }
    std::string word(const std::string& option) const override { return *parsed_.last(option); }

private:
    // A reference, so the parsed arguments must outlive this object; it is used as a temporary
    // within one call.
    const ParsedArgs& parsed_;
};

// A CSV output through the engine's output file: never over an input, written beside
// its target and renamed into place (devices and FIFOs written in place).
class CsvOutput {
public:
    // `gDigits` must already be set, because the writer receives it here.
    CsvOutput(const std::string& path, const std::vector<FileId>& inputs)
        : file_(path, inputs), writer_(file_.stream(), gDigits)
    {
    }
    CsvWriter& writer() { return writer_; }
    // Throws InputError naming the file when any write failed.
    void finish()
    {
        writer_.flush();
        const int err = file_.commit();
        // The writer's error wins over the commit's because it happened first and names the cause.
        const int first = writer_.failed() ? writer_.error() : err;
        if (first != 0) throw InputError("cannot write " + file_.shownName() + ": " + std::strerror(first));
    }
    // After a fault: what was written so far put in place, unless a write failed (the
    // original is kept then). The fault is the one reported.
    void keepAfterFault()
    {
        // Flushing first lets `failed()` cover rows that were still buffered.
        writer_.flush();
        if (!writer_.failed()) file_.commit();
    }
    // Lets a long run stop at the pass whose row could not be written instead of finding out in
    // `finish`.
    void checkWrites()
    {
        if (writer_.failed()) throw InputError("cannot write " + file_.shownName() + ": " + std::strerror(writer_.error()));
    }

private:
    // Must stay declared before `writer_`: members are built in declaration order, and the writer
    // is constructed on this file's stream.
    OutputFile file_;
    CsvWriter writer_;
};

// time, x[..], u[..], J; u has K+1 rows (the result) or K (the centralised solution,
// whose u(K) does not exist: written as the feedback's value 0 would be a guess, so NaN).
void writeTrajectory(CsvOutput& out, const coord::Problem& p, const DenseMatrix& X, const DenseMatrix& U, double J)
{
    CsvWriter& writer = out.writer();
    std::vector<std::string> header{"time"};
    for (int r = 0; r < p.n(); ++r) header.push_back("x[" + std::to_string(r) + "]");
    for (int r = 0; r < p.m(); ++r) header.push_back("u[" + std::to_string(r) + "]");
    header.push_back("J");
    writer.header(header);
    // Holds x, then u, then J; the time is passed to the writer separately. With n = 2 and m = 1
    // there are 4 values here and 5 header names. `ptrs` points into this vector, so it must not
    // be resized after the pointers are taken.
    std::vector<double> row(static_cast<std::size_t>(p.n() + p.m() + 1));
    std::vector<const double*> ptrs;
    for (double& v : row) ptrs.push_back(&v);
    for (int k = 0; k <= p.K; ++k) {
        std::size_t c = 0;
        for (int r = 0; r < p.n(); ++r) row[c++] = X.at(k, r);
        // With K = 3 and a U of 3 rows, rows k = 0 .. 2 carry u and row k = 3 carries NaN.
        for (int r = 0; r < p.m(); ++r) row[c++] = k < U.rows ? U.at(k, r) : NAN;
        row[c] = J;
        writer.row(static_cast<double>(k), ptrs);
    }
    out.finish();
}

// time (K+1) x 1, x (K+1) x n, u (K+1 or K rows) x m, J 1 x 1, through the engine's
// MAT output (never over an input; a link's target replaced).
void writeMat(const std::string& path, const std::vector<FileId>& inputs, const coord::Problem& p,
              const DenseMatrix& X, const DenseMatrix& U, double J)
{
    DenseMatrix time(p.K + 1, 1);
    for (int k = 0; k <= p.K; ++k) time.at(k, 0) = k;
    // Starts as all NaN, so a U of only K rows leaves the last row NaN, as in the CSV form. X gets
    // no such padding and must come with K+1 rows.
    DenseMatrix u(p.K + 1, p.m(), NAN);
    for (int k = 0; k < U.rows && k <= p.K; ++k) {
        for (int r = 0; r < p.m(); ++r) u.at(k, r) = U.at(k, r);
    }
    writeMatOutput(path, MatVersion::Level5, inputs, [&](MatWriter& writer) {
        writer.matrix("time", time);
        writer.matrix("x", X);
        writer.matrix("u", u);
        writer.matrix("J", DenseMatrix(1, 1, J));
    });
}

// The file extension picks the format. Only the centralised solution is written through here; the
// main CSV result uses an output opened before the passes start.
void writeResult(const std::string& path, const std::vector<FileId>& inputs, const coord::Problem& p,
                 const DenseMatrix& X, const DenseMatrix& U, double J)
{
    if (hasMatExtension(path)) {
        writeMat(path, inputs, p, X, U, J);
        return;
    }
    CsvOutput out(path, inputs);
    writeTrajectory(out, p, X, U, J);
}

// Two outputs naming one file would each replace the other.
void refuseSameOutputs(const std::vector<std::pair<std::string, std::string>>& outputs)
{
    for (std::size_t a = 0; a < outputs.size(); ++a) {
        for (std::size_t b = a + 1; b < outputs.size(); ++b) {
            const std::string& pa = outputs[a].second;
            const std::string& pb = outputs[b].second;
            // "-" is standard output, not a file, so there is nothing to replace.
            if (pa == "-" || pb == "-") continue;
            FileId ia, ib;
            // Equal text is enough on its own and also covers a file that does not exist yet.
            // Otherwise both paths must resolve to a file identity, which finds one existing file
            // reached under two names.
            const bool same = pa == pb || (fileIdOf(pa, ia) && fileIdOf(pb, ib) && ia.sameFile(ib));
            if (same) {
                throw UsageError("options '" + outputs[a].first + "' and '" + outputs[b].first +
                                 "' name the same file '" + pb + "'");
            }
        }
    }
}

// Settings and output paths are settled first, then the centralised solution is solved and
// written, then the history and CSV result are opened, and only then do the passes run. Returns 0
// or 1 according to convergence; every other failure leaves as an exception.
int coordinate(const ParsedArgs& parsed)
{
    // Tested before the positional count so that help works without a problem file.
    if (parsed.has("--help")) {
        std::fputs(kCoordinateUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1) {
        throw UsageError("coordinate takes one problem file (see blocksim coordinate --help)");
    }
    // Has to come before any `CsvOutput` is built or any cost is printed, since both use
    // `gDigits`.
    gDigits = digitsOption(parsed);
    const std::string outputPath = parsed.last("--output").value_or("-");
    const coord::Problem problem = coord::loadProblemFile(parsed.positional.front());

    coord::Settings settings = coordinateSettings(problem, CommandLineValues(parsed));
    settings.writeModelsDir = parsed.last("--write-models").value_or("");
    settings.sfunctionPath = parsed.all("--sfunction-path");

    // Every output is checked before anything runs or is written.
    const std::vector<FileId>& inputs = problem.inputFiles;
    // The result is listed even when `--output` is absent, as "-", which both checks below skip.
    std::vector<std::pair<std::string, std::string>> outputs{{"--output", outputPath}};
    if (auto h = parsed.last("--history")) outputs.emplace_back("--history", *h);
    if (auto c = parsed.last("--centralised")) outputs.emplace_back("--centralised", *c);
    refuseSameOutputs(outputs);
    for (const auto& o : outputs) {
        if (o.second != "-") refuseOutputOverInputs(o.second, inputs);
    }

    // Written before the iteration starts, so this file stays even if the passes later fail or do
    // not converge.
    if (auto c = parsed.last("--centralised")) {
        coord::Trajectory t;
        try {
            t = coord::solveCentralised(problem);
        } catch (const std::runtime_error& e) {
            // A solver failure is rethrown as a usage error, which ends with exit status 2 instead
            // of 1. The write below stays outside the `try`, so a failed write keeps its own
            // message.
            throw UsageError(std::string("--centralised: ") + e.what());
        }
        writeResult(*c, inputs, problem, t.X, t.U, coord::cost(problem, t.X, t.U));
    }
    std::unique_ptr<CsvOutput> history;
    // The six columns after `pass`, which the writer takes separately. `historyPtrs` points at
    // these elements for the whole run.
    std::vector<double> historyRow(6);
    std::vector<const double*> historyPtrs;
    for (double& v : historyRow) historyPtrs.push_back(&v);
    if (auto h = parsed.last("--history")) {
        history = std::make_unique<CsvOutput>(*h, inputs);
        history->writer().header({"pass", "change_x", "change_u", "change_lambda", "J", "rate", "residual"});
        // Reports an unwritable history before any pass is computed.
        history->checkWrites();
    }
    std::unique_ptr<CsvOutput> out;
    // For a .mat result `out` stays null, and that is what selects `writeMat` at the end.
    if (!hasMatExtension(outputPath)) out = std::make_unique<CsvOutput>(outputPath, inputs);

    // Stays unset without `--estimate`. The lambda captures `settings` by reference and reads the
    // tolerance and relaxation when it is called.
    if (parsed.has("--estimate")) settings.onEstimate = [&](const coord::Spectrum& sp) {
        if (!sp.known) {
            printLine("estimate: the pass map's spectrum could not be estimated");
            return;
        }
        std::string text = "estimate (" + std::to_string(sp.steps) + " runs of the pass map's linear part): " +
                           spectrumText(sp);
        if (sp.relaxedRho < 1) {
            // Solves rho^p = tolerance for p. With a tolerance of 1e-13 and rho = 0.5, ln gives
            // -29.93 / -0.693 = 43.2, rounded up to 44 passes. The branch condition rho < 1 keeps
            // the divisor negative.
            const double passes = std::ceil(std::log(settings.tolerance) / std::log(sp.relaxedRho));
            text += "; plain passes" + std::string(settings.relax != 1.0 ? " with --relax " + shortText(settings.relax) : "") +
                    " shrink the change about " + shortText(sp.relaxedRho) + "x per pass: about " +
                    std::to_string(static_cast<long long>(passes)) + " passes to " + shortText(settings.tolerance);
        } else if (sp.relaxable) {
            text += "; plain passes diverge; --relax " + shortText(sp.bestRelax) + " gives about " +
                    shortText(sp.bestRho) + "x per pass";
        } else {
            text += "; plain passes diverge for every --relax: use --method gmres";
        }
        printLine(text);
    };
    // Called with a report per pass; prints one progress line and, with `--history`, adds one row.
    // Pass 0 is the starting trajectory, before any exchange between subsystems.
    auto onPass = [&](const coord::PassReport& r) {
        if (r.pass == 0) {
            std::fprintf(stderr, "blocksim: start (each subsystem's own feedback): J = %s\n", fullText(r.cost).c_str());
        } else if (r.krylovStep) {
            // A Krylov step prints only its estimated residual, because the changes are not known
            // there.
            std::fprintf(stderr, "blocksim: pass %d (gmres step): residual %s (estimated)\n", r.pass,
                         shortText(r.residual).c_str());
        } else {
            std::fprintf(stderr, "blocksim: pass %d: change x %s, u %s, lambda %s; J = %s; rate %s; residual %s\n",
                         r.pass, shortText(r.changeX).c_str(), shortText(r.changeU).c_str(),
                         shortText(r.changeLambda).c_str(), fullText(r.cost).c_str(),
                         r.rate > 0 ? shortText(r.rate).c_str() : "-", shortText(r.residual).c_str());
        }
        std::fflush(stderr);
        if (history) {
            // Must keep exactly six values in header order: a longer list could reallocate the
            // vector and leave `historyPtrs` dangling.
            historyRow = {r.changeX, r.changeU, r.changeLambda, r.cost, r.rate, r.residual};
            history->writer().row(static_cast<double>(r.pass), historyPtrs);
            // Flushed at each pass so that the check on the next line sees this row's failure.
            // When that throw reaches the handler below, `keepAfterFault` finds the failed writer
            // and does not commit.
            history->writer().flush();
            history->checkWrites();
        }
    };
    coord::Outcome outcome;
    try {
        outcome = coord::coordinate(problem, settings, onPass);
    } catch (...) {
        // The passes before a fault were computed: their rows stay, as a run keeps its
        // rows before a block's error. The result is not written.
        if (history) history->keepAfterFault();
        throw;
    }
    // Committed before the result is written, so a failure to write the result does not lose the
    // history.
    if (history) history->finish();
    // The result is written whether or not the iteration converged; only the outcome line and the
    // exit status tell the two apart.
    if (out) {
        writeTrajectory(*out, problem, outcome.result.X, outcome.result.U, outcome.cost);
    } else {
        writeMat(outputPath, inputs, problem, outcome.result.X, outcome.result.U, outcome.cost);
    }

    printLine(outcomeText(outcome, settings, gDigits));
    // Stopping at round-off counts as success, so it also returns 0; each other status returns 1.
    const bool converged =
        outcome.status == coord::Outcome::Status::Converged || outcome.status == coord::Outcome::Status::RoundOff;
    return converged ? 0 : 1;
}

}  // namespace

// The parsed arguments are a temporary that lives until `coordinate` returns, which covers the
// references taken to them inside.
int coordinateCommand(const std::vector<std::string>& args)
{
    return coordinate(parseArgs(args, kCoordinateOptions));
}

}  // namespace blocksim::cli
