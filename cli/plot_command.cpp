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
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/model/csv.h"
#include "engine/base/files.h"
#include "engine/model/matrix_literal.h"
#include "engine/base/message_text.h"
#include "engine/base/number_text.h"

// Declared by hand because POSIX asks programs to do so; it hands our environment to the gnuplot
// process.
extern char** environ;

namespace blocksim::cli {
namespace {

// The defaults stated here live in PlotLook, terminalLine and isSampleHitData, and the rules for
// --panel and --signals in takeRefLists. A change there has to be repeated in this text.
const char* const kPlotUsage =
    "usage:\n"
    "  blocksim plot DATA.csv -o FILE.svg|FILE.png|FILE.pdf [--panel REF...]... [--signals REF...]\n"
    "                [--x COLUMN] [--title TEXT] [--xlabel TEXT] [--ylabel TEXT]... [--steps | --lines]\n"
    "                [--logy] [--size W,H] [--font NAME,SIZE] [--legend POSITION]\n"
    "  blocksim plot --help\n"
    "\n"
    "Draws the columns of a CSV (as blocksim run writes it, or any CSV of numbers\n"
    "under a header, such as a coordinate --history) against its first column with gnuplot.\n"
    "  -o, --output, --output-file FILE   the picture: .svg, .png or .pdf by its extension\n"
    "  --panel REF...     one panel (its own y axis) with these columns: every word\n"
    "                     after --panel up to the next option is one REF. Give\n"
    "                     --panel again for each further panel, top to bottom.\n"
    "  --signals REF...   the columns of a single panel; --signals may be given again\n"
    "                     to add to it. Not together with --panel.\n"
    "                     REF selects all columns REF[0], REF[1], ... (name and name:0\n"
    "                     are the same signal, and a log name such as u1 works too),\n"
    "                     or is one header cell such as x[2]. Default: every column.\n"
    "  --x COLUMN         the header cell of the x axis (default: the first column)\n"
    "  --title TEXT       a title above the plot\n"
    "  --xlabel TEXT      the x-axis label (default: the x column's name)\n"
    "  --ylabel TEXT      the y-axis label of the next panel (first, second, ...)\n"
    "  --steps            draw each value held until the next sample (stairs)\n"
    "  --lines            draw straight lines between the samples\n"
    "                     Default: stairs when the x values are consecutive whole\n"
    "                     numbers, as blocksim run writes its times, else lines.\n"
    "  --logy             a logarithmic y axis; values <= 0 leave gaps\n"
    "  --size W,H         the picture's size in pixels (PDF: at 96 per inch); default\n"
    "                     960 wide, 540 or 280 per panel high\n"
    "  --font NAME,SIZE   the font of every text, e.g. 'Helvetica,11'\n"
    "  --legend POSITION  right (default: beside each panel, aligned), below, top-left,\n"
    "                     top-right, bottom-left, bottom-right (inside) or none\n"
    "Each panel gives its columns distinct colours; a column named like another\n"
    "plus '_' and a suffix (x_feedback[0] after x[0]) takes its colour, dashed.\n"
    "The y axis spans the panel's values with a margin, so a value on a plateau\n"
    "is never hidden under the frame.\n"
    "NaN, Inf and -Inf values leave gaps in the lines.\n"
    "Give DATA.csv before --panel or --signals (or after --). Needs gnuplot on PATH.\n"
    "Exit status: 0 success, 2 a usage or input error, or gnuplot failing.\n";

const char* const kGnuplotMissing = "gnuplot not found; install Debian's gnuplot-nox (apt-get install gnuplot-nox)";

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- the CSV ----

bool isNumberCell(const std::string& cell)
{
    // Uses the literal parser of the engine, so a header cell counts as a number exactly when that
    // parser accepts it.
    return parseLiteralNumber(cell).has_value();
}

// Reads and parses the whole file and refuses tables that cannot be plotted. On return there are
// at least two header cells and at least one row, which the later steps rely on when they index
// the header and the rows without checking.
CsvTable readCsvTable(const std::string& path)
{
    std::string bytes;
    std::string error;
    if (!readWholeFile(path, bytes, error)) throw UsageError("cannot read " + quotedForMessage(path) + ": " + error);
    const std::string where = printableForMessage(path, 200);
    // Throws on each call, so the code after a failed check is not reached. The line number gives
    // messages the FILE:LINE form.
    auto fail = [&where](std::size_t line, const std::string& message) {
        throw UsageError(where + ":" + std::to_string(line) + ": " + message);
    };
    CsvTable csv;
    try {
        csv = parseCsvTable(bytes);
    } catch (const CsvError& e) {
        fail(e.line(), e.message());
    }
    // Has to come before the all_of test, which is true for an empty range and would report a row
    // of numbers.
    if (csv.header.empty()) fail(1, "empty file, expected a header of column names such as time,x[0],...");
    // A file without its header would lose its first row to it, silently.
    if (std::all_of(csv.header.begin(), csv.header.end(), isNumberCell)) {
        // One cell that is not a number is enough to pass as a header, so "time,1,2" is accepted.
        fail(1, "expected a header of column names such as time,x[0],..., got a row of numbers");
    }
    if (csv.header.size() == 1) fail(1, "no columns to draw besides " + quotedForMessage(csv.header[0]));
    if (csv.rows.empty()) fail(1, "no data rows after the header");
    return csv;
}

// Returns a column index. The match is exact, the first of several equal cells wins, and no name
// means column 0.
std::size_t xColumn(const CsvTable& csv, const std::optional<std::string>& name)
{
    if (!name) return 0;
    for (std::size_t c = 0; c < csv.header.size(); ++c) {
        if (csv.header[c] == *name) return c;
    }
    throw UsageError("option '--x': no column " + quotedForMessage(*name) + " in the CSV header" +
                     didYouMean(*name, csv.header));
}

// ---- which columns ----

// Header cell `cell` is REF[e] for some element index e.
bool isElementOf(const std::string& cell, const std::string& ref)
{
    // The 3 covers '[', at least one digit and ']': for ref "x" the shortest match is "x[0]", and
    // "x[]" is refused by its length.
    if (cell.size() < ref.size() + 3 || !startsWith(cell, ref) || cell[ref.size()] != '[' || cell.back() != ']') {
        return false;
    }
    // For cell "x[12]" and ref "x" this takes 5 - 1 - 2 = 2 characters from position 2, which is
    // "12".
    const auto digits = std::string_view(cell).substr(ref.size() + 1, cell.size() - ref.size() - 2);
    return std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Resolves the REFs to column indices, in the order the REFs were given and in header order within
// one REF. The x column is left out in either case, and no REFs at all selects every other column.
std::vector<std::size_t> selectColumns(const CsvTable& csv, std::size_t x, const std::vector<std::string>& refs)
{
    std::vector<std::size_t> picked;
    if (refs.empty()) {
        for (std::size_t c = 0; c < csv.header.size(); ++c) {
            if (c != x) picked.push_back(c);
        }
        return picked;
    }
    std::set<std::size_t> seen;
    std::vector<std::string> unknown;
    for (const std::string& ref : refs) {
        // Only the exact x cell is an error. A REF that covers the x column as one of its elements
        // just skips that element.
        if (ref == csv.header[x]) {
            throw UsageError("'" + printableForMessage(ref) +
                             "' is the x axis; --signals names the columns drawn against it");
        }
        // "name" and "name:0" name the same port, whichever the log wrote.
        std::vector<std::string> spellings{ref};
        if (ref.find(':') == std::string::npos) spellings.push_back(ref + ":0");
        // The length test keeps a bare ":0" from being cut down to an empty name.
        if (ref.size() > 2 && ref.compare(ref.size() - 2, 2, ":0") == 0)
            spellings.push_back(ref.substr(0, ref.size() - 2));
        bool found = false;
        // The spelling the user typed is tried first and the search ends at the first one that
        // matches, so columns of "u" and "u:0" are not mixed for one REF.
        for (const std::string& spelled : spellings) {
            for (std::size_t c = 0; c < csv.header.size() && !found; ++c) {
                found = c != x && (csv.header[c] == spelled || isElementOf(csv.header[c], spelled));
            }
            if (!found) continue;
            for (std::size_t c = 0; c < csv.header.size(); ++c) {
                // Inserting into seen drops repeats: "x x[0]" draws x[0] once. found was settled
                // before this, so a repeated REF is not reported as unknown.
                if (c != x && (csv.header[c] == spelled || isElementOf(csv.header[c], spelled)) &&
                    seen.insert(c).second) {
                    picked.push_back(c);
                }
            }
            break;
        }
        // Collected rather than thrown at once, so that one message lists each name that failed.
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
    // The text it's becomes 'it''s'. Control characters are not handled here; scriptText and plot
    // refuse them for titles, labels, the font and the output name before the script is built.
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
    out += numberText(v);
}

// Okabe and Ito's colour-blind-safe set without its yellow, which fades on white,
// then Tol's muted and dark colours: 18 before a panel needs generated ones.
const char* const kColours[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
                                "#000000", "#999999", "#882255", "#44AA99", "#332288", "#AA4499",
                                "#117733", "#999933", "#661100", "#6699CC", "#DDCC77", "#88CCEE"};
// Counted from the array, so colours can be added or removed without touching colour().
constexpr std::size_t kFixedColours = sizeof kColours / sizeof kColours[0];

// Colour `k` (from 0) of a panel: the fixed set, then hues a golden angle apart.
std::string colour(std::size_t k)
{
    if (k < kFixedColours) return kColours[k];
    const double hue = std::fmod(static_cast<double>(k - kFixedColours) * 137.50776405003785, 360.0) / 60.0;
    // Generated colours alternate between a lighter and a darker value, so neighbours differ in
    // more than hue. The first one, k = 18, has hue 0 and value 0.75: chroma is 0.6, the floor m
    // is 0.15 and the result is #BF2626.
    const double value = (k - kFixedColours) % 2 == 0 ? 0.75 : 0.55;
    const double chroma = value * 0.8;
    const double x = chroma * (1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0));
    double rgb[3] = {0, 0, 0};
    const int sector = static_cast<int>(hue) % 6;
    const int order[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    rgb[order[sector][0]] = chroma;
    rgb[order[sector][1]] = x;
    // Room for '#', six hexadecimal digits and the terminating zero; each channel is at most 255,
    // so two digits suffice.
    char text[8];
    const double m = value - chroma;
    std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(std::lround((rgb[0] + m) * 255.0)),
                  static_cast<unsigned>(std::lround((rgb[1] + m) * 255.0)),
                  static_cast<unsigned>(std::lround((rgb[2] + m) * 255.0)));
    return text;
}

// The signal of a header cell and its element: "x_feedback[1]" is ("x_feedback", "[1]").
std::pair<std::string, std::string> splitElement(const std::string& cell)
{
    // A cell without a closing bracket at its end, or with nothing before the bracket, is returned
    // whole with an empty element: "time" gives ("time", "").
    const std::size_t open = cell.rfind('[');
    if (open == std::string::npos || open == 0 || cell.back() != ']') return {cell, ""};
    return {cell.substr(0, open), cell.substr(open)};
}

// How one column is drawn. The column indexes the CSV's header and rows, not the columns of the
// data block in the script.
struct Curve {
    std::size_t column;
    std::string colour;
    int dashes = 1;  // gnuplot's dashtype: 1 solid, 2 and on dashed
};

// Distinct colours in a panel, except that a column named as an earlier one plus
// "_SUFFIX" (same element) takes that one's colour with the next dash pattern.
std::vector<Curve> curvesOf(const CsvTable& csv, const std::vector<std::size_t>& columns)
{
    // Curves come out one per column and in the same order. buildScript depends on that when it
    // numbers the data columns.
    std::vector<Curve> curves;
    std::size_t colours = 0;
    for (std::size_t column : columns) {
        const auto [signal, element] = splitElement(csv.header[column]);
        const Curve* lead = nullptr;
        int followers = 0;
        // Looks for the solid curve this column belongs to. Candidates must have the same element
        // and be a proper prefix followed by '_' and at least one more character. The longest name
        // wins: after x_fb and x, the column x_fb_2 follows x_fb.
        for (const Curve& c : curves) {
            const auto [other, otherElement] = splitElement(csv.header[c.column]);
            // Dashed curves cannot lead, so after x and x_a the column x_a_b follows x as well. A
            // curve only finds leads that come before it in the panel.
            if (c.dashes == 1 && otherElement == element && signal.size() > other.size() + 1 &&
                startsWith(signal, other + "_") &&
                (lead == nullptr || other.size() > splitElement(csv.header[lead->column]).first.size())) {
                lead = &c;
            }
        }
        if (lead != nullptr) {
            // Counts the dashed curves already sharing the lead's colour: with x, x_a and x_b the
            // dash types are 1, 2 and 3.
            for (const Curve& c : curves) followers += c.colour == lead->colour && c.dashes > 1 ? 1 : 0;
            // The braces copy the lead's colour into a temporary before the vector grows, which
            // matters because lead points into that same vector.
            curves.push_back({column, lead->colour, 2 + followers});
        } else {
            // The colour counter advances for solid curves only, so followers do not use up the
            // fixed set.
            curves.push_back({column, colour(colours++), 1});
        }
    }
    return curves;
}

// One y axis and its curves. The columns are CSV indices in drawing order, as selectColumns
// returned them.
struct Panel {
    std::vector<std::size_t> columns;
    std::string ylabel;  // empty: none
};

enum class Legend { Right, Below, TopLeft, TopRight, BottomLeft, BottomRight, None };

// What the options decide about the picture apart from its columns. The xlabel and steps fields
// depend on the CSV and are settled by plot after the file is read; a height of 0 is resolved in
// terminalLine.
struct PlotLook {
    std::string title;   // empty: none
    std::string xlabel;  // the x column's name unless given
    bool steps = true;
    bool logy = false;
    int width = 960;
    int height = 0;    // 0: by the number of panels
    std::string font;  // "NAME,SIZE", empty: gnuplot's
    double fontSize = 12;
    Legend legend = Legend::Right;
};

// Consecutive whole numbers one apart, which is what blocksim run writes as times.
bool isSampleHitData(const CsvTable& csv, std::size_t x)
{
    // Times 3, 4, 5 pass, while 0, 2, 4 and 0, 0.5, 1 do not. A single whole-number row passes
    // because there is no step to compare.
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double t = csv.rows[r][x];
        if (!std::isfinite(t) || t != std::floor(t)) return false;
        if (r > 0 && t != csv.rows[r - 1][x] + 1.0) return false;
    }
    return true;
}

std::string terminalLine(const std::string& terminal, const PlotLook& look, std::size_t panels)
{
    // Without --size the height is 540 for one panel (120 + 280 is below the minimum), 680 for two
    // and 960 for three.
    const int height = look.height > 0 ? look.height : static_cast<int>(std::max<std::size_t>(540, 120 + 280 * panels));
    const std::string font = look.font.empty() ? "" : " font " + gnuplotString(look.font);
    if (terminal == "pdfcairo") {
        // 96 pixels to the inch, as the other terminals are sized.
        char size[64];
        // The default 960 by 540 becomes "size 10.000in,5.625in".
        std::snprintf(size, sizeof size, "size %.3fin,%.3fin", look.width / 96.0, height / 96.0);
        return "set terminal pdfcairo " + std::string(size) + font + " noenhanced background rgb 'white'\n";
    }
    const std::string background = terminal == "png" ? "background '#ffffff'" : "background rgb 'white'";
    // The noenhanced setting makes gnuplot print '_' and '^' as they are; otherwise a name like
    // x_feedback would be drawn with a subscript.
    return "set terminal " + terminal + " size " + std::to_string(look.width) + "," + std::to_string(height) + font +
           " noenhanced " + background + "\n";
}

// The range gnuplot draws, with 5% of the span (10% of the value, or 1, for a
// constant) beyond the data on each side; on a log axis in decades. Nothing when
// no value can be drawn.
std::optional<std::pair<double, double>> paddedRange(double lo, double hi, bool logScale)
{
    // Negated so that it also catches NaN. Callers start with lo at infinity and hi at minus
    // infinity, so a range without a single drawable value ends here.
    if (!(lo <= hi)) return std::nullopt;
    if (logScale) {
        // Needs lo above 0, which drawable ensures for log axes. Values from 1 to 100 give a = 0,
        // b = 2 and a pad of 0.1 decades, so about 0.794 to 125.9; a constant 10 gives about 3.16
        // to 31.6.
        const double a = std::log10(lo);
        const double b = std::log10(hi);
        const double pad = a == b ? 0.5 : 0.05 * (b - a);
        return std::pair{std::pow(10.0, a - pad), std::pow(10.0, b + pad)};
    }
    // Values from 0 to 10 give -0.5 to 10.5, a constant 5 gives 4.5 to 5.5 and a constant 0 gives
    // -1 to 1.
    const double pad = lo == hi ? (lo == 0 ? 1.0 : 0.1 * std::fabs(lo)) : 0.05 * (hi - lo);
    return std::pair{lo - pad, hi + pad};
}

bool drawable(double v, bool logScale)
{
    // Used for the data written and for the y range alike, so a value that leaves a gap cannot
    // stretch the axis.
    return std::isfinite(v) && (!logScale || v > 0);
}

std::string rangeLine(const char* axis, const std::pair<double, double>& range)
{
    std::string line = std::string("set ") + axis + "range [";
    // Goes through appendNumber so that the limits have the same number format as the data.
    appendNumber(line, range.first);
    line += ":";
    appendNumber(line, range.second);
    return line + "]\n";
}

std::string keyLine(Legend legend)
{
    switch (legend) {
        case Legend::Right:
            break;  // placed beside the panels by buildScript
        case Legend::Below:
            return "set key below center horizontal Left reverse samplen 2 spacing 1\n";
        case Legend::TopLeft:
            return "set key inside left top Left reverse samplen 2 spacing 1 opaque\n";
        case Legend::TopRight:
            return "set key inside right top Left reverse samplen 2 spacing 1 opaque\n";
        case Legend::BottomLeft:
            return "set key inside left bottom Left reverse samplen 2 spacing 1 opaque\n";
        case Legend::BottomRight:
            return "set key inside right bottom Left reverse samplen 2 spacing 1 opaque\n";
        case Legend::None:
            break;
    }
    // An empty string for Right, since that key's position depends on margins that are not
    // computed yet.
    return legend == Legend::Right ? "" : "unset key\n";
}

// Builds the whole gnuplot script as text: terminal and output, margins and key, the data block,
// the x range, then one plot command per panel inside a multiplot. The data block holds the
// columns panel by panel, and the drawing loop walks the same order with dataColumn, so the two
// loops must stay in step.
std::string buildScript(const CsvTable& csv, std::size_t x, const std::vector<Panel>& panels, const PlotLook& look,
                        const std::string& terminal, const std::string& output)
{
    std::string s = terminalLine(terminal, look, panels.size());
    s += "set output " + gnuplotString(output) + "\n";
    s += "set grid\n" + keyLine(look.legend);
    // Fixed side margins keep the panels' x axes aligned whatever their keys hold;
    // the key beside them is as wide as its longest name.
    std::size_t longest = 0;
    for (const Panel& p : panels) {
        for (std::size_t c : p.columns) longest = std::max(longest, csv.header[c].size());
    }
    // Takes a character as 0.6 of the font size and converts points to pixels: 12 points are 16
    // pixels, so 9.6 per character.
    const double charPixels = 0.6 * look.fontSize * 96.0 / 72.0;
    const double width = look.width;
    // Room for about ten characters of tick labels. With the defaults this is (96 + 12) / 960 =
    // 0.1125; the cap keeps a large font on a small picture from taking more than 0.3.
    const double left = std::min(0.3, (10.0 * charPixels + 12.0) / width);
    const double keyPixels =
        look.legend == Legend::Right ? (static_cast<double>(longest) + 5.0) * charPixels + 16.0 : 2.0 * charPixels;
    // With the defaults and a longest name of four characters the key takes 9 * 9.6 + 16 = 102.4
    // pixels, which puts the margin near 0.893. The lower limit leaves the plot a fifth of the
    // width however long the names are.
    const double right = std::max(left + 0.2, 1.0 - keyPixels / width);
    char margins[96];
    std::snprintf(margins, sizeof margins, "set lmargin at screen %.4f\nset rmargin at screen %.4f\n", left, right);
    s += margins;
    if (look.legend == Legend::Right) {
        // Each panel's key starts at the same x, its top level with the panel's.
        char key[128];
        // "graph 1" is the top of the current panel, so this one setting places each panel's key
        // level with its own frame.
        std::snprintf(key, sizeof key, "set key at screen %.4f, graph 1 left top Left reverse samplen 2 spacing 1\n",
                      right + 8.0 / width);
        s += key;
    }
    if (look.logy) s += "set logscale y\n";

    // The x range is the data's, not a round number past it.
    double xlo = INFINITY;
    // With both limits starting at the wrong infinity the first finite x sets both; if there is
    // none, xlo stays above xhi.
    double xhi = -INFINITY;
    for (const auto& row : csv.rows) {
        if (std::isfinite(row[x])) {
            xlo = std::min(xlo, row[x]);
            xhi = std::max(xhi, row[x]);
        }
    }
    std::vector<std::size_t> columns;
    // A column shown in two panels is written twice. That costs some script text but lets the data
    // columns be numbered by simple counting.
    for (const Panel& p : panels) columns.insert(columns.end(), p.columns.begin(), p.columns.end());
    // gnuplot reads the block up to a line holding EOD. Each row starts with a number or NaN, so
    // no row can end it early.
    s += "$data << EOD\n";
    auto appendRow = [&](double xv, const std::vector<double>& row) {
        appendNumber(s, xv);
        for (std::size_t c : columns) {
            s += ' ';
            // Values a log axis cannot show are written as NaN, which makes them gaps like the
            // non-finite ones.
            appendNumber(s, drawable(row[c], look.logy) ? row[c] : NAN);
        }
        s += '\n';
    };
    for (const auto& row : csv.rows) appendRow(row[x], row);
    // Stairs hold each value until the next sample, so the last one gets its step too.
    const std::size_t n = csv.rows.size();
    // The difference is finite only when both x values are, so a NaN or infinite x near the end
    // adds no extra row.
    if (look.steps && n >= 2 && std::isfinite(csv.rows[n - 1][x] - csv.rows[n - 2][x])) {
        // Repeats the last spacing: times 0, 1, 2 get a fourth row at 3 with the values of time 2.
        const double end = csv.rows[n - 1][x] + (csv.rows[n - 1][x] - csv.rows[n - 2][x]);
        appendRow(end, csv.rows[n - 1]);
        if (std::isfinite(end)) {
            // The lower limit is updated too because x may run downwards, and then the added step
            // lies below the data.
            xlo = std::min(xlo, end);
            xhi = std::max(xhi, end);
        }
    }
    s += "EOD\n";
    if (xlo < xhi) {
        s += rangeLine("x", {xlo, xhi});
    } else if (const auto r = paddedRange(xlo, xhi, false)) {
        s += rangeLine("x", *r);  // one x value: a range around it, not gnuplot's "empty x range"
    }
    // Used for a single panel as well, so that the title is set in one way.
    s += "set multiplot layout " + std::to_string(panels.size()) + ",1";
    if (!look.title.empty()) s += " title " + gnuplotString(look.title);
    s += "\n";
    // One row has no second point to join, so steps or lines would show nothing; it is drawn as a
    // marker.
    const char* style = csv.rows.size() == 1 ? "points" : look.steps ? "steps" : "lines";
    // Column 1 of the data block is x, so the curves start at 2, and the count runs on across
    // panels.
    std::size_t dataColumn = 2;
    for (std::size_t p = 0; p < panels.size(); ++p) {
        // Each panel is scaled by its own columns, while the x range above is shared.
        double lo = INFINITY;
        double hi = -INFINITY;
        for (std::size_t c : panels[p].columns) {
            for (const auto& row : csv.rows) {
                if (drawable(row[c], look.logy)) {
                    lo = std::min(lo, row[c]);
                    hi = std::max(hi, row[c]);
                }
            }
        }
        const auto yrange = paddedRange(lo, hi, look.logy);
        // A panel with nothing to draw still gets its frame, without gnuplot's warnings.
        s += yrange ? rangeLine("y", *yrange) : look.logy ? "set yrange [0.1:10]\n" : "set yrange [-1:1]\n";
        // Settings carry over from one plot command to the next, so a missing label has to be
        // unset or the panel above would pass its own on. The same goes for xlabel, which appears
        // under the lowest panel only.
        s += panels[p].ylabel.empty() ? "unset ylabel\n" : "set ylabel " + gnuplotString(panels[p].ylabel) + "\n";
        s += p + 1 == panels.size() ? "set xlabel " + gnuplotString(look.xlabel) + "\n" : "unset xlabel\n";
        s += "plot ";
        const std::vector<Curve> curves = curvesOf(csv, panels[p].columns);
        for (std::size_t i = 0; i < curves.size(); ++i) {
            // The backslash before the line break continues the plot command on the next line of
            // the script.
            if (i > 0) s += ", \\\n     ";
            // Advances even for a curve with no drawable value, because its column is in the data
            // block all the same; skipping it would shift the curves after it.
            const std::size_t column = dataColumn++;
            // Points of a curve that is all gaps still make gnuplot warn; such a
            // curve keeps its key entry through a dummy expression.
            bool any = false;
            for (const auto& row : csv.rows) any = any || drawable(row[curves[i].column], look.logy);
            s += "$data using 1:" + (any ? std::to_string(column) : "(NaN)") + " with " + style + " linecolor rgb '" +
                 curves[i].colour + "' linewidth 2 dashtype " + std::to_string(curves[i].dashes) +
                 (csv.rows.size() == 1 ? " pointtype 7" : "") + " title " + gnuplotString(csv.header[curves[i].column]);
        }
        s += "\n";
    }
    // Unsetting the output closes the picture file, so it is complete before gnuplot reaches the
    // end of its input.
    s += "unset multiplot\nunset output\n";
    return s;
}

// Ties the spawn file actions to a scope, so they are released when startGnuplot throws. Not
// copyable, since two owners would destroy the same object twice.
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

// Owns one file descriptor and closes it once; -1 means it holds none. Declaring the moves removes
// the copies, and a moved-from object is left at -1 so that its destructor does nothing.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this test a move onto itself would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset()
    {
        // Setting fd_ to -1 afterwards makes a second call harmless, which matters because
        // runGnuplot and hasTerminal close an end early and the destructor runs later.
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
    // Close-on-exec keeps our ends out of gnuplot. A child that inherited the write end of its own
    // input would not see the end of the script.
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
    // The duplicates made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2
    // stay open in gnuplot while the originals close.
    posix_spawn_file_actions_adddup2(actions.get(), stdinFd, 0);
    posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), stderrFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the default has to be asked for if our own
    // process ignores SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string program = "gnuplot";
    argv.push_back(program.data());
    // The argument array needs writable char pointers. The copies are complete before the pointers
    // are taken and live until the spawn returns.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH for the program and passes the arguments as they are, with no shell in
    // between. The error comes back as the return value, which is why strerror gets rc and not
    // errno.
    const int rc = posix_spawnp(&pid, "gnuplot", actions.get(), &attr, argv.data(), environ);
    // Released ahead of the throws below, as no destructor looks after attr.
    posix_spawnattr_destroy(&attr);
    if (rc == ENOENT) throw UsageError(kGnuplotMissing);
    if (rc != 0) throw UsageError(std::string("cannot run gnuplot: ") + std::strerror(rc));
    return pid;
}

// Collects the child and returns its raw wait status, to be read with the W macros. An interrupted
// wait is repeated; -1 means the status could not be obtained.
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
    // Has to come first: -1 is waitFor's own value and not a status the W macros can decode.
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
    // Without an argument, "set terminal" makes gnuplot list the terminals it has. Both output
    // streams go into the one pipe, so it does not matter which of them carries the list.
    const pid_t pid = startGnuplot({"-e", "set terminal"}, none.get(), out.write.get(), out.write.get());
    // As long as we hold a write end open, the read loop below would not see the end of the
    // output.
    out.write.reset();
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = read(out.read.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // The status is not looked at: the captured list alone decides. The call is still needed to
    // collect the child.
    waitFor(pid);
    std::size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
        const std::size_t after = at + name.size();
        // Accepts whole words only, so a search for "png" would not be satisfied by "pngcairo".
        const bool before = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1]));
        if (before && (after == text.size() || std::isspace(static_cast<unsigned char>(text[after])))) return true;
        at = after;
    }
    return false;
}

