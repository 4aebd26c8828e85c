/*
 * Reads the 'blocks' list of a YAML model and appends one ModelBlock per item to model_.blocks.
 * Control runs from readBlocks to readBlock, which checks the name and the fields, picks the kind
 * and hands the S-function and signal kinds to their own readers. Those readers fill the caller's
 * local block, and it joins the model only when complete. blockIndex_ maps names to positions in
 * model_.blocks, and block_ holds the name of the block being read. The checks rely on fail not
 * returning, since pointers are dereferenced right after it.
 */
#include "engine/base/message_text.h"
#include "engine/base/names.h"
#include "engine/mat/mat_file.h"
#include "engine/model/model_parser.h"

namespace blocksim::model_detail {

void ModelParser::readBlocks(const Entry& e)
{
    if (!e.value.IsSequence()) fail(e.valueAt, "blocks", "expected a list of blocks, got " + describe(e.value));
    // Items are named by 0-based position, so a fault in the second one is reported under
    // "blocks[1]". An empty list passes and adds nothing.
    std::size_t index = 0;
    for (const YamlNode& node : e.value) {
        readBlock(node, "blocks[" + std::to_string(index) + "]");
        ++index;
    }
}

void ModelParser::readBlock(const YamlNode& node, const std::string& slot)
{
    // Until a name has been accepted, faults are placed by slot, as in "blocks[2].name". From the
    // assignment of block_ further down, field names are given relative to the named block.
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
    // The index stored is the one this block gets from the push_back at the end, so nothing may be
    // pushed in between: the third block is stored as 2. If the name is taken, emplace changes
    // nothing and previous points at the earlier entry.
    const auto [previous, added] = blockIndex_.emplace(block.name, model_.blocks.size());
    if (!added) {
        const SourceLocation first = model_.blocks[previous->second].where;
        fail(name->valueAt, slot + ".name",
             "duplicate block name " + quotedForMessage(block.name) +
                 (first.known() ? " (first at line " + std::to_string(first.line) + ")" : ""));
    }
    block_ = block.name;

    // Fields of every kind pass here. Whether a field suits this block's kind is checked below,
    // once the kind is known.
    checkKnown(entries, {"name", "sfunction", "parameters", "inputs", "constant", "signal", "mux", "gain", "input"},
               "");
    const Entry* kindEntry = nullptr;
    for (const Entry& item : entries) {
        if (item.key != "sfunction" && item.key != "constant" && item.key != "signal" && item.key != "mux" &&
            item.key != "gain")
            continue;
        // The second kind field met is the one reported. kindEntry points into entries, which must
        // therefore stay unchanged until the block is done.
        if (kindEntry != nullptr) {
            fail(item.keyAt, item.key,
                 "more than one kind field (" + quotedForMessage(kindEntry->key) + " and " +
                     quotedForMessage(item.key) + ")");
        }
        kindEntry = &item;
    }
    if (kindEntry == nullptr) fail(at, "", "missing kind field: give one of sfunction, constant, signal, mux");
    // Needs a loop of its own after the kind is found, because a map may give 'input' or
    // 'parameters' before its kind field.
    for (const Entry& item : entries) {
        if ((item.key == "parameters" || item.key == "inputs") && kindEntry->key != "sfunction") {
            fail(item.keyAt, item.key, "only sfunction blocks take " + item.key);
        }
        if (item.key == "input" && kindEntry->key != "gain") fail(item.keyAt, item.key, "only gain blocks take input");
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
        // Only gain is left here, as the search above accepts five keys. A new kind has to be
        // added to the known fields, to that search and to this chain, or it would be read as a
        // gain.
        block.kind = BlockKind::Gain;
        block.value = evaluate(kind.value, kind.valueAt, "gain");
        block.valueWhere = kind.valueAt;
        const Entry* input = find(entries, "input");
        if (input == nullptr) fail(at, "", "a gain block needs 'input', the signal it multiplies");
        block.input = readRef(input->value, "input");
    }
    // Comes last so that a block that failed halfway never enters the model, and it makes the
    // index stored in blockIndex_ valid.
    model_.blocks.push_back(std::move(block));
    block_.clear();
}

// A null parameters or inputs means that the field was absent, and the matching vectors of the
// block are then left alone.
void ModelParser::readSFunction(ModelBlock& block, const Entry& kind, const Entry* parameters,
                                const Entry* inputs) const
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
            fail(parameters->valueAt, "parameters", "expected a list of values, got " + describe(parameters->value));
        }
        std::size_t k = 0;
        for (const YamlNode& item : parameters->value) {
            const SourceLocation at = locationOf(item);
            // The three vectors run in parallel: element k of each describes the same parameter,
            // so they must grow together.
            block.parameters.push_back(evaluate(item, at, "parameters[" + std::to_string(k) + "]"));
            block.parameterWhere.push_back(at);
            block.parameterText.push_back(shortText(item));
            ++k;
        }
    }
    if (inputs != nullptr) block.inputs = readRefList(*inputs, "inputs");
}

