#include "engine/model/model_file.h"
#include "engine/model/yaml_location.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/model/csv.h"
#include "engine/base/files.h"
#include "engine/mat/mat_file.h"
#include "engine/model/matrix_literal.h"
#include "engine/base/message_text.h"
#include "engine/base/whole_number.h"
#include "engine/base/near_name.h"
#include "engine/model/yaml_tree.h"

namespace blocksim {
namespace {

// From this size on libyaml reads the file when it can (yaml_tree.h): yaml-cpp steps
// through a long literal one character at a time, about ten times slower. Below it
// yaml-cpp's scan costs a few milliseconds.
constexpr std::size_t kEventReadingMin = 64 * 1024;

constexpr const char* kValueForms = "expected a number, a list, a matrix literal or a workspace name, got ";
// Entries are read in file order, so an entry naming itself or a later one (a cycle) is unknown.
constexpr const char* kOnlyAbove = " (an entry may only use entries above it)";

// yaml_location.h places yaml-cpp's marks; the tree's carry the same numbers.
using blocksim::locationOf;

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

bool isYamlBool(std::string_view s)
{
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// YAML's own spellings of the non-finite numbers, which the literal syntax lacks.
std::optional<double> yamlSpecialFloat(std::string_view s)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") return negative ? -kInf : kInf;
    return std::nullopt;
}

// A scalar read as one number, whether YAML or literal spelling.
std::optional<double> scalarNumber(const YamlNode& node)
{
    const std::string& s = node.Scalar();
    if (isPlain(node)) {
        if (auto special = yamlSpecialFloat(s)) return special;
    }
    return parseLiteralNumber(s);
}

std::string describe(const YamlNode& node);

// A value as the file gives it, for a note: a scalar's first 40 characters.
std::string shortText(const YamlNode& node)
{
    constexpr std::size_t kShown = 40;
    if (node.IsSequence()) return "[" + std::to_string(node.size()) + " YAML items]";
    if (!node.IsScalar()) return describe(node);
    const std::string& s = node.Scalar();
    if (s.size() <= kShown) return s;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return s.substr(0, cut) + "...";
}

std::string describe(const YamlNode& node)
{
    switch (node.Type()) {
        case YamlType::Map:
            return "a map";
        case YamlType::Sequence:
            return "a list";
        case YamlType::Scalar:
            if (isPlain(node) && isYamlBool(node.Scalar())) return "a boolean";
            return quotedForMessage(node.Scalar());
        case YamlType::Null:
        case YamlType::Undefined:
            break;
    }
    return "nothing";
}

struct Entry {
    std::string key;
    YamlNode value;
    SourceLocation keyAt;
    SourceLocation valueAt;  // the key's position when the value is empty
    bool keyPlain = true;
};

// Inside {...} or [...] a comma ends a plain value, so "zeros(2,3)" arrives as
// "zeros(2" and "3)": brackets that do not pair up tell.
bool splitByComma(std::string_view s)
{
    int depth = 0;
    for (char c : s) {
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && --depth < 0) return true;
    }
    return depth > 0;
}

constexpr const char* kQuoteCommas =
    "; quote values that contain commas (inside {...} and [...] a comma ends the value)";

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

class ModelParser {
public:
    ModelParser(const std::string& file, const std::string& baseDir, std::int64_t maxElements)
        : file_(file), baseDir_(baseDir), budget_(maxElements)
    {
        model_.file = file;
    }

    // Workspace entries `names` (those the file has) and the entries they use, evaluated
    // as parse() evaluates them; no other part of the file is read, so blocks that name
    // entries not yet written or signal files not yet made do not matter. A MAT source
    // is read only when it may hold a name needed: when it lists it, or when it lists
    // nothing and no entry or listed variable above defines the name.
    std::map<std::string, DenseMatrix> parseWorkspaceEntries(const std::string& text,
                                                             const std::vector<std::string>& names)
    {
        const YamlNode root = loadRoot(text);
        const std::vector<Entry> entries = readMap(root, "");
        const Entry* workspace = find(entries, "workspace");
        if (workspace == nullptr || workspace->value.IsNull()) return {};
        std::vector<std::pair<YamlNode, std::string>> maps;  // each map and its field prefix
        if (workspace->value.IsSequence()) {
            std::size_t k = 0;
            for (const YamlNode& item : workspace->value) {
                const std::string prefix = "workspace[" + std::to_string(k++) + "]";
                if (!item.IsMap())
                    fail(locationOf(item), prefix,
                         "expected a map of names to values or a 'from' source, got " + describe(item));
                maps.emplace_back(item, prefix);
            }
        } else if (workspace->value.IsMap()) {
            maps.emplace_back(workspace->value, "workspace");
        } else {
            fail(workspace->valueAt, "workspace",
                 "expected a map of names to values, got " + describe(workspace->value));
        }
        for (const auto& map : maps) noteWorkspaceNames(map.first);

        struct Slot {
            Entry entry;             // a plain entry, or the 'from' of a MAT source
            const Entry* variables;  // the MAT source's list, if any
            std::string prefix;
            bool mat = false;
            bool listed = false;                 // a MAT source with a readable 'variables' list
            std::vector<std::string> listNames;  // its names
        };
        std::vector<std::vector<Entry>> held;  // keeps the entries the slots point into
        held.reserve(maps.size());
        std::vector<Slot> slots;
        for (const auto& [map, prefix] : maps) {
            held.push_back(readMap(map, prefix));
            const std::vector<Entry>& mapEntries = held.back();
            const Entry* variables = find(mapEntries, "variables");
            for (const Entry& item : mapEntries) {
                if (item.key == "variables") continue;
                Slot slot{item, nullptr, prefix, item.key == "from", false, {}};
                if (slot.mat && variables != nullptr) {
                    slot.variables = variables;
                    slot.listed = variables->value.IsSequence();
                    if (slot.listed) {
                        for (const YamlNode& v : variables->value) {
                            if (v.IsScalar()) slot.listNames.push_back(v.Scalar());
                        }
                    }
                }
                slots.push_back(std::move(slot));
            }
        }
        // Entries an entry uses sit above it; a work list instead of recursion, so a long
        // chain of entries costs no stack.
        std::vector<bool> needed(slots.size(), false);
        std::vector<std::size_t> work;
        auto mark = [&](std::size_t i) {
            if (needed[i]) return;
            needed[i] = true;
            if (!slots[i].mat) work.push_back(i);
        };
        auto need = [&](const std::string& name, std::size_t below) {
            for (std::size_t i = 0; i < below; ++i) {
                const Slot& slot = slots[i];
                const bool defines = slot.mat ? slot.listed && std::find(slot.listNames.begin(), slot.listNames.end(),
                                                                         name) != slot.listNames.end()
                                              : slot.entry.key == name;
                if (defines) {
                    mark(i);
                    return;
                }
            }
            for (std::size_t i = 0; i < below; ++i) {
                if (slots[i].mat && !slots[i].listed) mark(i);
            }
        };
        for (const std::string& name : names) need(name, slots.size());
        while (!work.empty()) {
            const std::size_t i = work.back();
            work.pop_back();
            const YamlNode& node = slots[i].entry.value;
            if (!node.IsScalar()) continue;  // lists hold numbers only
            const std::string& value = node.Scalar();
            const auto isWord = [&](std::size_t at) {
                return std::isalnum(static_cast<unsigned char>(value[at])) != 0 || value[at] == '_';
            };
            for (std::size_t k = 0; k < value.size();) {
                if (!isWord(k)) {
                    ++k;
                    continue;
                }
                std::size_t end = k;
                while (end < value.size() && isWord(end)) ++end;
                // A run starting with a digit is a number such as 1e5, not a name.
                if (std::isdigit(static_cast<unsigned char>(value[k])) == 0) need(value.substr(k, end - k), i);
                k = end;
            }
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!needed[i]) continue;
            if (slots[i].mat) {
                readMatSource(slots[i].entry, slots[i].variables, slots[i].prefix);
            } else {
                readWorkspaceItem(slots[i].entry, slots[i].prefix);
            }
        }
        std::map<std::string, DenseMatrix> out;
        for (const auto& [name, value] : model_.workspace) out.emplace(name, *value);
        return out;
    }

