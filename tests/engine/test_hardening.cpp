// Hostile model files and paths against the built command: each case is a fault
// once found and must stay mended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/model/model_file.h"
#include "engine/base/whole_number.h"
#include "engine/simulation.h"
#include "runtime/runtime.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// One stateblock subsystem fed by a constant.
const char* const kOneState = R"(stop_time: 3
blocks:
  - name: s
    sfunction: stateblock
    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";

std::string withStopTime(const std::string& stop)
{
    std::string text = kOneState;
    text.replace(0, text.find('\n'), "stop_time: " + stop);
    return text;
}

// A chain of muxes `depth` deep over a constant, feeding a direct-feedthrough
// input of a stateblock and logged at its far end.
std::string muxChain(int depth)
{
    // m0 is written here, so the loop adds depth - 1 more muxes and the last is m(depth - 1). The
    // depth must be at least 1: with 0 the names built below would refer to "m-1", which no block
    // has.
    std::string text = "stop_time: 2\nblocks:\n  - {name: v, constant: 0.5}\n  - {name: m0, mux: [v]}\n";
    for (int k = 1; k < depth; ++k) {
        text += "  - {name: m" + std::to_string(k) + ", mux: [m" + std::to_string(k - 1) + "]}\n";
    }
    const std::string last = "m" + std::to_string(depth - 1);
    text += "  - name: s\n    sfunction: stateblock\n    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]\n";
    // Input 0 of the stateblock is its direct-feedthrough port, so s can be ordered only after the
    // whole chain has been resolved.
    text += "    inputs: [" + last + ", s, \"s:1\"]\n";
    text += "log: [" + last + ", s]\n";
    return text;
}