// Feeds the script to gnuplot's standard input and waits for it to end. Success needs both an exit
// status of 0 and a script that was written to its end.
void runGnuplot(const std::string& script)
{
    Pipe in = makePipe();
    // gnuplot goes on after an error, and one in 'set output' sends the picture
    // to its standard output: that must reach neither our output nor the terminal.
    const Fd sink = openDevNull(O_WRONLY);
    const pid_t pid = startGnuplot({}, in.read.get(), sink.get(), STDERR_FILENO);
    // Once our copy of the read end is closed, a write after gnuplot has gone fails with EPIPE
    // instead of filling a pipe nobody reads.
    in.read.reset();
    // A gnuplot that dies early must show up as its exit status, not kill us.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Holds for the whole process while the script is written; the former action is put back right
    // after the loop.
    sigaction(SIGPIPE, &ignore, &previous);
    std::size_t done = 0;
    while (done < script.size()) {
        // A pipe may take only part of the text, so the loop goes on from the bytes already
        // written.
        const ssize_t n = write(in.write.get(), script.data() + done, script.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write does not throw yet: the exit status collected below usually explains more
        // than a broken pipe.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Closing the pipe is what tells gnuplot that the script has ended. It must come before
    // waitFor, or each process would wait for the other.
    in.write.reset();
    sigaction(SIGPIPE, &previous, nullptr);
    const int status = waitFor(pid);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw UsageError(describeFailure(status));
    // Covers a gnuplot that ended with status 0 without taking the whole script.
    if (done < script.size()) throw UsageError("gnuplot stopped reading its script");
}

std::string lowered(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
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
    // Each spelling of an option that takes a value must be listed, so that its value is passed on
    // unread: in "--title --panel" the second word is the title and does not open a panel. A new
    // valued option in kPlotOptions belongs here too.
    static const std::set<std::string> kWithValue = {"-o",       "--output", "--output-file", "--title",  "--ylabel",
                                                     "--xlabel", "--size",   "--font",        "--legend", "--x"};
    std::vector<std::string> rest;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (a == "--") {
            // The "--" itself is copied along, since parseArgs needs it to treat the words after
            // it as positional.
            rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
            break;
        }
        for (const std::string option : {"--signals", "--panel"}) {
            if (a != option && !startsWith(a, option + "=")) continue;
            std::vector<std::string> words;
            // Both forms may be followed by more words: "--panel=x u" gives the REFs x and u. A
            // CSV name placed after them would be taken as a REF as well.
            if (a != option) words.push_back(a.substr(option.size() + 1));
            while (k + 1 < args.size() && !startsWith(args[k + 1], "-")) words.push_back(args[++k]);
            if (words.empty() ||
                std::any_of(words.begin(), words.end(), [](const std::string& r) { return r.empty(); })) {
                throw UsageError("option '" + option + "' needs one or more signal names");
            }
            // "--panel a b --panel c" makes two panels, whereas repeated --signals add to one
            // list.
            if (option == "--panel") {
                lists.panels.push_back(std::move(words));
            } else {
                lists.signals.insert(lists.signals.end(), words.begin(), words.end());
            }
            break;
        }
        // The break above leaves only the inner loop, so the handled option is recognised once
        // more here to keep it out of rest.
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
    // Refuses tabs as well as line breaks. Bytes from 0x80 up pass, so UTF-8 text is accepted.
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
            throw UsageError("option '" + option + "': " + quotedForMessage(text) +
                             " holds a control character (a line break?), which a label cannot take");
        }
    }
    return text;
}

