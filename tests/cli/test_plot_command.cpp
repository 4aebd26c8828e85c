// blocksim plot end to end, with the gnuplot installed on this machine.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// As blocksim run writes it, plus a hand-made header cell with a quote in it.
const char* const kRunCsv =
    "time,x[0],x[1],u:0[0],it's[0]\n"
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
        {"repeated option, name:0 for name", {"--signals=x:0", "--signals", "it's"}, {"x[0]", "x[1]", "it's[0]"},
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
        {"unknown signals", {"plot", csv, "-o", svg, "--signals", "x", "nope", "y[0]"}, {},
         "blocksim: unknown signals 'nope', 'y[0]'"},
        {"other extension", {"plot", csv, "-o", dir + "/out.pdf"}, {}, "must end in .svg or .png"},
        {"no output", {"plot", csv}, {}, "missing option '--output'"},
        {"line break in the output name", {"plot", csv, "-o", dir + "/a\nb.svg"}, {}, "line break"},
        {"--signals with no names", {"plot", csv, "--signals", "-o", svg}, {}, "'--signals' needs one or more"},
        {"missing CSV", {"plot", dir + "/none.csv", "-o", svg}, {}, "cannot read '" + dir + "/none.csv'"},
        {"not a number", {"plot", dir + "/badnum.csv", "-o", svg}, {},
         dir + "/badnum.csv:3: cell 2 (x[0]) is not a number: 'one'"},
        {"ragged row", {"plot", dir + "/ragged.csv", "-o", svg}, {}, dir + "/ragged.csv:2: expected 3 cells"},
        {"no header", {"plot", dir + "/noheader.csv", "-o", svg}, {}, dir + "/noheader.csv:1: expected a header"},
        {"no gnuplot", {"plot", csv, "-o", svg}, {"PATH=" + dir + "/nothing-here"},
         "blocksim: gnuplot not found; install Debian's gnuplot-nox (apt-get install gnuplot-nox)\n"},
        // gnuplot's own complaint comes through, then ours.
        {"gnuplot failing", {"plot", csv, "-o", dir + "/no/such/dir.svg"}, {}, "cannot open file"},
        {"gnuplot failing, our line", {"plot", csv, "-o", dir + "/no/such/dir.svg"}, {},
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

}  // namespace
}  // namespace blocksim::test