    Model parse(const std::string& text)
    {
        const YamlNode root = loadRoot(text);
        return parseRoot(root, readMap(root, ""));
    }

    // As parse(); `text` may be emptied once the file is loaded.
    Model parseReleasing(std::string& text)
    {
        releasable_ = &text;
        return parse(text);
    }

    // A file of workspace entries alone (run --workspace-file), in file order.
    WorkspaceFile parseWorkspaceFile(const std::string& text)
    {
        const YamlNode root = loadYaml(text);
        if (!root.IsMap()) fail(locationOf(root), "", "expected a map with 'workspace' at the top level");
        const std::vector<Entry> entries = readMap(root, "");
        checkKnown(entries, {"workspace"}, "", true);
        const Entry* workspace = find(entries, "workspace");
        if (workspace == nullptr) fail(locationOf(root), "", "missing field 'workspace'");
        readWorkspace(*workspace);
        WorkspaceFile out;
        out.file = file_;
        for (const auto& [name, at] : workspaceOrder_) out.entries.push_back({name, model_.workspace.at(name), at});
        return out;
    }

    void setOverrides(const WorkspaceFile* overrides)
    {
        overrides_ = overrides;
        if (overrides_ != nullptr) overrideUsed_.assign(overrides_->entries.size(), false);
    }

private:
    YamlNode loadRoot(const std::string& text)
    {
        const YamlNode root = loadYaml(text);
        if (root.IsNull()) fail({}, "", "empty model file: expected a map with 'stop_time' and 'blocks'");
        if (!root.IsMap()) fail(locationOf(root), "", "expected a map with 'stop_time' and 'blocks' at the top level");
        return root;
    }

    // The tree lives as long as the parser: every YamlNode handed out points into it.
    YamlNode loadYaml(const std::string& text)
    {
        if (text.size() >= kEventReadingMin) {
            if (std::optional<YamlDocument> fast = readYamlEvents(text)) {
                // The file's text is not needed again: without it the peak is about the values' size.
                if (releasable_ == &text) std::string().swap(*releasable_);
                document_ = std::move(*fast);
                return document_.root();
            }
        }
        try {
            std::optional<YamlMark> second;
            document_ = readYamlCpp(text, second);
            if (second) failSecondDocument(text, *second);
        } catch (const YAML::DeepRecursion& e) {
            // yaml-cpp says only "bad file" here.
            fail(locationOf(e.mark), "", "bad YAML: nested more than " + std::to_string(e.depth()) + " levels deep");
        } catch (const YAML::Exception& e) {
            fail(locationOf(e.mark), "",
                 "bad YAML: " + e.msg + (tabIndents(text, e.mark) ? "; tabs cannot indent YAML" : ""));
        }
        return document_.root();
    }

    Model parseRoot(const YamlNode& root, const std::vector<Entry>& entries)
    {
        checkKnown(entries, {"start_time", "stop_time", "workspace", "blocks", "log"}, "", true);
        const Entry* start = find(entries, "start_time");
        const Entry* stop = find(entries, "stop_time");
        const Entry* workspace = find(entries, "workspace");
        const Entry* blocks = find(entries, "blocks");
        const Entry* log = find(entries, "log");
        if (stop == nullptr) fail(locationOf(root), "", "missing field 'stop_time'");
        if (blocks == nullptr) fail(locationOf(root), "", "missing field 'blocks'");

        if (start != nullptr) model_.startTime = readTime(*start);
        model_.stopTime = readTime(*stop);
        if (model_.stopTime < model_.startTime) {
            fail(stop->valueAt, "stop_time",
                 "stop_time " + std::to_string(model_.stopTime) + " is before start_time " +
                     std::to_string(model_.startTime));
        }
        if (workspace != nullptr) readWorkspace(*workspace);
        checkOverridesUsed();
        readBlocks(*blocks);
        if (log != nullptr) readLog(*log);
        resolveReferences();
        for (const ModelBlock& block : model_.blocks) {
            if (!block.signalFile.path.empty()) model_.inputFiles.push_back(block.signalFile.id);
        }
        model_.elementsUsed = budget_.used();
        return std::move(model_);
    }

private:
    // The run's value of workspace entry `name`: the workspace file's when it has one.
    ModelValue overridden(const std::string& name, ModelValue value)
    {
        if (overrides_ == nullptr) return value;
        for (std::size_t k = 0; k < overrides_->entries.size(); ++k) {
            if (overrides_->entries[k].name != name) continue;
            overrideUsed_[k] = true;
            return overrides_->entries[k].value;
        }
        return value;
    }

    // An entry the model lacks is a mistake (a misspelt name would change nothing).
    void checkOverridesUsed() const
    {
        if (overrides_ == nullptr) return;
        for (std::size_t k = 0; k < overrides_->entries.size(); ++k) {
            if (overrideUsed_[k]) continue;
            const WorkspaceFile::Entry& e = overrides_->entries[k];
            throw ModelError(overrides_->file, e.where, "", e.where.known() ? "workspace." + e.name : "",
                             (e.where.known() ? "" : "variable " + quotedForMessage(e.name) + ": ") + "the model " +
                                 file_ + " has no workspace entry " + quotedForMessage(e.name));
        }
    }