// Each entry gives the spellings, whether a value follows and whether it may be repeated. The
// first spelling is the key that plot asks for.
const std::vector<OptionSpec> kPlotOptions = {
    {{"--output", "-o", "--output-file"}, true, false},
    {{"--title"}, true, false},
    {{"--ylabel"}, true, true},
    {{"--xlabel"}, true, false},
    {{"--x"}, true, false},
    {{"--logy"}, false, false},
    {{"--size"}, true, false},
    {{"--font"}, true, false},
    {{"--legend"}, true, false},
    {{"--steps"}, false, false},
    {{"--lines"}, false, false},
    {{"--help", "-h"}, false, false},
    // Taken out by takeRefLists before parsing; listed so a slip of them is suggested.
    {{"--panel"}, true, true},
    {{"--signals"}, true, true},
};

// "W,H": whole numbers of pixels, small enough for any terminal to draw.
void parseSize(const std::string& text, PlotLook& look)
{
    const std::size_t comma = text.find(',');
    auto number = [](std::string_view part) {
        // Returns 0 for text that is no whole number or lies outside the range, which is
        // unambiguous because accepted values start at 100. In "800,600,1" the second part is
        // "600,1" and fails the end test.
        int v = 0;
        const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
        return r.ec == std::errc() && r.ptr == part.data() + part.size() && v >= 100 && v <= 10000 ? v : 0;
    };
    const int w = comma == std::string::npos ? 0 : number(std::string_view(text).substr(0, comma));
    const int h = comma == std::string::npos ? 0 : number(std::string_view(text).substr(comma + 1));
    if (w == 0 || h == 0) {
        throw UsageError("option '--size' takes W,H in pixels, each a whole number from 100 to 10000, got " +
                         quotedForMessage(text));
    }
    look.width = w;
    look.height = h;
}

