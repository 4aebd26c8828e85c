/*
 * Reads signal references, NAME or NAME:PORT, from YAML nodes and later checks them against the
 * model's blocks. Reading tests the spelling alone: readRefList and readLog charge the budget for
 * the length of a list, then turn its items into SignalRefs through readRef. Whether a block
 * exists and has the port is settled by resolveReferences, which needs model_.blocks and
 * blockIndex_ filled first. This split lets a reference name a block that is defined further down.
 * Errors go through fail, which does not return.
 */
#include <limits>
#include <unordered_map>

#include "engine/base/message_text.h"
#include "engine/base/names.h"
#include "engine/base/near_name.h"
#include "engine/model/model_parser.h"

namespace blocksim::model_detail {

std::vector<SignalRef> ModelParser::readRefList(const Entry& e, const std::string& field) const
{
    if (!e.value.IsSequence()) {
        fail(e.valueAt, field, "expected a list of signal references (NAME or NAME:PORT), got " + describe(e.value));
    }
    // Charged before the loop, so a list over budget is refused before a SignalRef is built for
    // it.
    chargeReferences(e.value.size(), e.valueAt, field);
    std::vector<SignalRef> refs;
    std::size_t k = 0;
    for (const YamlNode& item : e.value) refs.push_back(readRef(item, field + "[" + std::to_string(k++) + "]"));
    return refs;
}

// Splits the text at its first colon and keeps the whole text and its location for later messages.
// Without a colon the port keeps the default of SignalRef. In "a:b:1" the port part is "b:1",
// which is refused.
SignalRef ModelParser::readRef(const YamlNode& node, const std::string& field) const
{
    const SourceLocation at = locationOf(node);
    if (!node.IsScalar()) {
        // YAML reads an unquoted "NAME: 1", with a space, as a map, hence the hint about quotes.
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
            // Tested after each digit, so value is at most the int maximum before the next
            // multiplication and cannot overflow 64 bits. With a 32-bit int, 2147483647 passes and
            // 2147483648 fails at its last digit.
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

void ModelParser::readLog(const Entry& e)
{
    if (!e.value.IsSequence()) {
        fail(e.valueAt, "log", "expected a list of signal references (NAME or NAME:PORT), got " + describe(e.value));
    }
    chargeReferences(e.value.size(), e.valueAt, "log");
    std::size_t k = 0;
    for (const YamlNode& item : e.value) {
        const std::string field = "log[" + std::to_string(k++) + "]";
        // A map without "ref" goes to readRef, which rejects it. This test is also what lets
        // readNamedLogEntry use its "ref" entry without a null check.
        if (item.IsMap() && item["ref"].IsDefined()) {
            model_.log.push_back(readNamedLogEntry(item, field));
        } else {
            model_.log.push_back(readRef(item, field));
        }
    }
    model_.hasLog = true;
    // By column name, so a long log costs no quadratic time.
    std::unordered_map<std::string, std::vector<std::size_t>> byColumn;
    // An unnamed entry has its text as column name, so {ref: a, name: b} clashes with a plain b.
    // Two unnamed entries with the same text are accepted, because the second loop skips entries
    // without a name.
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
                 "name " + quotedForMessage(ref.name) + " is also the column name of log[" + std::to_string(j) + "]");
        }
    }
}

SignalRef ModelParser::readNamedLogEntry(const YamlNode& map, const std::string& field) const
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
        // Without a "name" entry the field stays empty, which readLog takes as "use the text".
        ref.name = name->value.Scalar();
    }
    return ref;
}

void ModelParser::checkReference(const SignalRef& ref, const std::string& field) const
{
    const auto found = blockIndex_.find(ref.block);
    if (found == blockIndex_.end()) {
        std::vector<std::string> names;
        for (const ModelBlock& b : model_.blocks) names.push_back(b.name);
        fail(ref.where, field, "unknown block " + quotedForMessage(ref.block) + didYouMean(ref.block, names));
    }
    const ModelBlock& target = model_.blocks[found->second];
    // For an SFunction block, port numbers are not limited here; for other kinds a port above 0 is
    // an error.
    if (target.kind != BlockKind::SFunction && ref.port != 0) {
        fail(ref.where, field,
             "port " + std::to_string(ref.port) + " out of range: " + blockKindName(target.kind) + " block " +
                 quotedForMessage(target.name) + " has only port 0");
    }
}

// Needs the complete block list and log. block_ holds the name of the block whose references are
// being checked and is cleared before the log, which belongs to no block.
void ModelParser::resolveReferences()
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
    for (std::size_t k = 0; k < model_.log.size(); ++k) checkReference(model_.log[k], "log[" + std::to_string(k) + "]");
}

}  // namespace blocksim::model_detail
