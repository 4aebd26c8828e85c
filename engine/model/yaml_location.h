// Where a yaml-cpp mark or node is, as messages give it: 1-based line and column,
// unknown for a node without a mark (or one past what an int holds).
#pragma once

#include <yaml-cpp/yaml.h>

#include <limits>

#include "engine/base/errors.h"

namespace blocksim {

inline SourceLocation locationOf(const YAML::Mark& mark)
{
    if (mark.is_null() || mark.line < 0 || mark.column < 0 || mark.line >= std::numeric_limits<int>::max() ||
        mark.column >= std::numeric_limits<int>::max()) {
        return {};
    }
    return {mark.line + 1, mark.column + 1};
}

inline SourceLocation locationOf(const YAML::Node& node)
{
    return node.IsDefined() ? locationOf(node.Mark()) : SourceLocation{};
}

}  // namespace blocksim
