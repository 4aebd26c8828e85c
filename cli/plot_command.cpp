// blocksim plot: a run's CSV drawn by gnuplot, which gets its script (data
// included) on standard input and is started without a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/csv.h"
#include "engine/files.h"
#include "engine/model/message_text.h"

extern char** environ;

namespace blocksim::cli {
namespace {

const char* const kPlotUsage =
    "usage:\n"
    "  blocksim plot RUN.csv -o FILE.svg|FILE.png|FILE.pdf [--panel REF...]... [--signals REF...]\n"
    "                [--title TEXT] [--ylabel TEXT]... [--steps | --lines]\n"
    "  blocksim plot --help\n"
    "\n"
    "Draws the columns of a CSV written by blocksim run against time with gnuplot.\n"
    "  -o, --output, --output-file FILE   the picture: .svg, .png or .pdf by its extension\n"
    "  --panel REF...     one panel (its own y axis) with these columns: every word\n"
    "                     after --panel up to the next option is one REF. Give\n"
    "                     --panel again for each further panel, top to bottom.\n"
    "  --signals REF...   the columns of a single panel; --signals may be given again\n"
    "                     to add to it. Not together with --panel.\n"
    "                     REF selects all columns REF[0], REF[1], ... (name and name:0\n"
    "                     are the same signal, and a log name such as u1 works too),\n"
    "                     or is one header cell such as x[2]. Default: every column.\n"
    "  --title TEXT       a title above the plot\n"
    "  --ylabel TEXT      the y-axis label of the next panel (first, second, ...)\n"
    "  --steps            draw each value held until the next sample (stairs)\n"
    "  --lines            draw straight lines between the samples\n"
    "                     Default: stairs when the times are consecutive whole numbers,\n"
    "                     as blocksim run writes them, else lines.\n"
    "NaN, Inf and -Inf values leave gaps in the lines.\n"
    "Give RUN.csv before --panel or --signals (or after --). Needs gnuplot on PATH.\n"
    "Exit status: 0 success, 2 a usage or input error, or gnuplot failing.\n";

const char* const kGnuplotMissing = "gnuplot not found; install Debian's gnuplot-nox (apt-get install gnuplot-nox)";

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- the CSV ----

CsvTable readCsvTable(const std::string& path)
{
    std::string bytes;
    std::string error;
    if (!readWholeFile(path, bytes, error)) throw UsageError("cannot read " + quotedForMessage(path) + ": " + error);
    const std::string where = printableForMessage(path, 200);
    auto fail = [&where](std::size_t line, const std::string& message) {
        throw UsageError(where + ":" + std::to_string(line) + ": " + message);
    };
    CsvTable csv;
    try {
        csv = parseRunCsv(bytes);
    } catch (const CsvError& e) {
        fail(e.line(), e.message());
    }
    if (csv.header.empty()) fail(1, "empty file, expected a header starting with 'time'");
    if (csv.header.size() == 1) fail(1, "no signal columns besides time");
    if (csv.rows.empty()) fail(1, "no data rows after the header");
    return csv;
}

// ---- which columns ----

// Header cell `cell` is REF[e] for some element index e.
bool isElementOf(const std::string& cell, const std::string& ref)
{
    if (cell.size() < ref.size() + 3 || !startsWith(cell, ref) || cell[ref.size()] != '[' || cell.back() != ']') {
        return false;
    }
    const auto digits = std::string_view(cell).substr(ref.size() + 1, cell.size() - ref.size() - 2);
    return std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::vector<std::size_t> selectColumns(const CsvTable& csv, const std::vector<std::string>& refs)
{
    std::vector<std::size_t> picked;
    if (refs.empty()) {
        for (std::size_t c = 1; c < csv.header.size(); ++c) picked.push_back(c);
        return picked;
    }
    std::set<std::size_t> seen;
    std::vector<std::string> unknown;
    for (const std::string& ref : refs) {
        if (ref == "time") throw UsageError("'time' is the x axis; --signals names the columns drawn against it");
        // "name" and "name:0" name the same port, whichever the log wrote.
        std::vector<std::string> spellings{ref};
        if (ref.find(':') == std::string::npos) spellings.push_back(ref + ":0");
        if (ref.size() > 2 && ref.compare(ref.size() - 2, 2, ":0") == 0)
            spellings.push_back(ref.substr(0, ref.size() - 2));
        bool found = false;
        for (const std::string& spelled : spellings) {
            for (std::size_t c = 1; c < csv.header.size() && !found; ++c) {
                found = csv.header[c] == spelled || isElementOf(csv.header[c], spelled);
            }
            if (!found) continue;
            for (std::size_t c = 1; c < csv.header.size(); ++c) {
                if ((csv.header[c] == spelled || isElementOf(csv.header[c], spelled)) && seen.insert(c).second) {
                    picked.push_back(c);
                }
            }
            break;
        }
        if (!found) unknown.push_back(quotedForMessage(ref));
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
        throw UsageError("unknown signal" + std::string(unknown.size() > 1 ? "s " : " ") + list +
                         " (not in the CSV header)");
    }
    return picked;
}

// ---- gnuplot ----

// A gnuplot single-quoted string: only ' is special, written ''.
std::string gnuplotString(const std::string& text)
{
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

void appendNumber(std::string& out, double v)
{
    // gnuplot leaves NaN points out; infinite ones cannot be drawn either.
    if (!std::isfinite(v)) {
        out += "NaN";
        return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

// Okabe and Ito's colour-blind-safe set without its yellow, which fades on white.
const char* const kColours[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000", "#999999"};

struct Panel {
    std::vector<std::size_t> columns;
    std::string ylabel;  // empty: none
};

struct PlotLook {
    std::string title;  // empty: none
    bool steps = true;
};

// Sample hits: whole-number times one apart, which is what blocksim run writes.
bool isSampleHitData(const CsvTable& csv)
{
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double t = csv.rows[r][0];
        if (!std::isfinite(t) || t != std::floor(t)) return false;
        if (r > 0 && t != csv.rows[r - 1][0] + 1.0) return false;
    }
    return true;
}

std::string terminalLine(const std::string& terminal, std::size_t panels)
{
    const std::size_t height = std::max<std::size_t>(540, 120 + 280 * panels);
    if (terminal == "pdfcairo") {
        // 96 pixels to the inch, as the other terminals are sized.
        char size[64];
        std::snprintf(size, sizeof size, "size 10in,%.3fin", static_cast<double>(height) / 96.0);
        return "set terminal pdfcairo " + std::string(size) + " noenhanced background rgb 'white'\n";
    }
    const std::string background = terminal == "png" ? "background '#ffffff'" : "background rgb 'white'";
    return "set terminal " + terminal + " size 960," + std::to_string(height) + " noenhanced " + background + "\n";
}

std::string buildScript(const CsvTable& csv, const std::vector<Panel>& panels, const PlotLook& look,
                        const std::string& terminal, const std::string& output)
{
    std::string s = terminalLine(terminal, panels.size());
    s += "set output " + gnuplotString(output) + "\n";
    std::size_t k = 0;
    for (const char* colour : kColours) {
        s += "set linetype " + std::to_string(++k) + " linecolor rgb '" + colour + "' linewidth 2 pointtype 7\n";
    }
    s += "set linetype cycle " + std::to_string(k) + "\n";
    // Fixed side margins keep the panels' time axes aligned whatever their keys hold.
    s += "set grid\nset key outside right top Left reverse\nset lmargin at screen 0.09\nset rmargin at screen 0.76\n";
    if (csv.rows.size() >= 2) s += "set autoscale xfix\n";  // the time axis ends at the data, not a round number
    std::vector<std::size_t> columns;
    for (const Panel& p : panels) columns.insert(columns.end(), p.columns.begin(), p.columns.end());
    s += "$data << EOD\n";
    for (const auto& row : csv.rows) {
        appendNumber(s, row[0]);
        for (std::size_t c : columns) {
            s += ' ';
            appendNumber(s, row[c]);
        }
        s += '\n';
    }
    // Stairs hold each value until the next sample, so the last one gets its step too.
    const std::size_t n = csv.rows.size();
    if (look.steps && n >= 2 && std::isfinite(csv.rows[n - 1][0] - csv.rows[n - 2][0])) {
        appendNumber(s, csv.rows[n - 1][0] + (csv.rows[n - 1][0] - csv.rows[n - 2][0]));
        for (std::size_t c : columns) {
            s += ' ';
            appendNumber(s, csv.rows[n - 1][c]);
        }
        s += '\n';
    }
    s += "EOD\n";
    s += "set multiplot layout " + std::to_string(panels.size()) + ",1";
    if (!look.title.empty()) s += " title " + gnuplotString(look.title);
    s += "\n";
    const char* style = csv.rows.size() == 1 ? "points" : look.steps ? "steps" : "lines";
    std::size_t dataColumn = 2;
    for (std::size_t p = 0; p < panels.size(); ++p) {
        s += panels[p].ylabel.empty() ? "unset ylabel\n" : "set ylabel " + gnuplotString(panels[p].ylabel) + "\n";
        s += p + 1 == panels.size() ? "set xlabel 'time'\n" : "unset xlabel\n";
        s += "plot ";
        for (std::size_t i = 0; i < panels[p].columns.size(); ++i) {
            if (i > 0) s += ", \\\n     ";
            s += "$data using 1:" + std::to_string(dataColumn++) + " with " + style + " linetype " +
                 std::to_string(i + 1) + " title " + gnuplotString(csv.header[panels[p].columns[i]]);
        }
        s += "\n";
    }
    s += "unset multiplot\nunset output\n";
    return s;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct Pipe {
    Fd read, write;
};

Pipe makePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw UsageError(std::string("cannot make a pipe: ") + std::strerror(errno));
    Pipe p;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return p;
}

Fd openDevNull(int flags)
{
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) throw UsageError(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return Fd(fd);
}

// Starts gnuplot with `args`; the child's standard input and output become
// `stdinFd` and `stdoutFd` and SIGPIPE is back to its default there.
pid_t startGnuplot(const std::vector<std::string>& args, int stdinFd, int stdoutFd, int stderrFd)
{
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), stdinFd, 0);
    posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), stderrFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string program = "gnuplot";
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "gnuplot", actions.get(), &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc == ENOENT) throw UsageError(kGnuplotMissing);
    if (rc != 0) throw UsageError(std::string("cannot run gnuplot: ") + std::strerror(rc));
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string describeFailure(int status)
{
    if (status < 0) return "gnuplot failed (its exit status is lost)";
    if (WIFEXITED(status)) return "gnuplot failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (WIFSIGNALED(status)) return "gnuplot was ended by signal " + std::to_string(WTERMSIG(status));
    return "gnuplot failed";
}

// Whether this gnuplot has terminal `name`: the cairo ones draw better than the
// plain png terminal but are not in every build.
bool hasTerminal(const std::string& name)
{
    Pipe out = makePipe();
    const Fd none = openDevNull(O_RDONLY);
    const pid_t pid = startGnuplot({"-e", "set terminal"}, none.get(), out.write.get(), out.write.get());
    out.write.reset();
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = read(out.read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    waitFor(pid);
    std::size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
        const std::size_t after = at + name.size();
        const bool before = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1]));
        if (before && (after == text.size() || std::isspace(static_cast<unsigned char>(text[after])))) return true;
        at = after;
    }
    return false;
}

