// What the parts of the model reader share: the parser of one model, workspace or
// workspace-file text, whose methods live by job in model_file.cpp (the file's top level
// and its maps), model_workspace.cpp, model_values.cpp, model_blocks.cpp, signal_file.cpp
// and model_references.cpp (signal references and the log). Not for callers outside
// engine/model/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/dense_matrix.h"
#include "engine/base/element_budget.h"
#include "engine/model/model_file.h"
#include "engine/model/yaml_reading.h"
#include "engine/model/yaml_tree.h"

namespace blocksim::model_detail {

using Entry = YamlField;

constexpr const char* kQuoteCommas =
    "; quote values that contain commas (inside {...} and [...] a comma ends the value)";

bool isYamlBool(std::string_view s);
// A node as a message shows it: "a map", "a list", "a boolean", its quoted text or "nothing".
std::string describe(const YamlNode& node);
// A value as the file gives it, for a note: a scalar's first 40 characters.
std::string shortText(const YamlNode& node);
// Inside {...} or [...] a comma ends a plain value, so "zeros(2,3)" arrives as
// "zeros(2" and "3)": brackets that do not pair up tell.
bool splitByComma(std::string_view s);

class ModelParser {
public:
    ModelParser(const std::string& file, const std::string& baseDir, std::int64_t maxElements);

    // Workspace entries `names` (those the file has) and the entries they use, evaluated
    // as parse() evaluates them; no other part of the file is read, so blocks that name
    // entries not yet written or signal files not yet made do not matter. A MAT source
    // is read only when it may hold a name needed: when it lists it, or when it lists
    // nothing and no entry or listed variable above defines the name.
    std::map<std::string, DenseMatrix> parseWorkspaceEntries(const std::string& text,
                                                             const std::vector<std::string>& names);
    Model parse(const std::string& text);
    // As parse(); `text` may be emptied once the file is loaded.
    Model parseReleasing(std::string& text);
    // As parse(), for a tree read or assembled elsewhere.
    Model parseTree(const YamlNode& root);
    // A file of workspace entries alone (run --workspace-file), in file order.
    WorkspaceFile parseWorkspaceFile(const std::string& text);
    void setOverrides(const WorkspaceFile* overrides);

private:
    // ---- the file's top level and its maps (model_file.cpp) ----
    YamlNode loadRoot(const std::string& text);
    // `root` when it is a map; a model file must be one.
    YamlNode rootMap(const YamlNode& root) const;
    // The tree lives as long as the parser: every YamlNode handed out points into it.
    YamlNode loadYaml(const std::string& text);
    Model parseRoot(const YamlNode& root, const std::vector<Entry>& entries);
    [[noreturn]] void fail(SourceLocation at, const std::string& field, const std::string& message) const;
    // Keys in file order; yaml-cpp keeps duplicate keys, which would otherwise hide one value.
    std::vector<Entry> readMap(const YamlNode& map, const std::string& field) const;
    // `suggest`: a file's top-level fields, where "stoptime" gets "did you mean 'stop_time'?".
    void checkKnown(const std::vector<Entry>& entries, std::initializer_list<std::string_view> known,
                    const std::string& field, bool suggest = false) const;
    // "3)" is what a flow map leaves of "zeros(2,3)"; a top-level slip gets the nearest name.
    static std::string unknownFieldHint(const Entry& e, std::initializer_list<std::string_view> known, bool suggest);
    static const Entry* find(const std::vector<Entry>& entries, std::string_view key)
    {
        return findField(entries, key);
    }

    // ---- the workspace (model_workspace.cpp) ----
    // The run's value of workspace entry `name`: the workspace file's when it has one.
    ModelValue overridden(const std::string& name, ModelValue value);
    // An entry the model lacks is a mistake (a misspelt name would change nothing).
    void checkOverridesUsed() const;
    // A map of entries, or a list of such maps read in order. In a map, `from: FILE.mat`
    // (with `variables: [...]` or without) takes MAT variables where the key stands.
    void readWorkspace(const Entry& e);
    void noteWorkspaceNames(const YamlNode& map);
    void readWorkspaceMap(const YamlNode& map, const std::string& prefix);
    void readWorkspaceItem(const Entry& item, const std::string& prefix);
    void addWorkspaceEntry(const std::string& name, ModelValue value, SourceLocation at, const std::string& field,
                           const std::string& origin);
    void readMatSource(const Entry& from, const Entry* variables, const std::string& prefix);
    // Relative paths in a model are relative to its folder.
    std::string joinedToModel(const std::string& text) const;

    // ---- values and the element budget (model_values.cpp) ----
    std::int64_t readTime(const Entry& e) const;
    // A workspace name gives the entry's own value, shared; anything else a fresh one.
    ModelValue evaluate(const YamlNode& node, SourceLocation at, const std::string& field) const;
    ModelValue evaluateScalar(const YamlNode& node, SourceLocation at, const std::string& field) const;
    double listNumber(const YamlNode& node, const std::string& field) const;
    DenseMatrix evaluateList(const YamlNode& list, SourceLocation at, const std::string& field) const;
    void checkSize(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const;
    // Takes a rows x cols value from the element budget, before it is allocated.
    void charge(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const;
    // Takes `count` signal references (or log entries) from the budget before they are built:
    // YAML aliases can make a short file name a long list many times over.
    void chargeReferences(std::size_t count, SourceLocation at, const std::string& field) const;

    // ---- blocks (model_blocks.cpp) ----
    void readBlocks(const Entry& e);
    void readBlock(const YamlNode& node, const std::string& slot);
    void readSFunction(ModelBlock& block, const Entry& kind, const Entry* parameters, const Entry* inputs) const;
    void readSignal(ModelBlock& block, const Entry& kind) const;
    static bool isMatPath(const Entry& fileEntry);
    // A MAT variable's rows are the hits, as a CSV file's rows are.
    void readSignalMat(ModelBlock& block, const Entry& fileEntry, const Entry* variableEntry) const;

    // ---- signal CSV files (signal_file.cpp) ----
    void readSignalFile(ModelBlock& block, const Entry& fileEntry, const Entry* columnsEntry) const;
    std::size_t findColumn(const std::vector<std::string_view>& header, const std::string& name, SourceLocation at,
                           const std::string& field, const std::string& shownPath) const;

    // ---- signal references and the log (model_references.cpp) ----
    std::vector<SignalRef> readRefList(const Entry& e, const std::string& field) const;
    SignalRef readRef(const YamlNode& node, const std::string& field) const;
    // A log entry is a reference or {ref: REF, name: NAME}; NAME replaces REF in the CSV header.
    void readLog(const Entry& e);
    SignalRef readNamedLogEntry(const YamlNode& map, const std::string& field) const;
    void checkReference(const SignalRef& ref, const std::string& field) const;
    void resolveReferences();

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

}  // namespace blocksim::model_detail