// "NAME,SIZE" with a size in points from 1 to 200.
void parseFont(const std::string& text, PlotLook& look)
{
    // Splits at the last comma, so a comma inside the font name is kept with the name.
    const std::size_t comma = text.rfind(',');
    double size = 0;
    if (comma != std::string::npos) {
        const char* first = text.data() + comma + 1;
        const char* last = text.data() + text.size();
        const auto r = std::from_chars(first, last, size);
        // Trailing text such as "11pt" resets the size to 0, which the range test below refuses.
        if (r.ec != std::errc() || r.ptr != last) size = 0;
    }
    // A comma at position 0 means an empty name. The negated range also refuses a size of "nan".
    if (comma == std::string::npos || comma == 0 || !(size >= 1 && size <= 200)) {
        throw UsageError("option '--font' takes NAME,SIZE (e.g. 'Helvetica,11', a size from 1 to 200), got " +
                         quotedForMessage(text));
    }
    look.font = scriptText("--font", text);
    // The size is kept apart from the font text because buildScript estimates the margins from it.
    look.fontSize = size;
}

Legend parseLegend(const std::string& text)
{
    static const std::vector<std::pair<std::string, Legend>> kNames = {{"right", Legend::Right},
                                                                       {"below", Legend::Below},
                                                                       {"top-left", Legend::TopLeft},
                                                                       {"top-right", Legend::TopRight},
                                                                       {"bottom-left", Legend::BottomLeft},
                                                                       {"bottom-right", Legend::BottomRight},
                                                                       {"none", Legend::None}};
    // Filled while the loop compares, so by the time the error is thrown it holds the complete
    // list for the suggestion.
    std::vector<std::string> names;
    for (const auto& [name, legend] : kNames) {
        if (name == text) return legend;
        names.push_back(name);
    }
    throw UsageError("option '--legend' takes right, below, top-left, top-right, bottom-left, bottom-right or "
                     "none, got " +
                     quotedForMessage(text) + didYouMean(text, names));
}