// Returns the inode number, following symbolic links, or 0 when the path cannot be examined. Two
// values taken around a run tell a file written in place (same number) from one replaced by a
// rename (new number).
ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in `dir` other than `keep`: leftovers such as temporary files.
std::vector<std::string> othersIn(const std::string& dir, const std::vector<std::string>& keep)
{
    std::vector<std::string> out;
    // The iterator leaves out "." and "..", and does not go down into subdirectories, so a
    // subdirectory counts as one name. The order is unspecified, which does not matter to callers
    // that compare the result with an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

// Builds 20000 muxes of one element each, so the constant 0.5 must come through unchanged as
// m19999. Stop time 2 gives the three hits t = 0, 1 and 2. The check command is run as well,
// because it must resolve the same chain without running it.
TEST(Hardening, DeepMuxChainNeedsNoDeepStack)
{
    // Deeper than the call stack held when resolution and ordering recursed per level.
    const TempDir temp;
    const std::string model = writeFile(temp.path(), "chain.yaml", muxChain(20000));
    const ProcessResult run = runBlocksim({"run", model});
    EXPECT_EQ(run.status, 0) << run.err;
    const Csv csv = parseCsv(run.out);
    ASSERT_EQ(csv.rows.size(), 3u);
    // Column 0 is the time, so the first logged signal stands at index 1.
    EXPECT_EQ(csv.header[1], "m19999[0]");
    EXPECT_EQ(csv.rows[0][1], 0.5);
    const ProcessResult check = runBlocksim({"check", model});
    EXPECT_EQ(check.status, 0) << check.err;
}

// Tries several spellings of files the run reads: the model's own path, a symbolic link, a path
// through "sub/..", and the signal file named inside the model. Comparing path strings would miss
// the link and the detour, so the refusal has to rest on the identity of the file.
TEST(Hardening, OutputIsNeverAFileTheRunReads)
{
    const TempDir temp;
    const std::string dir = temp.path();
    writeFile(dir + "/trace.csv", "time,x\n0,1\n1,2\n");
    // kOneState ends inside its list of blocks, so an indented item can be appended directly. The
    // unindented log line then closes that list.
    const std::string text = std::string(kOneState) + "  - {name: w, signal: {file: trace.csv}}\nlog: [s, w]\n";
    const std::string model = writeFile(dir, "m.yaml", text);
    // The link's target is relative and resolves from the directory that holds the link. The
    // directory sub must exist too, or "sub/../m.yaml" would not resolve to the model at all.
    ASSERT_EQ(symlink("m.yaml", (dir + "/link.yaml").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    struct Case {
        std::string output;
        std::string reads;  // the input named in the message
    };
    // The message quotes the output as it was typed but the input as the run knows it, so the two
    // differ for the link and for the detour.
    const Case cases[] = {
        {model, model},
        {dir + "/link.yaml", model},
        {dir + "/sub/../m.yaml", model},
        {dir + "/trace.csv", dir + "/trace.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const ProcessResult r = runBlocksim({"run", model, "-o", c.output});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "blocksim: refusing to write the output to '" + c.output + "': it is the same file as '" +
                             c.reads + "', which the run reads\n");
        // Both inputs are read back after each refusal. Opening the output for writing before the
        // check would already have emptied the file, even with the right message and status.
        EXPECT_EQ(readFile(model), text);
        EXPECT_EQ(readFile(dir + "/trace.csv"), "time,x\n0,1\n1,2\n");
    }
    // The same for MAT output.
    const ProcessResult mat = runBlocksim({"run", model, "-o", dir + "/link.yaml", "--format", "mat"});
    EXPECT_EQ(mat.status, 2);
    EXPECT_EQ(mat.err, "blocksim: refusing to write the output to '" + dir + "/link.yaml': it is the same file as '" +
                           model + "', which the run reads\n");
    EXPECT_EQ(readFile(model), text);
    // A refused run must also leave no temporary file beside the output; the four names kept are
    // the ones this test made.
    EXPECT_EQ(othersIn(dir, {"m.yaml", "link.yaml", "trace.csv", "sub"}), std::vector<std::string>{});
}

// The run fails at t = 2 with status 1, yet the output must hold the two finished rows in place of
// the old contents. A changed inode shows that a new file was renamed over the old one, and the
// directory listing shows that no temporary file stayed behind.
TEST(Hardening, OutputIsRenamedIntoPlaceWithTheRowsBeforeAnError)
{
    // P = [3 0 5] serves t = 0 and 1; the cut for t = 2 lies outside P.
    const TempDir temp;
    std::string text = kOneState;
    // The counts 10 and 9 are the lengths of "stateblock" and "[2, 1, 3,", so they must change
    // together with the search texts.
    text.replace(text.find("stateblock"), 10, "stateblockTv");
    text.replace(text.find("[2, 1, 3,"), 9, "[2, 1, \"[3 0 5]\",");
    const std::string model = writeFile(temp.path(), "tv.yaml", text);
    const std::string out = temp.path() + "/out.csv";
    writeFile(out, "old contents\n");
    // Taken after the old file is written and before the run, so that a difference can come only
    // from the run.
    const ino_t before = inodeOf(out);
    const ProcessResult r = runBlocksim({"run", model, "-o", out});
    EXPECT_EQ(r.status, 1) << r.err;
    // With two columns per sample, hit t needs 2t + 1 columns of P. Three columns are enough for t
    // = 0 and t = 1, while t = 2 would need five.
    EXPECT_EQ(parseCsv(readFile(out)).rows.size(), 2u);
    EXPECT_NE(inodeOf(out), before);
    EXPECT_EQ(othersIn(temp.path(), {"tv.yaml", "out.csv"}), std::vector<std::string>{});
}

// Writes to /dev/full fail with "No space left on device", which gives a write error without
// filling a disk. The stop time of 100000 makes a run that ignores the error easy to tell from one
// that stops, and --log-calls puts the block calls on standard error where they can be counted.
TEST(Hardening, WriteFailureNamesThePathAndStopsAtOnce)
{
    const TempDir temp;
    const std::string model = writeFile(temp.path(), "long.yaml", withStopTime("100000"));
    const ProcessResult r = runBlocksim({"run", model, "-o", "/dev/full", "--log-calls"});
    EXPECT_EQ(r.status, 2);
    // The call log shares standard error with the message, so the text is cut at the last
    // "blocksim: " prefix and what remains is compared whole.
    const std::string last = r.err.substr(r.err.rfind("blocksim: ", r.err.size() - 2));
    EXPECT_EQ(last, "blocksim: cannot write '/dev/full': No space left on device\n");
    // Stopped within the first buffer of rows, not after 100001 hits.
    std::size_t outputs = 0;
    // The assignment in the condition moves to the next match, and the increment steps past its
    // first character so that the same match is not found again.
    for (std::size_t at = 0; (at = r.err.find("mdlOutputs", at)) != std::string::npos; ++at) ++outputs;
    EXPECT_LT(outputs, 2000u);
}

// Opening a FIFO for reading waits for a writer, and /dev/zero has no end. The kind of file must
// therefore be checked before reading, or the command would hang or read without limit instead of
// reporting the error.
TEST(Hardening, ModelAndSignalPathsMustBeRegularFiles)
{
    const TempDir temp;
    const std::string dir = temp.path();
    const std::string fifo = dir + "/fifo.yaml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ProcessResult r = runBlocksim({"run", fifo});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: " + fifo + ": cannot read model file: not a regular file\n");
    r = runBlocksim({"check", "/dev/zero"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: /dev/zero: cannot read model file: not a regular file\n");

    // The same two paths now serve as signal files in a model that is itself a regular file, so
    // the refusal must come from the signal loader.
    for (const std::string& signal : {fifo, std::string("/dev/zero")}) {
        const std::string model =
            writeFile(dir, "m.yaml", std::string(kOneState) + "  - {name: w, signal: {file: '" + signal + "'}}\n");
        r = runBlocksim({"run", model});
        EXPECT_EQ(r.status, 2);
        // The message starts with a position in the model, so just the part from the field name on
        // is searched for.
        EXPECT_NE(r.err.find("field 'signal.file': cannot read signal file '" + signal + "': not a regular file\n"),
                  std::string::npos)
            << r.err;
    }
}

// With no newline in the file, the whole of it counts as the header. A message that quoted the
// header would copy the data rows too, and "secret" stands in the second record to show whether
// that happened.
TEST(Hardening, ColumnErrorsDoNotEchoTheFile)
{
    // CR line ends: the whole file reads as one header line.
    const TempDir temp;
    writeFile(temp.path() + "/cr.csv", "time,x\r0,secret\r1,2\r");
    const std::string model = writeFile(
        temp.path(), "m.yaml", std::string(kOneState) + "  - {name: w, signal: {file: cr.csv, columns: [y]}}\n");
    const ProcessResult r = runBlocksim({"run", model});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find("no column 'y' in '" + temp.path() + "/cr.csv'; its first line is not a header of column names"),
        std::string::npos)
        << r.err;
}

// The text must be judged before it becomes a double. 2^53 is 9007199254740992; the next whole
// number, ...993, has no double of its own and would round to ...992 and pass, just as
// 1.0000000000000001 would round to 1.
TEST(Hardening, TimesAreExactWholeNumbers)
{
    const TempDir temp;
    struct Case {
        std::string stop;
        std::string message;
    };
    // The exponent form in the last case is the same number as the first, so both must get the
    // same answer however they are written.
    const Case cases[] = {
        {"9007199254740993", "'9007199254740993' is out of range (at most 2^53 in magnitude)"},
        {"9007199254740992.5", "must be a whole number, got '9007199254740992.5'"},
        {"1.0000000000000001", "must be a whole number, got '1.0000000000000001'"},
        {"9.007199254740993e15", "'9.007199254740993e15' is out of range (at most 2^53 in magnitude)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        const std::string model = writeFile(temp.path(), "m.yaml", withStopTime(c.stop));
        ProcessResult r = runBlocksim({"check", model});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "blocksim: " + model + ":1:12: field 'stop_time': " + c.message + "\n");
        // The model given here is a good one, so the option is the one thing wrong. Unlike the
        // field, the option has a single message for numbers out of range and for numbers that are
        // not whole.
        r = runBlocksim({"run", writeFile(temp.path(), "ok.yaml", kOneState), "--stop-time", c.stop});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "blocksim: option '--stop-time' needs a whole number of samples, got '" + c.stop + "'\n");
    }
    // Exact at the limit and in exponent form.
    const ProcessResult r = runBlocksim({"run", writeFile(temp.path(), "e.yaml", withStopTime("2e0"))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseCsv(r.out).rows.size(), 3u);
}

// Each model is small as text but asks for far more elements than its budget. The error must name
// the block or field at which the budget would be passed, and must carry the budget that was
// given.
TEST(Hardening, ElementBudgetNamesTheBlockOrFieldBeforeAllocating)
{
    const TempDir temp;
    // 20 doubling muxes: a million elements at the top.
    std::string doubling = "stop_time: 1\nblocks:\n  - {name: v, constant: 1}\n  - {name: m0, mux: [v, v]}\n";
    // m(k) has 2^(k+1) elements. With budget 100000, m0 to m14 add up to 65534 and still fit; m15
    // needs another 65536 and is the first to go past, which is why the case names it.
    for (int k = 1; k < 20; ++k) {
        doubling += "  - {name: m" + std::to_string(k) + ", mux: [m" + std::to_string(k - 1) + ", m" +
                    std::to_string(k - 1) + "]}\n";
    }
    doubling += "log: [m19]\n";
    // Aliases: one list of 100 references named by 100 muxes.
    std::string aliases = "stop_time: 1\nblocks:\n  - {name: v, constant: 1}\n  - {name: a0, mux: &L [v";
    // Together with the v already written this makes 100 references. The list stands once in the
    // text, but the refusal at a62 shows that it is charged again for each mux that names it.
    for (int k = 1; k < 100; ++k) aliases += ", v";
    aliases += "]}\n";
    for (int k = 1; k < 100; ++k) aliases += "  - {name: a" + std::to_string(k) + ", mux: *L}\n";
    aliases += "log: []\n";
    struct Case {
        const char* name;
        std::string model;
        std::string budget;
        std::string where;  // the start of the message after the file name
    };
    // In the last case the second to last parameter asks for 60000 more input ports. That stays
    // under the host's limit of 65536 ports, so it is the element budget that refuses them.
    const Case cases[] = {
        {"doubling muxes", doubling, "100000", "block 'm15', field 'mux': a mux of at least 65536 elements would pass"},
        {"aliased lists", aliases, "100000", "block 'a62', field 'mux': a list of 100 references would pass"},
        {"value", std::string(kOneState) + "  - {name: z, constant: 'zeros(1000,1000)'}\n", "100000",
         "block 'z', field 'constant': a value of 1000x1000 elements would pass"},
        {"port widths", std::string(kOneState).replace(std::string(kOneState).find("1, 0, 0]"), 8, "1, 60000, 0]"),
         "1000", "block 's', field 'parameters': S-function 'stateblock' declaring input port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = writeFile(temp.path(), "m.yaml", c.model);
        const ProcessResult r = runBlocksim({"check", model, "--max-elements", c.budget});
        EXPECT_EQ(r.status, 2);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix. The line and column differ from case to case and are left out.
        EXPECT_EQ(r.err.rfind("blocksim: " + model + ":", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("would pass the model's budget of " + c.budget + " elements"), std::string::npos) << r.err;
    }
    // The default budget holds every case but the doubling at 30 levels; a bad limit is a usage error.
    EXPECT_EQ(runBlocksim({"check", writeFile(temp.path(), "m.yaml", aliases)}).status, 0);
    const ProcessResult bad = runBlocksim({"run", writeFile(temp.path(), "m.yaml", kOneState), "--max-elements", "0"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "blocksim: option '--max-elements' needs a whole number from 1 to 2^58, got '0'\n");
    // The smallest budget counts in the singular.
    const std::string tiny = writeFile(temp.path(), "m.yaml", kOneState);
    const ProcessResult one = runBlocksim({"check", tiny, "--max-elements", "1"});
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(one.err, "blocksim: " + tiny +
                           ":5:21: block 's', field 'parameters[1]': a value of 1x1 elements would pass the model's "
                           "budget of 1 element (values, signals and port widths together; --max-elements sets it)\n");
}

// Ten separate copies of Z would need 10000000 elements. The budget of 1100000 leaves 100000
// beyond one copy, enough for the stateblock and the small constant. The log names s alone, so the
// large constants are not written out as columns.
TEST(Hardening, OneWorkspaceEntryIsOneValueHoweverOftenUsed)
{
    // Ten constants naming one million-element entry fit a budget of little more than one copy.
    const TempDir temp;
    std::string text = "stop_time: 1\nworkspace:\n  Z: zeros(1000,1000)\nblocks:\n";
    for (int k = 0; k < 10; ++k) text += "  - {name: c" + std::to_string(k) + ", constant: Z}\n";
    text += "  - name: s\n    sfunction: stateblock\n    parameters: [2, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]\n"
            "    inputs: [v, s, \"s:1\"]\n  - {name: v, constant: 0.5}\nlog: [s]\n";
    const ProcessResult r = runBlocksim({"run", writeFile(temp.path(), "z.yaml", text), "--max-elements", "1100000"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The parameter is the largest 32-bit int, and the ports the block has anyway take the sum past
// it. The message must report that case and not a wrapped, possibly negative, count.
TEST(Hardening, PortCountPastAnIntIsReportedAsSuch)
{
    const TempDir temp;
    std::string text = kOneState;
    text.replace(text.find("1, 0, 0]"), 8, "1, 2147483647, 0]");
    const std::string model = writeFile(temp.path(), "m.yaml", text);
    const ProcessResult r = runBlocksim({"check", model});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: " + model +
                         ":3:5: block 's', field 'parameters': S-function 'stateblock' declared a port count past "
                         "2147483647, more than the host can hold (at most 65536)\n");
}

// Parses in-process, without loading an S-function, so the name x need not exist as a library. Ten
// constants and two parameters use Z, and the count must still be 100 * 100 = 10000.
TEST(Hardening, WorkspaceValuesAreSharedAndCountedOnce)
{
    std::string text = "stop_time: 1\nworkspace:\n  Z: zeros(100,100)\nblocks:\n";
    for (int k = 0; k < 10; ++k) text += "  - {name: c" + std::to_string(k) + ", constant: Z}\n";
    text += "  - {name: f, sfunction: x, parameters: [Z, Z]}\n";
    const Model m = parseModel(text, "z.yaml", "");
    for (const ModelBlock& b : m.blocks) {
        // Only f is not a constant here; its second parameter is looked at, so that a repeated use
        // within one list is covered as well.
        const ModelValue& v = b.kind == BlockKind::Constant ? b.value : b.parameters.at(1);
        EXPECT_TRUE(v.shares(m.workspace.at("Z"))) << b.name;
    }
    EXPECT_EQ(m.elementsUsed, 10000u);
    // The same list written out again is a value of its own.
    EXPECT_THROW(parseModel(text + "  - {name: d, constant: 'zeros(100,100)'}\n", "z.yaml", "", 19999), ModelError);
}

// Compares addresses, not values: the host array's data pointer must be the workspace entry's own
// storage. A copy would hold the same 2 and still fail.
TEST(Hardening, ParametersReadTheModelsOwnElements)
{
    const std::string text = R"(stop_time: 1
workspace:
  A: 2
blocks:
  - name: s
    sfunction: stateblock
    parameters: [A, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0]
    inputs: [v, s, "s:1"]
  - {name: v, constant: 0.5}
)";
    Simulation sim(parseModel(text, "a.yaml", ""), {});
    // Sizing is what makes the parameter arrays, so it must come before the record is read.
    sim.size();
    const SimStruct& record = *const_cast<BlockInstance*>(sim.instance("s"))->record();
    // The address is taken from the simulation's own model, since that is the one its parameters
    // refer to.
    EXPECT_EQ(mxGetPr(record.params.at(0)), sim.model().workspace.at("A")->data.data());
}

// Covers the four outcomes of parseWholeNumber. The value is 0 unless the kind is Whole, so a
// caller has to look at the kind first. Zeros after the point do no harm (2.50e1 is 25), and a
// huge exponent must be out of range without overflowing while it is read.
TEST(Hardening, WholeNumbersReadExactly)
{
    using Kind = WholeNumber::Kind;
    const std::int64_t limit = kMaxWholeTime;
    struct Case {
        const char* text;
        Kind kind;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0", Kind::Whole, 0},
        {"-0.0e5", Kind::Whole, 0},
        {"+12", Kind::Whole, 12},
        {"1e3", Kind::Whole, 1000},
        {"2.50e1", Kind::Whole, 25},
        {"7.", Kind::Whole, 7},
        {"9007199254740992", Kind::Whole, limit},
        {"-9007199254740992", Kind::Whole, -limit},
        {"9007199254740993", Kind::OutOfRange, 0},
        {"1e99999999999", Kind::OutOfRange, 0},
        {"123456789012345678901234567890", Kind::OutOfRange, 0},
        {"0.5", Kind::NotWhole, 0},
        {"1e-1", Kind::NotWhole, 0},
        {"1.0000000000000001", Kind::NotWhole, 0},
        {"", Kind::NotDecimal, 0},
        {".", Kind::NotDecimal, 0},
        {"1e", Kind::NotDecimal, 0},
        {"0x10", Kind::NotDecimal, 0},
        {"1 ", Kind::NotDecimal, 0},
        {"inf", Kind::NotDecimal, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const WholeNumber w = parseWholeNumber(c.text, limit);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.value, c.value);
    }
}

// Makes the first and then the second array creation fail. The first is the block's call array,
// the second the array of parameters[0], and the message must tell them apart.
TEST(Hardening, HostArrayFailureNamesTheBlockAndParameter)
{
    Model model = parseModel(kOneState, "one.yaml", "");
    // The baseline is taken before a simulation exists. Each simulation ends with its loop pass,
    // so an equal count at the end means that sizing gave back its arrays after the failure.
    const auto live = liveArrayCount();
    for (std::uint64_t k : {1u, 2u}) {
        SCOPED_TRACE(k);
        Simulation sim(model, {});
        // Set after the simulation is constructed, so that k counts the creations made by size().
        failArrayCreationAfter(k);
        try {
            sim.size();
            ADD_FAILURE() << "no error";
        } catch (const RunError& e) {
            EXPECT_STREQ(e.what(), k == 1 ? "block 's' (stateblock): cannot make its host call array: Out of memory."
                                          : "block 's' (stateblock), parameters[0]: cannot make the host array of 1x1 "
                                            "elements: Out of memory.");
        }
        // Turns the forced failure off again; it is not tied to the simulation and would otherwise
        // reach array creations that come later.
        failArrayCreationAfter(0);
    }
    EXPECT_EQ(liveArrayCount(), live);
}

// The model logs a block that does not exist, so the edited text cannot load and the write must be
// given up. The unchanged inode rules out a file that was replaced first and restored afterwards.
TEST(Hardening, RiccatiWriteTouchesNothingUntilTheEditLoads)
{
    const TempDir temp;
    const std::string model = temp.path() + "/model.yaml";
    const std::string text = "stop_time: 1\nworkspace:\n  A: 1\nblocks:\n  - {name: c, constant: 0}\nlog: [nope]\n";
    writeFile(model, text);
    const ino_t before = inodeOf(model);
    const std::vector<std::string> dare = {"riccati", "dare", "--A", "0.5",     "--B", "1",       "--Q",
                                           "1",       "--R",  "1",   "--write", model, "--entry", "P"};
    ProcessResult r = runBlocksim(dare);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("left unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(inodeOf(model), before);  // not replaced and put back: never replaced

    // A read-only model is refused, not replaced by rename.
    writeFile(model, "stop_time: 1\nblocks:\n  - {name: c, constant: 0}\n");
    // A rename needs write permission on the directory, not on the file it replaces, so the
    // read-only mode has to be checked explicitly. This second model is valid, which leaves the
    // mode as the one reason to refuse.
    ASSERT_EQ(chmod(model.c_str(), 0444), 0);
    r = runBlocksim(dare);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: cannot write into '" + model + "': the file is read-only\n");
    EXPECT_EQ(readFile(model), "stop_time: 1\nblocks:\n  - {name: c, constant: 0}\n");
}

// 1 GiB spread over 30000000 samples leaves fewer than 36 bytes for each, so the horizon must be
// refused instead of producing a file the loader would reject.
TEST(Hardening, SeriesHorizonFitsWhatTheLoaderReadsBack)
{
    const ProcessResult r = runBlocksim(
        {"riccati", "series", "--A", "1", "--B", "1", "--Q", "1", "--R", "1", "--F", "1", "--horizon", "30000000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "blocksim: option '--horizon': a series of 30000000 samples would not fit in a model file the "
                     "loader reads back (at most 1 GiB)\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// The file has 200 * 2^20 = 209715200 empty lines. Keeping as little as 8 bytes for each would
// take about 1.7 GB, more than the limit allows. The test is left out under AddressSanitizer,
// which reserves far more address space than this limit.
TEST(Hardening, EmptyLinesCostNothingPerLine)
{
    // 200 MB of empty lines after a signal's rows, read under a 1 GB address-space limit.
    const TempDir temp;
    {
        // The stream lives in its own scope, so it is flushed and closed before the command reads
        // the file.
        std::ofstream out(temp.path() + "/tail.csv", std::ios::binary);
        out << "time,x\n0,1\n";
        const std::string block(1 << 20, '\n');
        for (int k = 0; k < 200; ++k) out << block;
    }
    const std::string model = writeFile(temp.path(), "m.yaml",
                                        std::string(kOneState) + "  - {name: w, signal: {file: tail.csv}}\nlog: [w]\n");
    const ProcessResult r =
        runProcess("/bin/sh", {"-c", "ulimit -v 1000000 && exec \"$0\" \"$@\"", blocksimPath(), "run", model}, "", {}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseCsv(r.out).rows.size(), 4u);
}
#endif

}  // namespace
}  // namespace blocksim::test
