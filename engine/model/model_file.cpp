/*
 * Turns the text of a model or workspace file into a Model, WorkspaceFile or map of matrices, and
 * reports bad input as an error naming the file. The public functions near the end get the text,
 * build a short-lived ModelParser and return what it produces. For a model, the parser loads the
 * YAML tree, checks the top-level map, then reads times, workspace, blocks and log into its model_
 * member, which is moved out at the end. One parser therefore serves one parse, and setOverrides
 * has to come before it.
 */
#include "engine/model/model_file.h"

#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "engine/base/files.h"
#include "engine/base/message_text.h"
#include "engine/base/near_name.h"
#include "engine/mat/mat_file.h"
#include "engine/model/model_parser.h"
#include "engine/model/yaml_reading.h"

namespace blocksim {
namespace model_detail {

// Only these six spellings count: "yes", "on" and "tRue" are ordinary text here.
bool isYamlBool(std::string_view s)
{
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// A value as the file gives it, for a note: a scalar's first 40 characters.
std::string shortText(const YamlNode& node)
{
    constexpr std::size_t kShown = 40;
    if (node.IsSequence()) return "[" + std::to_string(node.size()) + " YAML items]";
    if (!node.IsScalar()) return describe(node);
    const std::string& s = node.Scalar();
    if (s.size() <= kShown) return s;
    // s has more than 40 bytes here, so s[cut] is in range. If a three-byte character fills bytes
    // 39 to 41, s[40] is a continuation byte, so cut drops to 39 and the whole character is left
    // out.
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
            // A quoted "true" is text, so only a plain scalar is called a boolean.
            if (isPlain(node) && isYamlBool(node.Scalar())) return "a boolean";
            return quotedForMessage(node.Scalar());
        case YamlType::Null:
        case YamlType::Undefined:
            break;
    }
    return "nothing";
}

bool splitByComma(std::string_view s)
{
    int depth = 0;
    for (char c : s) {
        if (c == '(' || c == '[') ++depth;
        // A closer with nothing open settles it at once, so "3)" is true although later text might
        // balance the count; "zeros(2" is caught by the final depth of 1. Round and square
        // brackets share one count, so "(1]" passes as paired.
        if ((c == ')' || c == ']') && --depth < 0) return true;
    }
    return depth > 0;
}

// file_ and baseDir_ are references, so both strings must outlive the parser; passing a temporary
// is fine only when the parser dies in the same full expression.
ModelParser::ModelParser(const std::string& file, const std::string& baseDir, std::int64_t maxElements)
    : file_(file), baseDir_(baseDir), budget_(maxElements)
{
    model_.file = file;
}

Model ModelParser::parse(const std::string& text)
{
    const YamlNode root = loadRoot(text);
    return parseRoot(root, readMap(root, ""));
}

Model ModelParser::parseReleasing(std::string& text)
{
    // The pointer and the reference passed to parse() name the same string, which may be emptied
    // during loading. Nothing may read the text after loadYaml.
    releasable_ = &text;
    return parse(text);
}

void ModelParser::setOverrides(const WorkspaceFile* overrides)
{
    overrides_ = overrides;
    // One flag per override entry, at the same index, all starting as unused.
    if (overrides_ != nullptr) overrideUsed_.assign(overrides_->entries.size(), false);
}

YamlNode ModelParser::loadRoot(const std::string& text)
{
    return rootMap(loadYaml(text));
}

YamlNode ModelParser::rootMap(const YamlNode& root) const
{
    if (root.IsNull()) fail({}, "", "empty model file: expected a map with 'stop_time' and 'blocks'");
    if (!root.IsMap()) fail(locationOf(root), "", "expected a map with 'stop_time' and 'blocks' at the top level");
    return root;
}

YamlNode ModelParser::loadYaml(const std::string& text)
{
    document_ = readYamlText(text, file_, YamlDocuments::One, releasable_);
    return document_.root();
}

Model ModelParser::parseTree(const YamlNode& root)
{
    return parseRoot(root, readMap(rootMap(root), ""));
}

Model ModelParser::parseRoot(const YamlNode& root, const std::vector<Entry>& entries)
{
    // Unknown fields are refused before any value is read, so a misspelt "stoptime" is reported
    // with its suggestion and not as a missing stop_time.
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
    // Without a start_time the start is 0, so a stop_time of -1 is refused. Equal times are
    // allowed.
    if (model_.stopTime < model_.startTime) {
        fail(stop->valueAt, "stop_time",
             "stop_time " + std::to_string(model_.stopTime) + " is before start_time " +
                 std::to_string(model_.startTime));
    }
    // The order matters. Block values may name workspace entries, so the workspace comes first,
    // and unused overrides can be told only after it has been read. This check also runs when the
    // model has no workspace field. References are resolved last, when every block is known, so an
    // input or log entry may name a block further down.
    if (workspace != nullptr) readWorkspace(*workspace);
    checkOverridesUsed();
    readBlocks(*blocks);
    if (log != nullptr) readLog(*log);
    resolveReferences();
    for (const ModelBlock& block : model_.blocks) {
        // An inline matrix leaves the path empty and adds no file. Two blocks reading one CSV file
        // add its id twice.
        if (!block.signalFile.path.empty()) model_.inputFiles.push_back(block.signalFile.id);
    }
    model_.elementsUsed = budget_.used();
    // A member is not moved implicitly on return, so without std::move the whole model would be
    // copied. It leaves model_ unfit for a second parse.
    return std::move(model_);
}

void ModelParser::fail(SourceLocation at, const std::string& field, const std::string& message) const
{
    throw ModelError(file_, at, block_, field, message);
}

std::vector<Entry> ModelParser::readMap(const YamlNode& map, const std::string& field) const
{
    std::vector<Entry> entries = yamlFields(map);
    // The set holds views of the keys, not copies, so entries must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> seen;
    for (const Entry& entry : entries) {
        if (!entry.keyNode.IsScalar())
            fail(entry.keyAt, field, "field names must be plain text, got " + describe(entry.keyNode));
        if (!seen.insert(entry.key).second) fail(entry.keyAt, field, "duplicate field " + quotedForMessage(entry.key));
    }
    return entries;
}

void ModelParser::checkKnown(const std::vector<Entry>& entries, std::initializer_list<std::string_view> known,
                             const std::string& field, bool suggest) const
{
    for (const Entry& e : entries) {
        bool ok = false;
        for (std::string_view k : known) ok = ok || e.key == k;
        if (!ok) fail(e.keyAt, field, "unknown field " + quotedForMessage(e.key) + unknownFieldHint(e, known, suggest));
    }
}

std::string ModelParser::unknownFieldHint(const Entry& e, std::initializer_list<std::string_view> known, bool suggest)
{
    // The comma hint goes before the spelling hint, since a piece such as "3)" resembles no field
    // name. A quoted key cannot have been cut at a comma, so only plain keys are tested.
    if (e.keyPlain && splitByComma(e.key)) return kQuoteCommas;
    return suggest ? didYouMean(e.key, {known.begin(), known.end()}) : std::string();
}

}  // namespace model_detail

using model_detail::ModelParser;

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
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new kind is not handled above.
    return "unknown";
}

