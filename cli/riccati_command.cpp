// blocksim riccati: Riccati solutions printed as literals or written into a model file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/riccati_checks.h"
#include "cli/riccati_mat.h"
#include "engine/base/files.h"
#include "engine/model/matrix_format.h"
#include "engine/model/matrix_literal.h"
#include "engine/base/message_text.h"
#include "engine/base/number_text.h"
#include "engine/model/model_edit.h"
#include "engine/model/model_file.h"
#include "riccati/riccati.h"

namespace blocksim::cli {
namespace {

// Printed to standard output by --help. The option spellings here have to agree with
// kRiccatiOptions, and the stated exclusions with the checks at the top of riccati(), since
// nothing ties the text to the code.
const char* const kRiccatiUsage =
    "usage:\n"
    "  blocksim riccati dare   --A M --B M --Q M --R M [--cross M] [--gain] [--poles] [--report]\n"
    "                          [--format literal|csv|json] [--model FILE] [--write MODEL --entry NAME]\n"
    "                          [-o FILE.mat [--entry NAME] [--mat-version 5|7.3]]\n"
    "  blocksim riccati dare   --A M --B M --Q M --R M --N V --M V [...the same options]\n"
    "  blocksim riccati series --A M --B M --Q M --R M --F M --horizon K [--order forward|reversed]\n"
    "                          [--N V --M V]\n"
    "                          [--format literal|csv|json] [--model FILE] [--write MODEL --entry NAME]\n"
    "                          [-o FILE.mat [--entry NAME] [--mat-version 5|7.3]]\n"
    "  blocksim riccati --help\n"
    "\n"
    "dare    the stabilising solution P of the discrete algebraic Riccati equation\n"
    "            P = Q + A'PA - A'PB (R + B'PB)^-1 B'PA\n"
    "        for A (n x n), B (n x m), Q (n x n), R (m x m). R is the block's whole\n"
    "        control weight R' (R + Q2ui for a state block). States and controls are\n"
    "        scaled by powers of two (exactly undone) and the solution is refined by\n"
    "        Newton steps until its residual stops falling.\n"
    "        With --N and --M, the local solutions of a partitioned system instead:\n"
    "        subsystem i owns N(i) states and M(i) controls, in order; P is block\n"
    "        diagonal, its block i the solution of subsystem i's own equation (A_ii,\n"
    "        B_ii, Q_ii, R_ii), as stateblock reads it. A subsystem without a\n"
    "        stabilising solution is refused by number.\n"
    "        With --cross S (n x m), the cost has the cross term 2x'Su: P = Q + A'PA\n"
    "        - (A'PB + S)(R + B'PB)^-1 (B'PA + S') and K = (R + B'PB)^-1 (B'PA + S'),\n"
    "        as dlqr(A, B, Q, R, S) gives them (not with --N and --M).\n"
    "series  the finite-horizon series P_K = F, P_k = Q + A'P_{k+1}A - A'P_{k+1}B\n"
    "        (R + B'P_{k+1}B)^-1 B'P_{k+1}A, laid out two columns per sample as the\n"
    "        time-varying blocks read it: --order forward (default) gives\n"
    "        [P_1 ... P_K] for stateblockTv, --order reversed [P_K ... P_1] for\n"
    "        adjblockTv. K = --horizon, a whole number >= 1; n must be 1 or 2 (for\n"
    "        n = 1 the odd columns are 0).\n"
    "        With --N and --M, each subsystem's own series (A_ii, B_ii, Q_ii, R_ii,\n"
    "        F_ii), stacked: the rows of subsystem i's states hold its layout, so\n"
    "        block i takes those rows; every N(i) must be 1 or 2.\n"
    "\n"
    "--gain    also the gain K = (R + B'PB)^-1 B'PA (m x n; with --N and --M, block\n"
    "          diagonal, block i subsystem i's own gain)\n"
    "--poles   also the closed-loop eigenvalues of A - BK, one row [real imag] each\n"
    "          (with --N and --M, of the whole coupled system under that K)\n"
    "--report  P, K, the poles, the closed-loop spectral radius, the final relative\n"
    "          residual ||Q + A'PA - A'PB (R + B'PB)^-1 B'PA - P||_F / max(||P||_F, ||Q||_F),\n"
    "          the estimated condition number of P and the Newton steps taken\n"
    "          (one of each per subsystem with --N and --M)\n"
    "--format  literal (default): P alone is one literal line; with more, one line\n"
    "          'NAME = VALUE' each. csv: a header 'name,row,column,value' and one line\n"
    "          per element (row and column from 1). json: one object, matrices as\n"
    "          lists of rows, non-finite numbers as null.\n"
    "\n"
    "M is a matrix literal or expression (\"[1 0.1; 0 1]\", \"-eye(2)\", \"1\") or, with --model FILE, the\n"
    "name of a workspace entry of FILE; only the entries named (and those they use)\n"
    "are read, so FILE may be a model whose blocks need entries or signal files that\n"
    "do not exist yet. V (--N, --M) is a vector of whole numbers, given the same ways.\n"
    "Numbers are printed with 17 significant digits, so they read back exactly;\n"
    "--digits shortest prints the shortest text that reads back to the same double.\n"
    "With --write MODEL --entry NAME, P becomes the value of workspace entry NAME in\n"
    "MODEL instead of being printed (anything else asked for is still printed): an\n"
    "existing entry's value is replaced, a new one is added as the last workspace\n"
    "entry (and a workspace section at the end of the file if it has none); every\n"
    "other line of MODEL stays as it was. MODEL must be block-style YAML and must\n"
    "still load afterwards (a signal file not made yet aside), or it is left unchanged.\n"
    "MAT files: --model FILE.mat reads the names as variables of the MAT file (real\n"
    "double 2-D matrices); --write FILE.mat --entry NAME sets variable NAME in it and\n"
    "keeps every other variable as it was; -o FILE.mat writes a new MAT file holding P\n"
    "as variable NAME (--entry, default P), level 5 unless --mat-version 7.3.\n"
    "Options take --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 success, 2 a usage or input error, no stabilising solution, or a\n"
    "problem too ill-conditioned for double precision.\n";

// The first flag is true for options that take a value and false for switches such as --gain.
// Spellings in one entry are one option, so -o and --output-file are both looked up as "--output"
// (see matResultFile).
const std::vector<OptionSpec> kRiccatiOptions = {
    {{"--A"}, true, false},           {{"--B"}, true, false},
    {{"--Q"}, true, false},           {{"--R"}, true, false},
    {{"--F"}, true, false},           {{"--horizon"}, true, false},
    {{"--order"}, true, false},       {{"--model"}, true, false},
    {{"--write"}, true, false},       {{"--entry"}, true, false},
    {{"--N"}, true, false},           {{"--M"}, true, false},
    {{"--gain"}, false, false},       {{"--poles"}, false, false},
    {{"--report"}, false, false},     {{"--format"}, true, false},
    {{"--help", "-h"}, false, false}, {{"--output", "-o", "--output-file"}, true, false},
    {{"--mat-version"}, true, false}, {{"--digits"}, true, false},
    {{"--cross"}, true, false},
};

// ---- inputs ----

bool isWorkspaceName(const std::string& text)
{
    // Text that fails this test is handed to the expression evaluator in readInputs: "2*eye(2)"
    // because it is not an identifier, and an identifier that spells a number because isNumberName
    // claims it. Such a name can therefore never reach a workspace entry.
    return isIdentifier(text) && !isNumberName(text);
}

// Every matrix the command reads, by option, from literals or from --model's
// workspace. The one place inputs are read, so a further source plugs in here. Only
// the workspace entries the options name are evaluated (loadWorkspaceEntries), and a
// missing option is reported in `options` order, after the model file is read.
std::map<std::string, DenseMatrix> readInputs(const ParsedArgs& parsed, const std::vector<std::string>& options)
{
    // First pass: collect the names to load and skip absent options, which the second pass
    // reports. With --A A --B "[0; 1]" --Q "eye(2)" --R 1, names holds just A. Two options naming
    // one entry put it in twice; loadMatInputs drops the repeat.
    std::vector<std::string> names;
    for (const std::string& option : options) {
        const auto text = parsed.last(option);
        if (text && isWorkspaceName(*text)) names.push_back(*text);
    }
    const std::optional<std::string> file = parsed.last("--model");
    std::map<std::string, DenseMatrix> workspace;
    // The extension alone picks the reader. The file is handed to it even when every option is a
    // literal and names is empty.
    if (file) workspace = hasMatExtension(*file) ? loadMatInputs(*file, names) : loadWorkspaceEntries(*file, names);

    std::map<std::string, DenseMatrix> inputs;
    // Second pass: turn each option into a matrix. Callers can then use in.at() freely, because an
    // option that is absent or cannot be resolved throws here.
    for (const std::string& option : options) {
        const auto text = parsed.last(option);
        if (!text) throw UsageError("missing option '" + option + "' (see blocksim riccati --help)");
        if (isWorkspaceName(*text)) {
            // A bare name without --model is refused here, before the evaluator sees it, so the
            // message can point to the option that is lacking.
            if (!file) {
                throw UsageError("option '" + option + "': " + quotedForMessage(*text) +
                                 " is not a matrix literal (workspace names need --model FILE)");
            }
            const auto found = workspace.find(*text);
            if (found == workspace.end()) {
                throw UsageError("option '" + option + "': no workspace entry " + quotedForMessage(*text) + " in " +
                                 quotedForMessage(*file));
            }
            // Copied, not moved: another option may name the same entry, as in --Q I --R I.
            inputs.emplace(option, found->second);
            continue;
        }
        try {
            inputs.emplace(option, evaluateMatrixExpression(*text, {}));  // "-eye(2)", "2*eye(2)" too
        } catch (const LiteralError& e) {
            // Rewrapped so that the message names the option and quotes its text; the evaluator
            // knows neither the option nor where the text came from.
            throw UsageError("option '" + option + "': bad matrix literal " + quotedForMessage(*text) + ": " +
                             e.what());
        }
    }
    return inputs;
}

// ---- outputs ----

enum class FieldKind { Scalar, List, Matrix };

// One named value to print. Even a single number is held as a 1 x 1 matrix; kind decides how the
// literal and JSON forms show it, while CSV goes by rows and columns alone.
struct Field {
    std::string name;
    DenseMatrix value;
    FieldKind kind = FieldKind::Matrix;
};

// P is kept apart from the extras because it may go to a file while the extras are still printed.
struct Result {
    DenseMatrix P;
    std::vector<Field> extras;  // in print order
};

// A 1 x n matrix of the values in order. With a single row, storage by rows and by columns is the
// same, so data can be assigned whole; its length must equal the column count set just before.
DenseMatrix row(const std::vector<double>& values)
{
    DenseMatrix M(1, static_cast<std::int32_t>(values.size()));
    M.data = values;
    return M;
}

// Which extras to compute and print, after --report has been expanded.
struct Wanted {
    bool gain = false;
    bool poles = false;
    bool report = false;
};

// Because report switches on gain and poles, the test `w.gain || w.poles` in dare() and local()
// covers a request for the report too.
Wanted wanted(const ParsedArgs& parsed)
{
    Wanted w;
    w.report = parsed.has("--report");
    w.gain = parsed.has("--gain") || w.report;
    w.poles = parsed.has("--poles") || w.report;
    return w;
}

// K, the poles and the report figures, as asked for.
void addExtras(Result& out, const Wanted& w, const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K,
               const std::vector<DareSolution>& parts, bool perSubsystem)
{
    // The flags passed here are the ones that guard the dereferences below, so K and poles are
    // opened just when they were asked for. The order of the push_back calls is the order of
    // printing.
    DareExtras extras = dareExtras(w.gain, w.poles, w.report, A, B, K, parts);
    if (w.gain) out.extras.push_back({"K", std::move(*extras.K), FieldKind::Matrix});
    if (w.poles) out.extras.push_back({"poles", std::move(*extras.poles), FieldKind::Matrix});
    if (!w.report) return;
    out.extras.push_back({"spectral_radius", DenseMatrix(1, 1, extras.spectralRadius), FieldKind::Scalar});
    // With a partition the figures stay a list even for a single subsystem: --N 2 --M 1 gives a
    // one-element JSON array for residual, not a bare number. A reader of the output can thus rely
    // on the shape following from the options, not from the data. Scalar needs exactly one part,
    // since the printers read element 0.
    const FieldKind kind = perSubsystem ? FieldKind::List : FieldKind::Scalar;
    out.extras.push_back({"residual", row(extras.residual), kind});
    out.extras.push_back({"condition", row(extras.condition), kind});
    out.extras.push_back({"refinement_steps", row(extras.refinementSteps), kind});
}

// Solves the whole system as one equation. The gain is computed afterwards from P, and just when
// an extra needs it: the poles are those of A - BK, so they need K even if K itself is not
// printed.
Result dare(const ParsedArgs& parsed)
{
    const bool cross = parsed.has("--cross");
    // --cross is listed just when given, because readInputs treats every listed option as
    // required. The map must outlive the references taken from it below.
    const auto in = readInputs(parsed, cross ? std::vector<std::string>{"--A", "--B", "--Q", "--R", "--cross"}
                                             : std::vector<std::string>{"--A", "--B", "--Q", "--R"});
    const DenseMatrix& A = in.at("--A");
    const DenseMatrix& B = in.at("--B");
    const DenseMatrix& R = in.at("--R");
    DareSolution solution =
        cross ? solveDareReport(A, B, in.at("--Q"), R, in.at("--cross")) : solveDareReport(A, B, in.at("--Q"), R);
    // P is copied, since solution is still needed for the gain and, as the single part, for the
    // report figures.
    Result out{solution.P, {}};
    const Wanted w = wanted(parsed);
    if (w.gain || w.poles) {
        // The gain has to use the same cross term as the solve; without it, K would belong to a
        // different cost than P.
        const DenseMatrix K = cross ? dareGain(A, B, R, solution.P, in.at("--cross")) : dareGain(A, B, R, solution.P);
        addExtras(out, w, A, B, K, {solution}, false);
    }
    return out;
}

// Solves each subsystem's own equation. Unlike dare(), the gain comes back with the solution, and
// the extras get one part per subsystem.
Result local(const ParsedArgs& parsed)
{
    const auto in = readInputs(parsed, {"--A", "--B", "--Q", "--R", "--N", "--M"});
    const DenseMatrix& A = in.at("--A");
    const DenseMatrix& B = in.at("--B");
    // A subsystem owns at least one state but may have no controls, hence the minimum of 1 here
    // and 0 for --M. For example, --N "[2 1]" --M "[1 1]" splits a 3 x 3 A and a 3 x 2 B into two
    // subsystems.
    const std::vector<std::int32_t> N = partitionOption("--N", in.at("--N"), 1);
    const std::vector<std::int32_t> M = partitionOption("--M", in.at("--M"), 0);
    LocalDare solution = solveLocalDare(A, B, in.at("--Q"), in.at("--R"), N, M);
    Result out{solution.P, {}};
    const Wanted w = wanted(parsed);
    if (w.gain || w.poles) addExtras(out, w, A, B, solution.K, solution.subsystems, true);
    return out;
}

// Computes the finite-horizon series, for the whole system or per subsystem, and returns it
// already laid out in P. There are no extras; riccati() has refused the options that ask for them.
Result series(const ParsedArgs& parsed)
{
    const bool local = parsed.has("--N");
    const auto in = readInputs(parsed, local ? std::vector<std::string>{"--A", "--B", "--Q", "--R", "--F", "--N", "--M"}
                                             : std::vector<std::string>{"--A", "--B", "--Q", "--R", "--F"});
    const DenseMatrix& A = in.at("--A");
    const auto horizonText = parsed.last("--horizon");
    // Checked after readInputs, so a missing matrix is reported before a missing horizon.
    if (!horizonText) throw UsageError("missing option '--horizon' (see blocksim riccati --help)");
    const std::int64_t K = seriesHorizon(*horizonText);
    const std::string order = parsed.last("--order").value_or("forward");
    checkSeriesOrder(order);
    std::vector<std::int32_t> N, M;
    if (local) {
        N = partitionOption("--N", in.at("--N"), 1);
        M = partitionOption("--M", in.at("--M"), 0);
    }
    // Must come before either solver call, as its purpose is to refuse a bad size before the long
    // run. K stays 64-bit up to here and is narrowed to int after this check.
    checkSeriesSize(A, local, K, *horizonText);
    if (local) {
        // The local solver does its own layout, so the order goes in as a flag; the whole-system
        // path below gets the samples first and arranges them afterwards.
        return {localSeriesLayout(A, in.at("--B"), in.at("--Q"), in.at("--R"), in.at("--F"), static_cast<int>(K), N, M,
                                  order == "reversed"),
                {}};
    }
    const auto all =
        riccatiDifferenceSeries(A, in.at("--B"), in.at("--Q"), in.at("--R"), in.at("--F"), static_cast<int>(K));
    // checkSeriesOrder has let through two words, so anything but 'forward' is 'reversed'. With n
    // = 2 and K = 3 the result is 2 x 6: forward puts P_1 in columns 1-2 and P_3 = F in columns
    // 5-6, reversed swaps those two.
    return {order == "forward" ? layoutSeriesForward(all) : layoutSeriesReversed(all), {}};
}

// A List prints like a Matrix here, as a literal with one row; the two differ in JSON alone.
std::string literalText(const Field& f, NumberDigits digits)
{
    return f.kind == FieldKind::Scalar ? numberText(f.value.data.at(0), digits) : formatMatrixLiteral(f.value, digits);
}

// A List [1 2] becomes [1, 2], while a Matrix [1 2; 3 4] becomes [[1, 2], [3, 4]]. A one-row
// Matrix keeps both levels of brackets, so K is a list of rows whatever its size.
std::string jsonText(const Field& f, NumberDigits digits)
{
    // JSON has no spelling for infinity or NaN, so these become null; the literal and CSV forms
    // pass them to numberText.
    auto jsonNumber = [digits](double x) { return std::isfinite(x) ? numberText(x, digits) : "null"; };
    if (f.kind == FieldKind::Scalar) return jsonNumber(f.value.data.at(0));
    std::string out = "[";
    if (f.kind == FieldKind::List) {
        for (std::size_t i = 0; i < f.value.data.size(); ++i) out += (i > 0 ? ", " : "") + jsonNumber(f.value.data[i]);
        return out + "]";
    }
    for (std::int32_t r = 0; r < f.value.rows; ++r) {
        // The separator is written before each row but the first, which leaves no trailing comma;
        // the loops over elements do the same.
        out += r > 0 ? ", [" : "[";
        for (std::int32_t c = 0; c < f.value.cols; ++c) out += (c > 0 ? ", " : "") + jsonNumber(f.value.at(r, c));
        out += "]";
    }
    return out + "]";
}

// Builds the whole output as one string, so the caller can check a single write. An unknown format
// would fall through to the literal form; riccati() refuses it beforehand.
std::string render(const std::vector<Field>& fields, const std::string& format, NumberDigits digits)
{
    std::string out;
    if (format == "csv") {
        out = "name,row,column,value\n";
        for (const Field& f : fields) {
            for (std::int32_t r = 0; r < f.value.rows; ++r) {
                for (std::int32_t c = 0; c < f.value.cols; ++c) {
                    // Names go in unquoted, here and in the JSON branch: they are fixed words such
                    // as P and spectral_radius, with nothing to escape. A 1 x 2 gain gives lines
                    // starting with K,1,1, and K,1,2, in that order.
                    out += f.name + "," + std::to_string(r + 1) + "," + std::to_string(c + 1) + "," +
                           numberText(f.value.at(r, c), digits) + "\n";
                }
            }
        }
        return out;
    }
    if (format == "json") {
        out = "{";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out += (i > 0 ? ", \"" : "\"") + fields[i].name + "\": " + jsonText(fields[i], digits);
        }
        return out + "}\n";
    }
    // P alone has no label, so the line can be passed straight back as an option's value. The name
    // is tested as well as the count: with --write and --gain, K is the single field and still
    // prints as 'K = ...'.
    if (fields.size() == 1 && fields[0].name == "P") return formatMatrixLiteral(fields[0].value, digits) + "\n";
    for (const Field& f : fields) out += f.name + " = " + literalText(f, digits) + "\n";
    return out;
}

// The same test as isWorkspaceName, so a name that can be written can also be given to a matrix
// option later. A name failing it would be read there as an expression.
void checkEntryName(const std::string& name)
{
    if (!isIdentifier(name) || isNumberName(name)) {
        throw UsageError("option '--entry': " + quotedForMessage(name) +
                         " is not a workspace name (letters, digits and _, not starting with a digit)");
    }
}

// Before solving: a MAT result needs a good name and must not replace the input file.
void checkMatResult(const MatResultFile& file, const std::string& name, const std::optional<std::string>& model)
{
    checkEntryName(name);
    std::error_code ec;
    // Compares the files themselves, not the spelling of the paths, so a link or a relative path
    // to the model is caught as well. With the error code argument a failed comparison gives false
    // instead of throwing; that is the usual case of an output file that does not exist yet.
    if (model && std::filesystem::equivalent(file.path, *model, ec)) {
        throw UsageError("option '-o': " + quotedForMessage(file.path) +
                         " is the --model file; --write FILE.mat --entry NAME adds P to it and keeps the rest");
    }
}

void writeEntry(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    checkEntryName(name);
    // A NUL would end the name early in C-level file calls, so a different file from the one given
    // would be opened.
    if (path.find('\0') != std::string::npos) throw UsageError("option '--write': bad file name");
    writeWorkspaceEntry(path, name, value);
}

// Checks how the options combine, solves, stores P if asked, then prints what is left. The
// combination checks come first so that a mistake in them costs no file reading or solving, and no
// result is written until the solver has returned.
int riccati(const ParsedArgs& parsed)
{
    if (parsed.has("--help")) {
        std::fputs(kRiccatiUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1 || (parsed.positional[0] != "dare" && parsed.positional[0] != "series")) {
        // A suggestion makes sense for one mistyped word; with none or several, slip stays empty.
        const std::string slip =
            parsed.positional.size() == 1 ? didYouMean(parsed.positional[0], {"dare", "series"}) : "";
        throw UsageError("riccati takes 'dare' or 'series'" + slip + " (see blocksim riccati --help)");
    }
    const bool isDare = parsed.positional[0] == "dare";
    if (isDare) {
        // Options of the other subcommand are refused, not ignored, so nobody takes a result to
        // reflect an option that had no effect.
        for (const char* option : {"--F", "--horizon", "--order"}) {
            if (parsed.has(option)) throw UsageError(std::string("option '") + option + "' is for 'series' only");
        }
    } else {
        for (const char* option : {"--gain", "--poles", "--report", "--cross"}) {
            if (parsed.has(option)) throw UsageError(std::string("option '") + option + "' is for 'dare' only");
        }
    }
    // True when just one of the two is given. The code below relies on this: it tests --N alone
    // and then reads both.
    if (parsed.has("--N") != parsed.has("--M")) throw UsageError("options '--N' and '--M' go together");
    if (parsed.has("--cross") && parsed.has("--N")) {
        throw UsageError("option '--cross' is for the whole system's 'dare', not with '--N' and '--M'");
    }
    const std::string format = parsed.last("--format").value_or("literal");
    // Checked even when nothing will be printed, as with --write and no extras, so that a typo
    // never goes unnoticed.
    if (format != "literal" && format != "csv" && format != "json") {
        throw UsageError("option '--format' must be 'literal', 'csv' or 'json', got " + quotedForMessage(format));
    }
    const NumberDigits digits = digitsOption(parsed);
    const std::optional<MatResultFile> matFile = matResultFile(parsed);
    if (matFile && parsed.has("--write")) throw UsageError("options '-o' and '--write' exclude each other");
    // --write and --entry need each other, while with -o the entry name is optional. So --entry
    // alone is refused, and so is --write alone.
    if (parsed.has("--write") != parsed.has("--entry") && !matFile) {
        throw UsageError("options '--write' and '--entry' go together");
    }
    // The default matters for -o alone, since --write has already been refused without --entry.
    const std::string entry = parsed.last("--entry").value_or("P");
    if (matFile) checkMatResult(*matFile, entry, parsed.last("--model"));
    // series() looks at --N itself, so the partition test here concerns dare alone.
    const Result result = !isDare ? series(parsed) : parsed.has("--N") ? local(parsed) : dare(parsed);
    // P goes to exactly one place: a new MAT file, a variable of an existing one, a model's
    // workspace entry or, failing these, the printed fields.
    std::vector<Field> printed;
    if (matFile) {
        writeMatResult(*matFile, entry, result.P);
    } else if (parsed.has("--write") && hasMatExtension(*parsed.last("--write"))) {
        checkEntryName(entry);
        putMatResult(*parsed.last("--write"), entry, result.P);
    } else if (parsed.has("--write")) {
        writeEntry(*parsed.last("--write"), *parsed.last("--entry"), result.P);
    } else {
        printed.push_back({"P", result.P, FieldKind::Matrix});
    }
    printed.insert(printed.end(), result.extras.begin(), result.extras.end());
    // With P stored and no extras there is nothing to say. Returning here also keeps render from
    // printing an empty JSON object or a lone CSV header.
    if (printed.empty()) return 0;
    const std::string text = render(printed, format, digits);
    // The flush is part of the check: stdout is buffered, so a full disk or a failed device may
    // show up there and not in fwrite. Without it the command could report success for output that
    // was lost.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        throw UsageError("writing the result failed");
    }
    return 0;
}

}  // namespace

// Failures leave as exceptions for the caller to turn into a message and exit status; a normal
// return is 0.
int riccatiCommand(const std::vector<std::string>& args)
{
    return riccati(parseArgs(args, kRiccatiOptions));
}

}  // namespace blocksim::cli
