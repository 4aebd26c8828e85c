// blocksim riccati: Riccati solutions printed as literals or written into a model file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/message_text.h"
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

std::string quoted(const std::string& text) { return "'" + printableForMessage(text) + "'"; }

bool isNumberName(const std::string& s) { return s == "Inf" || s == "inf" || s == "NaN" || s == "nan"; }

DenseMatrix matrixOption(const ParsedArgs& parsed, const std::string& option, const std::optional<Model>& model)
{
    const auto text = parsed.last(option);
    if (!text) throw UsageError("missing option '" + option + "' (see blocksim riccati --help)");
    if (isIdentifier(*text) && !isNumberName(*text)) {
        if (!model) {
            throw UsageError("option '" + option + "': " + quoted(*text) +
                             " is not a matrix literal (workspace names need --model FILE)");
        }
        const auto found = model->workspace.find(*text);
        if (found == model->workspace.end()) {
            throw UsageError("option '" + option + "': no workspace entry " + quoted(*text) + " in " +
                             quoted(model->file));
        }
        return found->second;
    }
    try {
        return parseMatrixLiteral(*text);
    } catch (const LiteralError& e) {
        throw UsageError("option '" + option + "': bad matrix literal " + quoted(*text) + ": " + e.what());
    }
}

std::string numberText(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

DenseMatrix dare(const ParsedArgs& parsed, const std::optional<Model>& model)
{
    const DenseMatrix A = matrixOption(parsed, "--A", model);
    const DenseMatrix B = matrixOption(parsed, "--B", model);
    const DenseMatrix Q = matrixOption(parsed, "--Q", model);
    const DenseMatrix R = matrixOption(parsed, "--R", model);
    DenseMatrix P = solveDare(A, B, Q, R);
    // The solver's own checks do not bound the residual; a poorly conditioned
    // problem must not hand a wrong P to a model.
    const double residual = dareResidual(A, B, Q, R, P);
    if (!(residual < 1e-8)) {
        throw UsageError("the computed Riccati solution is not accurate (relative residual " + numberText(residual) +
                         ", needs < 1e-8): the problem is too poorly conditioned");
    }
    const double radius = closedLoopSpectralRadius(A, B, R, P);
    if (!(radius < 1.0)) {
        throw UsageError("the computed Riccati solution does not stabilise the closed loop (spectral radius " +
                         numberText(radius) + ")");
    }
    return P;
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
        throw UsageError("option '--order' must be 'forward' or 'reversed', got " + quoted(order));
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

// ---- editing one workspace entry of a model file, line by line ----

struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\n", "\r\n" or "" for a last line without one
};

std::vector<Line> splitLines(const std::string& bytes)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t nl = bytes.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back({bytes.substr(start), ""});
            break;
        }
        std::size_t end = nl;
        if (end > start && bytes[end - 1] == '\r') --end;
        lines.push_back({bytes.substr(start, end - start), bytes.substr(end, nl + 1 - end)});
        start = nl + 1;
    }
    return lines;
}

std::size_t indentOf(const std::string& s)
{
    std::size_t k = 0;
    while (k < s.size() && s[k] == ' ') ++k;
    return k;
}

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

bool isComment(const std::string& s)
{
    const std::size_t k = s.find_first_not_of(" \t");
    return k != std::string::npos && s[k] == '#';
}

bool isContent(const std::string& s) { return !isBlank(s) && !isComment(s); }

// The key of the mapping entry that line `s` starts (after its indentation), plain
// or quoted, and the position just after its ':'; nothing when it starts none.
struct KeyLine {
    std::string key;
    std::size_t afterColon = 0;
};

