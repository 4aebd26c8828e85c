// blocksim plot end to end, with the gnuplot installed on this machine.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// As blocksim run writes it, plus a hand-made header cell with a quote in it.
const char* const kRunCsv = "time,x[0],x[1],u:0[0],it's[0]\n"
                            "0,1,-0.5,0.25,NaN\n"
                            "1,0.5,Inf,-0.125,1\n"
                            "2,0.25,-Inf,0.0625,2\n";

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool hasLegend(const std::string& svg, const std::string& name)
{
    return svg.find("<text>" + name + "</text>") != std::string::npos;
}

TEST(PlotCommand, DrawsTheSelectedColumnsWithTheirNames)
{
    struct Case {
        const char* name;
        std::vector<std::string> signalArgs;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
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
    const std::string csv = dir + "/run 'one'.csv";
    writeFile(csv, kRunCsv);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = dir + "/plot \"" + std::to_string(++n) + "\" it's.svg";
        std::vector<std::string> args{"plot", csv, "-o", svg};
        args.insert(args.end(), c.signalArgs.begin(), c.signalArgs.end());
        const ProcessResult r = runBlocksim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string text = readFile(svg);
        EXPECT_NE(text.find("<svg"), std::string::npos);
        EXPECT_TRUE(hasLegend(text, "time"));
        for (const auto& s : c.shown) EXPECT_TRUE(hasLegend(text, s)) << s;
        for (const auto& s : c.hidden) EXPECT_FALSE(hasLegend(text, s)) << s;
    }
}

TEST(PlotCommand, WritesPng)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/run.csv", kRunCsv);
    const ProcessResult r = runBlocksim({"plot", dir + "/run.csv", "--output", dir + "/run.PNG"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir + "/run.PNG").substr(0, 4), "\x89PNG");
}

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
    struct Case {
        const char* name;
        std::vector<std::string> args;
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
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("blocksim: "), std::string::npos) << r.err;
        EXPECT_FALSE(exists(svg));
    }
}

// The vertices of the first curve drawn in colour `rgb` (its key sample left out).
std::size_t curveVertices(const std::string& svg, const std::string& rgb)
{
    const std::size_t at = svg.find("<path stroke='rgb(" + rgb + ")'  d='");
    if (at == std::string::npos) return 0;
    const std::size_t start = svg.find("d='", at) + 3;
    const std::string d = svg.substr(start, svg.find('\'', start) - start);
    const std::string curve = d.substr(d.rfind('M'));
    return static_cast<std::size_t>(std::count(curve.begin(), curve.end(), 'L')) + 1;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PlotCommand, PanelsTitleLabelsStepsAndColours)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/run.csv", kRunCsv);
    writeFile(dir + "/halves.csv", "time,x[0]\n0,1\n0.5,2\n1,3\n");
    const std::string blue = "  0, 114, 178";
    const std::string vermillion = "213,  94,   0";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> texts;  // each once, as a <text> element
        std::size_t panels;
        std::size_t blueVertices;  // 3 samples: 3 with lines, 6 as stairs held to the end
    };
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
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(svg);
        for (const auto& t : c.texts) EXPECT_EQ(count(text, "<text>" + t + "</text>"), 1u) << t;
        EXPECT_EQ(count(text, "<g id=\"gnuplot_plot_1"), c.panels);
        EXPECT_EQ(curveVertices(text, blue), c.blueVertices);
        EXPECT_NE(text.find("stroke='rgb(" + vermillion + ")'"), std::string::npos) << "the second colour";
    }

    // Times that are not sample hits are joined by lines unless --steps asks for stairs.
    const std::string svg = dir + "/halves.svg";
    ASSERT_EQ(runBlocksim({"plot", dir + "/halves.csv", "-o", svg}).status, 0);
    EXPECT_EQ(curveVertices(readFile(svg), blue), 3u);
    ASSERT_EQ(runBlocksim({"plot", dir + "/halves.csv", "-o", svg, "--steps"}).status, 0);
    EXPECT_EQ(curveVertices(readFile(svg), blue), 6u);
}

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
    const TempDir temp;
    const std::string& dir = temp.path();
    writeFile(dir + "/m.yaml", "stop_time: 2\nblocks:\n  - {name: c, constant: \"[1 2]\"}\n"
                               "log: [{ref: c, name: u1}]\n");
    const ProcessResult run = runBlocksim({"run", dir + "/m.yaml", "-o", dir + "/run.csv"});
    ASSERT_EQ(run.status, 0) << run.err;
    const ProcessResult r = runBlocksim({"plot", dir + "/run.csv", "-o", dir + "/out.svg", "--panel", "u1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = readFile(dir + "/out.svg");
    EXPECT_EQ(count(svg, "<text>u1[0]</text>"), 1u);
    EXPECT_EQ(count(svg, "<text>u1[1]</text>"), 1u);
}

TEST(PlotCommand, BadLookOptionsAreUsageErrors)
{
    const TempDir temp;
    const std::string& dir = temp.path();
    const std::string csv = dir + "/run.csv";
    writeFile(csv, kRunCsv);
    const std::string svg = dir + "/out.svg";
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
        EXPECT_FALSE(exists(dir + "/owned"));
    }
}

}  // namespace
}  // namespace blocksim::test
