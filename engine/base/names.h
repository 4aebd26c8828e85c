// What counts as a name in model files and on the command line.
#pragma once

#include <string_view>

namespace blocksim {

// Letters, digits and '_', not starting with a digit: block, workspace and S-function names.
inline bool isIdentifier(std::string_view text)
{
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Identifiers the literal syntax reads as numbers, so never workspace names.
inline bool isNumberName(std::string_view text)
{
    return text == "Inf" || text == "inf" || text == "NaN" || text == "nan";
}

}  // namespace blocksim
