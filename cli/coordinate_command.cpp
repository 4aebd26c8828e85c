// blocksim coordinate: the decomposition-coordination iteration of a problem file.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/commands.h"
#include "cli/options.h"
#include "coord/centralised.h"
#include "coord/coordination.h"
#include "engine/csv.h"
#include "engine/mat/mat_file.h"

namespace blocksim::cli {
namespace {

const char* const kCoordinateUsage =
    "usage:\n"
    "  blocksim coordinate PROBLEM.yaml [-o RESULT.csv|.mat] [--passes N] [--tolerance T] [--relax W]\n"
    "                      [--forward jacobi|coupled] [--history FILE] [--write-models DIR]\n"
    "                      [--centralised FILE] [--sfunction-path DIR]...\n"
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
    "--passes N        at most N passes (default 500, or the file's 'passes')\n"
    "--tolerance T     default 1e-13, or the file's 'tolerance'\n"
    "--relax W         0 < W <= 1: records <- (1 - W) old + W new after each pass (default 1)\n"
    "--forward WIRING  jacobi (default): the state blocks read the previous pass's x and u;\n"
    "                  coupled: each other's outputs, as in a plain model\n"
    "--history FILE    one CSV row per pass: pass, changes of x, u and lambda, J, rate\n"
    "--write-models DIR  every pass's two runs as model files (passNNN_backward.yaml,\n"
    "                  passNNN_forward.yaml; pass000_forward.yaml is the start) whose\n"
    "                  blocksim run gives the same records\n"
    "--centralised FILE  also solve the whole problem at once (dense optimality system)\n"
    "                  and write it in the result's form (CSV or .mat), u(K) as NaN\n"
    "--digits shortest numbers as the shortest text that reads back to the same double\n"
    "                  (default full: 17 significant digits)\n"
    "\n"
    "One progress line per pass goes to standard error.\n"
    "Exit status: 0 converged, 1 not converged (pass limit or diverging) or a block\n"
    "error, 2 a usage or problem-file error.\n";

const std::vector<OptionSpec> kCoordinateOptions = {
    {{"--output", "-o", "--output-file"}, true, false},
    {{"--passes"}, true, false},
    {{"--tolerance"}, true, false},
    {{"--relax"}, true, false},
    {{"--forward"}, true, false},
    {{"--history"}, true, false},
    {{"--write-models"}, true, false},
    {{"--centralised"}, true, false},
    {{"--sfunction-path"}, true, true},
    {{"--help", "-h"}, false, false},
    {{"--digits"}, true, false},
};

void printLine(const std::string& message)
{
    std::fprintf(stderr, "blocksim: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string shortText(double v)
{
    return roundedNumberText(v, 3);
}

// From --digits, set before anything is written.
NumberDigits gDigits = NumberDigits::Full;

std::string fullText(double v)
{
    return numberText(v, gDigits);
}

double numberOption(const ParsedArgs& parsed, const std::string& option)
{
    const std::string text = *parsed.last(option);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) {
        throw UsageError("option '" + option + "': expected a number, got '" + text + "'");
    }
    return v;
}

FILE* openOutput(const std::string& path)
{
    if (path == "-") return stdout;
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw UsageError("cannot write '" + path + "': " + std::strerror(errno));
    return f;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// time, x[..], u[..], J; u has K+1 rows (the result) or K (the centralised solution,
// whose u(K) does not exist: written as the feedback's value 0 would be a guess, so NaN).
void writeTrajectory(FILE* out, const coord::Problem& p, const DenseMatrix& X, const DenseMatrix& U, double J)
{
    CsvWriter writer(out, gDigits);
    std::vector<std::string> header{"time"};
    for (int r = 0; r < p.n(); ++r) header.push_back("x[" + std::to_string(r) + "]");
    for (int r = 0; r < p.m(); ++r) header.push_back("u[" + std::to_string(r) + "]");
    header.push_back("J");
    writer.header(header);
    std::vector<double> row(static_cast<std::size_t>(p.n() + p.m() + 1));
    std::vector<const double*> ptrs;
    for (double& v : row) ptrs.push_back(&v);
    for (int k = 0; k <= p.K; ++k) {
        std::size_t c = 0;
        for (int r = 0; r < p.n(); ++r) row[c++] = X.at(k, r);
        for (int r = 0; r < p.m(); ++r) row[c++] = k < U.rows ? U.at(k, r) : NAN;
        row[c] = J;
        writer.row(static_cast<double>(k), ptrs);
    }
    writer.flush();
    if (writer.failed()) throw UsageError("writing the output failed");
}

// time (K+1) x 1, x (K+1) x n, u (K+1 or K rows) x m, J 1 x 1; written beside the
// target and renamed over it, so a reader never sees half a file.
void writeMat(const std::string& path, const coord::Problem& p, const DenseMatrix& X, const DenseMatrix& U, double J)
{
    DenseMatrix time(p.K + 1, 1);
    for (int k = 0; k <= p.K; ++k) time.at(k, 0) = k;
    DenseMatrix u(p.K + 1, p.m(), NAN);
    for (int k = 0; k < U.rows && k <= p.K; ++k) {
        for (int r = 0; r < p.m(); ++r) u.at(k, r) = U.at(k, r);
    }
    writeMatOutput(path, MatVersion::Level5, {}, [&](MatWriter& writer) {
        writer.matrix("time", time);
        writer.matrix("x", X);
        writer.matrix("u", u);
        writer.matrix("J", DenseMatrix(1, 1, J));
    });
}

int coordinate(const ParsedArgs& parsed)
{
    if (parsed.has("--help")) {
        std::fputs(kCoordinateUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1) {
        throw UsageError("coordinate takes one problem file (see blocksim coordinate --help)");
    }
    gDigits = digitsOption(parsed);
    const std::string outputPath = parsed.last("--output").value_or("-");
    const coord::Problem problem = coord::loadProblemFile(parsed.positional.front());

    coord::Settings settings;
    if (problem.passes) settings.passes = *problem.passes;
    if (problem.tolerance) settings.tolerance = *problem.tolerance;
    if (problem.relax) settings.relax = *problem.relax;
    if (problem.forward) settings.forward = *problem.forward;
    if (parsed.has("--passes")) {
        const double v = numberOption(parsed, "--passes");
        if (v != std::floor(v) || v < 1 || v > 1000000) {
            throw UsageError("option '--passes': expected a whole number from 1 to 1000000");
        }
        settings.passes = static_cast<int>(v);
    }
    if (parsed.has("--tolerance")) {
        settings.tolerance = numberOption(parsed, "--tolerance");
        if (!(settings.tolerance > 0)) throw UsageError("option '--tolerance': must be above 0");
    }
    if (parsed.has("--relax")) {
        settings.relax = numberOption(parsed, "--relax");
        if (!(settings.relax > 0 && settings.relax <= 1)) throw UsageError("option '--relax': must lie in (0, 1]");
    }
    if (auto f = parsed.last("--forward")) {
        if (*f == "jacobi") {
            settings.forward = coord::ForwardWiring::Jacobi;
        } else if (*f == "coupled") {
            settings.forward = coord::ForwardWiring::Coupled;
        } else {
            throw UsageError("option '--forward': expected jacobi or coupled, got '" + *f + "'");
        }
    }
    settings.writeModelsDir = parsed.last("--write-models").value_or("");
    settings.sfunctionPath = parsed.all("--sfunction-path");

    if (auto c = parsed.last("--centralised")) {
        coord::Trajectory t;
        try {
            t = coord::solveCentralised(problem);
        } catch (const std::runtime_error& e) {
            throw UsageError(std::string("--centralised: ") + e.what());
        }
        const double J = coord::cost(problem, t.X, t.U);
        if (endsWith(*c, ".mat")) {
            writeMat(*c, problem, t.X, t.U, J);
        } else {
            FILE* f = openOutput(*c);
            writeTrajectory(f, problem, t.X, t.U, J);
            if (f != stdout) std::fclose(f);
        }
    }
    FILE* history = nullptr;
    if (auto h = parsed.last("--history")) {
        history = openOutput(*h);
        std::fputs("pass,change_x,change_u,change_lambda,J,rate\n", history);
    }
    const bool mat = endsWith(outputPath, ".mat");
    FILE* out = mat ? nullptr : openOutput(outputPath);

    auto onPass = [&](const coord::PassReport& r) {
        if (r.pass == 0) {
            std::fprintf(stderr, "blocksim: start (each subsystem's own feedback): J = %s\n", fullText(r.cost).c_str());
        } else {
            std::fprintf(stderr, "blocksim: pass %d: change x %s, u %s, lambda %s; J = %s; rate %s\n", r.pass,
                         shortText(r.changeX).c_str(), shortText(r.changeU).c_str(), shortText(r.changeLambda).c_str(),
                         fullText(r.cost).c_str(), r.rate > 0 ? shortText(r.rate).c_str() : "-");
        }
        std::fflush(stderr);
        if (history != nullptr) {
            std::fprintf(history, "%d,%s,%s,%s,%s,%s\n", r.pass, fullText(r.changeX).c_str(),
                         fullText(r.changeU).c_str(), fullText(r.changeLambda).c_str(), fullText(r.cost).c_str(),
                         fullText(r.rate).c_str());
            std::fflush(history);
        }
    };
    coord::Outcome outcome;
    try {
        outcome = coord::coordinate(problem, settings, onPass);
    } catch (...) {
        if (history != nullptr && history != stdout) std::fclose(history);
        if (out != nullptr && out != stdout) std::fclose(out);
        throw;
    }
    if (history != nullptr && history != stdout) std::fclose(history);
    if (mat) {
        writeMat(outputPath, problem, outcome.result.X, outcome.result.U, outcome.cost);
    } else {
        writeTrajectory(out, problem, outcome.result.X, outcome.result.U, outcome.cost);
        if (out != stdout) std::fclose(out);
    }

    const std::string J = fullText(outcome.cost);
    switch (outcome.status) {
        case coord::Outcome::Status::Converged:
            std::fprintf(stderr, "blocksim: converged after %d passes; J = %s\n", outcome.passes, J.c_str());
            return 0;
        case coord::Outcome::Status::PassLimit:
            printLine("not converged after " + std::to_string(outcome.passes) +
                      " passes (the pass limit); the result is the last pass's; J = " + J);
            return 1;
        case coord::Outcome::Status::Diverging:
            printLine("diverging after " + std::to_string(outcome.passes) + " passes (the change grows about " +
                      shortText(outcome.rate) + "x per pass); try --relax " + shortText(outcome.suggestedRelax) +
                      (settings.forward == coord::ForwardWiring::Coupled ? " or --forward jacobi" : "") +
                      (outcome.suggestedRelax < 0.01 ? " (so small a W converges very slowly: see docs/coordination.md "
                                                       "for regrouping the subsystems)"
                                                     : ""));
            return 1;
    }
    return 1;
}

}  // namespace

int coordinateCommand(const std::vector<std::string>& args)
{
    return coordinate(parseArgs(args, kCoordinateOptions));
}

}  // namespace blocksim::cli
