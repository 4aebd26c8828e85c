// Editing one workspace entry of a block-style YAML model file line by line, so
// every other line (comments, layout, line ends) stays as it was. Used by
// `blocksim riccati --write`.
#pragma once

#include <cstddef>
#include <string>

#include "engine/base/dense_matrix.h"

namespace blocksim {

// The most lines a model file edited in place may have.
inline constexpr std::size_t kMaxEditLines = std::size_t{1} << 22;

// `text` (the model file's bytes; `path` names it in messages) with workspace
// entry `name` set to the matrix literal `literal`, written in double quotes: an
// existing entry's value replaced (its comment kept), a new entry added as the
// last one, and a workspace section at the end if there is none. Throws
// InputError for a flow-style (JSON) file, a workspace written on one line or a
// text of more than kMaxEditLines lines.
std::string editWorkspaceEntry(const std::string& path, const std::string& text, const std::string& name,
                               const std::string& literal);

// Sets workspace entry `name` of the model file at `path` (through a link, the
// file it names) to `value`. The edited text is loaded in memory first, as the
// loader would load the file; only when it loads and reads `value` back bit for
// bit is the file replaced (whole, by rename), so every failure leaves it as it
// was. A model that fails only because a signal file does not exist yet (a second
// pass before its first) need only read entry `name` back (parseWorkspaceEntries).
// A read-only file is refused. Throws InputError naming the file and the reason.
void writeWorkspaceEntry(const std::string& path, const std::string& name, const DenseMatrix& value);

}  // namespace blocksim