namespace {

// Memory running out while a model is read is said as the model's fault, naming its file.
template <typename Read>
Model readingModel(const std::string& file, Read read)
{
    // By the time the handler runs, unwinding has destroyed the parser inside read() and freed its
    // tree and partial model, which leaves room to build the message. Other exceptions pass
    // through unchanged.
    try {
        return read();
    } catch (const std::bad_alloc&) {
        throw ModelError(file, {}, "", "", "out of memory while reading the model");
    }
}

Model parseModelText(const std::string& text, const std::string& file, const std::string& baseDir,
                     const WorkspaceFile* overrides, std::int64_t maxElements)
{
    return readingModel(file, [&] {
        ModelParser parser(file, baseDir, maxElements);
        parser.setOverrides(overrides);
        return parser.parse(text);
    });
}

std::string folderOf(const std::string& path)
{
    // "models/a.yaml" gives "models"; a bare "a.yaml" gives an empty string, meaning the current
    // directory.
    return std::filesystem::path(path).parent_path().string();
}

Model loadModel(const std::string& path, const WorkspaceFile* overrides, std::int64_t maxElements)
{
    std::string text;
    std::string error;
    FileId id;
    if (!readWholeFile(path, text, error, &id)) throw ModelError(path, {}, "", "", "cannot read model file: " + error);
    Model model = readingModel(path, [&] {
        // Kept in a named variable because the parser holds a reference to it.
        const std::string dir = folderOf(path);
        ModelParser parser(path, dir, maxElements);
        parser.setOverrides(overrides);
        // text is local and not used again, so its memory may be released while the tree is turned
        // into a model.
        return parser.parseReleasing(text);
    });
    // Parsing has already listed the signal files, so the model's own id is put in front of them.
    model.inputFiles.insert(model.inputFiles.begin(), id);
    FileId workspace;
    // When fileIdOf returns false, nothing is added and the load still succeeds.
    if (overrides != nullptr && fileIdOf(overrides->file, workspace)) model.inputFiles.push_back(workspace);
    return model;
}

}  // namespace

Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 std::int64_t maxElements)
{
    return parseModelText(text, fileForMessages, baseDir, nullptr, maxElements);
}

