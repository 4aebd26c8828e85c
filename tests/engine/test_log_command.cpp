// Named log entries, through the built command.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace blocksim::test {
namespace {

const char* const kHead = "stop_time: 1\nblocks:\n  - {name: c, constant: \"[1 2]\"}\n  - {name: d, constant: 3}\n";

// A given name takes the place of the reference in the header, and the element index follows even
// for a signal of one element. Without a name the reference stays as written, so d and "d:0" give
// the same values under different heads.
TEST(LogCommand, NamedEntriesHeadTheirColumns)
{
    const std::string dir = makeTempDir();
    const std::string path =
        writeFile(dir, "m.yaml", std::string(kHead) + "log: [{ref: c, name: u1}, d, {ref: \"d:0\"}]\n");
    const ProcessResult r = runProcess(blocksimPath(), {"run", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time,u1[0],u1[1],d[0],d:0[0]\n0,1,2,3,3\n1,1,2,3,3\n");
}

// A plain entry's own text counts as its column name, so naming c "d" collides with a plain d.
TEST(LogCommand, BadNamedEntriesAreModelErrors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[{ref: c, name: d}, d]", ":5:13: field 'log[0]': name 'd' is also the column name of log[1]"},
        {"[{ref: c, name: u}, {ref: d, name: u}]", ":5:13: field 'log[0]': name 'u' is also the column name of log[1]"},
        {"[{ref: c, name: \"a b\"}]",
         ":5:22: field 'log[0].name': bad log name 'a b': use letters, digits and _, not starting with a digit"},
        {"[{ref: c, name: [1]}]", ":5:22: field 'log[0].name': expected a column name, got a list"},
        {"[{ref: c, nme: x}]", ":5:16: field 'log[0]': unknown field 'nme'"},
        {"[{ref: e, name: x}]", ":5:13: field 'log[0]': unknown block 'e'"},
    };
    const std::string dir = makeTempDir();
    for (const auto& [log, message] : cases) {
        SCOPED_TRACE(log);
        const std::string path = writeFile(dir, "m.yaml", std::string(kHead) + "log: " + log + "\n");
        const ProcessResult r = runProcess(blocksimPath(), {"run", path});
        EXPECT_EQ(r.status, 2);
        // The log is checked before the run starts, so not even a header may appear.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "blocksim: " + path + message + "\n");
    }
}

}  // namespace
}  // namespace blocksim::test