// Runs the command in stages: options first, then the CSV, then gnuplot, so a mistyped option is
// reported before a file is read or a process started. Failures leave as exceptions; a return
// means a picture was written or help was printed.
int plot(const std::vector<std::string>& args)
{
    RefLists lists;
    // takeRefLists must see the words first: parseArgs takes one value per option and would treat
    // the remaining REFs as positional.
    const ParsedArgs parsed = parseArgs(takeRefLists(args, lists), kPlotOptions);
    if (parsed.has("--help")) {
        std::fputs(kPlotUsage, stdout);
        return 0;
    }
    if (parsed.positional.size() != 1) throw UsageError("plot takes one CSV file (see blocksim plot --help)");
    const auto output = parsed.last("--output");
    if (!output) throw UsageError("missing option '--output' (-o FILE.svg, FILE.png or FILE.pdf)");
    // The name is written into a line of the script, where a line break would end the command. The
    // labels get the corresponding check in scriptText.
    if (output->find('\n') != std::string::npos || output->find('\r') != std::string::npos ||
        output->find('\0') != std::string::npos) {
        throw UsageError("option '--output': the file name holds a line break or NUL, which gnuplot cannot take");
    }
    // A dot before the last slash belongs to a folder, so "out.d/plot" has no extension.
    // Lowercasing lets "Run.SVG" through.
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
    if (const auto size = parsed.last("--size")) parseSize(*size, look);
    if (const auto font = parsed.last("--font")) parseFont(*font, look);
    if (const auto legend = parsed.last("--legend")) look.legend = parseLegend(*legend);
    look.logy = parsed.has("--logy");
    const auto xlabel = parsed.last("--xlabel");
    if (xlabel) look.xlabel = scriptText("--xlabel", *xlabel);

    const CsvTable csv = readCsvTable(parsed.positional.front());
    const std::size_t x = xColumn(csv, parsed.last("--x"));
    // The column name goes through the same check as a typed label, since it comes from the file
    // and ends up in the script too.
    if (!xlabel) look.xlabel = scriptText("--xlabel", csv.header[x]);
    // Without --panel there is one panel made of the --signals words; if there are none either,
    // its empty list selects every column but x.
    if (lists.panels.empty()) lists.panels.push_back(lists.signals);
    // Fewer labels than panels is fine: they go to the first panels and the rest have none.
    if (ylabels.size() > lists.panels.size()) {
        throw UsageError(std::to_string(ylabels.size()) + " --ylabel options for " +
                         std::to_string(lists.panels.size()) + (lists.panels.size() == 1 ? " panel" : " panels"));
    }
    std::vector<Panel> panels;
    for (std::size_t p = 0; p < lists.panels.size(); ++p) {
        Panel panel;
        panel.columns = selectColumns(csv, x, lists.panels[p]);
        if (p < ylabels.size()) panel.ylabel = scriptText("--ylabel", ylabels[p]);
        panels.push_back(std::move(panel));
    }
    // An explicit option decides; the spacing of the x values is examined only when neither was
    // given.
    look.steps = parsed.has("--steps") || (!parsed.has("--lines") && isSampleHitData(csv, x));

    std::string terminal = "svg";
    // Asking for the terminal starts gnuplot an extra time, which an .svg does not need. PNG falls
    // back to the plain terminal, while PDF has no fallback and ends in an error.
    if (extension == ".png") terminal = hasTerminal("pngcairo") ? "pngcairo" : "png";
    if (extension == ".pdf") {
        if (!hasTerminal("pdfcairo")) {
            throw UsageError("this gnuplot cannot write PDF (it has no pdfcairo terminal); install Debian's "
                             "gnuplot-nox");
        }
        terminal = "pdfcairo";
    }
    runGnuplot(buildScript(csv, x, panels, look, terminal, *output));
    struct stat st {};
    // An exit status of 0 does not prove that there is a picture, so the file must also exist and
    // hold at least one byte.
    if (stat(output->c_str(), &st) != 0 || st.st_size == 0) {
        throw UsageError("gnuplot wrote nothing to " + quotedForMessage(*output));
    }
    return 0;
}

}  // namespace

// The one name here visible to the rest of the program; the helpers stay in the unnamed namespace.
int plotCommand(const std::vector<std::string>& args)
{
    return plot(args);
}

}  // namespace blocksim::cli
