// blocksim run --workspace-file: one run's replacements of workspace entries.
#include <gtest/gtest.h>

#include "engine/mat/mat_file.h"
#include "tests/support/process.h"

namespace blocksim::test {
namespace {

// One stateblock subsystem whose initial condition and gain inputs come from
// the workspace; x1 is derived from x0 below it.
const char* const kModel = R"(stop_time: 3
workspace:
  A: 2
  x0: 1
  x1: "[x0] * 0.5"
  v: 0.5
blocks:
  - name: s
    sfunction: stateblock
    parameters: [A, 1, 3, 1, 1, 1, 1, 1, x1, 0, 0]
    inputs: [src, s, "s:1"]
  - {name: src, constant: v}
)";

// Replaces the first match only. A text that is not found is recorded as a failure and the input
// comes back unchanged. EXPECT is used because gtest's ASSERT macros need a function that returns
// void.
std::string edited(std::string text, const std::string& from, const std::string& to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(WorkspaceFile, ReplacesEntriesAsAnEditedModelWould)
{
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "model.yaml", kModel);
    // The replacement for v is itself an expression and must see the replaced x0: 4 - 5 = -1,
    // where the model's own x0 would give 1 - 5 = -4.
    const std::string run = writeFile(dir, "run.yaml", "workspace:\n  x0: 4\n  v: \"[x0] - 5\"\n");
    // The reference model has the same values typed in. x1 is left alone in both, so it must
    // follow x0 and become 4 * 0.5 = 2.
    const std::string same =
        writeFile(dir, "same.yaml", edited(edited(kModel, "  x0: 1\n", "  x0: 4\n"), "  v: 0.5\n", "  v: -1\n"));
    const ProcessResult overridden = runProcess(blocksimPath(), {"run", model, "--workspace-file", run});
    const ProcessResult expected = runProcess(blocksimPath(), {"run", same});
    const ProcessResult plain = runProcess(blocksimPath(), {"run", model});
    ASSERT_EQ(expected.status, 0) << expected.err;
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_EQ(overridden.err, "");
    EXPECT_EQ(overridden.out, expected.out);  // x1 below x0 and the source both see the new values
    // Shows that the replaced entries do change the output; without this, a model that ignored
    // them would pass the comparison above.
    EXPECT_NE(overridden.out, plain.out);
}

TEST(WorkspaceFile, MatFileReplacesItsVariables)
{
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "model.yaml", kModel);
    const std::string same =
        writeFile(dir, "same.yaml", edited(edited(kModel, "  x0: 1\n", "  x0: 4\n"), "  v: 0.5\n", "  v: -1\n"));
    // xo is not an entry of kModel; it is the variable that must be refused.
    const double x0 = 4, v = -1, xo = 3;
    {
        MatWriter w(dir + "/run.mat", MatVersion::Level5);
        w.matrix("x0", 1, 1, &x0);
        w.matrix("v", 1, 1, &v);
        // The files must be complete on disk before the command, a separate process, reads them.
        w.close();
        MatWriter bad(dir + "/bad.mat", MatVersion::Level5);
        // x0 is a valid replacement, so the refusal below comes from xo alone: one unknown
        // variable fails the run even when the others fit.
        bad.matrix("x0", 1, 1, &x0);
        bad.matrix("xo", 1, 1, &xo);
        bad.close();
    }
    const ProcessResult expected = runProcess(blocksimPath(), {"run", same});
    const ProcessResult overridden = runProcess(blocksimPath(), {"run", model, "--workspace-file", dir + "/run.mat"});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_EQ(overridden.out, expected.out);
    const ProcessResult bad = runProcess(blocksimPath(), {"run", model, "--workspace-file", dir + "/bad.mat"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "blocksim: " + dir + "/bad.mat: variable 'xo': the model " + model + " has no workspace entry 'xo'\n");
    // The content would do as a YAML workspace file, but under a .mat name it is expected to fail
    // and not to be read as YAML.
    const std::string notMat = writeFile(dir, "text.mat", "workspace:\n  x0: 2\n");
    const ProcessResult text = runProcess(blocksimPath(), {"run", model, "--workspace-file", notMat});
    EXPECT_EQ(text.status, 2);
    // Only the prefix with the file's path is fixed; the reader's own wording may change.
    EXPECT_EQ(text.err.rfind("blocksim: " + notMat + ": ", 0), 0u) << text.err;
}

// One faulty workspace file and the start of the stderr it must cause. Status 2 goes with a file
// that is refused before the run, status 1 with a block that fails on the values it was given.
struct BadCase {
    const char* name;
    std::string file;  // empty: not written
    int status;
    std::string line;  // RUN stands for the workspace file's path, MODEL for the model's
};

TEST(WorkspaceFile, BadFilesGetOneLine)
{
    // The expected lines are compared as prefixes, so "a bad value" can stop after the field name
    // and leave the parser's wording open. In the last case the file itself is accepted: x0 = [1
    // 2] makes x1 = [0.5 1], a 1x2 value that the block then rejects, so the error points at the
    // block in the model and not at the workspace file.
    const BadCase cases[] = {
        {"an entry the model lacks", "workspace:\n  x0: 2\n  xo: 3\n", 2,
         "blocksim: RUN:3:3: field 'workspace.xo': the model MODEL has no workspace entry 'xo'"},
        {"missing file", "", 2, "blocksim: RUN: cannot read workspace file: No such file or directory"},
        {"other fields", "stop_time: 9\nworkspace:\n  x0: 2\n", 2, "blocksim: RUN:1:1: unknown field 'stop_time'"},
        {"no workspace", "{}\n", 2, "blocksim: RUN:1:1: missing field 'workspace'"},
        {"not a map", "- x0\n", 2, "blocksim: RUN:1:1: expected a map with 'workspace' at the top level"},
        {"a bad value", "workspace:\n  x0: \"[1 2\"\n", 2, "blocksim: RUN:2:7: field 'workspace.x0': "},
        {"a shape the block refuses", "workspace:\n  x0: \"[1 2]\"\n", 1,
         "blocksim: MODEL:8:5: error in 's' (stateblock) in mdlInitializeSizes: Invalid number of initial "
         "conditions."},
    };
    const std::string dir = makeTempDir();
    const std::string model = writeFile(dir, "model.yaml", kModel);
    for (const BadCase& c : cases) {
        // The missing file gets a name that no case writes, because run.yaml may still be there
        // from the case before.
        const std::string run = c.file.empty() ? dir + "/missing.yaml" : writeFile(dir, "run.yaml", c.file);
        const ProcessResult r = runProcess(blocksimPath(), {"run", model, "--workspace-file", run});
        std::string line = c.line;
        // One replacement of each placeholder is enough as long as a case uses it at most once.
        if (auto at = line.find("RUN"); at != std::string::npos) line.replace(at, 3, run);
        if (auto at = line.find("MODEL"); at != std::string::npos) line.replace(at, 5, model);
        EXPECT_EQ(r.status, c.status) << c.name;
        // substr cuts stderr to the expected length, and a shorter stderr simply compares unequal.
        // Extra lines after the prefix would slip through here, which is why the line count is
        // checked as well.
        EXPECT_EQ(r.err.substr(0, line.size()), line) << c.name;
        // A block's own error is followed by one note with what it was given: x1, from the replaced x0.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 1 ? 2 : 1) << c.name << ": " << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("\nblocksim: note: " + model + ":"), std::string::npos) << r.err;
            // The index counts from zero: x1 is the ninth item of the model's parameters list. Its
            // 1x2 shape shows that the note reports the value derived from the replaced x0, since
            // the model's own x0 gives a 1x1.
            EXPECT_NE(r.err.find(" [8] x1 1x2,"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "") << c.name;
    }
}

}  // namespace
}  // namespace blocksim::test
