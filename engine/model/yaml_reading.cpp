#include "engine/model/yaml_reading.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/exceptions.h>

#include <limits>
#include <optional>

#include "engine/base/message_text.h"

namespace blocksim {
namespace {

// From this size on libyaml reads the file when it can (yaml_tree.h): yaml-cpp steps
// through a long literal one character at a time, about ten times slower. Below it
// yaml-cpp's scan costs a few milliseconds.
constexpr std::size_t kEventReadingMin = 64 * 1024;

SourceLocation locationOf(const YAML::Mark& mark)
{
    return locationOf(YamlMark{mark.line, mark.column, mark.pos});
}

// The line yaml-cpp stopped at is indented with a tab, which YAML does not allow.
bool tabIndents(const std::string& text, const YAML::Mark& mark)
{
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) > text.size()) return false;
    const std::size_t at = static_cast<std::size_t>(mark.pos);
    const std::size_t start = at == 0 ? 0 : text.rfind('\n', at - 1);
    bool tab = false;
    for (std::size_t k = start == std::string::npos ? 0 : start + (at == 0 ? 0 : 1); k < text.size(); ++k) {
        if (text[k] != ' ' && text[k] != '\t') break;
        tab = tab || text[k] == '\t';
    }
    return tab;
}

// yaml-cpp 0.7's LoadAll never returns when a ',' follows a top-level document: each round
// yields another empty document without consuming it. So the reading stops at the second.
[[noreturn]] void failSecondDocument(const std::string& text, const std::string& file, const YamlMark& second)
{
    const SourceLocation at = locationOf(second);
    const auto pos = static_cast<std::size_t>(second.pos);
    if (second.pos >= 0 && pos < text.size() && text.compare(pos, 3, "---") != 0) {
        throw ModelError(file, at, "", "",
                         "bad YAML: unexpected " + quotedForMessage(text.substr(pos, 1)) + " after the document");
    }
    throw ModelError(file, at, "", "", "more than one YAML document");
}

YamlDocument readOneDocument(const std::string& text, const std::string& file)
{
    try {
        std::optional<YamlMark> second;
        YamlDocument document = readYamlCpp(text, second);
        if (second) failSecondDocument(text, file, *second);
        return document;
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp says only "bad file" here.
        throw ModelError(file, locationOf(e.mark), "", "",
                         "bad YAML: nested more than " + std::to_string(e.depth()) + " levels deep");
    } catch (const YAML::Exception& e) {
        throw ModelError(file, locationOf(e.mark), "", "",
                         "bad YAML: " + e.msg + (tabIndents(text, e.mark) ? "; tabs cannot indent YAML" : ""));
    }
}

YamlDocument readFirstDocument(const std::string& text, const std::string& file)
{
    try {
        return readYamlCpp(text);
    } catch (const YAML::Exception& e) {
        throw ModelError(file, locationOf(e.mark), "", "", "bad YAML: " + e.msg);
    }
}

}  // namespace

SourceLocation locationOf(const YamlMark& mark)
{
    if (mark.line < 0 || mark.column < 0 || mark.line >= std::numeric_limits<int>::max() ||
        mark.column >= std::numeric_limits<int>::max()) {
        return {};
    }
    return {mark.line + 1, mark.column + 1};
}

SourceLocation locationOf(const YamlNode& node)
{
    return node.IsDefined() ? locationOf(node.Mark()) : SourceLocation{};
}

bool isPlain(const YamlNode& node)
{
    return node.Tag() == "?";
}

YamlDocument readYamlText(const std::string& text, const std::string& file, YamlDocuments documents,
                          std::string* releasable)
{
    if (text.size() >= kEventReadingMin) {
        if (std::optional<YamlDocument> fast = readYamlEvents(text)) {
            // The file's text is not needed again: without it the peak is about the values' size.
            if (releasable == &text) std::string().swap(*releasable);
            return std::move(*fast);
        }
    }
    return documents == YamlDocuments::One ? readOneDocument(text, file) : readFirstDocument(text, file);
}

std::vector<YamlField> yamlFields(const YamlNode& map)
{
    std::vector<YamlField> fields;
    if (!map.IsMap()) return fields;
    fields.reserve(map.size());
    for (const auto& [key, value] : map.pairs()) {
        YamlField field{key.Scalar(), key, value, locationOf(key), locationOf(key), isPlain(key)};
        if (!value.IsNull()) field.valueAt = locationOf(value);
        fields.push_back(std::move(field));
    }
    return fields;
}

const YamlField* findField(const std::vector<YamlField>& fields, std::string_view key)
{
    for (const YamlField& f : fields) {
        if (f.keyNode.IsScalar() && f.key == key) return &f;
    }
    return nullptr;
}

}  // namespace blocksim
