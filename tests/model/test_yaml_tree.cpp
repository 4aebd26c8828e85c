/*
 * Runs YAML texts through two readers, `readYamlCpp` and `readYamlEvents`, and holds the second to
 * a contract: it either builds the same tree as the first or returns no document. One table lists
 * texts the event reader has to accept, another lists texts it has to decline, and the last test
 * walks folders on disk and compares trees wherever the event reader gives one. yaml-cpp is the
 * reference throughout. A further test checks the mark that `readYamlCpp` leaves through its
 * second argument when a text holds more than one document.
 */
#include "engine/model/yaml_tree.h"

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/yaml_compare.h"

namespace blocksim {
namespace {

// Both readings of `text`; the libyaml one must exist when `events` is true and equal
// yaml-cpp's, and must be refused otherwise.
void expectSameReading(const std::string& text, bool events)
{
    std::optional<YamlMark> second;
    // No catch here: a text that yaml-cpp rejects fails the calling test with its exception, so
    // callers pass texts it can read.
    const YamlDocument slow = readYamlCpp(text, second);
    const std::optional<YamlDocument> fast = readYamlEvents(text);
    // A failed ASSERT returns from this helper alone, so the caller's loop still goes on to its
    // next case.
    ASSERT_EQ(fast.has_value(), events);
    if (fast) {
        // The difference comes back as text, empty when the trees agree, so a failure prints what
        // differs.
        EXPECT_EQ(test::yamlTreeDifference(slow.root(), fast->root()), "");
    }
}

// Builds a bracketed matrix of 200 rows by 40 numbers, over 70,000 characters since
// `std::to_string` writes six decimals. Row 1, column 2 is 0.37 - 3.0, written as -2.630000.
// `rowBreak` follows each ';' between rows, so the caller decides whether the literal spans lines
// and how far these are indented.
std::string longLiteral(const std::string& rowBreak)
{
    std::string text = "[";
    for (int r = 0; r < 200; ++r) {
        if (r > 0) text += ";" + rowBreak;
        for (int c = 0; c < 40; ++c) text += (c == 0 ? "" : " ") + std::to_string(r * 0.37 - c * 1.5);
    }
    return text + "]";
}

TEST(YamlTree, LibyamlReadsWhatYamlCppReads)
{
    // Four spaces put continuation rows deeper than the `W` key at two, and level with the first
    // row in the block literal case.
    const std::string literal = longLiteral("\n    ");
    // A doubled backslash reaches the parser as a YAML escape, while a single `\n` is already a
    // line break in the text.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"comment only", "# nothing\n"},
        {"an empty document", "---\n"},
        {"markers", "---\na: 1\n...\n"},
        {"maps, lists, flows", "a: 1\nb: [1, 2, [3]]\nc: {x: y, z: [w]}\nd:\n  - e\n  - {f: g}\n"},
        {"indentless list", "a:\n- 1\n- 2\nb: 3\n"},
        {"scalar styles", "a: 'single ''q'''\nb: \"double \\t \\u00e9\"\nc: |\n  lit\n  eral\nd: >\n  fol\n  ded\n"},
        {"chomping", "a: |\n  x\n\nb: |-\n  y\nc: >2\n   z\n"},
        {"plain over lines", "a: this is\n  folded plain\n  text\nb: x\n"},
        {"nulls", "a:\nb: ~\nc: null\nd: [~, null, Null, NULL]\ne: 'null'\nf: \"\"\n"},
        {"null items", "- \n- x\n-\n- # c\n  y\n-\n"},
        {"null after comments", "a: [1]\nb:   # why\n\n  # more\nc: 2\n"},
        {"a document of one list", "[a\nb, c]\n"},
        {"empty lines inside quotes", "a: \"x\n\n\n  y\"\nb: 'x\n\n  y'\nc: \"x\n  \"\n"},
        {"null at the end", "w:\n 1A: folded\nlded:\n"},
        {"an empty value after '?' in a flow", "{? a: , ? b:\n , c}\n"},
        {"keys without values", "x:\n  ? a\n  ? [b]\n  : 2\ny: {a, ? b, c: 1, d}\n"},
        {"null in a flow map", "{a: , b: 1, c: }\n"},
        {"complex key", "? [a, b]\n: c\n? {d: e}\n: f\n"},
        {"duplicate keys", "a: 1\na: 2\n"},
        {"aliases", "a: &x [1, 2]\nb: *x\nc: &y s\nd: *y\ne: &z\nf: *z\n"},
        {"a '?' after a comment", "a: 1 # why?\n? b\n"},
        {"anchored empty values", "a: &x\nb: [&y , *x]\n? c\n: &z\n"},
        {"anchor given again", "a: &x 1\nb: &x 2\nc: *x\n"},
        {"alias inside its anchor", "a: &x [1, *x]\n"},
        {"CRLF", "a: 1\r\nb: \"long\r\n  text\"\r\nc:\r\n  - d\r\n"},
        {"not ASCII", "a: '\xc3\xa9 \xc3\xbc'\nb: [x, \xc3\x9f, \xe2\x82\xac]\n\xc3\xa9: [1, {\xc3\xa0: 2}]\n"},
        {"tabs after values", "a: 1\t# c\nb: [1,\t2]\n"},
        {"spellings", "a: [.inf, -.Inf, .nan, 0x1F, 1e5, true, False, yes]\n"},
        {"JSON", "{\"stop_time\": 0, \"blocks\": [{\"name\": \"k\", \"constant\": \"[1 2; 3 4]\"}], \"log\": []}"},
        {"JSON over lines", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {\"c\": null}\n}\n"},
        {"long double-quoted literal", "w:\n  W: \"" + literal + "\"\n  V: [1]\n"},
        {"long single-quoted literal", "w:\n  - W: '" + literal + "'   # c\n  - V: 2\n"},
        {"long block literal", "w:\n  W: |\n    " + literal + "\n  V: x\n"},
        {"long literal, CRLF", "w:\n  W: \"" + longLiteral("\r\n    ") + "\"\r\n  X: 1\r\n"},
        {"long JSON literal", "{\"w\": {\"W\": \"" + longLiteral(" ") + "\", \"V\": [1]}}"},
    };
    for (const auto& c : cases) {
        // The assertions sit in the helper, so without this trace a failure would not tell which
        // case it belongs to.
        SCOPED_TRACE(c.name);
        expectSameReading(c.text, true);
    }
}

// What yaml-cpp might read or report otherwise is left to it.
TEST(YamlTree, LibyamlLeavesTheRestToYamlCpp)
{
    // `yamlCppReads` tells whether yaml-cpp accepts the text or throws. Some cases differ little
    // from accepted ones in the table above: `b: ` ending the text is declined, while `lded:`
    // followed by a line break is read. The byte order mark is a literal of its own because the
    // `a` after it would otherwise be taken as another hex digit of `\xbf`.
    const struct {
        const char* name;
        std::string text;
        bool yamlCppReads;
    } cases[] = {
        {"a tag", "a: !!str 1\n", true},
        {"a local tag", "a: !x [1]\n", true},
        {"a directive", "%YAML 1.1\n---\na: 1\n", true},
        {"a second document", "a: 1\n---\nb: 2\n", true},
        {"an alias of nothing", "a: *nope\n", false},
        {"a document of one scalar", "u-\nv\n", true},
        {"a '?' ending a comment", "{ # x ?\n a, b: 1}\n", true},
        {"a comment between a '?' and its key", "a:\n? # c\n  b: 1\n", true},
        {"a comment after an empty value in a flow", "{? a:\n# c\n, b: 1}\n", true},
        {"an empty value after a key that is a map", "? ? N:\n", true},
        {"empty lines before a closing quote", "d: \"x\n\n\n\n  \"\n", true},
        {"an item not indented past its '-'", "-\n>\n x\n", true},
        {"a block scalar ending the text without a line break", "a: >\n x\n ", true},
        {"a block scalar keeping the empty lines that end the text", "c: >+\n\n  x\n\n  t\n\n", true},
        {"a block scalar keeping its empty lines", "c: |+\n x\n\nf: 1\n", true},
        {"a line of blanks alone in a block scalar", "c: >\n  x\n \n  y\n", true},
        {"null on a last line without a line break", "a: 1\nb: ", true},
        {"null item on a last line without a line break", "-\n -\n ", true},
        {"an anchor yaml-cpp reads longer", "&a:b\n", true},
        {"an alias yaml-cpp reads longer", "x: &a 1\ny: [*a:b]\n", false},
        {"a byte order mark",
         "\xef\xbb\xbf"
         "a: 1\n",
         true},
        {"a lone CR", "a: 1\rb: 2\n", false},
        {"a CR after a quote", "a: \"x\n  y\"\r  X: 1\n", false},
        {"an empty key", "? \n: v\n", true},
        {"an empty key in a flow", "{: v}\n", true},
        {"next line", "a: x\xc2\x85y\n", true},
        {"deep", std::string(150, '[') + std::string(150, ']'), true},
        {"unclosed", "a: [1, 2\n", false},
        {"bad UTF-8", "a: \xff\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declining means returning an empty optional; an exception from the event reader would
        // fail the test.
        EXPECT_FALSE(readYamlEvents(c.text).has_value());
        std::optional<YamlMark> second;
        if (c.yamlCppReads) {
            // Acceptance is all that is checked here, not the tree that results.
            EXPECT_NO_THROW(readYamlCpp(c.text, second));
        } else {
            // `YAML::Exception` is the base of yaml-cpp's own exceptions, so parse errors and
            // unknown aliases both count.
            EXPECT_THROW(readYamlCpp(c.text, second), YAML::Exception);
        }
    }
}

TEST(YamlTree, YamlCppReportsTheSecondDocument)
{
    std::optional<YamlMark> second;
    readYamlCpp("a: 1\n---\nb: 2\n", second);
    // Has to stop the test when empty, as the next line dereferences the optional.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->line, 1);
    // `second` still holds the mark from the first call, so this also checks that reading a single
    // document clears it.
    readYamlCpp("a: 1\n", second);
    EXPECT_FALSE(second.has_value());
}

// Every model this tree ships reads the same both ways.
TEST(YamlTree, ShippedModelsReadTheSameBothWays)
{
    int seen = 0;
    for (const char* folder : {BLOCKSIM_MODEL_TEST_DATA, BLOCKSIM_EXAMPLES}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const auto ext = entry.path().extension();
            // `extension()` includes the dot, and the comparison is case-sensitive.
            if (ext != ".yaml" && ext != ".yml" && ext != ".json") continue;
            // Binary mode keeps CR LF pairs as they are on disk, so both readers see the file's
            // real line breaks.
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            SCOPED_TRACE(entry.path().string());
            std::optional<YamlMark> second;
            // Declared outside the try block so that the tree is still there for the comparison.
            YamlDocument slow;
            try {
                slow = readYamlCpp(text.str(), second);
            } catch (const YAML::Exception&) {
                continue;  // a fixture of bad YAML
            }
            const std::optional<YamlDocument> fast = readYamlEvents(text.str());
            // Declining is allowed here, unlike in the first table; a tree that does come back
            // must match.
            if (fast) {
                EXPECT_EQ(test::yamlTreeDifference(slow.root(), fast->root()), "");
            }
            seen += fast ? 1 : 0;
        }
    }
    // Without this floor the test would pass even if the event reader declined every file; at
    // least four must have been read by it.
    EXPECT_GT(seen, 3);
}

}  // namespace
}  // namespace blocksim