std::optional<KeyLine> keyLine(const std::string& s)
{
    const std::size_t in = indentOf(s);
    if (in == s.size()) return std::nullopt;
    std::size_t k = in;
    std::string key;
    if (s[k] == '"' || s[k] == '\'') {
        const std::size_t close = s.find(s[k], k + 1);
        if (close == std::string::npos) return std::nullopt;
        key = s.substr(k + 1, close - k - 1);
        k = close + 1;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
        if (k == s.size() || s[k] != ':') return std::nullopt;
    } else {
        for (; k < s.size(); ++k) {
            if (s[k] == ':' && (k + 1 == s.size() || s[k + 1] == ' ' || s[k + 1] == '\t')) break;
            if (s[k] == '#' && k > in && s[k - 1] == ' ') return std::nullopt;
        }
        if (k == s.size()) return std::nullopt;
        key = s.substr(in, k - in);
        key.erase(key.find_last_not_of(" \t") + 1);
    }
    if (k + 1 < s.size() && s[k + 1] != ' ' && s[k + 1] != '\t') return std::nullopt;
    return KeyLine{key, k + 1};
}

// The value text after a key (comment stripped, trimmed) and the comment, if any.
struct AfterKey {
    std::string value;
    std::string comment;
};

AfterKey splitComment(const std::string& rest)
{
    char quote = 0;
    std::size_t cut = rest.size();
    for (std::size_t k = 0; k < rest.size(); ++k) {
        const char ch = rest[k];
        if (quote == '"' && ch == '\\') {
            ++k;
        } else if (quote != 0) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '#' && (k == 0 || rest[k - 1] == ' ' || rest[k - 1] == '\t')) {
            cut = k;
            break;
        }
    }
    AfterKey out;
    out.comment = rest.substr(cut);
    const std::string value = rest.substr(0, cut);
    const std::size_t b = value.find_first_not_of(" \t");
    if (b != std::string::npos) out.value = value.substr(b, value.find_last_not_of(" \t") + 1 - b);
    return out;
}

// Index of the last line of the value that starts on key line `at` (indent
// `indent`); blank and comment lines after it are not part of it.
std::size_t valueEnd(const std::vector<Line>& lines, std::size_t at, std::size_t afterColon, std::size_t indent,
                     std::size_t limit)
{
    const std::string value = splitComment(lines[at].text.substr(afterColon)).value;
    const bool blockScalar = !value.empty() && (value[0] == '|' || value[0] == '>');
    std::size_t last = at;
    for (std::size_t j = at + 1; j < limit; ++j) {
        const std::string& s = lines[j].text;
        if (isBlank(s)) continue;
        const std::size_t in = indentOf(s);
        if (blockScalar) {
            if (in <= indent) break;
            last = j;
            continue;
        }
        if (isComment(s)) {
            if (in <= indent) break;
            continue;
        }
        // A block sequence may sit at its key's own indentation.
        const bool sequenceItem = value.empty() && in == indent && s[in] == '-' &&
                                  (in + 1 == s.size() || s[in + 1] == ' ');
        if (in > indent || sequenceItem) {
            last = j;
            continue;
        }
        break;
    }
    return last;
}

