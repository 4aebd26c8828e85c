// Reading YAML text into the tree of yaml_tree.h, and a tree's maps into their fields:
// the one path by which model files, workspace files and coordination problem files
// are read. Positions are given as messages give them (1-based line and column).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/errors.h"
#include "engine/model/yaml_tree.h"

namespace blocksim {

// Unknown for a node without a mark (or one past what an int holds).
SourceLocation locationOf(const YamlMark& mark);
SourceLocation locationOf(const YamlNode& node);

// A scalar written without quotes or tag: only such a scalar is one of YAML's booleans,
// nulls or special floats.
bool isPlain(const YamlNode& node);

enum class YamlDocuments {
    // A model or workspace file: one document, and the messages say what to mend (a tab
    // that indents, nesting too deep, a second document).
    One,
    // The first document alone, as yaml-cpp's Load reads it, with yaml-cpp's messages.
    First,
};

// Reads `text` into a tree: from 64 KiB on through libyaml where it reads the text as
// yaml-cpp does, else through yaml-cpp. Bad YAML is a ModelError naming `file` and the
// place ("bad YAML: ..."). When `releasable` is `&text`, the text may be emptied once the
// tree is built, so a large file is not held twice.
YamlDocument readYamlText(const std::string& text, const std::string& file, YamlDocuments documents,
                          std::string* releasable = nullptr);

// One entry of a map.
struct YamlField {
    std::string key;  // the key's text; empty when the key is not a scalar
    YamlNode keyNode;
    YamlNode value;
    SourceLocation keyAt;
    SourceLocation valueAt;  // the key's position when the value is empty
    bool keyPlain = true;
};

// A map's entries in file order, duplicate keys kept (the caller decides what a duplicate
// or a key that is not a scalar means); nothing for a node that is not a map.
std::vector<YamlField> yamlFields(const YamlNode& map);

// The first entry under `key`, or nullptr.
const YamlField* findField(const std::vector<YamlField>& fields, std::string_view key);

}  // namespace blocksim
