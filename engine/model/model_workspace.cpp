/*
 * Fills the model's workspace from inline values and MAT files, in file order, so that an entry
 * can use those above it. readWorkspace handles a whole section, while parseWorkspaceEntries first
 * works out which entries the requested names depend on and evaluates just those. Both note the
 * names ahead for better messages and end in readWorkspaceItem or readMatSource, which store
 * through addWorkspaceEntry. There duplicates are refused and overrides from another workspace
 * file replace the model's own value. checkOverridesUsed makes sense only after the workspace has
 * been read.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "engine/base/files.h"
#include "engine/base/message_text.h"
#include "engine/base/names.h"
#include "engine/mat/mat_file.h"
#include "engine/model/model_parser.h"

namespace blocksim::model_detail {

// Evaluates the requested entries and what they depend on, and returns all that was read, helpers
// included. With a: 2, b: a*3, c: 7 and the request b, need marks b, the scan of "a*3" marks a,
// and the result holds a and b but not c. A requested name that nothing defines is left out
// without an error.
std::map<std::string, DenseMatrix> ModelParser::parseWorkspaceEntries(const std::string& text,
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
        fail(workspace->valueAt, "workspace", "expected a map of names to values, got " + describe(workspace->value));
    }
    // Names of all maps are noted before any value is evaluated, so that using an entry from
    // further down gets the hint about order.
    for (const auto& map : maps) noteWorkspaceNames(map.first);

    // One candidate for evaluation, in file order. A MAT source is a single slot however many
    // variables it brings, because the file is read as a whole request.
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
                        // Items that are not scalars are passed over here; readMatSource reports
                        // them if the source turns out to be needed.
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
        // The flag is set before the slot is queued, so a slot enters the work list at most once
        // and the loop below ends.
        if (needed[i]) return;
        needed[i] = true;
        // A MAT source has no expression to scan for further names, so marking it is enough.
        if (!slots[i].mat) work.push_back(i);
    };
    // Marks what may define name among the slots before below. The first entry or listed MAT
    // source that has the name wins. If there is none, the name may come from a MAT source without
    // a readable list, whose contents are unknown until it is read, so all of those are marked.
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
    // A requested name may sit anywhere, so the search covers all slots; names found inside a
    // value are searched only above it.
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
        // Splits the text into runs of letters, digits and _, without parsing it. In "2*gain +
        // 1e5" the runs are 2, gain and 1e5, and only gain is looked up. A word that is no entry,
        // such as a function name, can at worst cause unlisted MAT sources to be read.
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
    // The work list visits slots in no useful order, so evaluation goes by index again: each entry
    // then finds what it uses already in model_.workspace.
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

WorkspaceFile ModelParser::parseWorkspaceFile(const std::string& text)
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
    // workspaceOrder_ supplies the order of definition and the location of each name, which
    // checkOverridesUsed later needs to point into this file. An empty workspace section gives no
    // entries.
    for (const auto& [name, at] : workspaceOrder_) out.entries.push_back({name, model_.workspace.at(name), at});
    return out;
}

// Returns the override for name if there is one, otherwise value, and records the use for
// checkOverridesUsed. The model's own value has been evaluated by then, so errors in it are still
// reported.
ModelValue ModelParser::overridden(const std::string& name, ModelValue value)
{
    if (overrides_ == nullptr) return value;
    for (std::size_t k = 0; k < overrides_->entries.size(); ++k) {
        if (overrides_->entries[k].name != name) continue;
        overrideUsed_[k] = true;
        return overrides_->entries[k].value;
    }
    return value;
}

void ModelParser::checkOverridesUsed() const
{
    if (overrides_ == nullptr) return;
    for (std::size_t k = 0; k < overrides_->entries.size(); ++k) {
        if (overrideUsed_[k]) continue;
        const WorkspaceFile::Entry& e = overrides_->entries[k];
        // Thrown directly because the location lies in the overrides file, not in the model being
        // parsed. Without a known location the message names the variable instead of a field.
        throw ModelError(overrides_->file, e.where, "", e.where.known() ? "workspace." + e.name : "",
                         (e.where.known() ? "" : "variable " + quotedForMessage(e.name) + ": ") + "the model " + file_ +
                             " has no workspace entry " + quotedForMessage(e.name));
    }
}

void ModelParser::readWorkspace(const Entry& e)
{
    if (e.value.IsNull()) return;  // every entry commented out
    bool anyMap = false;
    if (e.value.IsSequence()) {
        for (const YamlNode& item : e.value) anyMap = anyMap || item.IsMap();
    }
    // A list counts as a list of maps once one item is a map; other items then get an error with
    // their own index. A list without maps, the empty one included, falls through to the general
    // error below.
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
    if (!e.value.IsMap()) fail(e.valueAt, "workspace", "expected a map of names to values, got " + describe(e.value));
    noteWorkspaceNames(e.value);
    readWorkspaceMap(e.value, "workspace");
}

void ModelParser::noteWorkspaceNames(const YamlNode& map)
{
    if (!map.IsMap()) return;
    for (const auto& [key, value] : map.pairs()) {
        if (key.IsScalar()) laterWorkspaceNames_.insert(key.Scalar());
    }
}

// The variables of a MAT file are added where "from" stands in the map, so entries below it can
// use them and entries above cannot. The position of "variables" does not matter, as it is looked
// up beforehand.
void ModelParser::readWorkspaceMap(const YamlNode& map, const std::string& prefix)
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

void ModelParser::readWorkspaceItem(const Entry& item, const std::string& prefix)
{
    const std::string field = prefix + "." + printableForMessage(item.key);
    if (!isIdentifier(item.key)) {
        fail(item.keyAt, field,
             "bad workspace name " + quotedForMessage(item.key) +
                 ": use letters, digits and _, not starting with a digit");
    }
    if (isNumberName(item.key)) fail(item.keyAt, field, quotedForMessage(item.key) + " is a number, not a name");
    // Evaluated before the entry is added, so a value that uses its own name does not find it.
    ModelValue value = evaluate(item.value, item.valueAt, field);
    addWorkspaceEntry(item.key, std::move(value), item.keyAt, field,
                      item.keyAt.known() ? "first at line " + std::to_string(item.keyAt.line) : "");
}

void ModelParser::addWorkspaceEntry(const std::string& name, ModelValue value, SourceLocation at,
                                    const std::string& field, const std::string& origin)
{
    // workspaceOrigin_ remembers where each name was first defined, be it a line or a MAT file, so
    // a clash between the two kinds of source is caught and explained as well.
    const auto [first, added] = workspaceOrigin_.emplace(name, origin);
    if (!added) {
        fail(at, field,
             "workspace entry " + quotedForMessage(name) + " is defined twice" +
                 (first->second.empty() ? "" : " (" + first->second + ")"));
    }
    workspaceOrder_.emplace_back(name, at);
    // Storing the override here means that expressions further down see the overriding value, not
    // the model's own.
    model_.workspace.insert_or_assign(name, overridden(name, std::move(value)));
}

// With a "variables" list just the named variables are requested; without one the file is read
// with MatOthers::Refuse. An empty list is still a list and requests no names.
void ModelParser::readMatSource(const Entry& from, const Entry* variables, const std::string& prefix)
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
            // An error about a listed variable is moved from the path to that item of the list.
            // Without a list names is empty and the error stays at "from".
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
        // Pairs each matrix with the list item at the same index, which relies on the matrices
        // coming back in the order of names. Without a list all of them get the location of
        // "from".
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

// Relative paths are taken from baseDir_, not from the working directory: "data/a.mat" with
// baseDir_ "models" gives "models/data/a.mat". Absolute paths, and any path when baseDir_ is
// empty, stay as given.
std::string ModelParser::joinedToModel(const std::string& text) const
{
    const std::filesystem::path given(text);
    return (given.is_absolute() || baseDir_.empty()) ? given.string()
                                                     : (std::filesystem::path(baseDir_) / given).string();
}

}  // namespace blocksim::model_detail
