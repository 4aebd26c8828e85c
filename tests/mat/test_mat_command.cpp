// MAT files through the built command: workspace sources, signals, run output, riccati.
#include <gtest/gtest.h>
#include <matio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/mat/mat_file.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/model_file.h"
#include "tests/mat/mat_dump.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

namespace fs = std::filesystem;

// Runs the built command as a child process on small models and checks its exit status, both
// output streams and the MAT files it reads or writes. A test usually works in its own temporary
// folder, writes a model there, runs it and reads the result back through the engine's MAT reader
// or matio itself. Run output is held against the CSV of the same model and riccati results
// against the same problem given as literals, mostly bit for bit. In the checks below, status 2
// goes with refused input or output and status 1 with a block that fails during the run.
const std::string kData = BLOCKSIM_MAT_TEST_DATA;

// Reads in binary, so comparisons see the exact bytes. A file that cannot be opened gives an empty
// string, not a failure.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder holding copies of the fixtures.
std::string fixtureDir()
{
    // Tests write next to the fixtures and even into them (`--write`), so they work on copies and
    // leave the source folder as it was.
    const std::string dir = makeTempDir();
    for (const auto& entry : fs::directory_iterator(kData)) {
        // Only the MAT files are copied; the YAML fixtures are read straight from `kData`.
        if (entry.path().extension() == ".mat")
            fs::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
    }
    return dir;
}

// A level 5 file holding one 1 x 1 double under a name no model can use.
void writeBadlyNamed(const std::string& path)
{
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    // ASSERT leaves only this helper, not the test that called it; it works here because the
    // helper returns void.
    ASSERT_NE(mat, nullptr);
    std::size_t dims[2] = {1, 1};
    double one = 1.0;
    // The name has a space on purpose: matio writes it, while a workspace name may hold only
    // letters, digits and _. The last argument 0 lets matio copy the value, so the variable does
    // not depend on the local.
    matvar_t* var = Mat_VarCreate("a b", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &one, 0);
    ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
    Mat_Close(mat);
}

std::string constantsModel(const std::string& workspace, const std::string& blocks)
{
    return "stop_time: 1\nworkspace:\n" + workspace + "blocks:\n" + blocks;
}

// scipy's savemat writes whole-number arrays as int64.
void writeInt64(const std::string& path, const char* name, std::vector<std::int64_t> values)
{
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    // The values become one row, 1 x n, so {2, 2} is logged as the two elements c[0] and c[1].
    std::size_t dims[2] = {1, values.size()};
    matvar_t* var = Mat_VarCreate(name, MAT_C_INT64, MAT_T_INT64, 2, dims, values.data(), 0);
    ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
    Mat_Close(mat);
}

// Each case is a workspace form with the CSV it must give. A logged matrix is spread column by
// column: `good` shows as 1,3,2,4, which is [1 2; 3 4]. In the case of sources in order, `K: z`
// can name a variable that an earlier source of the list brought in.
TEST(MatWorkspace, EveryForm)
{
    const std::string dir = fixtureDir();
    // No fixture is used for this one: the file holds nothing but an integer array, so it can be
    // read whole.
    writeInt64(dir + "/ints.mat", "N", {2, 2});
    // `warning` has a default, so cases that must leave standard error empty just omit it. The
    // reversed signal needs one: `z` has 4 rows and the run 2 hits, so the output starts at the
    // last row (4,40), goes on with 3,30 and never reaches the other two.
    const struct {
        const char* name;
        std::string workspace;
        std::string blocks;
        std::string csv;
        std::string warning = "";  // part of the one line on standard error, if any
    } cases[] = {
        {"every matrix of a file", "  from: plant_scipy.mat\n", "  - {name: c, constant: N}\nlog: [c]\n",
         "time,c[0],c[1],c[2]\n0,2,2,2\n1,2,2,2\n"},
        {"an integer array of a file read whole", "  from: ints.mat\n", "  - {name: c, constant: N}\nlog: [c]\n",
         "time,c[0],c[1]\n0,2,2\n1,2,2\n"},
        {"integer and logical arrays as doubles", "  {from: kinds.mat, variables: [int, logic]}\n",
         "  - {name: i, constant: int}\n  - {name: l, constant: logic}\nlog: [i, l]\n",
         "time,i[0],i[1],l[0],l[1]\n0,1,2,1,0\n1,1,2,1,0\n"},
        {"named variables", "  {from: plant_scipy.mat, variables: [N, M]}\n",
         "  - {name: n, constant: N}\n  - {name: m, constant: M}\nlog: [n, m]\n",
         "time,n[0],n[1],n[2],m[0],m[1],m[2]\n0,2,2,2,1,1,1\n1,2,2,2,1,1,1\n"},
        {"sources and entries in order",
         "  - from: signal.mat\n  - {K: z, L: 5}\n  - from: kinds.mat\n    variables: [good]\n",
         "  - {name: k, constant: K}\n  - {name: g, constant: good}\nlog: [k, g]\n",
         "time,k[0],k[1],k[2],k[3],k[4],k[5],k[6],k[7],g[0],g[1],g[2],g[3]\n"
         "0,1,2,3,4,10,20,30,40,1,3,2,4\n1,1,2,3,4,10,20,30,40,1,3,2,4\n"},
        {"a source and entries in one map", "  from: kinds.mat\n  variables: [empty]\n  K: 7\n",
         "  - {name: k, constant: K}\nlog: [k]\n", "time,k[0]\n0,7\n1,7\n"},
        {"a signal with rows reversed", "  {}\n",
         "  - {name: s, signal: {file: signal.mat, variable: z, reverse: true}}\nlog: [s]\n",
         "time,s[0],s[1]\n0,4,40\n1,3,30\n", "reversed signal has 4 rows but the run has 2 hits:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same m.yaml is overwritten for each case, so its relative file names keep pointing
        // at the copied fixtures.
        const std::string model = writeFile(dir, "m.yaml", constantsModel(c.workspace, c.blocks));
        ProcessResult r = runProcess(blocksimPath(), {"run", model});
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // Only a part of the warning is compared, and the newline count makes sure that it is
            // the single line printed.
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.csv);
    }
}