void ModelParser::readSignal(ModelBlock& block, const Entry& kind) const
{
    // Default position for faults in the value. An inline 'value' replaces it below with its own,
    // while readSignalMat leaves it at the signal map.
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
            // Both pointers lead into the same vector, so the higher address is the later field,
            // and the message lands on the one that caused the clash.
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
            // Only the first letter is looked at, which relies on isYamlBool having filtered the
            // text: "True" sets the flag, "false" clears it.
            block.reverse = v.Scalar().front() == 't' || v.Scalar().front() == 'T';
        }
        if (const Entry* offset = find(entries, "offset")) {
            // A copy is renamed so that readTime gets the full field name instead of the bare
            // "offset".
            Entry named = *offset;
            named.key = "signal.offset";
            block.offset = readTime(named);
            if (block.offset < 0) fail(offset->valueAt, "signal.offset", "must be 0 or more");
        }
        // Exactly one of file and value is non-null by now, so the other branches may dereference
        // file. A 'variable' selects the MAT reader whatever the extension, and a MAT path without
        // one goes there too, to be told that it is needed.
        if (value != nullptr) {
            block.value = evaluate(value->value, value->valueAt, "signal.value");
            block.valueWhere = value->valueAt;
        } else if (variable != nullptr || isMatPath(*file)) {
            readSignalMat(block, *file, variable);
        } else {
            readSignalFile(block, *file, columns);
        }
    }
    // Covers all forms of signal, so each branch above must have set block.value. A 0x3 matrix
    // fails and a 1x0 one passes. A non-empty signalFile.path shows that the rows came from a
    // file.
    if (block.value->rows == 0) {
        fail(block.valueWhere, block.signalFile.path.empty() ? "signal" : "signal.file",
             "a signal needs at least one row");
    }
}

bool ModelParser::isMatPath(const Entry& fileEntry)
{
    return fileEntry.value.IsScalar() && hasMatExtension(fileEntry.value.Scalar());
}

void ModelParser::readSignalMat(ModelBlock& block, const Entry& fileEntry, const Entry* variableEntry) const
{
    // Still needed after isMatPath, which is not consulted when 'variable' is given, so a list or
    // map can arrive here.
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
        // One name is asked for, so front() is its matrix. It is moved out because the vector is
        // dropped straight after.
        std::vector<MatMatrix> taken = readMatMatrices(path, {v.Scalar()});
        block.value = std::move(taken.front().value);
    } catch (const MatError& e) {
        // An error that names no variable concerns the file itself and is placed on 'file';
        // otherwise it is placed on 'variable'.
        fail(e.variable().empty() ? fileEntry.valueAt : variableEntry->valueAt,
             e.variable().empty() ? "signal.file" : "signal.variable", e.what());
    }
    block.signalFile.path = path;
}

}  // namespace blocksim::model_detail