    // yaml-cpp 0.7's LoadAll never returns when a ',' follows a top-level document: each round
    // yields another empty document without consuming it. So the reading stops at the second.
    [[noreturn]] void failSecondDocument(const std::string& text, const YamlMark& second) const
    {
        const SourceLocation at = locationOf(second);
        const auto pos = static_cast<std::size_t>(second.pos);
        if (second.pos >= 0 && pos < text.size() && text.compare(pos, 3, "---") != 0) {
            fail(at, "", "bad YAML: unexpected " + quotedForMessage(text.substr(pos, 1)) + " after the document");
        }
        fail(at, "", "more than one YAML document");
    }

    [[noreturn]] void fail(SourceLocation at, const std::string& field, const std::string& message) const
    {
        throw ModelError(file_, at, block_, field, message);
    }

    // Keys in file order; yaml-cpp keeps duplicate keys, which would otherwise hide one value.
    std::vector<Entry> readMap(const YamlNode& map, const std::string& field) const
    {
        std::vector<Entry> entries;
        std::unordered_set<std::string> seen;
        for (const auto& [key, value] : map.pairs()) {
            const SourceLocation keyAt = locationOf(key);
            if (!key.IsScalar()) fail(keyAt, field, "field names must be plain text, got " + describe(key));
            Entry entry{key.Scalar(), value, keyAt, keyAt, isPlain(key)};
            if (!entry.value.IsNull()) entry.valueAt = locationOf(entry.value);
            if (!seen.insert(entry.key).second) fail(keyAt, field, "duplicate field " + quotedForMessage(entry.key));
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // `suggest`: a file's top-level fields, where "stoptime" gets "did you mean 'stop_time'?".
    void checkKnown(const std::vector<Entry>& entries, std::initializer_list<std::string_view> known,
                    const std::string& field, bool suggest = false) const
    {
        for (const Entry& e : entries) {
            bool ok = false;
            for (std::string_view k : known) ok = ok || e.key == k;
            if (!ok)
                fail(e.keyAt, field, "unknown field " + quotedForMessage(e.key) + unknownFieldHint(e, known, suggest));
        }
    }

    // "3)" is what a flow map leaves of "zeros(2,3)"; a top-level slip gets the nearest name.
    static std::string unknownFieldHint(const Entry& e, std::initializer_list<std::string_view> known, bool suggest)
    {
        if (e.keyPlain && splitByComma(e.key)) return kQuoteCommas;
        return suggest ? didYouMean(e.key, {known.begin(), known.end()}) : std::string();
    }

    static const Entry* find(const std::vector<Entry>& entries, std::string_view key)
    {
        for (const Entry& e : entries) {
            if (e.key == key) return &e;
        }
        return nullptr;
    }

    std::int64_t readTime(const Entry& e) const
    {
        const std::string& field = e.key;
        if (!e.value.IsScalar() || !isPlain(e.value)) {
            fail(e.valueAt, field, "expected a whole number, got " + describe(e.value));
        }
        const std::optional<double> v = scalarNumber(e.value);
        const std::string shown = quotedForMessage(e.value.Scalar());
        if (!v) fail(e.valueAt, field, "expected a whole number, got " + shown);
        if (!std::isfinite(*v)) fail(e.valueAt, field, "must be finite, got " + shown);
        // Exactly from the text: as a double 2^53 + 1 would pass as 2^53.
        const WholeNumber whole = parseWholeNumber(e.value.Scalar(), kMaxWholeTime);
        if (whole.kind == WholeNumber::Kind::NotWhole) fail(e.valueAt, field, "must be a whole number, got " + shown);
        if (whole.kind != WholeNumber::Kind::Whole) {
            fail(e.valueAt, field, shown + " is out of range (at most 2^53 in magnitude)");
        }
        return whole.value;
    }

    // A map of entries, or a list of such maps read in order. In a map, `from: FILE.mat`
    // (with `variables: [...]` or without) takes MAT variables where the key stands.
    void readWorkspace(const Entry& e)
    {
        if (e.value.IsNull()) return;  // every entry commented out
        bool anyMap = false;
        if (e.value.IsSequence()) {
            for (const YamlNode& item : e.value) anyMap = anyMap || item.IsMap();
        }
        if (e.value.IsSequence() && anyMap) {
            for (const YamlNode& item : e.value) noteWorkspaceNames(item);
            std::size_t k = 0;
            for (const YamlNode& item : e.value) {
                const std::string prefix = "workspace[" + std::to_string(k++) + "]";
                if (!item.IsMap())
                    fail(locationOf(item), prefix,
                         "expected a map of names to values or a 'from' source, got " + describe(item));
                readWorkspaceMap(item, prefix);
            }
            return;
        }
        if (!e.value.IsMap())
            fail(e.valueAt, "workspace", "expected a map of names to values, got " + describe(e.value));
        noteWorkspaceNames(e.value);
        readWorkspaceMap(e.value, "workspace");
    }

    void noteWorkspaceNames(const YamlNode& map)
    {
        if (!map.IsMap()) return;
        for (const auto& [key, value] : map.pairs()) {
            if (key.IsScalar()) laterWorkspaceNames_.insert(key.Scalar());
        }
    }

    void readWorkspaceMap(const YamlNode& map, const std::string& prefix)
    {
        const std::vector<Entry> entries = readMap(map, prefix);
        const Entry* variables = find(entries, "variables");
        if (variables != nullptr && find(entries, "from") == nullptr)
            fail(variables->keyAt, prefix + ".variables", "needs 'from' naming the MAT file");
        for (const Entry& item : entries) {
            if (item.key == "variables") continue;
            if (item.key == "from") {
                readMatSource(item, variables, prefix);
                continue;
            }
            readWorkspaceItem(item, prefix);
        }
    }

    void readWorkspaceItem(const Entry& item, const std::string& prefix)
    {
        const std::string field = prefix + "." + printableForMessage(item.key);
        if (!isIdentifier(item.key)) {
            fail(item.keyAt, field,
                 "bad workspace name " + quotedForMessage(item.key) +
                     ": use letters, digits and _, not starting with a digit");
        }
        if (isNumberName(item.key)) fail(item.keyAt, field, quotedForMessage(item.key) + " is a number, not a name");
        ModelValue value = evaluate(item.value, item.valueAt, field);
        addWorkspaceEntry(item.key, std::move(value), item.keyAt, field,
                          item.keyAt.known() ? "first at line " + std::to_string(item.keyAt.line) : "");
    }

    void addWorkspaceEntry(const std::string& name, ModelValue value, SourceLocation at, const std::string& field,
                           const std::string& origin)
    {
        const auto [first, added] = workspaceOrigin_.emplace(name, origin);
        if (!added) {
            fail(at, field,
                 "workspace entry " + quotedForMessage(name) + " is defined twice" +
                     (first->second.empty() ? "" : " (" + first->second + ")"));
        }
        workspaceOrder_.emplace_back(name, at);
        model_.workspace.insert_or_assign(name, overridden(name, std::move(value)));
    }

    void readMatSource(const Entry& from, const Entry* variables, const std::string& prefix)
    {
        const std::string field = prefix + ".from";
        if (!from.value.IsScalar() || from.value.Scalar().empty())
            fail(from.valueAt, field, "expected a MAT file path, got " + describe(from.value));
        const std::string path = joinedToModel(from.value.Scalar());
        std::vector<std::string> names;
        std::vector<SourceLocation> nameAt;
        if (variables != nullptr) {
            if (!variables->value.IsSequence())
                fail(variables->valueAt, prefix + ".variables",
                     "expected a list of MAT variable names, got " + describe(variables->value));
            std::size_t k = 0;
            for (const YamlNode& item : variables->value) {
                const std::string itemField = prefix + ".variables[" + std::to_string(k++) + "]";
                if (!item.IsScalar() || !isIdentifier(item.Scalar())) {
                    fail(locationOf(item), itemField,
                         "bad MAT variable name " + describe(item) +
                             ": use letters, digits and _, not starting with a digit");
                }
                names.push_back(item.Scalar());
                nameAt.push_back(locationOf(item));
            }
        }
        std::vector<MatMatrix> taken;
        try {
            taken = variables != nullptr ? readMatMatrices(path, names) : readMatMatrices(path, MatOthers::Refuse);
        } catch (const MatError& e) {
            SourceLocation at = from.valueAt;
            std::string where = field;
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (names[k] == e.variable()) {
                    at = nameAt[k];
                    where = prefix + ".variables[" + std::to_string(k) + "]";
                }
            }
            fail(at, where, e.what());
        }
        FileId id;
        if (fileIdOf(path, id)) model_.inputFiles.push_back(id);
        const std::string origin = "first from '" + printableForMessage(path, std::string::npos) + "'";
        for (std::size_t k = 0; k < taken.size(); ++k) {
            const SourceLocation at = k < nameAt.size() ? nameAt[k] : from.valueAt;
            const DenseMatrix& read = taken[k].value;
            charge(static_cast<std::size_t>(read.rows), static_cast<std::size_t>(read.cols), at, field);
            if (isNumberName(taken[k].name)) {
                fail(at, field,
                     printableForMessage(path, std::string::npos) + ": variable " + quotedForMessage(taken[k].name) +
                         ": is a number in a model, not a name");
            }
            addWorkspaceEntry(taken[k].name, std::move(taken[k].value), at, field, origin);
        }
    }

    // Relative paths in a model are relative to its folder.
    std::string joinedToModel(const std::string& text) const
    {
        const std::filesystem::path given(text);
        return (given.is_absolute() || baseDir_.empty()) ? given.string()
                                                         : (std::filesystem::path(baseDir_) / given).string();
    }

    // A workspace name gives the entry's own value, shared; anything else a fresh one.
    ModelValue evaluate(const YamlNode& node, SourceLocation at, const std::string& field) const
    {
        switch (node.Type()) {
            case YamlType::Scalar:
                return evaluateScalar(node, at, field);
            case YamlType::Sequence:
                return evaluateList(node, at, field);
            case YamlType::Map:
            case YamlType::Null:
            case YamlType::Undefined:
                break;
        }
        fail(at, field, std::string(kValueForms) + describe(node));
    }

    ModelValue evaluateScalar(const YamlNode& node, SourceLocation at, const std::string& field) const
    {
        const std::string& s = node.Scalar();
        if (isPlain(node)) {
            if (isYamlBool(s)) {
                fail(at, field, std::string(kValueForms) + "a boolean");
            }
            if (auto special = yamlSpecialFloat(s)) {
                charge(1, 1, at, field);
                return DenseMatrix(1, 1, *special);
            }
        }
        if (isIdentifier(s) && !isNumberName(s)) {
            const auto found = model_.workspace.find(s);
            if (found != model_.workspace.end()) return found->second;
            const bool later = laterWorkspaceNames_.count(s) != 0;
            fail(at, field, "unknown workspace entry " + quotedForMessage(s) + (later ? kOnlyAbove : ""));
        }
        DenseMatrix value;
        try {
            value = evaluateMatrixExpression(s, [this](std::string_view name, std::string& hint) -> const DenseMatrix* {
                const auto found = model_.workspace.find(std::string(name));
                if (found != model_.workspace.end()) return &*found->second;
                if (laterWorkspaceNames_.count(std::string(name)) != 0) hint = kOnlyAbove;
                return nullptr;
            }, &budget_);
        } catch (const LiteralError& e) {
            fail(at, field, e.what() + std::string(isPlain(node) && splitByComma(s) ? kQuoteCommas : ""));
        }
        charge(static_cast<std::size_t>(value.rows), static_cast<std::size_t>(value.cols), at, field);
        return value;
    }

    double listNumber(const YamlNode& node, const std::string& field) const
    {
        const SourceLocation at = locationOf(node);
        if (node.IsScalar() && !(isPlain(node) && isYamlBool(node.Scalar()))) {
            if (auto v = scalarNumber(node)) return *v;
        }
        if (node.IsSequence()) fail(at, field, "a value nests at most two lists deep (a list of rows)");
        fail(at, field, "expected a number in the list, got " + describe(node));
    }

    DenseMatrix evaluateList(const YamlNode& list, SourceLocation at, const std::string& field) const
    {
        const std::size_t n = list.size();
        if (n == 0) return DenseMatrix();
        if (!list[0].IsSequence()) {
            checkSize(1, n, at, field);
            DenseMatrix row(1, static_cast<std::int32_t>(n));
            std::size_t c = 0;
            for (const YamlNode& item : list) {
                if (item.IsSequence()) fail(locationOf(item), field, "mixes numbers and rows");
                row.data[c++] = listNumber(item, field);
            }
            return row;
        }
        const std::size_t cols = list[0].size();
        checkSize(n, cols, at, field);
        if (cols == 0) {
            // "[[], []]" is empty as "[;]" is, but "[[], [1]]" is ragged.
            for (const YamlNode& item : list) {
                if (!item.IsSequence()) fail(locationOf(item), field, "mixes numbers and rows");
                if (item.size() != 0) fail(locationOf(item), field, "mixes empty and non-empty rows");
            }
            return DenseMatrix();
        }
        DenseMatrix m(static_cast<std::int32_t>(n), static_cast<std::int32_t>(cols));
        std::size_t r = 0;
        for (const YamlNode& row : list) {
            if (!row.IsSequence()) fail(locationOf(row), field, "mixes numbers and rows");
            if (row.size() != cols) {
                fail(locationOf(row), field,
                     "row " + std::to_string(r + 1) + " has " +
                         countOf(static_cast<long long>(row.size()), "element", "elements") + ", row 1 has " +
                         std::to_string(cols));
            }
            std::size_t c = 0;
            for (const YamlNode& item : row) {
                m.data[r + n * c] = listNumber(item, field);
                ++c;
            }
            ++r;
        }
        return m;
    }

    void checkSize(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const
    {
        const auto maxDim = static_cast<std::size_t>(kMaxMatrixDimension);
        if (rows > maxDim || cols > maxDim || rows * cols > static_cast<std::size_t>(kMaxMatrixElements)) {
            fail(at, field,
                 "value of " + std::to_string(rows) + "x" + std::to_string(cols) + " elements is too large (at most " +
                     std::to_string(kMaxMatrixElements) + " elements)");
        }
        charge(rows, cols, at, field);
    }

    // Takes a rows x cols value from the element budget, before it is allocated.
    void charge(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const
    {
        if (!budget_.take(rows, cols)) {
            fail(at, field,
                 budget_.over("a value of " + std::to_string(rows) + "x" + std::to_string(cols) + " elements"));
        }
    }

    // Takes `count` signal references (or log entries) from the budget before they are built:
    // YAML aliases can make a short file name a long list many times over.
    void chargeReferences(std::size_t count, SourceLocation at, const std::string& field) const
    {
        if (!budget_.take(kElementsPerReference, count)) {
            fail(at, field, budget_.over("a list of " + std::to_string(count) + " references"));
        }
    }

    void readBlocks(const Entry& e)
    {
        if (!e.value.IsSequence()) fail(e.valueAt, "blocks", "expected a list of blocks, got " + describe(e.value));
        std::size_t index = 0;
        for (const YamlNode& node : e.value) {
            readBlock(node, "blocks[" + std::to_string(index) + "]");
            ++index;
        }
    }

    void readBlock(const YamlNode& node, const std::string& slot)
    {
        block_.clear();
        const SourceLocation at = locationOf(node);
        if (!node.IsMap()) fail(at, slot, "expected a map with 'name' and a kind field, got " + describe(node));
        const std::vector<Entry> entries = readMap(node, slot);
        const Entry* name = find(entries, "name");
        if (name == nullptr) fail(at, slot, "missing field 'name'");
        if (!name->value.IsScalar())
            fail(name->valueAt, slot + ".name", "expected a block name, got " + describe(name->value));
        if (!isIdentifier(name->value.Scalar())) {
            fail(name->valueAt, slot + ".name",
                 "bad block name " + quotedForMessage(name->value.Scalar()) +
                     ": use letters, digits and _, not starting with a digit");
        }
        ModelBlock block;
        block.name = name->value.Scalar();
        block.where = at;
        const auto [previous, added] = blockIndex_.emplace(block.name, model_.blocks.size());
        if (!added) {
            const SourceLocation first = model_.blocks[previous->second].where;
            fail(name->valueAt, slot + ".name",
                 "duplicate block name " + quotedForMessage(block.name) +
                     (first.known() ? " (first at line " + std::to_string(first.line) + ")" : ""));
        }
        block_ = block.name;

        checkKnown(entries, {"name", "sfunction", "parameters", "inputs", "constant", "signal", "mux", "gain", "input"},
                   "");
        const Entry* kindEntry = nullptr;
        for (const Entry& item : entries) {
            if (item.key != "sfunction" && item.key != "constant" && item.key != "signal" && item.key != "mux" &&
                item.key != "gain")
                continue;
            if (kindEntry != nullptr) {
                fail(item.keyAt, item.key,
                     "more than one kind field (" + quotedForMessage(kindEntry->key) + " and " +
                         quotedForMessage(item.key) + ")");
            }
            kindEntry = &item;
        }
        if (kindEntry == nullptr) fail(at, "", "missing kind field: give one of sfunction, constant, signal, mux");
        for (const Entry& item : entries) {
            if ((item.key == "parameters" || item.key == "inputs") && kindEntry->key != "sfunction") {
                fail(item.keyAt, item.key, "only sfunction blocks take " + item.key);
            }
            if (item.key == "input" && kindEntry->key != "gain")
                fail(item.keyAt, item.key, "only gain blocks take input");
        }

        const Entry& kind = *kindEntry;
        if (kind.key == "sfunction") {
            block.kind = BlockKind::SFunction;
            readSFunction(block, kind, find(entries, "parameters"), find(entries, "inputs"));
        } else if (kind.key == "constant") {
            block.kind = BlockKind::Constant;
            block.value = evaluate(kind.value, kind.valueAt, "constant");
            block.valueWhere = kind.valueAt;
        } else if (kind.key == "signal") {
            block.kind = BlockKind::Signal;
            readSignal(block, kind);
        } else if (kind.key == "mux") {
            block.kind = BlockKind::Mux;
            block.mux = readRefList(kind, "mux");
        } else {
            block.kind = BlockKind::Gain;
            block.value = evaluate(kind.value, kind.valueAt, "gain");
            block.valueWhere = kind.valueAt;
            const Entry* input = find(entries, "input");
            if (input == nullptr) fail(at, "", "a gain block needs 'input', the signal it multiplies");
            block.input = readRef(input->value, "input");
        }
        model_.blocks.push_back(std::move(block));
        block_.clear();
    }

    void readSFunction(ModelBlock& block, const Entry& kind, const Entry* parameters, const Entry* inputs) const
    {
        if (!kind.value.IsScalar())
            fail(kind.valueAt, "sfunction", "expected an S-function name, got " + describe(kind.value));
        const std::string& name = kind.value.Scalar();
        if (!isIdentifier(name)) {
            fail(kind.valueAt, "sfunction",
                 "a path or bad name is not allowed: " + quotedForMessage(name) +
                     "; give a plain identifier, the S-function search path finds the library");
        }
        block.sfunction = name;
        block.sfunctionWhere = kind.valueAt;
        if (parameters != nullptr) {
            if (!parameters->value.IsSequence()) {
                fail(parameters->valueAt, "parameters",
                     "expected a list of values, got " + describe(parameters->value));
            }
            std::size_t k = 0;
            for (const YamlNode& item : parameters->value) {
                const SourceLocation at = locationOf(item);
                block.parameters.push_back(evaluate(item, at, "parameters[" + std::to_string(k) + "]"));
                block.parameterWhere.push_back(at);
                block.parameterText.push_back(shortText(item));
                ++k;
            }
        }
        if (inputs != nullptr) block.inputs = readRefList(*inputs, "inputs");
    }

    void readSignal(ModelBlock& block, const Entry& kind) const
    {
        block.valueWhere = kind.valueAt;
        if (!kind.value.IsMap()) {
            block.value = evaluate(kind.value, kind.valueAt, "signal");
        } else {
            const std::vector<Entry> entries = readMap(kind.value, "signal");
            checkKnown(entries, {"file", "columns", "reverse", "value", "variable", "offset"}, "signal");
            const Entry* file = find(entries, "file");
            const Entry* variable = find(entries, "variable");
            const Entry* columns = find(entries, "columns");
            const Entry* value = find(entries, "value");
            const Entry* reverse = find(entries, "reverse");
            if (file == nullptr && value == nullptr) fail(kind.valueAt, "signal", "needs 'file' or 'value'");
            if (file != nullptr && value != nullptr) {
                const Entry* second = file > value ? file : value;  // entries are in file order
                fail(second->keyAt, "signal", "takes 'file' or 'value', not both");
            }
            if (columns != nullptr && file == nullptr)
                fail(columns->keyAt, "signal.columns", "only a file signal has columns");
            if (variable != nullptr && file == nullptr)
                fail(variable->keyAt, "signal.variable", "only a MAT file signal has a variable");
            if (variable != nullptr && columns != nullptr) {
                const Entry* second = variable > columns ? variable : columns;
                fail(second->keyAt, "signal", "takes 'variable' (a MAT file) or 'columns' (a CSV file), not both");
            }
            if (reverse != nullptr) {
                const YamlNode& v = reverse->value;
                if (!v.IsScalar() || !isPlain(v) || !isYamlBool(v.Scalar())) {
                    fail(reverse->valueAt, "signal.reverse", "expected true or false, got " + describe(v));
                }
                block.reverse = v.Scalar().front() == 't' || v.Scalar().front() == 'T';
            }
            if (const Entry* offset = find(entries, "offset")) {
                Entry named = *offset;
                named.key = "signal.offset";
                block.offset = readTime(named);
                if (block.offset < 0) fail(offset->valueAt, "signal.offset", "must be 0 or more");
            }
            if (value != nullptr) {
                block.value = evaluate(value->value, value->valueAt, "signal.value");
                block.valueWhere = value->valueAt;
            } else if (variable != nullptr || isMatPath(*file)) {
                readSignalMat(block, *file, variable);
            } else {
                readSignalFile(block, *file, columns);
            }
        }
        if (block.value->rows == 0) {
            fail(block.valueWhere, block.signalFile.path.empty() ? "signal" : "signal.file",
                 "a signal needs at least one row");
        }
    }

    static bool isMatPath(const Entry& fileEntry)
    {
        return fileEntry.value.IsScalar() && hasMatExtension(fileEntry.value.Scalar());
    }

    // A MAT variable's rows are the hits, as a CSV file's rows are.
    void readSignalMat(ModelBlock& block, const Entry& fileEntry, const Entry* variableEntry) const
    {
        if (!fileEntry.value.IsScalar() || fileEntry.value.Scalar().empty())
            fail(fileEntry.valueAt, "signal.file", "expected a MAT file path, got " + describe(fileEntry.value));
        if (variableEntry == nullptr)
            fail(fileEntry.valueAt, "signal.file", "a MAT file signal needs 'variable', the name of its matrix");
        const YamlNode& v = variableEntry->value;
        if (!v.IsScalar() || !isIdentifier(v.Scalar())) {
            fail(variableEntry->valueAt, "signal.variable",
                 "bad MAT variable name " + describe(v) + ": use letters, digits and _, not starting with a digit");
        }
        const std::string path = joinedToModel(fileEntry.value.Scalar());
        try {
            std::vector<MatMatrix> taken = readMatMatrices(path, {v.Scalar()});
            block.value = std::move(taken.front().value);
        } catch (const MatError& e) {
            fail(e.variable().empty() ? fileEntry.valueAt : variableEntry->valueAt,
                 e.variable().empty() ? "signal.file" : "signal.variable", e.what());
        }
        block.signalFile.path = path;
    }

    void readSignalFile(ModelBlock& block, const Entry& fileEntry, const Entry* columnsEntry) const
    {
        const std::string field = "signal.file";
        const SourceLocation at = fileEntry.valueAt;
        if (!fileEntry.value.IsScalar() || fileEntry.value.Scalar().empty()) {
            fail(at, field, "expected a CSV file path, got " + describe(fileEntry.value));
        }
        const std::filesystem::path given(fileEntry.value.Scalar());
        const std::string path = (given.is_absolute() || baseDir_.empty())
                                     ? given.string()
                                     : (std::filesystem::path(baseDir_) / given).string();
        const std::string shownPath = printableForMessage(path, std::string::npos);
        std::string text;
        std::string error;
        if (!readWholeFile(path, text, error, &block.signalFile.id)) {
            fail(at, field, "cannot read signal file '" + shownPath + "': " + error);
        }

        // Lines are walked twice rather than held in a table: a file of empty lines costs nothing.
        std::size_t lastLine = 0;  // the last line that is not empty; empty lines after it are ignored
        std::string_view headerLine;
        {
            CsvLines lines(text);
            std::string_view line;
            while (lines.next(line)) {
                if (lines.number() == 1) headerLine = line;
                if (!line.empty()) lastLine = lines.number();
            }
        }
        if (lastLine == 0) fail(at, field, "signal file '" + shownPath + "' is empty");

        if (headerLine.empty()) fail(at, field, shownPath + ":1: empty header line");
        const std::vector<std::string_view> header = splitCsvCells(headerLine, true);
        // A file saved without a header (numpy's savetxt default) must not lose its first row.
        bool allNumbers = true;
        for (std::string_view cell : header) allNumbers = allNumbers && parseLiteralNumber(cell).has_value();
        if (allNumbers) {
            fail(at, field,
                 shownPath + ":1: header line missing: the first line holds only numbers, but it must name the "
                             "columns (for example time,z0,z1)");
        }
        std::vector<std::size_t> picked;
        if (columnsEntry == nullptr) {
            for (std::size_t i = 0; i < header.size(); ++i) {
                if (header[i] != "time") picked.push_back(i);
            }
        } else {
            if (!columnsEntry->value.IsSequence()) {
                fail(columnsEntry->valueAt, "signal.columns",
                     "expected a list of CSV header names, got " + describe(columnsEntry->value));
            }
            chargeReferences(columnsEntry->value.size(), columnsEntry->valueAt, "signal.columns");
            std::size_t k = 0;
            for (const YamlNode& item : columnsEntry->value) {
                const std::string itemField = "signal.columns[" + std::to_string(k++) + "]";
                if (!item.IsScalar())
                    fail(locationOf(item), itemField, "expected a CSV header name, got " + describe(item));
                picked.push_back(findColumn(header, item.Scalar(), locationOf(item), itemField, shownPath));
            }
        }

        const std::size_t rows = lastLine - 1;
        checkSize(rows, picked.size(), at, field);
        DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(picked.size()));
        CsvLines lines(text);
        std::string_view line;
        lines.next(line);  // the header
        for (std::size_t r = 0; r < rows && lines.next(line); ++r) {
            const std::string lineTag = shownPath + ":" + std::to_string(r + 2) + ": ";
            if (line.empty()) fail(at, field, lineTag + "empty line");
            const std::vector<std::string_view> cells = splitCsvCells(line, true);
            if (cells.size() != header.size()) {
                fail(at, field,
                     lineTag + "row has " + countOf(static_cast<long long>(cells.size()), "cell", "cells") +
                         ", the header has " + std::to_string(header.size()));
            }
            for (std::size_t c = 0; c < picked.size(); ++c) {
                const std::optional<double> v = parseLiteralNumber(cells[picked[c]]);
                if (!v) {
                    fail(at, field,
                         lineTag + "bad number " + quotedForMessage(cells[picked[c]]) + " in column " +
                             quotedForMessage(header[picked[c]]));
                }
                m.data[r + rows * c] = *v;
            }
        }
        for (std::size_t i : picked) block.signalFile.columns.emplace_back(header[i]);
        block.signalFile.path = path;
        block.value = std::move(m);
    }

    std::size_t findColumn(const std::vector<std::string_view>& header, const std::string& name, SourceLocation at,
                           const std::string& field, const std::string& shownPath) const
    {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] != name) continue;
            if (found)
                fail(at, field, "column " + quotedForMessage(name) + " appears more than once in '" + shownPath + "'");
            found = i;
        }
        if (found) return *found;
        // A first line holding control bytes is no header (a binary file, CR line ends):
        // listing it would echo the file's contents.
        bool text = true;
        for (std::string_view h : header) {
            for (char c : h) text = text && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
        }
        if (!text) {
            fail(at, field,
                 "no column " + quotedForMessage(name) + " in '" + shownPath +
                     "'; its first line is not a header of column names");
        }
        std::string all;
        for (std::string_view h : header) all += (all.empty() ? "" : ", ") + std::string(h);
        fail(at, field,
             "no column " + quotedForMessage(name) + " in '" + shownPath +
                 "'; its columns are: " + printableForMessage(all, 300));
    }

    std::vector<SignalRef> readRefList(const Entry& e, const std::string& field) const
    {
        if (!e.value.IsSequence()) {
            fail(e.valueAt, field,
                 "expected a list of signal references (NAME or NAME:PORT), got " + describe(e.value));
        }
        chargeReferences(e.value.size(), e.valueAt, field);
        std::vector<SignalRef> refs;
        std::size_t k = 0;
        for (const YamlNode& item : e.value) refs.push_back(readRef(item, field + "[" + std::to_string(k++) + "]"));
        return refs;
    }

    SignalRef readRef(const YamlNode& node, const std::string& field) const
    {
        const SourceLocation at = locationOf(node);
        if (!node.IsScalar()) {
            fail(at, field,
                 "expected a signal reference (NAME or NAME:PORT), got " + describe(node) +
                     (node.IsMap() ? "; quote \"NAME:PORT\"" : ""));
        }
        SignalRef ref;
        ref.text = node.Scalar();
        ref.where = at;
        const std::size_t colon = ref.text.find(':');
        ref.block = ref.text.substr(0, colon);
        bool ok = isIdentifier(ref.block);
        if (ok && colon != std::string::npos) {
            const std::string_view port = std::string_view(ref.text).substr(colon + 1);
            ok = !port.empty();
            std::int64_t value = 0;
            for (char c : port) {
                ok = ok && c >= '0' && c <= '9';
                if (!ok) break;
                value = value * 10 + (c - '0');
                if (value > std::numeric_limits<int>::max()) {
                    fail(at, field, "port number in " + quotedForMessage(ref.text) + " is too large");
                }
            }
            ref.port = static_cast<int>(value);
        }
        if (!ok) {
            fail(at, field,
                 "bad signal reference " + quotedForMessage(ref.text) +
                     ": expected NAME or NAME:PORT, PORT a whole number from 0");
        }
        return ref;
    }

    // A log entry is a reference or {ref: REF, name: NAME}; NAME replaces REF in the CSV header.
    void readLog(const Entry& e)
    {
        if (!e.value.IsSequence()) {
            fail(e.valueAt, "log",
                 "expected a list of signal references (NAME or NAME:PORT), got " + describe(e.value));
        }
        chargeReferences(e.value.size(), e.valueAt, "log");
        std::size_t k = 0;
        for (const YamlNode& item : e.value) {
            const std::string field = "log[" + std::to_string(k++) + "]";
            if (item.IsMap() && item["ref"].IsDefined()) {
                model_.log.push_back(readNamedLogEntry(item, field));
            } else {
                model_.log.push_back(readRef(item, field));
            }
        }
        model_.hasLog = true;
        // By column name, so a long log costs no quadratic time.
        std::unordered_map<std::string, std::vector<std::size_t>> byColumn;
        for (std::size_t i = 0; i < model_.log.size(); ++i) {
            const SignalRef& ref = model_.log[i];
            byColumn[ref.name.empty() ? ref.text : ref.name].push_back(i);
        }
        for (std::size_t i = 0; i < model_.log.size(); ++i) {
            const SignalRef& ref = model_.log[i];
            if (ref.name.empty()) continue;
            for (std::size_t j : byColumn[ref.name]) {
                if (j == i) continue;
                fail(ref.where, "log[" + std::to_string(i) + "]",
                     "name " + quotedForMessage(ref.name) + " is also the column name of log[" + std::to_string(j) +
                         "]");
            }
        }
    }

    SignalRef readNamedLogEntry(const YamlNode& map, const std::string& field) const
    {
        const std::vector<Entry> entries = readMap(map, field);
        checkKnown(entries, {"ref", "name"}, field);
        SignalRef ref = readRef(find(entries, "ref")->value, field + ".ref");
        if (const Entry* name = find(entries, "name")) {
            if (!name->value.IsScalar()) {
                fail(name->valueAt, field + ".name", "expected a column name, got " + describe(name->value));
            }
            if (!isIdentifier(name->value.Scalar())) {
                fail(name->valueAt, field + ".name",
                     "bad log name " + quotedForMessage(name->value.Scalar()) +
                         ": use letters, digits and _, not starting with a digit");
            }
            ref.name = name->value.Scalar();
        }
        return ref;
    }

    void checkReference(const SignalRef& ref, const std::string& field) const
    {
        const auto found = blockIndex_.find(ref.block);
        if (found == blockIndex_.end()) {
            std::vector<std::string> names;
            for (const ModelBlock& b : model_.blocks) names.push_back(b.name);
            fail(ref.where, field, "unknown block " + quotedForMessage(ref.block) + didYouMean(ref.block, names));
        }
        const ModelBlock& target = model_.blocks[found->second];
        if (target.kind != BlockKind::SFunction && ref.port != 0) {
            fail(ref.where, field,
                 "port " + std::to_string(ref.port) + " out of range: " + blockKindName(target.kind) + " block " +
                     quotedForMessage(target.name) + " has only port 0");
        }
    }

    void resolveReferences()
    {
        for (const ModelBlock& block : model_.blocks) {
            block_ = block.name;
            for (std::size_t k = 0; k < block.inputs.size(); ++k) {
                checkReference(block.inputs[k], "inputs[" + std::to_string(k) + "]");
            }
            for (std::size_t k = 0; k < block.mux.size(); ++k)
                checkReference(block.mux[k], "mux[" + std::to_string(k) + "]");
            if (block.kind == BlockKind::Gain) checkReference(block.input, "input");
        }
        block_.clear();
        for (std::size_t k = 0; k < model_.log.size(); ++k)
            checkReference(model_.log[k], "log[" + std::to_string(k) + "]");
    }

    const std::string& file_;
    const std::string& baseDir_;
    Model model_;
    std::string block_;  // the block that messages name, empty outside one
    std::unordered_map<std::string, std::size_t> blockIndex_;
    std::unordered_set<std::string> laterWorkspaceNames_;                 // every name in the workspace map, for a hint
    std::unordered_map<std::string, std::string> workspaceOrigin_;        // name -> where it was first defined
    std::vector<std::pair<std::string, SourceLocation>> workspaceOrder_;  // names as defined, for a workspace file
    const WorkspaceFile* overrides_ = nullptr;
    std::vector<bool> overrideUsed_;
    std::string* releasable_ = nullptr;  // the file's text, when it may be freed after loading
    YamlDocument document_;
    mutable ElementBudget budget_;
};

}  // namespace

