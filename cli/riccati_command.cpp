// blocksim riccati: Riccati solutions printed as literals or written into a model file.
#include <cstdio>
#include <optional>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/model/matrix_format.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/message_text.h"
#include "engine/model/model_edit.h"
#include "engine/model/model_file.h"
#include "riccati/riccati.h"

namespace blocksim::cli {
namespace {

const char* const kRiccatiUsage =
    "usage:\n"
    "  blocksim riccati dare   --A M --B M --Q M --R M [--model FILE] [--write MODEL --entry NAME]\n"
    "  blocksim riccati series --A M --B M --Q M --R M --F M --horizon K [--order forward|reversed]\n"
    "                          [--model FILE] [--write MODEL --entry NAME]\n"
    "  blocksim riccati --help\n"
    "\n"
    "dare    the stabilising solution P of the discrete algebraic Riccati equation\n"
    "            P = Q + A'PA - A'PB (R + B'PB)^-1 B'PA\n"
    "        for A (n x n), B (n x m), Q (n x n), R (m x m). R is the block's whole\n"
    "        control weight R' (R + Q2ui for a state block).\n"
    "series  the finite-horizon series P_K = F, P_k = Q + A'P_{k+1}A - A'P_{k+1}B\n"
    "        (R + B'P_{k+1}B)^-1 B'P_{k+1}A, laid out two columns per sample as the\n"
    "        time-varying blocks read it: --order forward (default) gives\n"
    "        [P_1 ... P_K] for stateblockTv, --order reversed [P_K ... P_1] for\n"
    "        adjblockTv. K = --horizon, a whole number >= 1; n must be 1 or 2 (for\n"
    "        n = 1 the odd columns are 0).\n"
    "\n"
    "M is a matrix literal (\"[1 0.1; 0 1]\", \"eye(2)\", \"1\") or, with --model FILE, the\n"
    "name of a workspace entry of FILE.\n"
    "The result goes to standard output as one literal with 17 significant digits, so\n"
    "it reads back exactly. With --write MODEL --entry NAME it becomes the value of\n"
    "workspace entry NAME in MODEL instead: an existing entry's value is replaced, a new\n"
    "one is added as the last workspace entry (and a workspace section at the end of\n"
    "the file if it has none); every other line of MODEL stays as it was. MODEL must\n"
    "be block-style YAML and must still load afterwards, or it is left unchanged.\n"
    "Options take --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 success, 2 a usage or input error, or no stabilising solution.\n";

const std::vector<OptionSpec> kRiccatiOptions = {
    {{"--A"}, true, false},      {{"--B"}, true, false},     {{"--Q"}, true, false},
    {{"--R"}, true, false},      {{"--F"}, true, false},     {{"--horizon"}, true, false},
    {{"--order"}, true, false},  {{"--model"}, true, false}, {{"--write"}, true, false},
    {{"--entry"}, true, false},  {{"--help", "-h"}, false, false},
};

DenseMatrix matrixOption(const ParsedArgs& parsed, const std::string& option, const std::optional<Model>& model)
{
    const auto text = parsed.last(option);
    if (!text) throw UsageError("missing option '" + option + "' (see blocksim riccati --help)");
    if (isIdentifier(*text) && !isNumberName(*text)) {
        if (!model) {
            throw UsageError("option '" + option + "': " + quotedForMessage(*text) +
                             " is not a matrix literal (workspace names need --model FILE)");
        }
        const auto found = model->workspace.find(*text);
        if (found == model->workspace.end()) {
            throw UsageError("option '" + option + "': no workspace entry " + quotedForMessage(*text) + " in " +
                             quotedForMessage(model->file));
        }
        return found->second;
    }
    try {
        return parseMatrixLiteral(*text);
    } catch (const LiteralError& e) {
        throw UsageError("option '" + option + "': bad matrix literal " + quotedForMessage(*text) + ": " + e.what());
    }
}

DenseMatrix dare(const ParsedArgs& parsed, const std::optional<Model>& model)
{
    const DenseMatrix A = matrixOption(parsed, "--A", model);
    const DenseMatrix B = matrixOption(parsed, "--B", model);
    const DenseMatrix Q = matrixOption(parsed, "--Q", model);
    const DenseMatrix R = matrixOption(parsed, "--R", model);
    return solveDare(A, B, Q, R);
}

DenseMatrix series(const ParsedArgs& parsed, const std::optional<Model>& model)
{
    const DenseMatrix A = matrixOption(parsed, "--A", model);
    const DenseMatrix B = matrixOption(parsed, "--B", model);
    const DenseMatrix Q = matrixOption(parsed, "--Q", model);
    const DenseMatrix R = matrixOption(parsed, "--R", model);
    const DenseMatrix F = matrixOption(parsed, "--F", model);
    const auto horizonText = parsed.last("--horizon");
    if (!horizonText) throw UsageError("missing option '--horizon' (see blocksim riccati --help)");
    const std::int64_t K = parseWholeTime("--horizon", *horizonText);
    if (K < 1) throw UsageError("option '--horizon' must be at least 1, got '" + *horizonText + "'");
    const std::string order = parsed.last("--order").value_or("forward");
    if (order != "forward" && order != "reversed") {
        throw UsageError("option '--order' must be 'forward' or 'reversed', got " + quotedForMessage(order));
    }
    // Ask the layout first, so a subsystem it cannot hold fails before a long run.
    if (A.rows == A.cols && A.rows > 2) {
        layoutSeriesForward(std::vector<DenseMatrix>(2, DenseMatrix(A.rows, A.rows)));
    }
    // Beyond this a model file could not read the result back.
    const std::int64_t n = A.rows > 0 ? A.rows : 1;
    if (K > kMaxMatrixElements / (2 * n)) {
        throw UsageError("option '--horizon': a series of " + *horizonText + " samples would exceed the " +
                         std::to_string(kMaxMatrixElements) + " elements a model value may hold");
    }
    const auto all = riccatiDifferenceSeries(A, B, Q, R, F, static_cast<int>(K));
    return order == "forward" ? layoutSeriesForward(all) : layoutSeriesReversed(all);
}

void writeEntry(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    if (!isIdentifier(name) || isNumberName(name)) {
        throw UsageError("option '--entry': " + quotedForMessage(name) +
                         " is not a workspace name (letters, digits and _, not starting with a digit)");
    }
    if (path.find('\0') != std::string::npos) throw UsageError("option '--write': bad file name");
    writeWorkspaceEntry(path, name, value);
}

int riccati(const ParsedArgs& parsed)
{
    if (parsed.has("--help")) {
        std::fputs(kRiccatiUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1 || (parsed.positional[0] != "dare" && parsed.positional[0] != "series")) {
        throw UsageError("riccati takes 'dare' or 'series' (see blocksim riccati --help)");
    }
    const bool isDare = parsed.positional[0] == "dare";
    if (isDare) {
        for (const char* option : {"--F", "--horizon", "--order"}) {
            if (parsed.has(option)) throw UsageError(std::string("option '") + option + "' is for 'series' only");
        }
    }
    if (parsed.has("--write") != parsed.has("--entry")) {
        throw UsageError("options '--write' and '--entry' go together");
    }
    std::optional<Model> model;
    if (auto file = parsed.last("--model")) model = loadModelFile(*file);
    const DenseMatrix result = isDare ? dare(parsed, model) : series(parsed, model);
    if (parsed.has("--write")) {
        writeEntry(*parsed.last("--write"), *parsed.last("--entry"), result);
        return 0;
    }
    const std::string text = formatMatrixLiteral(result) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        throw UsageError("writing the result failed");
    }
    return 0;
}

}  // namespace

int riccatiCommand(const std::vector<std::string>& args)
{
    return riccati(parseArgs(args, kRiccatiOptions));
}

}  // namespace blocksim::cli