Model parseModel(const std::string& text, const std::string& fileForMessages, const std::string& baseDir,
                 const WorkspaceFile& overrides, std::int64_t maxElements)
{
    return parseModelText(text, fileForMessages, baseDir, &overrides, maxElements);
}

Model parseModelTree(const YamlNode& root, const std::string& fileForMessages, const std::string& baseDir,
                     std::int64_t maxElements)
{
    // The temporary parser lasts until parseTree has returned its Model by value. The tree belongs
    // to the caller, so document_ stays unused.
    return readingModel(fileForMessages,
                        [&] { return ModelParser(fileForMessages, baseDir, maxElements).parseTree(root); });
}

Model loadModelFile(const std::string& path, std::int64_t maxElements)
{
    return loadModel(path, nullptr, maxElements);
}

Model loadModelFile(const std::string& path, const WorkspaceFile& overrides, std::int64_t maxElements)
{
    return loadModel(path, &overrides, maxElements);
}

std::map<std::string, DenseMatrix> parseWorkspaceEntries(const std::string& text, const std::string& fileForMessages,
                                                         const std::string& baseDir,
                                                         const std::vector<std::string>& names)
{
    // No overrides are set here, so the values are those the text itself defines.
    return ModelParser(fileForMessages, baseDir, kDefaultMaxElements).parseWorkspaceEntries(text, names);
}

std::map<std::string, DenseMatrix> loadWorkspaceEntries(const std::string& path, const std::vector<std::string>& names)
{
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error)) throw ModelError(path, {}, "", "", "cannot read model file: " + error);
    return parseWorkspaceEntries(text, path, folderOf(path), names);
}

WorkspaceFile loadWorkspaceFile(const std::string& path)
{
    // The file extension picks the reader. Each MAT matrix becomes an entry with an empty source
    // location, as there is no text line to point at; any other file is parsed as YAML.
    if (hasMatExtension(path)) {
        WorkspaceFile out;
        out.file = path;
        try {
            for (MatMatrix& m : readMatMatrices(path, MatOthers::Refuse))
                out.entries.push_back({m.name, std::move(m.value), {}});
        } catch (const MatError& e) {
            // Callers get the MAT reader's message unchanged, under the error type used for bad
            // input.
            throw InputError(e.what());
        }
        return out;
    }
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error)) throw ModelError(path, {}, "", "", "cannot read workspace file: " + error);
    const std::string dir = folderOf(path);
    return ModelParser(path, dir, kDefaultMaxElements).parseWorkspaceFile(text);
}

// A linear search. The pointer refers into model.blocks, so it is valid only while the model lives
// and that vector is not changed.
const ModelBlock* findBlock(const Model& model, std::string_view name)
{
    for (const ModelBlock& block : model.blocks) {
        if (block.name == name) return &block;
    }
    return nullptr;
}

}  // namespace blocksim