std::string editWorkspace(const std::string& path, const std::string& bytes, const std::string& name,
                          const std::string& literal)
{
    std::vector<Line> lines = splitLines(bytes);
    std::string eol = "\n";
    for (const Line& l : lines) {
        if (!l.eol.empty()) {
            eol = l.eol;
            break;
        }
    }
    for (const Line& l : lines) {
        if (!isContent(l.text)) continue;
        const std::string t = l.text.substr(indentOf(l.text));
        if (t[0] == '{' || t[0] == '[') {
            throw UsageError("cannot write into " + quoted(path) +
                             ": it is written in flow style (JSON); --write edits block-style YAML only");
        }
        break;
    }
    const std::string valueLine = "\"" + literal + "\"";

    std::size_t ws = lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& s = lines[k].text;
        const auto key = isContent(s) && indentOf(s) == 0 ? keyLine(s) : std::nullopt;
        if (key && key->key == "workspace") {
            ws = k;
            break;
        }
    }
    if (ws == lines.size()) {
        if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
        lines.push_back({"workspace:", eol});
        lines.push_back({"  " + name + ": " + valueLine, eol});
    } else {
        if (!splitComment(lines[ws].text.substr(keyLine(lines[ws].text)->afterColon)).value.empty()) {
            throw UsageError("cannot write into " + quoted(path) +
                             ": its workspace is written on one line; put each entry on a line of its own");
        }
        std::size_t end = ws + 1;
        while (end < lines.size() && !(isContent(lines[end].text) && indentOf(lines[end].text) == 0)) ++end;
        std::size_t indent = 0;
        std::size_t insertAt = ws + 1;
        bool replaced = false;
        for (std::size_t k = ws + 1; k < end; ++k) {
            const std::string& s = lines[k].text;
            if (!isContent(s)) continue;
            const std::size_t in = indentOf(s);
            if (indent == 0) indent = in;
            const auto key = keyLine(s);
            const std::size_t last = valueEnd(lines, k, key ? key->afterColon : s.size(), in, end);
            if (key && key->key == name && in == indent) {
                const std::string comment = splitComment(s.substr(key->afterColon)).comment;
                lines[k].text = s.substr(0, key->afterColon) + " " + valueLine + (comment.empty() ? "" : " " + comment);
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k + 1),
                            lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
                replaced = true;
                break;
            }
            insertAt = last + 1;
            k = last;
        }
        if (!replaced) {
            if (lines[insertAt - 1].eol.empty()) lines[insertAt - 1].eol = eol;
            const std::string pad(indent == 0 ? 2 : indent, ' ');
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), Line{pad + name + ": " + valueLine, eol});
        }
    }
    std::string out;
    for (const Line& l : lines) out += l.text + l.eol;
    return out;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read model file " + quoted(path) + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw UsageError("cannot read model file " + quoted(path));
    return bytes;
}

// Replaces the file at `target` whole, so a reader never sees half of it.
void replaceFile(const std::string& target, const std::string& bytes, mode_t mode)
{
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string temp = dir + "/.blocksim-write-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw UsageError("cannot write into " + quoted(dir) + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = fchmod(fd, mode & 07777) == 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int savedErrno = errno;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = ok ? errno : savedErrno;
        unlink(temp.c_str());
        throw UsageError("cannot write " + quoted(target) + ": " + std::strerror(err));
    }
}

bool sameBits(const DenseMatrix& a, const DenseMatrix& b)
{
    return a.rows == b.rows && a.cols == b.cols &&
           (a.data.empty() || std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0);
}

void writeEntry(const std::string& path, const std::string& name, const DenseMatrix& value)
{
    if (!isIdentifier(name) || isNumberName(name)) {
        throw UsageError("option '--entry': " + quoted(name) +
                         " is not a workspace name (letters, digits and _, not starting with a digit)");
    }
    if (path.find('\0') != std::string::npos) throw UsageError("option '--write': bad file name");
    // Write through a symbolic link to the file it names rather than replacing the link.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw UsageError("cannot read model file " + quoted(path) + ": " + std::strerror(errno));
    const std::string target = resolved;
    std::free(resolved);
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw UsageError("cannot write into " + quoted(path) + ": not a regular file");
    }
    const std::string original = readAll(target);
    replaceFile(target, editWorkspace(path, original, name, formatMatrixLiteral(value)), st.st_mode);
    std::string problem;
    try {
        const Model back = loadModelFile(path);
        const auto found = back.workspace.find(name);
        if (found == back.workspace.end() || !sameBits(found->second, value)) {
            problem = "workspace entry " + quoted(name) + " did not read back as written";
        }
    } catch (const ModelError& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        replaceFile(target, original, st.st_mode);
        throw UsageError(quoted(path) + " left unchanged: with the entry written it would not load: " + problem);
    }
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
    try {
        return riccati(parseArgs(args, kRiccatiOptions));
    } catch (const std::exception& e) {
        // Usage, model, literal and Riccati errors alike: one line, status 2.
        printError(e.what());
        return 2;
    }
}

}  // namespace blocksim::cli