void runGnuplot(const std::string& script)
{
    Pipe in = makePipe();
    // gnuplot goes on after an error, and one in 'set output' sends the picture
    // to its standard output: that must reach neither our output nor the terminal.
    const Fd sink = openDevNull(O_WRONLY);
    const pid_t pid = startGnuplot({}, in.read.get(), sink.get(), STDERR_FILENO);
    in.read.reset();
    // A gnuplot that dies early must show up as its exit status, not kill us.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    std::size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = write(in.write.get(), script.data() + done, script.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    in.write.reset();
    sigaction(SIGPIPE, &previous, nullptr);
    const int status = waitFor(pid);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw UsageError(describeFailure(status));
    if (done < script.size()) throw UsageError("gnuplot stopped reading its script");
}

std::string lowered(std::string s)
{
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

struct RefLists {
    std::vector<std::string> signals;              // every --signals word: one panel
    std::vector<std::vector<std::string>> panels;  // one list per --panel
};

// `--signals` and `--panel` take every following word up to the next option; the
// rest goes to the common parser.
std::vector<std::string> takeRefLists(const std::vector<std::string>& args, RefLists& lists)
{
    static const std::set<std::string> kWithValue = {"-o", "--output", "--output-file", "--title", "--ylabel"};
    std::vector<std::string> rest;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
            break;
        }
        for (const std::string option : {"--signals", "--panel"}) {
            if (a != option && !startsWith(a, option + "=")) continue;
            std::vector<std::string> words;
            if (a != option) words.push_back(a.substr(option.size() + 1));
            while (k + 1 < args.size() && !startsWith(args[k + 1], "-")) words.push_back(args[++k]);
            if (words.empty() ||
                std::any_of(words.begin(), words.end(), [](const std::string& r) { return r.empty(); })) {
                throw UsageError("option '" + option + "' needs one or more signal names");
            }
            if (option == "--panel") {
                lists.panels.push_back(std::move(words));
            } else {
                lists.signals.insert(lists.signals.end(), words.begin(), words.end());
            }
            break;
        }
        if (a == "--signals" || startsWith(a, "--signals=") || a == "--panel" || startsWith(a, "--panel=")) continue;
        rest.push_back(a);
        // Keep an option's value with it, even one that looks like a file name.
        if (kWithValue.count(a) != 0 && k + 1 < args.size()) rest.push_back(args[++k]);
    }
    return rest;
}