const char* blockKindName(BlockKind kind)
{
    switch (kind) {
        case BlockKind::SFunction:
            return "sfunction";
        case BlockKind::Constant:
            return "constant";
        case BlockKind::Signal:
            return "signal";
        case BlockKind::Mux:
            return "mux";
        case BlockKind::Gain:
            return "gain";
    }
    return "unknown";
}

Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 std::int64_t maxElements)
{
    try {
        return ModelParser(fileForMessages, baseDir, maxElements).parse(text);
    } catch (const std::bad_alloc&) {
        throw ModelError(fileForMessages, {}, "", "", "out of memory while reading the model");
    }
}

Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 const WorkspaceFile& overrides, std::int64_t maxElements)
{
    ModelParser parser(fileForMessages, baseDir, maxElements);
    parser.setOverrides(&overrides);
    Model model;
    try {
        model = parser.parse(text);
    } catch (const std::bad_alloc&) {
        throw ModelError(fileForMessages, {}, "", "", "out of memory while reading the model");
    }
    return model;
}

std::map<std::string, DenseMatrix> parseWorkspaceEntries(const std::string& text, const std::string& fileForMessages,
                                                         const std::string& baseDir,
                                                         const std::vector<std::string>& names)
{
    return ModelParser(fileForMessages, baseDir, kDefaultMaxElements).parseWorkspaceEntries(text, names);
}

