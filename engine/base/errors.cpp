/*
 * Joins the parts of a model fault into one line of text and keeps them for separate access. The
 * constructor hands the finished line to InputError, so what() returns it whole.
 */
#include "engine/base/errors.h"

#include "engine/base/message_text.h"

namespace blocksim {

std::string formatModelError(const std::string& file, SourceLocation where, const std::string& block,
                             const std::string& field, const std::string& message)
{
    std::string out = printableForMessage(file, std::string::npos);
    if (where.known()) out += ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
    out += ": ";
    if (!block.empty()) out += "block " + quotedForMessage(block) + (field.empty() ? ": " : ", ");
    if (!field.empty()) out += "field " + quotedForMessage(field) + ": ";
    return out + printableForMessage(message, std::string::npos);
}

// The base class is initialised before the members, so the line is formatted while the strings are
// still intact; the moves into the members come afterwards.
ModelError::ModelError(std::string file, SourceLocation where, std::string block, std::string field,
                       std::string message)
    : InputError(formatModelError(file, where, block, field, message)),
      file_(std::move(file)),
      where_(where),
      block_(std::move(block)),
      field_(std::move(field)),
      message_(std::move(message))
{
}

}  // namespace blocksim