// Text that goes into the gnuplot script: a line break there would end the command.
std::string scriptText(const std::string& option, const std::string& text)
{
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
            throw UsageError("option '" + option + "': " + quotedForMessage(text) +
                             " holds a control character (a line break?), which a label cannot take");
        }
    }
    return text;
}

const std::vector<OptionSpec> kPlotOptions = {
    {{"--output", "-o", "--output-file"}, true, false},
    {{"--title"}, true, false},
    {{"--ylabel"}, true, true},
    {{"--steps"}, false, false},
    {{"--lines"}, false, false},
    {{"--help", "-h"}, false, false},
    // Taken out by takeRefLists before parsing; listed so a slip of them is suggested.
    {{"--panel"}, true, true},
    {{"--signals"}, true, true},
};

int plot(const std::vector<std::string>& args)
{
    RefLists lists;
    const ParsedArgs parsed = parseArgs(takeRefLists(args, lists), kPlotOptions);
    if (parsed.has("--help")) {
        std::fputs(kPlotUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1) throw UsageError("plot takes one CSV file (see blocksim plot --help)");
    const auto output = parsed.last("--output");
    if (!output) throw UsageError("missing option '--output' (-o FILE.svg, FILE.png or FILE.pdf)");
    if (output->find('\n') != std::string::npos || output->find('\r') != std::string::npos ||
        output->find('\0') != std::string::npos) {
        throw UsageError("option '--output': the file name holds a line break or NUL, which gnuplot cannot take");
    }
    const std::size_t dot = output->rfind('.');
    const std::size_t slash = output->rfind('/');
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : lowered(output->substr(dot));
    if (extension != ".svg" && extension != ".png" && extension != ".pdf") {
        throw UsageError("option '--output': " + quotedForMessage(*output) + " must end in .svg, .png or .pdf");
    }
    if (!lists.signals.empty() && !lists.panels.empty()) {
        throw UsageError("give the columns with --panel or with --signals, not both");
    }
    if (parsed.has("--steps") && parsed.has("--lines")) throw UsageError("give --steps or --lines, not both");
    PlotLook look;
    if (const auto title = parsed.last("--title")) look.title = scriptText("--title", *title);
    const std::vector<std::string> ylabels = parsed.all("--ylabel");

    const CsvTable csv = readCsvTable(parsed.positional.front());
    if (lists.panels.empty()) lists.panels.push_back(lists.signals);
    if (ylabels.size() > lists.panels.size()) {
        throw UsageError(std::to_string(ylabels.size()) + " --ylabel options for " +
                         std::to_string(lists.panels.size()) + (lists.panels.size() == 1 ? " panel" : " panels"));
    }
    std::vector<Panel> panels;
    for (std::size_t p = 0; p < lists.panels.size(); ++p) {
        Panel panel;
        panel.columns = selectColumns(csv, lists.panels[p]);
        if (p < ylabels.size()) panel.ylabel = scriptText("--ylabel", ylabels[p]);
        panels.push_back(std::move(panel));
    }
    look.steps = parsed.has("--steps") || (!parsed.has("--lines") && isSampleHitData(csv));

    std::string terminal = "svg";
    if (extension == ".png") terminal = hasTerminal("pngcairo") ? "pngcairo" : "png";
    if (extension == ".pdf") {
        if (!hasTerminal("pdfcairo")) {
            throw UsageError("this gnuplot cannot write PDF (it has no pdfcairo terminal); install Debian's "
                             "gnuplot-nox");
        }
        terminal = "pdfcairo";
    }
    runGnuplot(buildScript(csv, panels, look, terminal, *output));
    struct stat st {};
    if (stat(output->c_str(), &st) != 0 || st.st_size == 0) {
        throw UsageError("gnuplot wrote nothing to " + quotedForMessage(*output));
    }
    return 0;
}

}  // namespace

int plotCommand(const std::vector<std::string>& args)
{
    return plot(args);
}

}  // namespace blocksim::cli