std::map<std::string, DenseMatrix> loadWorkspaceEntries(const std::string& path, const std::vector<std::string>& names)
{
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error)) throw ModelError(path, {}, "", "", "cannot read model file: " + error);
    return parseWorkspaceEntries(text, path, std::filesystem::path(path).parent_path().string(), names);
}

Model loadModelFile(const std::string& path, std::int64_t maxElements)
{
    std::string text;
    std::string error;
    FileId id;
    if (!readWholeFile(path, text, error, &id)) throw ModelError(path, {}, "", "", "cannot read model file: " + error);
    Model model;
    try {
        model = ModelParser(path, std::filesystem::path(path).parent_path().string(), maxElements).parseReleasing(text);
    } catch (const std::bad_alloc&) {
        throw ModelError(path, {}, "", "", "out of memory while reading the model");
    }
    model.inputFiles.insert(model.inputFiles.begin(), id);
    return model;
}

WorkspaceFile loadWorkspaceFile(const std::string& path)
{
    if (hasMatExtension(path)) {
        WorkspaceFile out;
        out.file = path;
        try {
            for (MatMatrix& m : readMatMatrices(path, MatOthers::Refuse))
                out.entries.push_back({m.name, std::move(m.value), {}});
        } catch (const MatError& e) {
            throw InputError(e.what());
        }
        return out;
    }
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error)) throw ModelError(path, {}, "", "", "cannot read workspace file: " + error);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return ModelParser(path, dir, kDefaultMaxElements).parseWorkspaceFile(text);
}

Model loadModelFile(const std::string& path, const WorkspaceFile& overrides, std::int64_t maxElements)
{
    std::string text;
    std::string error;
    FileId id;
    if (!readWholeFile(path, text, error, &id)) throw ModelError(path, {}, "", "", "cannot read model file: " + error);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    ModelParser parser(path, dir, maxElements);
    parser.setOverrides(&overrides);
    Model model;
    try {
        model = parser.parseReleasing(text);
    } catch (const std::bad_alloc&) {
        throw ModelError(path, {}, "", "", "out of memory while reading the model");
    }
    model.inputFiles.insert(model.inputFiles.begin(), id);
    FileId workspace;
    if (fileIdOf(overrides.file, workspace)) model.inputFiles.push_back(workspace);
    return model;
}

const ModelBlock* findBlock(const Model& model, std::string_view name)
{
    for (const ModelBlock& block : model.blocks) {
        if (block.name == name) return &block;
    }
    return nullptr;
}

}  // namespace blocksim