// The command is started in a folder that has no kinds.mat, so the run can succeed only if `from`
// is resolved against the model's folder and not the working directory.
TEST(MatWorkspace, PathsAreRelativeToTheModelsFolder)
{
    const std::string dir = fixtureDir();
    fs::create_directory(dir + "/elsewhere");
    const std::string model = writeFile(
        dir, "m.yaml",
        constantsModel("  {from: kinds.mat, variables: [good]}\n", "  - {name: c, constant: good}\nlog: [c]\n"));
    // The third argument is the child's working directory.
    ProcessResult r = runProcess(blocksimPath(), {"run", model}, dir + "/elsewhere");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time,c[0],c[1],c[2],c[3]\n0,1,3,2,4\n1,1,3,2,4\n");
}

// Each message is checked with its position, which is 1-based. In `  {from: kinds.mat, variables:
// [good, nope]}` the first list item starts at column 33 and `nope` six characters later, hence
// 3:39. A fault in one listed variable points at its list item, a fault found while reading a
// whole file at the value of `from`.
TEST(MatWorkspace, BadInputIsOneLineNamingFileVariableAndFault)
{
    const std::string dir = fixtureDir();
    writeFile(dir, "text.mat", "A = [1 2]\n");
    // The first 700 bytes keep the header, so the file is still recognised as MAT and fails later,
    // as "truncated or corrupt" instead of "not a MAT file".
    writeFile(dir, "cut.mat", readAll(kData + "/plant_scipy.mat").substr(0, 700));
    writeBadlyNamed(dir + "/badname.mat");
    const std::string block = "  - {name: c, constant: 1}\n";
    // Messages give the path joined with the model's folder, although the model says just
    // `kinds.mat`.
    const std::string kinds = dir + "/kinds.mat";
    // Shared ending of the messages for variables that exist but are of a kind the engine does not
    // read.
    const std::string onlyReal = "; only real double 2-D matrices are read";
    // `line` holds what follows the model's path, beginning with line and column. Duplicate names
    // are tested in both orders, since the message names the first definition by its file when it
    // came from a source and by its line when it was written in the model.
    const struct {
        const char* name;
        std::string workspace;
        std::string blocks;
        std::string line;  // after "blocksim: MODEL:"
    } cases[] = {
        {"not a MAT file", "  from: text.mat\n", block,
         "3:9: field 'workspace.from': " + dir + "/text.mat: not a MAT file"},
        {"truncated", "  from: cut.mat\n", block,
         "3:9: field 'workspace.from': " + dir + "/cut.mat: truncated or corrupt"},
        {"missing file", "  from: none.mat\n", block,
         "3:9: field 'workspace.from': " + dir + "/none.mat: cannot open: No such file or directory"},
        {"missing variable", "  {from: kinds.mat, variables: [good, nope]}\n", block,
         "3:39: field 'workspace.variables[1]': " + kinds + ": variable 'nope': not found"},
        {"complex", "  {from: kinds.mat, variables: [cplx]}\n", block,
         "3:33: field 'workspace.variables[0]': " + kinds + ": variable 'cplx': complex" + onlyReal},
        {"a variable of another class in a file read whole", "  from: kinds.mat\n", block,
         "3:9: field 'workspace.from': " + kinds + ": variable 'cplx': complex" + onlyReal},
        {"char", "  {from: kinds.mat, variables: [text]}\n", block,
         "3:33: field 'workspace.variables[0]': " + kinds + ": variable 'text': char" + onlyReal},
        {"cell", "  {from: kinds.mat, variables: [cells]}\n", block,
         "3:33: field 'workspace.variables[0]': " + kinds + ": variable 'cells': a cell array" + onlyReal},
        {"struct", "  {from: kinds.mat, variables: [record]}\n", block,
         "3:33: field 'workspace.variables[0]': " + kinds + ": variable 'record': a struct" + onlyReal},
        {"more than 2 dimensions", "  {from: kinds.mat, variables: [cube]}\n", block,
         "3:33: field 'workspace.variables[0]': " + kinds + ": variable 'cube': has 3 dimensions (2x2x2)" + onlyReal},
        {"name asked that is not an identifier", "  {from: kinds.mat, variables: [\"a b\"]}\n", block,
         "3:33: field 'workspace.variables[0]': bad MAT variable name 'a b': use letters, digits and _, not starting "
         "with a digit"},
        {"name in the file that is not an identifier", "  from: badname.mat\n", block,
         "3:9: field 'workspace.from': " + dir +
             "/badname.mat: variable 'a b': name is not an identifier (letters, digits and _, not starting with a "
             "digit)"},
        {"a later entry of the same name", "  - {from: kinds.mat, variables: [good]}\n  - {good: 1}\n", block,
         "4:6: field 'workspace[1].good': workspace entry 'good' is defined twice (first from '" + kinds + "')"},
        {"a later source of the same name", "  - {good: 1}\n  - {from: kinds.mat, variables: [good]}\n", block,
         "4:35: field 'workspace[1].from': workspace entry 'good' is defined twice (first at line 3)"},
        {"a variable listed twice", "  {from: kinds.mat, variables: [good, good]}\n", block,
         "3:39: field 'workspace.variables[1]': " + kinds + ": variable 'good': asked for twice"},
        {"variables without from", "  {variables: [A]}\n", block,
         "3:4: field 'workspace.variables': needs 'from' naming the MAT file"},
        {"signal without variable", "  {}\n", "  - {name: s, signal: {file: kinds.mat}}\n",
         "5:30: block 's', field 'signal.file': a MAT file signal needs 'variable', the name of its matrix"},
        {"signal of a bad kind", "  {}\n", "  - {name: s, signal: {file: kinds.mat, variable: cplx}}\n",
         "5:51: block 's', field 'signal.variable': " + kinds + ": variable 'cplx': complex" + onlyReal},
        {"signal without rows", "  {}\n", "  - {name: s, signal: {file: kinds.mat, variable: empty}}\n",
         "5:23: block 's', field 'signal.file': a signal needs at least one row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = writeFile(dir, "m.yaml", constantsModel(c.workspace, c.blocks));
        ProcessResult r = runProcess(blocksimPath(), {"run", model});
        // A refused model must print no CSV at all, not even a header.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string expected = "blocksim: " + model + ":" + c.line;
        // A truncated file's line ends in matio's own words, which are not ours to fix.
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
        // The prefix alone would let further lines through; the count holds the message to one
        // line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The plants made by scipy and by Octave load to exactly the workspace of the text model
// they stand for, and all three run to the same bits.
TEST(MatWorkspace, ScipyAndOctaveFixturesLoadAsTheTextModel)
{
    // The text model is the reference: it is loaded here to compare values in memory and run below
    // to compare the printed output.
    const Model text = loadModelFile(kData + "/three_subsystems.yaml");
    ProcessResult a = runProcess(blocksimPath(), {"run", kData + "/three_subsystems.yaml"});
    EXPECT_EQ(a.status, 0) << a.err;
    for (const char* file : {"three_subsystems_mat.yaml", "three_subsystems_octave.yaml"}) {
        SCOPED_TRACE(file);
        const Model mat = loadModelFile(kData + "/" + file);
        // Equal sizes, together with finding each name of the text model below, mean that the two
        // workspaces have the same set of names.
        ASSERT_EQ(mat.workspace.size(), text.workspace.size());
        for (const auto& [name, value] : text.workspace) {
            SCOPED_TRACE(name);
            const auto found = mat.workspace.find(name);
            // The iterator is dereferenced next, so a missing name has to stop the test here.
            ASSERT_NE(found, mat.workspace.end());
            EXPECT_EQ(found->second->rows, value->rows);
            EXPECT_EQ(found->second->cols, value->cols);
            // The sizes must match before memcmp, which reads as many bytes from both sides.
            ASSERT_EQ(found->second->size(), value->size());
            // A byte comparison is stricter than ==: it tells 0.0 from -0.0 and lets equal NaNs
            // match.
            EXPECT_EQ(std::memcmp(found->second->data.data(), value->data.data(), value->size() * sizeof(double)), 0);
        }
        ProcessResult b = runProcess(blocksimPath(), {"run", kData + "/" + file});
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.out, b.out);
    }
}

// A MAT entry is read once: every block naming it holds that one value, not a copy.
TEST(MatWorkspace, AnEntryIsOneValueWhateverTheBlocksNamingIt)
{
    // The references point into `mat`, which has to outlive the loop.
    const Model mat = loadModelFile(kData + "/three_subsystems_mat.yaml");
    const ModelValue& A = mat.workspace.at("A");
    const ModelValue& P = mat.workspace.at("P");
    int blocks = 0;
    for (const ModelBlock& b : mat.blocks) {
        if (b.kind != BlockKind::SFunction) continue;
        ++blocks;
        // In this model the S-function blocks take A as their first parameter and P as their
        // third. Equal numbers would not be enough here: `shares` asks for the same stored value.
        EXPECT_TRUE(b.parameters[0].shares(A)) << b.name;
        EXPECT_TRUE(b.parameters[2].shares(P)) << b.name;
    }
    // Without this count the test would pass if the loop met no S-function block.
    EXPECT_EQ(blocks, 3);
}

// Every variable of a run's MAT file, by name.
std::map<std::string, DenseMatrix> matVariables(const std::string& path)
{
    // The run's `signals` cell does not appear in the map: the variable counts expected below
    // leave it out. emplace keeps the first of two equal names, so a duplicate in the file shows
    // up as a count that is too small.
    std::map<std::string, DenseMatrix> out;
    for (MatMatrix& m : readMatMatrices(path)) out.emplace(m.name, std::move(m.value));
    return out;
}

// The CSV's columns [first, first + width) as the MAT file lays a variable out.
std::vector<double> csvColumns(const Csv& csv, std::size_t first, std::size_t width)
{
    // MAT matrices are stored column by column while the CSV is held by rows, so the outer loop
    // runs over columns. For rows {0,1,2} and {1,3,4}, first = 1 and width = 2 give 1,3,2,4.
    std::vector<double> out;
    for (std::size_t c = first; c < first + width; ++c) {
        for (const auto& row : csv.rows) out.push_back(row[c]);
    }
    return out;
}

// Sizes are compared first because memcmp trusts the length it is given. As bytes are compared,
// the signs of zeros and NaN patterns count too.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The cell `signals` as text, read with matio.
std::vector<std::string> signalsOf(const std::string& path)
{
    // Goes through matio directly, independent of the engine's own reader.
    std::vector<std::string> out;
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    EXPECT_NE(mat, nullptr);
    // The function returns a value, so ASSERT cannot be used; the null checks after the EXPECTs
    // stop the use of a missing file or cell.
    if (mat == nullptr) return out;
    matvar_t* cell = Mat_VarRead(mat, "signals");
    EXPECT_NE(cell, nullptr);
    if (cell != nullptr) {
        EXPECT_EQ(cell->class_type, MAT_C_CELL);
        for (std::size_t k = 0; k < cell->dims[0] * cell->dims[1]; ++k) {
            const matvar_t* item = Mat_VarGetCell(cell, static_cast<int>(k));
            std::string text;
            // Each item is a char row of 16-bit units, and its second dimension is the text's
            // length. Narrowing a unit to char is enough for the ASCII names used in these tests.
            const auto* units = static_cast<const std::uint16_t*>(item->data);
            for (std::size_t c = 0; c < item->dims[1]; ++c) text += static_cast<char>(units[c]);
            out.push_back(text);
        }
        Mat_VarFree(cell);
    }
    Mat_Close(mat);
    return out;
}

// One model is run three times, to CSV and to both MAT levels, and each MAT variable is compared
// with its slice of CSV columns. This covers names, order, shapes and values together.
TEST(MatRunOutput, ReadsBackAsTheCsvOfTheSameRunBitForBit)
{
    const std::string dir = fixtureDir();
    // Logged twice under names that collide once made MATLAB names; one named entry.
    std::string model = readAll(kData + "/three_subsystems_mat.yaml");
    // 11 is the length of `log: [x, u]`. If the fixture no longer held that text, find would give
    // npos and replace would throw, so the test cannot go on with an unchanged log list.
    model.replace(model.find("log: [x, u]"), 11,
                  "log: [x, \"sub1:1\", u, {ref: \"sub1:1\", name: sub1_1}, {ref: x, name: time}]");
    const std::string path = writeFile(dir, "m.yaml", model);
    ProcessResult csvRun = runProcess(blocksimPath(), {"run", path});
    ASSERT_EQ(csvRun.status, 0) << csvRun.err;
    const Csv csv = parseCsv(csvRun.out);
    // One row per hit; the row counts of the MAT variables are checked against the same 121.
    ASSERT_EQ(csv.rows.size(), 121u);
    for (const char* version : {"5", "7.3"}) {
        SCOPED_TRACE(version);
        // Both rounds write the same file, so the second also replaces an existing one; the
        // version check proves that the new file is in place.
        const std::string out = dir + "/run.mat";
        ProcessResult r = runProcess(blocksimPath(), {"run", path, "-o", out, "--mat-version", version});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(matFileVersion(out), std::string(version) == "5" ? MatVersion::Level5 : MatVersion::Level73);
        const auto vars = matVariables(out);
        // Variables in CSV column order with their widths. `sub1:1` is no MATLAB name and becomes
        // `sub1_1`, so the later entry really named `sub1_1` gets `_2`. The entry named `time` has
        // to give way to the run's own time column in the same manner.
        const std::vector<std::pair<std::string, std::size_t>> layout = {{"time", 1}, {"x", 6},        {"sub1_1", 1},
                                                                         {"u", 3},    {"sub1_1_2", 1}, {"time_2", 6}};
        ASSERT_EQ(vars.size(), layout.size());
        // Running start of each variable's columns: time is at 0, x at 1 to 6, sub1_1 at 7, u at 8
        // to 10, sub1_1_2 at 11 and time_2 at 12 to 17. A wrong width would shift the comparisons
        // after it.
        std::size_t column = 0;
        for (const auto& [name, width] : layout) {
            SCOPED_TRACE(name);
            ASSERT_EQ(vars.count(name), 1u);
            const DenseMatrix& m = vars.at(name);
            EXPECT_EQ(m.rows, 121);
            EXPECT_EQ(m.cols, static_cast<std::int32_t>(width));
            EXPECT_TRUE(sameBits(m.data, csvColumns(csv, column, width)));
            column += width;
        }
        // The cell lists the signals as the model refers to them, in log order and without time.
        // It gives `sub1:1` and `x` even where the variable had to be renamed.
        EXPECT_EQ(signalsOf(out), (std::vector<std::string>{"x", "sub1:1", "u", "sub1:1", "x"}));
    }
}

// Names a MATLAB user would not guess apart: a logged block named like the run's own
// `signals` cell, and labels past 63 characters that agree in their first 63.
TEST(MatRunOutput, VariableNamesStayDistinctAndShort)
{
    // Both labels are 64 characters long, one over the limit, and differ only in the last one, so
    // cutting them to 63 makes them equal.
    const std::string dir = makeTempDir();
    const std::string a = std::string(63, 'a') + "x";
    const std::string b = std::string(63, 'a') + "y";
    const std::string model = writeFile(dir, "m.yaml",
                                        "stop_time: 1\nblocks:\n  - {name: signals, constant: \"[1 2]\"}\n"
                                        "  - {name: c, constant: 2}\nlog: [signals, {ref: signals, name: " +
                                            a + "}, {ref: c, name: " + b + "}]\n");
    for (const char* version : {"5", "7.3"}) {
        SCOPED_TRACE(version);
        const std::string out = dir + "/run.mat";
        const ProcessResult r = runProcess(blocksimPath(), {"run", model, "-o", out, "--mat-version", version});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto vars = matVariables(out);
        const std::string cut = std::string(63, 'a');
        // The four are time, signals_2 and the two shortened labels.
        ASSERT_EQ(vars.size(), 4u);
        // Two hits of the constant [1 2], stored by columns: both 1s, then both 2s. The plain name
        // `signals` is taken by the cell, hence the suffix.
        EXPECT_EQ(vars.at("signals_2").data, (std::vector<double>{1, 1, 2, 2}));
        EXPECT_EQ(vars.at(cut).data, (std::vector<double>{1, 1, 2, 2}));
        // The suffix has to fit within the 63 characters, so the label is cut to 61 before `_2` is
        // added.
        EXPECT_EQ(vars.at(std::string(61, 'a') + "_2").data, (std::vector<double>{2, 2}));
        for (const auto& [name, value] : vars) EXPECT_LE(name.size(), 63u) << name;
        EXPECT_EQ(signalsOf(out), (std::vector<std::string>{"signals", "signals", "c"}));
    }
}

// The extension picks the format, in any letter case as a.MAT shows, and `--format` overrides it
// in both directions. The second half lists the combinations that are refused.
TEST(MatRunOutput, FormatByExtensionOrOption)
{
    const std::string dir = fixtureDir();
    const std::string model = kData + "/three_subsystems_mat.yaml";
    ProcessResult r = runProcess(blocksimPath(), {"run", model, "--stop-time", "2", "-o", dir + "/a.MAT"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(matVariables(dir + "/a.MAT").at("time").data, (std::vector<double>{0, 1, 2}));
    // The file is named .csv but must open as a MAT file.
    r = runProcess(blocksimPath(), {"run", model, "--stop-time", "2", "-o", dir + "/b.csv", "--format", "mat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(matVariables(dir + "/b.csv").at("time").data, (std::vector<double>{0, 1, 2}));
    r = runProcess(blocksimPath(), {"run", model, "--stop-time", "0", "-o", dir + "/c.mat", "--format=csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 finds a match only at the very start, so this tests that the file
    // begins with the CSV header.
    EXPECT_EQ(readAll(dir + "/c.mat").rfind("time,x[0]", 0), 0u);

    // The size in the last case can be worked out: a stop time of 100000000 gives 100000001 hits,
    // x has 6 elements of 8 bytes, which makes 4800000048 bytes or 4577 whole MiB. That is over
    // the 2 GiB of a level 5 variable.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } bad[] = {
        {{"--format", "xls", "-o", dir + "/x.mat"}, "blocksim: option '--format': expected csv or mat, got 'xls'\n"},
        {{"--format", "mat"}, "blocksim: MAT output needs a file: give -o FILE.mat\n"},
        {{"-o", "-", "--format", "mat"}, "blocksim: MAT output needs a file: give -o FILE.mat\n"},
        {{"-o", dir + "/x.mat", "--mat-version", "6"},
         "blocksim: option '--mat-version': expected 5 or 7.3, got '6'\n"},
        {{"-o", dir + "/x.csv", "--mat-version", "7.3"},
         "blocksim: option '--mat-version' applies to MAT output only (-o FILE.mat or --format mat)\n"},
        {{"-o", dir + "/none/x.mat"}, "blocksim: " + dir + "/none/x.mat: cannot write: No such file or directory\n"},
        {{"-o", dir + "/x.mat", "--stop-time", "100000000"},
         "blocksim: a level 5 MAT variable holds at most 2 GiB and 'x' would take 4577 MiB; use --mat-version 7.3\n"},
    };
    for (const auto& c : bad) {
        std::vector<std::string> args = {"run", model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = runProcess(blocksimPath(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.line);
    }
    // Several refused calls name x.mat as output. None may leave it behind, not even the one whose
    // result would be too large.
    EXPECT_FALSE(fs::exists(dir + "/x.mat"));
}

// A run that fails at t = 2 keeps the rows of t = 0 and 1, at both levels, and leaves no
// temporary file behind.
TEST(MatRunOutput, AFailedRunKeepsTheRowsBeforeTheFailure)
{
    // An empty folder, not the fixtures, because the files in it are counted at the end.
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "tv.yaml", R"(stop_time: 3
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [2, 1, "[3 0 5]", 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)");
    // The CSV run to standard output is the reference for the rows that survive and for the error
    // line.
    ProcessResult csvRun = runProcess(blocksimPath(), {"run", model});
    EXPECT_EQ(csvRun.status, 1);
    const Csv csv = parseCsv(csvRun.out);
    // These are the hits t = 0 and t = 1.
    ASSERT_EQ(csv.rows.size(), 2u);
    for (const char* version : {"5", "7.3"}) {
        SCOPED_TRACE(version);
        // A file name per version, so that both results are still there for the count below.
        const std::string out = dir + "/run" + version + ".mat";
        ProcessResult r = runProcess(blocksimPath(), {"run", model, "-o", out, "--mat-version", version});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, csvRun.err);
        const auto vars = matVariables(out);
        // Each variable is one column wide: time, then the block's two outputs, logged as s:0 and
        // s:1 and named s_0 and s_1 in the file.
        EXPECT_TRUE(sameBits(vars.at("time").data, csvColumns(csv, 0, 1)));
        EXPECT_TRUE(sameBits(vars.at("s_0").data, csvColumns(csv, 1, 1)));
        EXPECT_TRUE(sameBits(vars.at("s_1").data, csvColumns(csv, 2, 1)));
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().extension() == ".mat" ? 1 : 0;
    EXPECT_EQ(files, 2u);
    // The model and the two MAT files; anything more would be a leftover.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// A fault in mdlUpdate comes after its hit's row was logged: every output keeps that row,
// with one thread or several, and the error line is the same for all.
TEST(MatRunOutput, AnUpdateFaultKeepsItsHitsRowInEveryOutput)
{
    // The fault is raised at t = 2 in mdlUpdate, after the outputs of that hit were computed and
    // logged, so three rows are expected instead of two.
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "fault.yaml", R"(stop_time: 4
blocks:
  - {name: f, sfunction: updatefault, parameters: [0, 0, 1, 1, 1, 10, 0, 0]}
)");
    // One expected text for all six runs: neither the thread count nor the output format may
    // change it.
    const std::string expectedErr =
        "blocksim: " + model + ":3:5: error in 'f' (updatefault) at t=2 in mdlUpdate: Update fails at t = 2.\n";
    // The state starts at 10 and grows by one per hit; both outputs of the block show it.
    const std::vector<double> time = {0, 1, 2}, state = {10, 11, 12};
    for (const char* threads : {"1", "2"}) {
        for (const char* output : {"run.csv", "run5.mat", "run73.mat"}) {
            SCOPED_TRACE(std::string(output) + ", " + threads + " threads");
            // The name does not include the thread count, so the runs with two threads replace the
            // files of those with one.
            const std::string out = dir + "/" + output;
            std::vector<std::string> args = {
                "run", model, "--sfunction-path", BLOCKSIM_TEST_FIXTURE_DIR, "--threads", threads, "-o", out};
            // run5.mat relies on level 5 being the default. The option is added for run73.mat
            // alone, since it is refused for CSV output.
            if (std::string(output) == "run73.mat") args.insert(args.end(), {"--mat-version", "7.3"});
            const ProcessResult r = runProcess(blocksimPath(), args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, expectedErr);
            EXPECT_EQ(r.out, "");
            if (std::string(output) == "run.csv") {
                EXPECT_EQ(readAll(out), "time,f:0[0],f:1[0]\n0,10,10\n1,11,11\n2,12,12\n");
                continue;
            }
            const auto vars = matVariables(out);
            EXPECT_EQ(vars.at("time").data, time);
            EXPECT_EQ(vars.at("f_0").data, state);
            EXPECT_EQ(vars.at("f_1").data, state);
        }
    }
}

// A CSV whose rows cannot all be written keeps the file that was there and says why:
// on its own line when the write ended the run, before the fault's when a block's
// fault came first (as the MAT path says it).
TEST(RunOutput, CsvRowsThatCannotBeWrittenKeepTheOriginal)
{
    // The folder holds just the model and the existing output, which the last check of the loop
    // counts.
    const std::string dir = makeTempDir();
    // The block fails at t = 2: 303 rows before it, more than the file may take.
    const std::string model = writeFile(dir, "fault.yaml", R"(start_time: -300
stop_time: 4
blocks:
  - {name: f, sfunction: updatefault, parameters: [0, 0, 1, 1, 1, 10, 0, 0]}
)");
    // The old content is a plain run of x characters, so a truncated, overwritten or partly
    // written file cannot be mistaken for it.
    const std::string out = writeFile(dir, "run.csv", std::string(4096, 'x'));
    const std::string cannot = "blocksim: cannot write '" + out + "': File too large\n";
    // `--stop-time` decides which failure ends the run. With 1 the run stops before the block's
    // fault at t = 2, and the failed write alone gives status 2. With 4 the fault comes first and
    // sets status 1, yet the write error is still reported, on the line before it.
    const struct {
        const char* name;
        const char* stop;
        int status;
        std::string err;
    } cases[] = {
        {"the write ends the run", "1", 2, cannot},
        {"a fault first", "4", 1,
         cannot + "blocksim: " + model +
             ":4:5: error in 'f' (updatefault) at t=2 in mdlUpdate: Update fails at t = 2.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limits apply to the child process; the first is what makes its write fail with "File
        // too large" after part of the rows.
        const ProcessResult r =
            runProcess(blocksimPath(),
                       {"run", model, "--sfunction-path", BLOCKSIM_TEST_FIXTURE_DIR, "-o", out, "--stop-time", c.stop},
                       ProcessLimits{2048, 60});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readAll(out), std::string(4096, 'x'));
        // Two entries, the model and the kept run.csv: the failed write must not leave a temporary
        // file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
}

// Failing before the first hit writes a file with no rows, as the CSV keeps its header.
TEST(MatRunOutput, NoRowsGiveEmptyColumns)
{
    const std::string dir = makeTempDir();
    // The raw string needs the `yaml` delimiter: `"zeros(1,0)"` contains a closing parenthesis
    // followed by a quote, which would end a plain R"( ... )" string.
    const std::string model = writeFile(dir, "tv.yaml", R"yaml(stop_time: 3
blocks:
  - name: s
    sfunction: stateblockTv
    parameters: [2, 1, "zeros(1,0)", 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)yaml");
    for (const char* version : {"5", "7.3"}) {
        const std::string out = dir + "/run.mat";
        ProcessResult r = runProcess(blocksimPath(), {"run", model, "-o", out, "--mat-version", version});
        EXPECT_EQ(r.status, 1);
        const auto vars = matVariables(out);
        // The variables exist even though there was no hit, and keep their width: s_0 is 0 x 1,
        // not 0 x 0.
        EXPECT_EQ(vars.at("time").rows, 0);
        EXPECT_EQ(vars.at("s_0").rows, 0);
        EXPECT_EQ(vars.at("s_0").cols, 1);
    }
}

// The MAT example is the text example with its matrices moved to plant.mat.
TEST(MatExample, RunsAsTheTextExample)
{
    // The examples are run where they are in the source tree, so the files shipped to users are
    // what is tested.
    const std::string examples = std::string(BLOCKSIM_TEST_SOURCE_DIR) + "/examples";
    ProcessResult text = runProcess(blocksimPath(), {"run", examples + "/three_subsystems.yaml"});
    ProcessResult mat = runProcess(blocksimPath(), {"run", examples + "/mat_workspace.yaml"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(mat.status, 0) << mat.err;
    // Comparing the printed CSV is enough, as both runs go through the same output format.
    EXPECT_EQ(mat.out, text.out);
}

// The plant of three_subsystems.yaml's first subsystem as MAT variables, and as literals.
const char* const kA = "[1.02 0.1; 0 0.95]";
// These strings are passed as options and also parsed into the MAT file, so both ways of giving
// the plant start from the same numbers.
const char* const kB = "[0; 1]";

// Gives the path of a new rplant.mat in `dir`. The variables are named like the options they are
// meant for, and `note` is a cell that a test asks for to see it refused.
std::string riccatiPlant(const std::string& dir)
{
    const std::string path = dir + "/rplant.mat";
    MatWriter writer(path, MatVersion::Level5);
    writer.matrix("A", parseMatrixLiteral(kA));
    writer.matrix("B", parseMatrixLiteral(kB));
    writer.matrix("Q", parseMatrixLiteral("eye(2)"));
    writer.matrix("R", parseMatrixLiteral("1"));
    writer.strings("note", {"not a matrix"});
    // The file has to be finished before its path is handed to a child process that reads it.
    writer.close();
    return path;
}

// Solves one problem with literal matrices and uses it as the reference for inputs taken from a
// MAT file and for results written to one.
TEST(MatRiccati, InputsFromAMatFileAndTheResultIntoOne)
{
    const std::string dir = fixtureDir();
    const std::string plant = riccatiPlant(dir);
    ProcessResult literal =
        runProcess(blocksimPath(), {"riccati", "dare", "--A", kA, "--B", kB, "--Q", "eye(2)", "--R", "1"});
    ASSERT_EQ(literal.status, 0) << literal.err;
    // The printed result ends in a newline, which is cut off before parsing. The later bit
    // comparisons rely on the printed digits reading back to the same doubles.
    const DenseMatrix P = parseMatrixLiteral(literal.out.substr(0, literal.out.size() - 1));

    // With `--model` the option values are names of variables in that file, not matrix text.
    ProcessResult fromMat = runProcess(
        blocksimPath(), {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B", "--Q", "Q", "--R", "R"});
    EXPECT_EQ(fromMat.status, 0) << fromMat.err;
    EXPECT_EQ(fromMat.out, literal.out);
    // Two options may name the same variable.
    ProcessResult twice = runProcess(
        blocksimPath(), {"riccati", "dare", "--model", plant, "--A", "Q", "--B", "Q", "--Q", "Q", "--R", "Q"});
    // Q is the 2 x 2 identity, so naming it four times must equal giving eye(2) four times.
    ProcessResult twiceLiteral = runProcess(
        blocksimPath(), {"riccati", "dare", "--A", "eye(2)", "--B", "eye(2)", "--Q", "eye(2)", "--R", "eye(2)"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, twiceLiteral.out);

    for (const char* version : {"5", "7.3"}) {
        SCOPED_TRACE(version);
        // The same file is used for both versions, so the second result replaces the first.
        const std::string out = dir + "/P.mat";
        ProcessResult r =
            runProcess(blocksimPath(), {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B", "--Q", "Q", "--R",
                                        "R", "-o", out, "--entry", "Pss", "--mat-version", version});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const auto vars = matVariables(out);
        // Only the result is written: neither the inputs from the plant file nor an older variable
        // may be in there.
        ASSERT_EQ(vars.size(), 1u);
        EXPECT_TRUE(sameBits(vars.at("Pss").data, P.data));
    }
    // Without `--entry` the result is called P. It goes to the file, while the gain asked for with
    // `--gain` still goes to standard output.
    ProcessResult named = runProcess(blocksimPath(), {"riccati", "dare", "--A", kA, "--B", kB, "--Q", "eye(2)", "--R",
                                                      "1", "-o", dir + "/default.mat", "--gain"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out.rfind("K = [", 0), 0u) << "what else was asked for is still printed";
    EXPECT_TRUE(sameBits(matVariables(dir + "/default.mat").at("P").data, P.data));
}

// --write of a MAT file replaces one variable, or adds it, and keeps every other one
// (cells, structs, sparse, complex, ...) exactly as it was.
TEST(MatRiccati, WriteIntoAMatFileKeepsEveryOtherVariable)
{
    const std::string dir = fixtureDir();
    const std::string plant = riccatiPlant(dir);
    ProcessResult literal =
        runProcess(blocksimPath(), {"riccati", "dare", "--A", kA, "--B", kB, "--Q", "eye(2)", "--R", "1"});
    const DenseMatrix P = parseMatrixLiteral(literal.out.substr(0, literal.out.size() - 1));
    const std::string kinds = dir + "/kinds.mat";
    // `good` is in the file already and is replaced; `Pnew` is not and is added. Both rounds edit
    // the same kinds.mat, so the second starts from the result of the first.
    for (const char* entry : {"good", "Pnew"}) {
        SCOPED_TRACE(entry);
        // Taken again in each round, because the round before changed the file.
        const std::vector<std::string> before = dumpAll(kinds);
        ProcessResult r = runProcess(blocksimPath(), {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B",
                                                      "--Q", "Q", "--R", "R", "--write", kinds, "--entry", entry});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> after = dumpAll(kinds);
        const bool added = std::string(entry) == "Pnew";
        ASSERT_EQ(after.size(), before.size() + (added ? 1 : 0));
        // Comparing by index also demands that the order stays: a replaced variable keeps its
        // place and an added one comes after the others.
        for (std::size_t k = 0; k < before.size(); ++k) {
            // Skips the variable that was meant to change. The space after the name ends it, so a
            // longer name with the same beginning is still compared.
            if (before[k].rfind(std::string("<") + entry + " ", 0) == 0) continue;
            EXPECT_EQ(after[k], before[k]) << k;
        }
        // Reads just the written entry and checks that it holds the reference result.
        EXPECT_TRUE(sameBits(readMatMatrices(kinds, {entry})[0].value.data, P.data));
    }
}

// Each case completes the same unfinished command line with `--R` and an output choice. The whole
// of standard error is compared, so the message must be the only line.
TEST(MatRiccati, BadInputIsOneLineAndStatusTwo)
{
    const std::string dir = fixtureDir();
    const std::string plant = riccatiPlant(dir);
    // Leaves out `--R`, which the cases supply, so that they can also name a missing variable or
    // one that is no matrix.
    const std::vector<std::string> inputs = {"riccati", "dare", "--model", plant, "--A", "A", "--B", "B", "--Q", "Q"};
    const struct {
        std::vector<std::string> more;
        std::string line;
    } cases[] = {
        {{"--R", "X"}, plant + ": variable 'X': not found"},
        {{"--R", "note"}, plant + ": variable 'note': a cell array; only real double 2-D matrices are read"},
        {{"--R", "R", "-o", dir + "/P.txt"},
         "option '-o': '" + dir +
             "/P.txt' does not end in .mat; the result goes to a MAT file there, its text forms to "
             "standard output"},
        {{"--R", "R", "-o", plant},
         "option '-o': '" + plant +
             "' is the --model file; --write FILE.mat --entry NAME adds P to it and keeps the rest"},
        {{"--R", "R", "-o", dir + "/P.mat", "--write", plant, "--entry", "P"},
         "options '-o' and '--write' exclude each other"},
        {{"--R", "R", "-o", dir + "/P.mat", "--entry", "1x"},
         "option '--entry': '1x' is not a workspace name (letters, digits and _, not starting with a digit)"},
        {{"--R", "R", "-o", dir + "/P.mat", "--mat-version", "4"},
         "option '--mat-version': expected 5 or 7.3, got '4'"},
        {{"--R", "R", "--write", dir + "/text.mat", "--entry", "P"}, dir + "/text.mat: not a MAT file"},
    };
    // The table above only mentions this path; the file has to exist before the loop runs the
    // command on it.
    writeFile(dir, "text.mat", "not a MAT file\n");
    for (const auto& c : cases) {
        std::vector<std::string> args = inputs;
        args.insert(args.end(), c.more.begin(), c.more.end());
        ProcessResult r = runProcess(blocksimPath(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "blocksim: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Several cases name P.mat as output next to another bad option; the refusal has to come
    // before the file is created.
    EXPECT_FALSE(fs::exists(dir + "/P.mat"));
    // A `--write` target that is no MAT file must be left exactly as it was.
    EXPECT_EQ(readAll(dir + "/text.mat"), "not a MAT file\n");
}

}  // namespace
}  // namespace blocksim::test

namespace blocksim::test {
namespace {

// A file that crashes the MAT library ends `check` and `run` with one line naming it.
TEST(MatWorkspace, AFileThatCrashesTheMatLibraryIsOneLine)
{
    // The model names the fixture by its full path in `kData`, so nothing has to be copied into
    // this folder.
    const TempDir temp;
    const std::string model = writeFile(temp.path(), "m.yaml",
                                        "stop_time: 0\nworkspace: {from: " + kData +
                                            "/hdf5_crash.mat, variables: [time]}\nblocks:\n  - {name: c, constant: "
                                            "1}\nlog: [c]\n");
    // Both commands load the workspace, so both meet the bad file and must report it in the same
    // words.
    for (const char* command : {"check", "run"}) {
        SCOPED_TRACE(command);
        const ProcessResult r = runBlocksim({command, model});
        EXPECT_EQ(r.status, 2);
        const std::string start = "blocksim: " + model + ":2:19: field 'workspace.from': " + kData +
                                  "/hdf5_crash.mat: truncated or corrupt (";
        EXPECT_EQ(r.err.substr(0, start.size()), start);
        // The first newline must be the last character, so the message is a single complete line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace blocksim::test
