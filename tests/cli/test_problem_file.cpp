// Coordination problem files read through the model reader's YAML path: each message
// whole, as `blocksim coordinate` prints it after "blocksim: ".
#include <gtest/gtest.h>

#include <string>

#include "coord/problem.h"
#include "engine/base/errors.h"

namespace blocksim::test {
namespace {

const std::string kSystem = R"(system:
  A: "[0.9 0.1 0.05 0; 0.05 0.8 0 0.1; 0.1 0 0.95 0.2; 0 0.05 -0.1 0.85]"
  B: "[1 0 0; 0.2 0.1 0; 0 1 0; 0.1 0 1]"
  N: [2, 1, 1]
  M: [1, 1, 1]
horizon: 20
x0: [1, -1, 0.5, 2]
weights:
  Q: "[1 0.1 0 0; 0.1 2 0.2 0; 0 0.2 1 0.1; 0 0 0.1 1]"
  R: "[1 0.1 0; 0.1 2 0; 0 0 1]"
)";

std::string problemError(const std::string& text)
{
    try {
        coord::parseProblem(text, "p.yaml", "");
    } catch (const ModelError& e) {
        return e.what();
    }
    return "(read)";
}

struct Bad {
    const char* name;
    std::string text;
    std::string message;
};

// Each fault is reported at its place in the file, whichever part of the reader finds it.
const Bad kBad[] = {
    {"bad YAML", kSystem + "x: [1, 2}\n", "p.yaml:11:9: bad YAML: illegal flow end"},
    {"key not a scalar", kSystem + "[a]: 1\n", "p.yaml:11:1: field names must be plain text"},
    {"unknown before a later duplicate", "foo: 1\n" + kSystem + "horizon: 3\n", "p.yaml:1:1: unknown field 'foo'"},
    {"duplicate", kSystem + "horizon: 3\n", "p.yaml:11:1: duplicate field 'horizon'"},
    {"workspace name", "workspace:\n  1x: 3\n" + kSystem,
     "p.yaml:2:7: field 'workspace.1x': bad workspace name '1x': use letters, digits and _, not starting with a digit"},
    {"workspace list item", "workspace:\n  - a: 1\n  - 3\n" + kSystem,
     "p.yaml:3:5: field 'workspace[1]': expected a map of names to values or a 'from' source, got '3'"},
    {"MAT variables without a file", "workspace:\n  variables: [a]\n" + kSystem,
     "p.yaml:2:14: field 'workspace.variables': needs 'from' naming the MAT file"},
    {"value", "workspace:\n  a: 1\n  b: [1, [2]]\n" + kSystem,
     "p.yaml:3:6: field 'workspace.b': mixes numbers and rows"},
    {"disturbance field", kSystem + "disturbance:\n  value: 1\n  foo: 2\n",
     "p.yaml:12:3: field 'disturbance': unknown field 'foo'"},
    // The line of the first definition is the file's own.
    {"defined twice", "workspace:\n  - a: 1\n  - a: 2\n" + kSystem,
     "p.yaml:3:8: field 'workspace[1].a': workspace entry 'a' is defined twice (first at line 2)"},
    // Quoted text is text, as in a model file.
    {"quoted true", "workspace:\n  b: \"true\"\n" + kSystem,
     "p.yaml:2:6: field 'workspace.b': unknown workspace entry 'true'"},
    {"quoted reverse", kSystem + "disturbance:\n  value: zeros(20,4)\n  reverse: \"true\"\n",
     "p.yaml:12:3: field 'disturbance.reverse': expected true or false, got 'true'"},
};

TEST(ProblemFile, FaultsAreReportedWhole)
{
    for (const Bad& c : kBad) EXPECT_EQ(problemError(c.text), c.message) << c.name;
}

// A file of 64 KiB or more takes libyaml's reading; its messages and places are the same.
TEST(ProblemFile, LargeFilesReportAsSmallOnesDo)
{
    std::string pad = "\n# ";
    pad.append(70000, 'x');
    pad += "\n";
    for (const Bad& c : kBad) EXPECT_EQ(problemError(c.text + pad), c.message) << c.name;
}

// What follows the first document is not read, as before.
TEST(ProblemFile, OnlyTheFirstDocumentIsRead)
{
    EXPECT_EQ(problemError(kSystem + "---\nfoo: [1\n"), "(read)");
    EXPECT_EQ(coord::parseProblem(kSystem + "...\n,\n", "p.yaml", "").K, 20);
}

}  // namespace
}  // namespace blocksim::test
