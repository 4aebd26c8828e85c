/*
 * Feeds YAML and JSON model text through parseModel, and files through loadModelFile, and checks
 * the resulting Model or the exact ModelError text. The early tests fix the meaning of fields,
 * values, references and signals, then the messages with their line and column, then behaviour on
 * damaged input. The later tests deal with size: long literals and large files can be read by
 * readYamlEvents instead of readYamlCpp, and both ways must give the same tree, values and error
 * positions. Most tests go through parse and errorOf, while the long-text tests build their input
 * with bigLiteral, quoted and modelWith.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/model/yaml_tree.h"
#include "tests/support/yaml_compare.h"
#include "engine/model/model_file.h"

namespace blocksim {
namespace {

// Folder of the test's data files, set by the build. It also serves as the base folder for
// relative signal file names, so it appears inside some expected messages.
const std::string kData = BLOCKSIM_MODEL_TEST_DATA;
constexpr double kInf = std::numeric_limits<double>::infinity();

Model parse(const std::string& text)
{
    // No file is opened for "m.yaml": the name only labels the model and starts its error
    // messages. A relative name such as trace.csv is looked up under kData.
    return parseModel(text, "m.yaml", kData);
}

std::string errorOf(const std::string& text)
{
    // Only ModelError is turned into text. Another exception type passes through and fails the
    // calling test, which is wanted, since a bad model must end in a ModelError.
    try {
        parse(text);
    } catch (const ModelError& e) {
        return e.what();
    }
    // Stands for success, so tables can compare one string whether or not parsing threw.
    return "no error";
}

std::vector<double> columnMajor(const DenseMatrix& m)
{
    // Elements come out column by column: "[0.9 0.2; 0.1 0.8]" gives 0.9, 0.1, 0.2, 0.8. Taking a
    // DenseMatrix reference lets callers pass the model's value handles, which are read with ->
    // elsewhere.
    return m.data;
}

// Lines and columns count from 1 and point at the start of the reference as written. For a quoted
// one that is the opening quote, although ref.text holds the text without quotes. A reference
// without a port expects port 0.
void expectRef(const SignalRef& ref, const std::string& text, const std::string& block, int port, int line, int column)
{
    EXPECT_EQ(ref.text, text);
    EXPECT_EQ(ref.block, block);
    EXPECT_EQ(ref.port, port);
    EXPECT_EQ(ref.where.line, line) << text;
    EXPECT_EQ(ref.where.column, column) << text;
}

TEST(ModelFile, ParsesFullModel)
{
    const Model m = parse(R"yaml(# comment
start_time: 2
stop_time: 30.0
workspace:
  A: "[0.9 0.2; 0.1 0.8]"
  B: [[1, 0], [0, 1]]
  C: A
  I: eye(2)
blocks:
  - name: sub1
    sfunction: stateblock
    parameters: [C, B, "[2 1]", 1, I, "zeros(1,3)", [1, 2]]
    inputs: [v1, "x", "u:0"]
  - {name: v1, constant: 0}
  - {name: x, mux: [sub1, "sub1:1"]}
  - {name: u, signal: "[1; 2; 3]"}
log: [x, "sub1:2"]
)yaml");
    EXPECT_EQ(m.file, "m.yaml");
    EXPECT_EQ(m.startTime, 2);
    EXPECT_EQ(m.stopTime, 30);
    ASSERT_EQ(m.workspace.size(), 4u);
    // C is written as the bare name A, and takes the value of that earlier entry.
    EXPECT_EQ(columnMajor(m.workspace.at("C")), (std::vector<double>{0.9, 0.1, 0.2, 0.8}));
    EXPECT_EQ(columnMajor(m.workspace.at("I")), (std::vector<double>{1, 0, 0, 1}));

    ASSERT_EQ(m.blocks.size(), 4u);
    const ModelBlock& sub1 = m.blocks[0];
    EXPECT_EQ(sub1.name, "sub1");
    EXPECT_EQ(sub1.kind, BlockKind::SFunction);
    EXPECT_EQ(sub1.where.line, 10);
    EXPECT_EQ(sub1.sfunction, "stateblock");
    ASSERT_EQ(sub1.parameters.size(), 7u);
    // parameterWhere runs parallel to parameters, one position for each value, so later errors can
    // point at a single parameter.
    ASSERT_EQ(sub1.parameterWhere.size(), 7u);
    EXPECT_EQ(columnMajor(sub1.parameters[0]), (std::vector<double>{0.9, 0.1, 0.2, 0.8}));
    EXPECT_EQ(columnMajor(sub1.parameters[1]), (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(sub1.parameters[2]->rows, 1);
    EXPECT_EQ(columnMajor(sub1.parameters[2]), (std::vector<double>{2, 1}));
    EXPECT_EQ(columnMajor(sub1.parameters[3]), (std::vector<double>{1}));
    EXPECT_EQ(sub1.parameters[5]->cols, 3);
    EXPECT_EQ(columnMajor(sub1.parameters[6]), (std::vector<double>{1, 2}));
    EXPECT_EQ(sub1.parameterWhere[2].line, 12);
    // Counting "    parameters: [C, B, " gives 23 characters, so the opening quote of "[2 1]" is
    // at column 24.
    EXPECT_EQ(sub1.parameterWhere[2].column, 24);
    ASSERT_EQ(sub1.inputs.size(), 3u);
    expectRef(sub1.inputs[0], "v1", "v1", 0, 13, 14);
    expectRef(sub1.inputs[2], "u:0", "u", 0, 13, 23);

    EXPECT_EQ(m.blocks[1].kind, BlockKind::Constant);
    EXPECT_EQ(columnMajor(m.blocks[1].value), (std::vector<double>{0}));
    ASSERT_EQ(m.blocks[2].kind, BlockKind::Mux);
    expectRef(m.blocks[2].mux[1], "sub1:1", "sub1", 1, 15, 27);
    EXPECT_EQ(m.blocks[3].kind, BlockKind::Signal);
    EXPECT_EQ(m.blocks[3].value->rows, 3);
    EXPECT_FALSE(m.blocks[3].reverse);
    EXPECT_TRUE(m.blocks[3].signalFile.path.empty());

    // hasLog tells a log field that was written from one that was left out, which the list alone
    // cannot do when it is empty.
    EXPECT_TRUE(m.hasLog);
    ASSERT_EQ(m.log.size(), 2u);
    expectRef(m.log[1], "sub1:2", "sub1", 2, 17, 10);
    // The result points into m.blocks rather than at a copy, so it is of use only while that
    // vector lives and is not resized. An unknown name gives null.
    EXPECT_EQ(findBlock(m, "x"), &m.blocks[2]);
    EXPECT_EQ(findBlock(m, "nope"), nullptr);
}

TEST(ModelFile, ParsesJson)
{
    // JSON goes through the same parse call with no switch for the format. The text leaves out
    // start_time, which then reads as 0.
    const Model m = parse(R"({"stop_time": 3, "workspace": {"K": [[1, 2]]},
  "blocks": [{"name": "k", "constant": "K"}, {"name": "s", "sfunction": "adjblock", "parameters": ["K", 2], "inputs": ["k"]}],
  "log": []})");
    EXPECT_EQ(m.startTime, 0);
    EXPECT_EQ(m.stopTime, 3);
    ASSERT_EQ(m.blocks.size(), 2u);
    EXPECT_EQ(columnMajor(m.blocks[0].value), (std::vector<double>{1, 2}));
    EXPECT_EQ(m.blocks[1].parameters.size(), 2u);
    EXPECT_EQ(m.blocks[1].inputs[0].block, "k");
    // The log field is present but empty, so hasLog is true with no entries; the next test has the
    // opposite case.
    EXPECT_TRUE(m.hasLog);
    EXPECT_TRUE(m.log.empty());
}

TEST(ModelFile, LogDefaultsToEngineChoice)
{
    // Without a log field hasLog stays false, so the user of the model can tell "nothing asked
    // for" from "log nothing".
    const Model m = parse("stop_time: 1\nblocks: [{name: c, constant: 1}]\n");
    EXPECT_FALSE(m.hasLog);
    EXPECT_TRUE(m.log.empty());
}

// Every value form, as a constant, against its column-major elements.
TEST(ModelFile, EvaluatesValueForms)
{
    struct Case {
        const char* value;
        std::int32_t rows;
        std::int32_t cols;
        std::vector<double> data;
    };
    // Lists of lists are rows, so [[1, 2], [3, 4]] is stored as 1, 3, 2, 4, the same as the
    // literal "[1 2; 3 4]". Both YAML's .inf and the literal's Inf are accepted, alone and inside
    // a list. Lists without elements collapse to 0x0, even [[], []] with its two rows.
    const std::vector<Case> cases = {
        {"3", 1, 1, {3}},
        {"-2.5e-3", 1, 1, {-2.5e-3}},
        {"[1, 2.5]", 1, 2, {1, 2.5}},
        {"[[1, 2], [3, 4]]", 2, 2, {1, 3, 2, 4}},
        {"[[], []]", 0, 0, {}},
        {"[]", 0, 0, {}},
        {"\"[1 2; 3 4]\"", 2, 2, {1, 3, 2, 4}},
        {"'[1; 2]'", 2, 1, {1, 2}},
        {"zeros(2,1)", 2, 1, {0, 0}},
        {"\"eye(2)\"", 2, 2, {1, 0, 0, 1}},
        {".inf", 1, 1, {kInf}},
        {"-.Inf", 1, 1, {-kInf}},
        {"Inf", 1, 1, {kInf}},
        {"\"-Inf\"", 1, 1, {-kInf}},
        {"[1, -Inf, .inf]", 1, 3, {1, -kInf, kInf}},
        {"W", 1, 2, {5, 6}},
        {"\"W\"", 1, 2, {5, 6}},
        {"|\n      [1 2\n       3 4]", 2, 2, {1, 3, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value stands after "constant: " in block style, where a comma ends nothing, so
        // zeros(2,1) needs no quotes here. The lines of the '|' case must be indented deeper than
        // the constant key.
        const std::string text =
            std::string("stop_time: 1\nworkspace: {W: [5, 6]}\nblocks:\n  - name: c\n    constant: ") + c.value + "\n";
        Model m;
        // On failure the text is parsed a second time through errorOf, to show the message that
        // ASSERT_NO_THROW does not give.
        ASSERT_NO_THROW(m = parse(text)) << errorOf(text);
        const DenseMatrix& v = m.blocks.at(0).value;
        EXPECT_EQ(v.rows, c.rows);
        EXPECT_EQ(v.cols, c.cols);
        EXPECT_EQ(v.data, c.data);
    }
    // NaN is checked apart from the table, because comparing the data vectors would fail on NaN
    // even when the result is right.
    const Model nan = parse("stop_time: 1\nblocks: [{name: c, constant: [.nan, NaN]}]");
    EXPECT_TRUE(std::isnan(nan.blocks[0].value->data.at(0)));
    EXPECT_TRUE(std::isnan(nan.blocks[0].value->data.at(1)));
}

TEST(ModelFile, ReportsMalformedModels)
{
    const std::string head = "stop_time: 3\nblocks:\n";
    // Messages run file, line and column, then block and field where known, then the fault. A
    // fault inside a quoted literal carries two positions: in "[1 2x]" the 42 is the column of the
    // opening quote in the file, and "at column 4" counts within the literal. A field with no
    // value is reported at its key, as there is no value to point at. Times stop at 2^53, about
    // 9.007e15, so 1e16 is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Top level and times.
        {"", "m.yaml: empty model file: expected a map with 'stop_time' and 'blocks'"},
        {"- 1\n", "m.yaml:1:1: expected a map with 'stop_time' and 'blocks' at the top level"},
        {"stop_time: [1\n", "m.yaml:2:1: bad YAML: end of sequence flow not found"},
        {"stop_time: 1\nblocks: []\n---\nstop_time: 2\n", "m.yaml:3:1: more than one YAML document"},
        {"{stop_time: 1, blocks: []},\n", "m.yaml:1:27: bad YAML: unexpected ',' after the document"},
        {"- 1\n,", "m.yaml:2:1: bad YAML: unexpected ',' after the document"},
        {std::string(600, '[') + std::string(600, ']'), "m.yaml:1:1: bad YAML: nested more than 500 levels deep"},
        {"blocks: []\n", "m.yaml:1:1: missing field 'stop_time'"},
        {"stop_time: 1\n", "m.yaml:1:1: missing field 'blocks'"},
        {"stop_time: 1\nblocks: []\nstoptime: 2\n", "m.yaml:3:1: unknown field 'stoptime'; did you mean 'stop_time'?"},
        {"stop_time: 1\nstop_time: 2\nblocks: []\n", "m.yaml:2:1: duplicate field 'stop_time'"},
        {"stop_time: .inf\nblocks: []\n", "m.yaml:1:12: field 'stop_time': must be finite, got '.inf'"},
        {"stop_time: 1.5\nblocks: []\n", "m.yaml:1:12: field 'stop_time': must be a whole number, got '1.5'"},
        {"stop_time: \"30\"\nblocks: []\n", "m.yaml:1:12: field 'stop_time': expected a whole number, got '30'"},
        {"stop_time:\nblocks: []\n", "m.yaml:1:1: field 'stop_time': expected a whole number, got nothing"},
        {"start_time: x\nstop_time: 1\nblocks: []\n",
         "m.yaml:1:13: field 'start_time': expected a whole number, got 'x'"},
        {"stop_time: 1e16\nblocks: []\n",
         "m.yaml:1:12: field 'stop_time': '1e16' is out of range (at most 2^53 in magnitude)"},
        {"start_time: 5\nstop_time: 3\nblocks: []\n",
         "m.yaml:2:12: field 'stop_time': stop_time 3 is before start_time 5"},
        {"stop_time: 1\nblocks: {a: 1}\n", "m.yaml:2:9: field 'blocks': expected a list of blocks, got a map"},
        // Workspace.
        {"stop_time: 1\nworkspace: {A: B, B: 1}\nblocks: []\n",
         "m.yaml:2:16: field 'workspace.A': unknown workspace entry 'B' (an entry may only use entries above it)"},
        {"stop_time: 1\nworkspace: {2x: 1}\nblocks: []\n",
         "m.yaml:2:13: field 'workspace.2x': bad workspace name '2x': use letters, digits and _, not starting with a "
         "digit"},
        {"stop_time: 1\nworkspace: {NaN: 1}\nblocks: []\n",
         "m.yaml:2:13: field 'workspace.NaN': 'NaN' is a number, not a name"},
        {"stop_time: 1\nworkspace: [1]\nblocks: []\n",
         "m.yaml:2:12: field 'workspace': expected a map of names to values, got a list"},
        // Values.
        {head + "  - {name: a, sfunction: s, parameters: [\"[1 2x]\"]}\n",
         "m.yaml:3:42: block 'a', field 'parameters[0]': bad number '2x' at column 4"},
        {head + "  - {name: a, sfunction: s, parameters: [\"[1 x1]\"]}\n",
         "m.yaml:3:42: block 'a', field 'parameters[0]': unknown workspace entry 'x1' at column 4"},
        {head + "  - {name: a, sfunction: s, parameters: [1, [[1, 2], [3]]]}\n",
         "m.yaml:3:54: block 'a', field 'parameters[1]': row 2 has 1 element, row 1 has 2"},
        {head + "  - {name: a, sfunction: s, parameters: [0, 1, 2, nope]}\n",
         "m.yaml:3:51: block 'a', field 'parameters[3]': unknown workspace entry 'nope'"},
        {head + "  - {name: a, sfunction: s, parameters: [{x: 1}]}\n",
         "m.yaml:3:42: block 'a', field 'parameters[0]': expected a number, a list, a matrix literal or a workspace "
         "name, got a map"},
        {head + "  - {name: a, constant: true}\n",
         "m.yaml:3:25: block 'a', field 'constant': expected a number, a list, a matrix literal or a workspace name, "
         "got a boolean"},
        {head + "  - name: a\n    constant:\n",
         "m.yaml:4:5: block 'a', field 'constant': expected a number, a list, a matrix literal or a workspace name, "
         "got nothing"},
        {head + "  - {name: a, constant: [[[1]]]}\n",
         "m.yaml:3:27: block 'a', field 'constant': a value nests at most two lists deep (a list of rows)"},
        {head + "  - {name: a, constant: [1, [2]]}\n",
         "m.yaml:3:29: block 'a', field 'constant': mixes numbers and rows"},
        {head + "  - {name: a, constant: [1, x]}\n",
         "m.yaml:3:29: block 'a', field 'constant': expected a number in the list, got 'x'"},
        {head + "  - {name: a, constant: \"zeros(1,-2)\"}\n",
         "m.yaml:3:25: block 'a', field 'constant': size '-2' is negative at column 9"},
        {head + "  - {name: a, constant: &x [*x]}\n",
         "m.yaml:3:25: block 'a', field 'constant': a value nests at most two lists deep (a list of rows)"},
        // Blocks.
        {head + "  - 7\n", "m.yaml:3:5: field 'blocks[0]': expected a map with 'name' and a kind field, got '7'"},
        {head + "  - {constant: 1}\n", "m.yaml:3:5: field 'blocks[0]': missing field 'name'"},
        {head + "  - {name: 1a, constant: 1}\n",
         "m.yaml:3:12: field 'blocks[0].name': bad block name '1a': use letters, digits and _, not starting with a "
         "digit"},
        {head + "  - {name: a, constant: 1}\n  - {name: a, constant: 2}\n",
         "m.yaml:4:12: field 'blocks[1].name': duplicate block name 'a' (first at line 3)"},
        {head + "  - {name: a}\n",
         "m.yaml:3:5: block 'a': missing kind field: give one of sfunction, constant, signal, mux"},
        {head + "  - {name: a, constant: 1, mux: [a]}\n",
         "m.yaml:3:28: block 'a', field 'mux': more than one kind field ('constant' and 'mux')"},
        {head + "  - {name: a, constant: 1, gain: 2}\n",
         "m.yaml:3:28: block 'a', field 'gain': more than one kind field ('constant' and 'gain')"},
        {head + "  - {name: a, constant: 1, inputs: [a]}\n",
         "m.yaml:3:28: block 'a', field 'inputs': only sfunction blocks take inputs"},
        {head + "  - {name: a, sfunction: ../lib/evil}\n",
         "m.yaml:3:26: block 'a', field 'sfunction': a path or bad name is not allowed: '../lib/evil'; give a plain "
         "identifier, the S-function search path finds the library"},
        {head + "  - {name: a, sfunction: s, parameters: 1}\n",
         "m.yaml:3:41: block 'a', field 'parameters': expected a list of values, got '1'"},
        // Signal references.
        {head + "  - {name: a, sfunction: s, inputs: [\"a:\"]}\n",
         "m.yaml:3:38: block 'a', field 'inputs[0]': bad signal reference 'a:': expected NAME or NAME:PORT, PORT a "
         "whole number from 0"},
        {head + "  - {name: a, sfunction: s, inputs: [a, \"a:-1\"]}\n",
         "m.yaml:3:41: block 'a', field 'inputs[1]': bad signal reference 'a:-1': expected NAME or NAME:PORT, PORT a "
         "whole number from 0"},
        {head + "  - {name: a, mux: [\"a:x\"]}\n",
         "m.yaml:3:21: block 'a', field 'mux[0]': bad signal reference 'a:x': expected NAME or NAME:PORT, PORT a whole "
         "number from 0"},
        {head + "  - {name: a, mux: [\":1\"]}\n",
         "m.yaml:3:21: block 'a', field 'mux[0]': bad signal reference ':1': expected NAME or NAME:PORT, PORT a whole "
         "number from 0"},
        {head + "  - {name: a, mux: [\"a:99999999999\"]}\n",
         "m.yaml:3:21: block 'a', field 'mux[0]': port number in 'a:99999999999' is too large"},
        {head + "  - {name: a, mux: [a: 1]}\n",
         "m.yaml:3:21: block 'a', field 'mux[0]': expected a signal reference (NAME or NAME:PORT), got a map; quote "
         "\"NAME:PORT\""},
        {head + "  - {name: a, sfunction: s, inputs: [b]}\n",
         "m.yaml:3:38: block 'a', field 'inputs[0]': unknown block 'b'"},
        {head + "  - {name: c, constant: 1}\n  - {name: a, sfunction: s, inputs: [c, \"c:1\"]}\n",
         "m.yaml:4:41: block 'a', field 'inputs[1]': port 1 out of range: constant block 'c' has only port 0"},
        {head + "  - {name: c, constant: 1}\nlog: [c, d]\n", "m.yaml:4:10: field 'log[1]': unknown block 'd'"},
        {head + "  - {name: c, constant: 1}\nlog:\n",
         "m.yaml:4:1: field 'log': expected a list of signal references (NAME or NAME:PORT), got nothing"},
        // Signals.
        {head + "  - {name: s, signal: []}\n",
         "m.yaml:3:23: block 's', field 'signal': a signal needs at least one row"},
        {head + "  - {name: s, signal: {value: 1, reverse: 1}}\n",
         "m.yaml:3:43: block 's', field 'signal.reverse': expected true or false, got '1'"},
        {head + "  - {name: s, signal: {value: 1, file: trace.csv}}\n",
         "m.yaml:3:34: block 's', field 'signal': takes 'file' or 'value', not both"},
        {head + "  - {name: s, signal: {reverse: true}}\n",
         "m.yaml:3:23: block 's', field 'signal': needs 'file' or 'value'"},
        {head + "  - {name: s, signal: {value: 1, columns: [a]}}\n",
         "m.yaml:3:34: block 's', field 'signal.columns': only a file signal has columns"},
        {head + "  - {name: s, signal: {file: trace.csv, colums: [a]}}\n",
         "m.yaml:3:41: block 's', field 'signal': unknown field 'colums'"},
        {head + "  - {name: s, signal: {file: nope.csv}}\n",
         "m.yaml:3:30: block 's', field 'signal.file': cannot read signal file '" + kData +
             "/nope.csv': No such file or directory"},
        {head + "  - {name: s, signal: {file: trace.csv, columns: [\"x[0]\", \"y[0]\"]}}\n",
         "m.yaml:3:59: block 's', field 'signal.columns[1]': no column 'y[0]' in '" + kData +
             "/trace.csv'; its columns are: time, x[0], x[1], u[0]"},
        {head + "  - {name: s, signal: {file: ragged.csv}}\n",
         "m.yaml:3:30: block 's', field 'signal.file': " + kData + "/ragged.csv:3: row has 2 cells, the header has 3"},
        {head + "  - {name: s, signal: {file: badnum.csv}}\n",
         "m.yaml:3:30: block 's', field 'signal.file': " + kData +
             "/badnum.csv:3: bad number '1.2.3' in column 'a[0]'"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The full text must match, so a case with several possible complaints also fixes which
        // one is reported.
        EXPECT_EQ(errorOf(text), expected);
    }
}

// Slips a new user makes get a hint after the same message: the nearest name, or what
// YAML does with a tab or a comma.
TEST(ModelFile, SlipsGetAHint)
{
    const std::string head = "stop_time: 3\nblocks:\n";
    // The hint is expected only where an unquoted value was cut by a comma, as inside {...} or
    // [...].
    const std::string quote = "; quote values that contain commas (inside {...} and [...] a comma ends the value)";
    // A name gets a suggestion only when a known one is close: plnat finds plant, while frobnicate
    // and controller find nothing. In {name: c, constant: zeros(2,3)} YAML ends the value at the
    // comma, leaving "zeros(2" and a stray key "3)", so the complaint is about the unknown field
    // at column 33. In a list the same cut leaves "ones(2", which fails as a literal.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stoptime: 3\nblocks: []\n", "m.yaml:1:1: unknown field 'stoptime'; did you mean 'stop_time'?"},
        {"stop_time: 3\nblock: []\n", "m.yaml:2:1: unknown field 'block'; did you mean 'blocks'?"},
        {"stop_time: 3\nblocks: []\nworkspaces: {}\n",
         "m.yaml:3:1: unknown field 'workspaces'; did you mean 'workspace'?"},
        {"stop_time: 3\nblocks: []\nfrobnicate: 1\n", "m.yaml:3:1: unknown field 'frobnicate'"},
        {head + "  - {name: xy, constant: 1}\nlog: [xx]\n",
         "m.yaml:4:7: field 'log[0]': unknown block 'xx'; did you mean 'xy'?"},
        {head + "  - {name: plant, constant: 1}\n  - {name: m, mux: [plnat, plant]}\n",
         "m.yaml:4:21: block 'm', field 'mux[0]': unknown block 'plnat'; did you mean 'plant'?"},
        {head + "  - {name: plant, constant: 1}\nlog: [controller]\n",
         "m.yaml:4:7: field 'log[0]': unknown block 'controller'"},
        {head + "\t- {name: c, constant: 1}\n", "m.yaml:3:2: bad YAML: illegal block entry; tabs cannot indent YAML"},
        {head + "  - name: c\n  \tconstant: 1\n",
         "m.yaml:4:3: bad YAML: illegal tab when looking for indentation; tabs cannot indent YAML"},
        {head + "  - {name: c, constant: zeros(2,3)}\n", "m.yaml:3:33: block 'c': unknown field '3)'" + quote},
        {"stop_time: 3\nworkspace: {A: zeros(2,3)}\nblocks: []\n",
         "m.yaml:2:16: field 'workspace.A': expected ',' or ')' at column 8" + quote},
        {"stop_time: 3\nworkspace: {A: 1}\nblocks:\n  - {name: s, sfunction: f, parameters: [A, \"[1 2]\", "
         "ones(2,2)]}\n",
         "m.yaml:4:54: block 's', field 'parameters[2]': expected ',' or ')' at column 7" + quote},
        // Quoted, the same text is the literal's own fault and gets no hint.
        {"stop_time: 3\nworkspace: {A: \"zeros(2\"}\nblocks: []\n",
         "m.yaml:2:16: field 'workspace.A': expected ',' or ')' at column 8"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf(text), expected);
    }
}

// The parts of the error are available one by one, so a caller need not take the what() text
// apart. The message part has no file, position, block or field in it.
TEST(ModelFile, ErrorKeepsItsParts)
{
    try {
        parse("stop_time: 1\nblocks:\n  - {name: a, sfunction: s, parameters: [\"[1\"]}\n");
        FAIL() << "no error";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.file(), "m.yaml");
        EXPECT_EQ(e.where().line, 3);
        // Column 42 is the opening quote of the parameter in the file, while the column 1 in the
        // message counts inside the literal.
        EXPECT_EQ(e.where().column, 42);
        EXPECT_EQ(e.block(), "a");
        EXPECT_EQ(e.field(), "parameters[0]");
        EXPECT_EQ(e.message(), "missing ']' for the '[' at column 1");
    }
    // Parts that are not set are left out together with their punctuation: a default position
    // gives no line and column, and an empty field name gives no field.
    EXPECT_STREQ(ModelError("f.yaml", {}, "b", "", "m").what(), "f.yaml: block 'b': m");
}

TEST(ModelFile, ReadsCsvSignal)
{
    // This path already starts with kData, so the parser must take it as it is; putting the base
    // folder in front again would name a different file.
    const std::string abs = kData + "/trace_crlf.csv";
    // Four signals in one model: a whole file, chosen columns of the same file, a file given by
    // its full path, and an inline value. They let the results be compared with each other below.
    const Model m =
        parse("stop_time: 2\nblocks:\n"
              "  - {name: all, signal: {file: trace.csv}}\n"
              "  - name: two\n    signal:\n      file: trace.csv\n      columns:\n        - u[0]\n        - x[0]\n"
              "      reverse: true\n"
              "  - {name: crlf, signal: {file: '" +
              abs +
              "'}}\n"
              "  - {name: inline, signal: {value: [[1], [2]], reverse: True}}\n");
    const ModelBlock& all = m.blocks[0];
    EXPECT_EQ(all.signalFile.path, kData + "/trace.csv");
    // With no columns given, the file's columns are taken in header order except time, which is no
    // signal value.
    EXPECT_EQ(all.signalFile.columns, (std::vector<std::string>{"x[0]", "x[1]", "u[0]"}));
    ASSERT_EQ(all.value->rows, 3);
    ASSERT_EQ(all.value->cols, 3);
    EXPECT_EQ(all.value->at(1, 0), 4.5);
    // The file's middle row holds 4.5, NaN and -Inf, so the non-finite spellings are read from
    // cells as well as from the model text.
    EXPECT_TRUE(std::isnan(all.value->at(1, 1)));
    EXPECT_EQ(all.value->at(1, 2), -kInf);
    EXPECT_EQ(all.value->at(2, 2), kInf);
    EXPECT_FALSE(all.reverse);

    const ModelBlock& two = m.blocks[1];
    EXPECT_TRUE(two.reverse);
    EXPECT_EQ(two.signalFile.columns, (std::vector<std::string>{"u[0]", "x[0]"}));
    // Columns come in the order asked for, not in file order: the three values of u[0] first, then
    // those of x[0]. The reverse flag leaves the stored rows as they were and is only recorded.
    EXPECT_EQ(two.value->data, (std::vector<double>{3, -kInf, kInf, 1, 4.5, 7}));

    const ModelBlock& crlf = m.blocks[2];
    EXPECT_EQ(crlf.signalFile.path, abs);
    // Equal sizes are required first, because the loop indexes both matrices with one counter.
    ASSERT_EQ(crlf.value->size(), all.value->size());
    for (std::size_t i = 0; i < all.value->size(); ++i) {
        // NaN cells are skipped, since EXPECT_EQ would report them as different from themselves.
        if (!std::isnan(all.value->data[i])) {
            EXPECT_EQ(crlf.value->data[i], all.value->data[i]) << i;
        }
    }

    // The inline signal writes True with a capital, which counts as a boolean just like true.
    EXPECT_TRUE(m.blocks[3].reverse);
    EXPECT_EQ(m.blocks[3].value->rows, 2);
}

TEST(ModelFile, LoadsFileRelativeToItsFolder)
{
    const Model m = loadModelFile(kData + "/replay.yaml");
    // The path is kept as the caller gave it, so it also starts the messages about this file.
    EXPECT_EQ(m.file, kData + "/replay.yaml");
    ASSERT_EQ(m.blocks.size(), 1u);
    // The same numbers as signal "two" in the test above: u[0] over three rows, then x[0].
    EXPECT_EQ(m.blocks[0].value->data, (std::vector<double>{3, -kInf, kInf, 1, 4.5, 7}));
    EXPECT_TRUE(m.blocks[0].reverse);
}

TEST(ModelFile, ReportsUnreadableFile)
{
    // Neither path yields any text to parse, so the messages have no line or column. Their endings
    // are the system's own wording for the two failures.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kData + "/missing.yaml", kData + "/missing.yaml: cannot read model file: No such file or directory"},
        {kData, kData + ": cannot read model file: Is a directory"},
    };
    for (const auto& [path, expected] : cases) {
        try {
            loadModelFile(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const ModelError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

// Garbage, mutations of a good model and pathological nesting end in a model or a
// one-line ModelError, never a crash or another exception.
TEST(ModelFile, SurvivesHostileInput)
{
    // Passing takes either a model or a ModelError on one line. Another exception leaves the
    // lambda and fails the test. The ASSERT ends just the lambda call, so later inputs still run.
    auto survives = [](const std::string& text) {
        try {
            parse(text);
        } catch (const ModelError& e) {
            ASSERT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
    };
    // Far beyond the limit of 500 levels, so the nesting has to be noticed before a recursive
    // reader goes down that far.
    survives(std::string(100000, '[') + std::string(100000, ']'));
    std::string deepMaps;
    // The maps are opened 50000 times and never closed, so both depth and a missing end are in
    // play.
    for (int i = 0; i < 50000; ++i) deepMaps += "{a: ";
    survives(deepMaps);
    survives("stop_time: 1e999999\nblocks: []\n");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: 4 odd bytes and the 12 of "stop_time: 1" make 16.
    survives(std::string("\0\xff\xfe\x01stop_time: 1", 16));
    // YAML turns the \n inside double quotes into a real line break, so a message that quotes this
    // name must escape it again.
    survives("stop_time: 1\nblocks:\n  - {name: \"a\\nb\", constant: 1}\n");

    // Uses sections of several kinds, including a signal read from trace.csv, so that a small edit
    // can hit many different checks.
    const std::string good =
        "start_time: 0\nstop_time: 4\nworkspace: {A: \"[1 2; 3 4]\", B: A}\nblocks:\n"
        "  - {name: s, sfunction: f, parameters: [A, B, [1, 2], \"[-Inf 2]\"], inputs: [c, \"m:0\"]}\n"
        "  - {name: c, constant: [[1, 2], [3, 4]]}\n"
        "  - {name: m, mux: [c, \"s:1\"]}\n"
        "  - {name: g, signal: {file: trace.csv, columns: [\"x[0]\"], reverse: true}}\n"
        "log: [s, \"m\"]\n";
    // The fixed seed repeats the same edits on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(2024);
    const std::string junk = "[]{}:,-\"'&*!|>#%@` \n\t0123456789.eE+xyz";
    for (int i = 0; i < 3000; ++i) {
        // Starts from the good model again for each round. Edits do not pile up across rounds, and
        // the text stays within four edits of a valid one.
        std::string text = good;
        std::uniform_int_distribution<int> edits(1, 4);
        for (int n = edits(rng); n > 0; --n) {
            // The range includes text.size(), one past the last character, and is rebuilt for each
            // edit because the length changes.
            std::uniform_int_distribution<std::size_t> where(0, text.size());
            const std::size_t at = where(rng);
            const char c = junk[std::uniform_int_distribution<std::size_t>(0, junk.size() - 1)(rng)];
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    // At text.size() there is no character to replace, so the edit is skipped;
                    // insert and erase both accept that position.
                    if (at < text.size()) text[at] = c;
                    break;
                default:
                    // Removes 0 to 3 characters, cut down to what is left after the position.
                    text.erase(at, std::min<std::size_t>(rng() % 4, text.size() - at));
                    break;
            }
        }
        survives(text);
    }
}

}  // namespace
}  // namespace blocksim

namespace blocksim {
namespace {

// Covers the gain kind, which has a matrix and a single input reference instead of a list, and the
// offset of a signal. The error cases then check that these fields are refused on other kinds of
// block.
TEST(ModelFile, ReadsGainBlocksAndSignalOffsets)
{
    const Model m = parse("stop_time: 2\nworkspace: {G: \"[1 2; 3 4]\"}\nblocks:\n"
                          "  - {name: s, signal: {value: \"[1 2; 3 4; 5 6]\", reverse: true, offset: 1}}\n"
                          "  - {name: g, gain: G, input: s}\n");
    ASSERT_EQ(m.blocks.size(), 2u);
    EXPECT_EQ(m.blocks[0].offset, 1);
    EXPECT_TRUE(m.blocks[0].reverse);
    const ModelBlock& g = m.blocks[1];
    EXPECT_EQ(g.kind, BlockKind::Gain);
    EXPECT_STREQ(blockKindName(g.kind), "gain");
    // G is given by its workspace name and arrives as the matrix itself: "[1 2; 3 4]" stored by
    // columns.
    EXPECT_EQ(columnMajor(g.value), (std::vector<double>{1, 3, 2, 4}));
    expectRef(g.input, "s", "s", 0, 5, 31);

    const std::string head = "stop_time: 3\nblocks:\n  - {name: c, constant: [1, 2]}\n";
    // The position follows the kind of fault. A missing input is reported at the block's opening
    // brace, column 5; a field that does not belong is reported at its key, column 28 for input
    // after constant: 2; and a bad value is reported at the value, column 31.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {head + "  - {name: g, gain: 2}\n",
         "m.yaml:4:5: block 'g': a gain block needs 'input', the signal it multiplies"},
        {head + "  - {name: g, constant: 2, input: c}\n",
         "m.yaml:4:28: block 'g', field 'input': only gain blocks take input"},
        {head + "  - {name: g, gain: 2, input: d}\n", "m.yaml:4:31: block 'g', field 'input': unknown block 'd'"},
        {head + "  - {name: g, gain: 2, input: [c]}\n",
         "m.yaml:4:31: block 'g', field 'input': expected a signal reference (NAME or NAME:PORT), got a list"},
        {head + "  - {name: g, gain: 2, inputs: [c]}\n",
         "m.yaml:4:24: block 'g', field 'inputs': only sfunction blocks take inputs"},
        {head + "  - {name: s, signal: {value: 1, offset: -1}}\n",
         "m.yaml:4:42: block 's', field 'signal.offset': must be 0 or more"},
        {head + "  - {name: s, signal: {value: 1, offset: 0.5}}\n",
         "m.yaml:4:42: block 's', field 'signal.offset': must be a whole number, got '0.5'"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(errorOf(text), expected);
    }
}

}  // namespace
}  // namespace blocksim

namespace blocksim {
namespace {

// A matrix literal of about 100 KiB, one row per line as a generator writes it.
std::string bigLiteral(const std::string& lastRow, const std::string& rowBreak = "\n    ")
{
    // The seed is fixed and the generator is local, so each call yields the same 60x80 numbers.
    // That is why literals built with different row breaks can be expected to parse to equal data.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1, 1);
    std::string text = "[";
    // Room enough: a blank, a sign, 17 digits with a point and a three-digit exponent take 25
    // characters, plus the terminating zero.
    char number[32];
    for (int r = 0; r < 60; ++r) {
        // The ';' already ends the row, so rowBreak may be a single blank as well as a line break
        // with indentation. No separator comes before the first row.
        if (r > 0) text += ";" + rowBreak;
        for (int c = 0; c < 80; ++c) {
            std::snprintf(number, sizeof number, "%s%.17g", c == 0 ? "" : " ", value(random));
            text += number;
        }
    }
    // lastRow is joined to row 60 without a separator, so " 1 2 oops" lengthens that row; a ';' in
    // it starts a new one. An empty lastRow leaves a well-formed 60x80 literal.
    return text + lastRow + "]";
}

std::string modelWith(const std::string& workspace)
{
    return "stop_time: 0\nworkspace:\n" + workspace + "blocks:\n  - {name: k, constant: W}\n";
}

// libyaml reads the text, and as yaml-cpp reads it.
void expectQuickReading(const std::string& text)
{
    std::optional<YamlMark> second;
    const YamlDocument slow = readYamlCpp(text, second);
    const std::optional<YamlDocument> fast = readYamlEvents(text);
    // An empty optional means that readYamlEvents declined the text. The ASSERT has to come before
    // the tree is read through fast.
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(test::yamlTreeDifference(slow.root(), fast->root()), "");
}

std::string quoted(const std::string& literal, char quote)
{
    // Nothing is escaped, so the literal must not hold the quote character. The generated ones
    // have neither quotes nor backslashes, so both quoting styles give the same value.
    return quote + literal + quote;
}

// The single-quoted text acts as the reference, and the double-quoted forms must yield the same
// matrix whatever surrounds them: folded line breaks, trailing blanks, comments, or text that
// resembles a placeholder.
TEST(ModelFile, LongLiteralsReadAsYamlReadsThem)
{
    const std::string literal = bigLiteral("");
    // The cases below are about long text, so the test stops here if the generated literal ever
    // shrinks to 64 KiB or less.
    ASSERT_GT(literal.size(), 64u * 1024u);
    const std::vector<std::string> tails = {"", "   # a comment \"x\"", " \t"};
    const Model slow = parse(modelWith("  W: " + quoted(literal, '\'') + "\n"));
    ASSERT_EQ(slow.workspace.at("W")->rows, 60);
    // Folding as YAML folds: blanks around each line break read as one space.
    for (const char* rowBreak : {" ", " \t \n          ", "\n "}) {
        // Blanks just inside the quotes belong to the scalar, so the literal parser sees them and
        // has to skip them.
        const std::string other = "  " + bigLiteral("", rowBreak) + "  ";
        const Model fast = parse(modelWith("  W: " + quoted(other, '"') + "\n"));
        // Checked twice: against the reference with its own line breaks, and below against the
        // single-quoted form of exactly this text.
        EXPECT_EQ(fast.workspace.at("W")->data, slow.workspace.at("W")->data);
        EXPECT_EQ(fast.workspace.at("W")->data,
                  parse(modelWith("  W: " + quoted(other, '\'') + "\n")).workspace.at("W")->data);
    }
    // What follows the closing quote must not change the value. One tail is a comment with quotes
    // of its own, which must not be taken for the end of the scalar.
    for (const std::string& tail : tails) {
        for (const std::string& extra :
             {std::string(), std::string("  # blocksim~lifted~0 \"blocksim~lifted~~1\"\n")}) {
            SCOPED_TRACE(tail + extra);
            const Model fast = parse(modelWith("  W: " + quoted(literal, '"') + tail + "\n" + extra));
            EXPECT_EQ(fast.workspace.at("W")->data, slow.workspace.at("W")->data) << tail << extra;
        }
    }
    // The file's own text that looks like a placeholder stays what it is.
    const std::string named = "  T: \"blocksim~lifted~0\"\n";
    // T is a plain string that names no workspace entry, so the model is refused. Both quoting
    // styles must give the same message, and it must show the name as written, not a matrix put in
    // its place.
    const std::string asName = errorOf(modelWith("  W: " + quoted(literal, '"') + "\n" + named));
    EXPECT_EQ(asName, errorOf(modelWith("  W: " + quoted(literal, '\'') + "\n" + named)));
    EXPECT_NE(asName.find("'blocksim~lifted~0'"), std::string::npos) << asName;
    // Inside a comment or a block scalar the quotes are no scalar's; the file reads as before.
    const Model commented = parse(modelWith("  # " + quoted(bigLiteral("", " "), '"') + "\n  W: 1\n"));
    EXPECT_EQ(commented.workspace.at("W")->data, std::vector<double>{1});
    const std::string block = errorOf(modelWith("  W: |\n    " + quoted(literal, '"') + "\n"));
    EXPECT_NE(block.find("m.yaml:3:6: "), std::string::npos) << block.substr(0, 200);
    EXPECT_EQ(block.find("lifted"), std::string::npos);
}

// An expression's results, its temporaries included, are counted against the budget
// before each is allocated: a value whose parts would pass it is refused before it takes
// their memory, also when the value itself would fit.
TEST(ModelFile, AnExpressionIsRefusedBeforeItsPartsPassTheBudget)
{
    const std::string over = " would pass the model's budget of 1000000 elements (values, signals and port widths "
                             "together; --max-elements sets it)";
    // Gives one row of n numbers, 1 and -2.5 in turn. The blank after the last number is harmless
    // before the bracket.
    const auto numbers = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t k = 0; k < n; ++k) text += k % 2 == 0 ? "1 " : "-2.5 ";
        return text + "]";
    };
    // Z already takes 400000 of the 1000000 elements. The product of ones needs 300000 + 300000 +
    // 1 = 600001 more and misses by one. A literal of 300000 numbers counts twice, 600000 in all,
    // and reaches the budget exactly, so a total equal to the budget is accepted. For [Z Z] the
    // result of 800000 is too much on its own.
    const struct {
        std::string expression;
        std::string error;  // empty: it fits
    } cases[] = {
        {"Z + Z", ""},
        {"Z + 1", ""},
        {"[Z Z]", "a value of 1x800000 elements" + over},
        {"(Z + Z)' + 1", "a value whose parts take 800000 elements" + over},
        {"zeros(1,100000000) * zeros(100000000,1)", "a value of 1x100000000 elements" + over},
        {"ones(1,300000) * ones(300000,1)", "a value whose parts take 600001 elements" + over},
        // A literal of numbers counts its row and then the matrix, however it is read.
        {numbers(300000), ""},
        {numbers(300001), "a value whose parts take 600002 elements" + over},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string text =
            "stop_time: 0\nworkspace:\n  Z: zeros(1,400000)\n  W: \"" + c.expression + "\"\nblocks: []\n";
        std::string error = "no error";
        try {
            // Calls parseModel directly, because the parse helper passes no budget.
            parseModel(text, "m.yaml", kData, 1000000);
        } catch (const ModelError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error.empty() ? "no error" : "m.yaml:4:6: field 'workspace.W': " + c.error);
    }
}

// A carriage return after the closing quote of a long scalar of several lines: alone it
// ends no line for yaml-cpp, so the file reads (or fails) as the slow reading has it.
TEST(ModelFile, ACarriageReturnAfterALongQuotedScalarReadsAsYamlReadsIt)
{
    const std::string literal = bigLiteral("", ";\n    ");
    for (const char* tail : {"\r\n  X: 1\n", "\r  X: 1\n", "\r\r  X: 1\n", " \r# c\n  X: 1\n", "\r\n"}) {
        SCOPED_TRACE(tail);
        const std::string fast =
            "stop_time: 0\nworkspace:\n  W: " + quoted(literal, '"') + tail + "blocks:\n  - {name: k, constant: W}\n";
        std::string slow = fast;
        // The scalar's own two quotes are the only double quotes in the text, so first and last
        // find exactly that pair. Replacing them in place keeps the length, so positions in the
        // two messages can be compared.
        slow[slow.find('"')] = '\'';
        slow[slow.rfind('"')] = '\'';
        const std::string fastError = errorOf(fast);
        EXPECT_EQ(fastError, errorOf(slow));
        // Some of these texts may be refused, which passes as long as both quotings are refused
        // with the same message. Values are compared only when there are any.
        if (fastError == "no error") {
            EXPECT_EQ(parse(fast).workspace.at("W")->data, parse(slow).workspace.at("W")->data);
        }
    }
}

// Literal block scalars ("W: |" and a line per row) take the quick reading in
// their plainest form; every other form reads the slow way. Both read as YAML
// reads them, and what follows keeps its line numbers.
TEST(ModelFile, LongBlockScalarsReadAsYamlReadsThem)
{
    const Model slow = parse(modelWith("  W: " + quoted(bigLiteral(""), '\'') + "\n"));
    // This is a reference into slow, so slow has to outlive the loop and the checks after it.
    const auto& want = slow.workspace.at("W")->data;
    const struct {
        const char* name;
        std::string header;  // what follows "W:"
        std::string rowBreak;
        bool quick;  // libyaml reads it; else yaml-cpp
    } cases[] = {
        {"plain", " |", "\n    ", true},
        {"deeper lines", " |", "\n      ", true},
        {"two blanks before the bar", "  |", "\n    ", true},
        {"strip chomping", " |-", "\n    ", true},
        {"keep chomping", " |+", "\n    ", false},
        {"indentation indicator", " |2", "\n    ", true},
        {"comment after the bar", " | # rows", "\n    ", true},
        {"blank line inside", " |", "\n\n    ", true},
        {"blanks-only line inside", " |", "\n      \n    ", false},
        {"folded", " >", "\n    ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row is indented by four blanks and the others by what rowBreak says. For the
        // header "|2" the four are the key's own indentation of 2 plus the 2 it gives.
        const std::string workspace = "  W:" + c.header + "\n    " + bigLiteral("", c.rowBreak) + "\n";
        const std::string text = modelWith(workspace);
        // Both outcomes are fixed: a quick form must be accepted and match yaml-cpp's tree, and
        // the others must be declined by readYamlEvents. A change in what it accepts therefore
        // shows up here, even though the parsed matrix stays the same.
        if (c.quick) {
            expectQuickReading(text);
        } else {
            EXPECT_FALSE(readYamlEvents(text).has_value());
        }
        EXPECT_EQ(parse(text).workspace.at("W")->data, want);
        // What follows the block keeps its place: yaml-cpp finds the open flow
        // map unclosed on the line after it, "blocks:".
        const std::string before = "stop_time: 0\nworkspace:\n" + workspace + "  V: {a: 1\n";
        const auto blocksLine = std::count(before.begin(), before.end(), '\n') + 1;
        EXPECT_EQ(errorOf(modelWith(workspace + "  V: {a: 1\n")),
                  "m.yaml:" + std::to_string(blocksLine) + ":7: bad YAML: end of map flow not found");
    }
    // A block scalar as a sequence item, and one that ends the file.
    const std::string item = "stop_time: 0\nworkspace:\n  - W: |\n      " + bigLiteral("", "\n      ") +
                             "\nblocks:\n  - {name: k, constant: W}\n";
    EXPECT_EQ(parse(item).workspace.at("W")->data, want);
    // The workspace comes after the blocks here, so the name W is used before the text defines it,
    // and the scalar runs to the end of the file.
    const std::string last =
        "stop_time: 0\nblocks:\n  - {name: k, constant: W}\nworkspace:\n  W: |\n    " + bigLiteral("") + "\n";
    expectQuickReading(last);
    EXPECT_EQ(parse(last).workspace.at("W")->data, want);
}

// Places faults inside the long literal and behind it. Double and single quotes must lead to the
// same message, so the way a long literal is read may not shift the line or column of what
// follows.
TEST(ModelFile, ErrorsInAndAfterLongLiteralsKeepTheirPlace)
{
    // In order: a bad word at the end of the last row, rows of unequal length, a list mixing
    // numbers and rows, a flow map left open, and a second W.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bigLiteral(" 1 2 oops"), ""},    {bigLiteral(" 1; 2"), ""},    {bigLiteral(""), "  V: [1, [2]]\n"},
        {bigLiteral(""), "  V: {a: 1\n"}, {bigLiteral(""), "  W: 2\n"},
    };
    for (const auto& [literal, after] : cases) {
        const std::string fast = errorOf(modelWith("  W: " + quoted(literal, '"') + "\n" + after));
        const std::string slow = errorOf(modelWith("  W: " + quoted(literal, '\'') + "\n" + after));
        // Without this check two successful parses would count as equal messages, and the case
        // would test nothing.
        EXPECT_NE(fast, "no error") << after;
        EXPECT_EQ(fast, slow) << after;
    }
}

}  // namespace
}  // namespace blocksim

namespace blocksim {
namespace {

// A file large enough for libyaml's reading reports what yaml-cpp's reading of a small
// one reports, position for position: the padding that makes it large comes last.
TEST(ModelFile, LargeFilesReportAsSmallOnesDo)
{
    const std::string literal = bigLiteral("");
    // Adds the long literal and a comment of 70000 characters. It goes behind the case text, so
    // the lines and columns of the fault stay as they are in the small file.
    const std::string padding = "workspace:\n  Zpad: \"" + literal + "\"\n# " + std::string(70000, 'x') + "\n";
    // Each text must be a faulty model already when small. They vary what the two readers could
    // place differently: empty list items, folded quotes, CRLF line ends, an anchor with its
    // alias, bytes outside ASCII, and JSON.
    const std::string cases[] = {
        "stop_time: 0\nblocks:\n  - {name: 1k, constant: 1}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: 1, bogus: 2}\n",
        "stop_time: 0\nblocks:\n  - \n  - {name: k, constant: 1}\n",
        "stop_time: 0\nblocks:\n  -\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: \"[1 2; 3 x]\"}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: [1, [2]]}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: {a, b}}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: 'a\n\n    b'}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: 1}\n  - {name: g, gain: 2, input: k:1}\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: 1}\nlog: [k, {ref: k, name: k}]\n",
        "stop_time: \"5\"\nblocks: []\n",
        "stop_time: 0\r\nblocks:\r\n  - {name: k, constant: \"[1\r\n    2 y]\"}\r\n",
        "stop_time: 0\nblocks:\n  - &b {name: k, constant: 1}\n  - *b\n",
        "stop_time: 0\nblocks:\n  - {name: k, constant: \xc3\xa9t\xc3\xa9}\n",
        "{\"stop_time\": 0, \"blocks\": [{\"name\": \"k\", \"constant\": \"[1 2 3; 4 5]\"}]}\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const std::string small = errorOf(text);
        ASSERT_NE(small, "no error");
        // Block-style lines cannot follow a closed JSON map, so JSON needs its padding inside the
        // braces.
        const bool json = text.front() == '{';
        // Dropping the last two characters removes the closing brace and the line break. The
        // workspace then goes in as a last field and the map is closed again, which leaves the
        // positions before it unchanged.
        const std::string large =
            json ? text.substr(0, text.size() - 2) + ", \"workspace\": {\"Zpad\": \"" + literal + "\"}}\n"
                 : text + padding;
        // Shows that the large text is one readYamlEvents accepts; if it declined, the comparison
        // below would say nothing about that reader.
        EXPECT_TRUE(readYamlEvents(large).has_value());
        EXPECT_EQ(errorOf(large), small);
    }
}

}  // namespace
}  // namespace blocksim
