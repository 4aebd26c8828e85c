// blocksim plot end to end, with the gnuplot installed on this machine.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// As blocksim run writes it, plus a hand-made header cell with a quote in it.
const char* const kRunCsv = "time,x[0],x[1],u:0[0],it's[0]\n"
                            "0,1,-0.5,0.25,NaN\n"
                            "1,0.5,Inf,-0.125,1\n"
                            "2,0.25,-Inf,0.0625,2\n";

// Any failure of stat counts as absent, and a directory counts as present. The tests that expect a
// refusal use it to show that no output file was left behind.
bool exists(const std::string& path)
{
    // The buffer is there because stat requires one. What it holds is not read, just the return
    // value.
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Matches a whole text element and not a part of one, so looking for x[0] is not satisfied by
// xx[0] or x_feedback[0]. Axis labels are text elements too, which is why the tests also use it
// for "time" or "pass". The name is searched for as it stands, without XML escaping, so a name
// holding & or < would have to be passed in its escaped form.
bool hasLegend(const std::string& svg, const std::string& name)
{
    return svg.find("<text>" + name + "</text>") != std::string::npos;
}

// Runs the built command once per case and reads the curve names back out of the SVG text, so
// column selection, quoting of names and drawing are checked together.
TEST(PlotCommand, DrawsTheSelectedColumnsWithTheirNames)
{
    // signalArgs is appended to a common command line. A column listed neither in shown nor in
    // hidden goes unchecked, so each case names all four data columns between the two lists.
    struct Case {
        const char* name;
        std::vector<std::string> signalArgs;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // The header u:0[0] is reached as plain u, and the header it's[0] as it's. In the last case
    // x:0 stands for x, whose header has no port number, and the two --signals options add up
    // instead of the second replacing the first.
    const Case cases[] = {
        {"every column by default", {}, {"x[0]", "x[1]", "u:0[0]", "it's[0]"}, {}},
        {"a signal's elements", {"--signals", "x"}, {"x[0]", "x[1]"}, {"u:0[0]", "it's[0]"}},
        {"one cell, and name for name:0", {"--signals", "x[1]", "u"}, {"x[1]", "u:0[0]"}, {"x[0]", "it's[0]"}},
        {"repeated option, name:0 for name",
         {"--signals=x:0", "--signals", "it's"},
         {"x[0]", "x[1]", "it's[0]"},
         {"u:0[0]"}},
    };
    const TempDir temp;
    const std::string& dir = temp.path();
    // The space and the single quotes are deliberate: the path has to reach gnuplot intact, and a
    // quote in it would end a single-quoted gnuplot string early if it were not escaped.
    const std::string csv = dir + "/run 'one'.csv";
    writeFile(csv, kRunCsv);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives every case its own file, the first being plot "1" it's.svg, so a case
        // cannot pass on a drawing left by the one before it. Both kinds of quote are in the
        // output name for the same reason as in the CSV name.
        const std::string svg = dir + "/plot \"" + std::to_string(++n) + "\" it's.svg";
        std::vector<std::string> args{"plot", csv, "-o", svg};
        args.insert(args.end(), c.signalArgs.begin(), c.signalArgs.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The drawing goes to the file named by -o, and a successful plot prints nothing on
        // standard output.
        EXPECT_EQ(r.out, "");
        const std::string text = readFile(svg);
        EXPECT_NE(text.find("<svg"), std::string::npos);
        // "time" is expected in each case although no case selects it: it is the x axis label,
        // taken from the first header cell.
        EXPECT_TRUE(hasLegend(text, "time"));
        for (const auto& s : c.shown) EXPECT_TRUE(hasLegend(text, s)) << s;
        for (const auto& s : c.hidden) EXPECT_FALSE(hasLegend(text, s)) << s;
    }
}

// The upper-case extension has to select the PNG format just as .png would, and --output is used
// here as the long spelling of -o.
TEST(PlotCommand, WritesPng)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/run.csv", kRunCsv);
    const ProcessResult r = runBlocksim({"plot", dir + "/run.csv", "--output", dir + "/run.PNG"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A PNG file starts with the byte 0x89 and the letters PNG. The hex escape ends before P
    // because P is not a hex digit. Taking substr from position 0 of an empty file yields an empty
    // string, so that case fails the comparison instead of throwing.
    EXPECT_EQ(readFile(dir + "/run.PNG").substr(0, 4), "\x89PNG");
}

// Covers faults found in the options, in the CSV and in gnuplot itself. All of them must end in
// status 2, with nothing on standard output and the message on standard error.
TEST(PlotCommand, BadInputIsStatusTwoAndDrawsNothing)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string csv = dir + "/run.csv";
    writeFile(csv, kRunCsv);
    writeFile(dir + "/badnum.csv", "time,x[0]\n0,1\n1,one\n");
    writeFile(dir + "/ragged.csv", "time,x[0],x[1]\n0,1\n");
    writeFile(dir + "/noheader.csv", "0,1\n");
    const std::string svg = dir + "/out.svg";
    // The fragment needs to appear somewhere in standard error, not to be all of it, because
    // gnuplot may add lines of its own.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // NAME=value settings for the child process. Pointing PATH at a directory that does not
        // exist is how the "no gnuplot" case hides the installed program.
        std::vector<std::string> env;
        std::string fragment;
    };
    const Case cases[] = {
        {"unknown signals",
         {"plot", csv, "-o", svg, "--signals", "x", "nope", "y[0]"},
         {},
         "blocksim: unknown signals 'nope', 'y[0]'"},
        {"other extension", {"plot", csv, "-o", dir + "/out.eps"}, {}, "must end in .svg, .png or .pdf"},
        {"no output", {"plot", csv}, {}, "missing option '--output'"},
        {"line break in the output name", {"plot", csv, "-o", dir + "/a\nb.svg"}, {}, "line break"},
        {"--signals with no names", {"plot", csv, "--signals", "-o", svg}, {}, "'--signals' needs one or more"},
        {"missing CSV", {"plot", dir + "/none.csv", "-o", svg}, {}, "cannot read '" + dir + "/none.csv'"},
        {"not a number",
         {"plot", dir + "/badnum.csv", "-o", svg},
         {},
         dir + "/badnum.csv:3: cell 2 (x[0]) is not a number: 'one'"},
        {"ragged row", {"plot", dir + "/ragged.csv", "-o", svg}, {}, dir + "/ragged.csv:2: expected 3 cells"},
        {"no header", {"plot", dir + "/noheader.csv", "-o", svg}, {}, dir + "/noheader.csv:1: expected a header"},
        {"no gnuplot",
         {"plot", csv, "-o", svg},
         {"PATH=" + dir + "/nothing-here"},
         "blocksim: gnuplot not found; install Debian's gnuplot-nox (apt-get install gnuplot-nox)\n"},
        // gnuplot's own complaint comes through, then ours.
        {"gnuplot failing", {"plot", csv, "-o", dir + "/no/such/dir.svg"}, {}, "cannot open file"},
        {"gnuplot failing, our line",
         {"plot", csv, "-o", dir + "/no/such/dir.svg"},
         {},
         "blocksim: gnuplot failed (exit status 1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = runBlocksim(c.args, c.env);
        // The status is 2 even when gnuplot itself exited with 1. The child's own status shows up
        // in the message text.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
        // Searched for anywhere and not just at the start, since gnuplot's complaint can come
        // before our line.
        EXPECT_NE(r.err.find("blocksim: "), std::string::npos) << r.err;
        // The cases share this path and none may create it, so a file drawn by one case would also
        // fail those after it.
        EXPECT_FALSE(exists(svg));
    }
}

// The vertices of the first curve drawn in colour `rgb` (its key sample left out).
std::size_t curveVertices(const std::string& svg, const std::string& rgb)
{
    // The two spaces before d and the padded numbers inside rgb() are part of the match, so
    // callers must pass the colour exactly as gnuplot's SVG spells it. No such path gives 0.
    const std::size_t at = svg.find("<path stroke='rgb(" + rgb + ")'  d='");
    if (at == std::string::npos) return 0;
    // The 3 skips the characters d=' so that start is the first character of the path data, which
    // runs to the closing quote.
    const std::size_t start = svg.find("d='", at) + 3;
    const std::string d = svg.substr(start, svg.find('\'', start) - start);
    // The key sample and the curve share one path, each piece opening with an M. The curve is
    // drawn last, so the last M is where it starts.
    const std::string curve = d.substr(d.rfind('M'));
    // Each L adds a vertex to the one given by the M: a curve of three samples joined by lines
    // reads M, L, L, which gives 2 + 1 = 3.
    return static_cast<std::size_t>(std::count(curve.begin(), curve.end(), 'L')) + 1;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Checks the look of the drawing through the SVG source: the labels as text elements, the panels
// by gnuplot's group ids, and stairs against lines by the number of vertices of the first blue
// curve.
TEST(PlotCommand, PanelsTitleLabelsStepsAndColours)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/run.csv", kRunCsv);
    // The time 0.5 is not a whole number, so these rows are not sample hits and the default
    // changes from stairs to lines.
    writeFile(dir + "/halves.csv", "time,x[0]\n0,1\n0.5,2\n1,3\n");
    // The padding to three characters is how the SVG writes its colours. Trimming the spaces would
    // make every search for this colour come up empty.
    const std::string blue = "  0, 114, 178";
    const std::string vermillion = "213,  94,   0";
    // Three samples drawn as stairs have a start, then a horizontal and a vertical move for each
    // of the two later samples, then a last horizontal stretch: 1 + 2 * 2 + 1 = 6 vertices.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> texts;  // each once, as a <text> element
        std::size_t panels;
        std::size_t blueVertices;  // 3 samples: 3 with lines, 6 as stairs held to the end
    };
    // Each case draws both elements of x, so the first panel has a first and a second colour to
    // find. In the two-panel case "time" is expected once, so the x label is not repeated for each
    // panel.
    const Case cases[] = {
        {"panels with title and labels",
         {"--panel", "x", "--panel", "u", "it's", "--title", "A 'quoted' title", "--ylabel", "states", "--ylabel",
          "control"},
         {"A 'quoted' title", "states", "control", "x[0]", "x[1]", "u:0[0]", "it's[0]", "time"},
         2,
         6},
        {"stairs are the default for sample hits", {"--signals", "x"}, {"x[0]", "x[1]"}, 1, 6},
        {"--lines", {"--signals", "x", "--lines"}, {"x[0]"}, 1, 3},
        {"fewer labels than panels", {"--panel", "x", "--panel", "u", "--ylabel", "only"}, {"only"}, 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = dir + "/out.svg";
        std::vector<std::string> args{"plot", dir + "/run.csv", "-o", svg};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runBlocksim(args);
        // All cases write the same out.svg. Stopping here on a failure keeps the checks below from
        // reading the drawing of an earlier case.
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(svg);
        for (const auto& t : c.texts) EXPECT_EQ(count(text, "<text>" + t + "</text>"), 1u) << t;
        // The closing quote of the id is left out of the search so that an id with a suffix
        // matches as well. One match per panel is expected; a panel with ten curves or more would
        // also match at gnuplot_plot_10.
        EXPECT_EQ(count(text, "<g id=\"gnuplot_plot_1"), c.panels);
        EXPECT_EQ(curveVertices(text, blue), c.blueVertices);
        EXPECT_NE(text.find("stroke='rgb(" + vermillion + ")'"), std::string::npos) << "the second colour";
    }

    // Times that are not sample hits are joined by lines unless --steps asks for stairs.
    const std::string svg = dir + "/halves.svg";
    // The same file is drawn twice to the same path, so the change from 3 vertices to 6 is due to
    // --steps alone.
    ASSERT_EQ(runBlocksim({"plot", dir + "/halves.csv", "-o", svg}).status, 0);
    EXPECT_EQ(curveVertices(readFile(svg), blue), 3u);
    ASSERT_EQ(runBlocksim({"plot", dir + "/halves.csv", "-o", svg, "--steps"}).status, 0);
    EXPECT_EQ(curveVertices(readFile(svg), blue), 6u);
}

// A PDF file starts with %PDF- and a version number, so the first five bytes are compared and the
// version is left open.
TEST(PlotCommand, WritesPdf)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/run.csv", kRunCsv);
    const ProcessResult r = runBlocksim({"plot", dir + "/run.csv", "-o", dir + "/run.pdf", "--panel", "x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/run.pdf").substr(0, 5), "%PDF-");
}

// A log entry's name heads its CSV columns and so names its curve.
TEST(PlotCommand, LogNamesReachTheLegend)
{
    // The CSV comes from blocksim run and not from a hand-written string, so this covers the names
    // as one command writes them and the other reads them.
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/m.yaml", "stop_time: 2\nblocks:\n  - {name: c, constant: \"[1 2]\"}\n"
                               "log: [{ref: c, name: u1}]\n");
    const ProcessResult run = runBlocksim({"run", dir + "/m.yaml", "-o", dir + "/run.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Asking for the bare name u1 has to select both columns of the two-element signal, u1[0] and
    // u1[1].
    const ProcessResult r = runBlocksim({"plot", dir + "/run.csv", "-o", dir + "/out.svg", "--panel", "u1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readFile(dir + "/out.svg");
    EXPECT_EQ(count(svg, "<text>u1[0]</text>"), 1u);
    EXPECT_EQ(count(svg, "<text>u1[1]</text>"), 1u);
}

// These options are refused with status 2 before anything is drawn, and the message is compared
// whole, so a change of wording must be made here too.
TEST(PlotCommand, BadLookOptionsAreUsageErrors)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string csv = dir + "/run.csv";
    writeFile(csv, kRunCsv);
    const std::string svg = dir + "/out.svg";
    // Each pair holds the extra arguments and the entire expected standard error. An empty message
    // means that the wording is not compared, as for the repeated --title. In the case of --panel
    // followed by -o, the option ends the list of names while it is still empty.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--panel", "x", "--signals", "u"}, "blocksim: give the columns with --panel or with --signals, not both\n"},
        {{"--steps", "--lines"}, "blocksim: give --steps or --lines, not both\n"},
        {{"--panel", "x", "--ylabel", "a", "--ylabel", "b"}, "blocksim: 2 --ylabel options for 1 panel\n"},
        {{"--panel", "-o", svg}, "blocksim: option '--panel' needs one or more signal names\n"},
        {{"--panel", "nope"}, "blocksim: unknown signal 'nope' (not in the CSV header)\n"},
        // A line break would end the gnuplot command and start another.
        {{"--title", "a'\nsystem('touch " + dir + "/owned')"},
         "blocksim: option '--title': 'a'\\x0asystem('touch " + dir +
             "/owned')' holds a control character (a line break?), which a label cannot take\n"},
        {{"--ylabel", "x\ry"},
         "blocksim: option '--ylabel': 'x\\x0dy' holds a control character (a line break?), which a label cannot "
         "take\n"},
        {{"--title", "a", "--title", "b"}, ""},
    };
    for (const auto& [extra, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> args{"plot", csv, "-o", svg};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (!message.empty()) {
            EXPECT_EQ(r.err, message);
        }
        EXPECT_FALSE(exists(svg));
        // The title case holds a second line that would create this file if gnuplot ever ran it as
        // a command. Its absence shows that the text was not executed.
        EXPECT_FALSE(exists(dir + "/owned"));
    }
}

// The colour of every curve, in order, with whether it is dashed (key samples left out).
std::vector<std::pair<std::string, bool>> curveStyles(const std::string& svg)
{
    // Relies on each path element sitting on one line of the SVG, since the dash attribute is
    // looked for up to the next line end.
    std::vector<std::pair<std::string, bool>> styles;
    const std::string open = "<path stroke='rgb(";
    for (std::size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const std::size_t end = svg.find('\n', at);
        const std::string line = svg.substr(at, end - at);
        // A curve with a key sample has at least two M commands, one for the sample and one for
        // the curve. A curve drawn without a legend entry would have one and be skipped here.
        if (std::count(line.begin(), line.end(), 'M') < 2) continue;  // a grid or tic line
        // Takes the text between the opening bracket and the next closing one, padding included.
        // The colours are compared with each other and not parsed, so the padding does no harm.
        const std::string rgb = line.substr(open.size(), line.find(')') - open.size());
        styles.emplace_back(rgb, line.find("stroke-dasharray") != std::string::npos);
    }
    return styles;
}

// Draws twenty columns to show that the colours do not run out within a panel, then a small file
// to show how a name with a suffix is paired with its base name.
TEST(PlotCommand, DistinctColoursPerPanelAndPairedNames)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    std::string header = "time";
    std::string row0 = "0";
    std::string row1 = "1";
    // Column w[k] goes from k to k + 1, so no column is constant and standard error should stay
    // empty.
    for (int k = 0; k < 20; ++k) {
        header += ",w[" + std::to_string(k) + "]";
        row0 += "," + std::to_string(k);
        row1 += "," + std::to_string(k + 1);
    }
    writeFile(dir + "/wide.csv", header + "\n" + row0 + "\n" + row1 + "\n");
    ProcessResult r = runBlocksim({"plot", dir + "/wide.csv", "-o", dir + "/wide.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto wide = curveStyles(readFile(dir + "/wide.svg"));
    ASSERT_EQ(wide.size(), 20u);
    std::set<std::string> colours;
    for (const auto& [rgb, dashed] : wide) {
        colours.insert(rgb);
        EXPECT_FALSE(dashed);
    }
    EXPECT_EQ(colours.size(), 20u) << "no colour repeats within a panel";

    // x_feedback[e] follows x[e]: the same colour, dashed; y keeps a colour of its own.
    writeFile(dir + "/pair.csv", "time,x[0],x[1],x_feedback[0],x_feedback[1],y[0],xx[0]\n"
                                 "0,1,2,3,4,5,6\n1,2,3,4,5,6,7\n");
    r = runBlocksim({"plot", dir + "/pair.csv", "-o", dir + "/pair.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto paired = curveStyles(readFile(dir + "/pair.svg"));
    ASSERT_EQ(paired.size(), 6u);
    // The indices follow the header order: 0 and 1 are x, 2 and 3 are x_feedback, 4 is y and 5 is
    // xx.
    EXPECT_EQ(paired[2], std::make_pair(paired[0].first, true));
    EXPECT_EQ(paired[3], std::make_pair(paired[1].first, true));
    EXPECT_FALSE(paired[4].second);
    EXPECT_FALSE(paired[5].second) << "xx is not x plus '_' and a suffix";
    // A set drops duplicates, so a size of 4 proves that the four solid curves all differ in
    // colour.
    EXPECT_EQ(std::set<std::string>({paired[0].first, paired[1].first, paired[4].first, paired[5].first}).size(), 4u);
}

// The y range reaches past the data, so a value held at the top or bottom is not under
// the frame; a constant column gets a range around it instead of gnuplot's warning.
TEST(PlotCommand, YRangeLeavesAMarginAndConstantsDrawQuietly)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    // The curve climbs from 0 to 1 and then stays at its maximum up to the last sample, which is
    // where it would run along the frame if the range stopped at the data.
    writeFile(dir + "/plateau.csv", "time,x[0]\n0,0\n1,1\n2,1\n3,1\n");
    writeFile(dir + "/constant.csv", "time,c[0],gone[0]\n0,2,NaN\n1,2,NaN\n");
    ProcessResult r = runBlocksim({"plot", dir + "/plateau.csv", "-o", dir + "/plateau.svg", "--lines"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readFile(dir + "/plateau.svg");
    // The frame: the closed black path; the curve: every vertex after its key sample.
    const std::size_t frame = svg.rfind("<path stroke='black'  d='M", svg.find(" Z  '"));
    ASSERT_NE(frame, std::string::npos);
    // The path starts at the top left corner, goes down the left side and then to the right. The x
    // of the second corner is skipped with %*f, which sscanf does not count, so four values are
    // expected.
    double left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_EQ(std::sscanf(svg.c_str() + frame, "<path stroke='black'  d='M%lf,%lf L%*f,%lf L%lf", &left, &top, &bottom,
                          &right),
              4);
    const std::size_t curve = svg.find("<path stroke='rgb(  0, 114, 178)'  d='M");
    ASSERT_NE(curve, std::string::npos);
    // The slice starts at the tag itself and ends at the quote that closes the path data, so the
    // rfind below cannot run on into a later path.
    const std::string d = svg.substr(curve, svg.find('\'', svg.find("d='", curve) + 3) - curve);
    const std::size_t samples = d.rfind('M');
    // SVG y coordinates grow downwards, so the highest point of the curve has the smallest y. Both
    // values start far outside the drawing, and the first vertex replaces them.
    double highest = 1e9, lowest = -1e9;
    // Moves from one M or L to the next and reads the pair of numbers behind it. For the last
    // letter find_first_of returns npos, which ends the loop.
    for (std::size_t at = samples; at != std::string::npos && at < d.size(); at = d.find_first_of("ML", at + 1)) {
        double px = 0, py = 0;
        if (std::sscanf(d.c_str() + at + 1, "%lf,%lf", &px, &py) != 2) break;
        highest = std::min(highest, py);
        lowest = std::max(lowest, py);
    }
    // Three percent of the frame height: in a frame 400 units high the curve has to stay more than
    // 12 units from either edge.
    const double margin = (bottom - top) * 0.03;
    EXPECT_GT(highest, top + margin) << "the plateau at 1 sits on the top frame";
    EXPECT_LT(lowest, bottom - margin) << "the start at 0 sits on the bottom frame";

    r = runBlocksim({"plot", dir + "/constant.csv", "-o", dir + "/constant.svg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "no 'empty y range' or 'no valid points' warning from gnuplot";
    // A column holding nothing but NaN has no curve to show but keeps its legend entry.
    EXPECT_TRUE(hasLegend(readFile(dir + "/constant.svg"), "gone[0]"));
}

// Any CSV of numbers under a header: the first column (or --x) is the x axis, as for
// a coordinate --history whose first column is the pass.
TEST(PlotCommand, AnyFirstColumnOrXIsTheXAxisWithTheLookOptions)
{
    // Covers CSV files that do not come from a simulation, together with the options for axes,
    // legend, size and font.
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/history.csv",
              "pass,change_x,change_u,J\n0,0,0,5\n1,0.5,0.25,4\n2,0.001,1e-4,3.5\n3,1e-6,1e-7,3.4\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> texts;
        std::vector<std::string> absent;
    };
    // "time" is listed as absent in the first case to show that the x label comes from the header
    // and is not a fixed word. That case also puts zeros on a logarithmic axis, which must not
    // bring up a warning. With --legend none the column names go but the axis label stays.
    const Case cases[] = {
        {"the first column", {"--logy", "--lines"}, {"pass", "change_x", "change_u", "J"}, {"time"}},
        {"--x and --xlabel",
         {"--x", "J", "--xlabel", "cost J", "--signals", "change_x"},
         {"cost J", "change_x"},
         {"change_u", "pass"}},
        {"--legend none", {"--legend", "none", "--panel", "change_x", "--panel", "J"}, {"pass"}, {"change_x", "J"}},
        {"--legend inside, --size and --font",
         {"--legend", "top-left", "--size", "640,360", "--font", "Sans,9"},
         {"change_x", "J"},
         {}},
        {"--legend below", {"--legend", "below"}, {"change_x", "J"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"plot", dir + "/history.csv", "-o", dir + "/out.svg"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runBlocksim(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string svg = readFile(dir + "/out.svg");
        for (const auto& t : c.texts) EXPECT_TRUE(hasLegend(svg, t)) << t;
        for (const auto& t : c.absent) EXPECT_FALSE(hasLegend(svg, t)) << t;
        // Picks out the one case with --size as its third argument. The length is tested before
        // args[2] is read, as "--legend below" has just two entries. Reading args[0] needs every
        // case to have at least one argument, and reordering the --size case would turn this check
        // off.
        if (c.args[0] == std::string("--legend") && c.args.size() > 2 && c.args[2] == std::string("--size")) {
            EXPECT_NE(svg.find("width=\"640\" height=\"360\""), std::string::npos);
        }
    }
}

// Each message quotes the offending value and, for a near miss such as chang_x or rigth, suggests
// the closest valid word. Standard error is compared whole.
TEST(PlotCommand, BadXAndLookOptionsAreUsageErrors)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string csv = dir + "/history.csv";
    writeFile(csv, "pass,change_x\n0,1\n1,2\n");
    const std::string svg = dir + "/out.svg";
    // The --size cases cover a height that is left out and one above the limit of 10000; the
    // --font cases a size that is left out and one below the minimum of 1.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--x", "chang_x"},
         "blocksim: option '--x': no column 'chang_x' in the CSV header; did you mean 'change_x'?\n"},
        {{"--signals", "pass"}, "blocksim: 'pass' is the x axis; --signals names the columns drawn against it\n"},
        {{"--size", "640"},
         "blocksim: option '--size' takes W,H in pixels, each a whole number from 100 to 10000, got "
         "'640'\n"},
        {{"--size", "640,99999"},
         "blocksim: option '--size' takes W,H in pixels, each a whole number from 100 to 10000, got '640,99999'\n"},
        {{"--font", "Sans"},
         "blocksim: option '--font' takes NAME,SIZE (e.g. 'Helvetica,11', a size from 1 to 200), got 'Sans'\n"},
        {{"--font", "Sans,0"},
         "blocksim: option '--font' takes NAME,SIZE (e.g. 'Helvetica,11', a size from 1 to 200), got 'Sans,0'\n"},
        {{"--font", "a\nb,10"},
         "blocksim: option '--font': 'a\\x0ab,10' holds a control character (a line break?), which a label cannot "
         "take\n"},
        {{"--legend", "rigth"},
         "blocksim: option '--legend' takes right, below, top-left, top-right, bottom-left, bottom-right or none, got "
         "'rigth'; did you mean 'right'?\n"},
        {{"--xlabel", "a\nb"},
         "blocksim: option '--xlabel': 'a\\x0ab' holds a control character (a line break?), which a label cannot "
         "take\n"},
    };
    for (const auto& [extra, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> args{"plot", csv, "-o", svg};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(exists(svg));
    }
}

}  // namespace
}  // namespace blocksim::test
