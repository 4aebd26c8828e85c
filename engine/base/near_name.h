// "Did you mean" for a mistyped name: options, commands, model-file fields, block
// names, S-functions, CSV columns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace blocksim {

// Edit distance (insertions, deletions, substitutions and swaps of neighbours).
std::size_t editDistance(const std::string& a, const std::string& b);

// "; did you mean 'X'?" for the candidate nearest to `given` when it is a plausible
// slip, else "". Leading dashes do not count; words longer than 64 characters get
// no suggestion (the distance costs their product).
std::string didYouMean(const std::string& given, const std::vector<std::string>& candidates);

}  // namespace blocksim
