// What libmatio does not check in a level 5 MAT file: that a numeric variable stores as
// many elements as its dimensions declare (it reads a short one as zeros). Read from the
// file's own tags, without libmatio: the top-level elements, and of a compressed one only
// its first bytes.
#pragma once

#include <map>
#include <string>

namespace blocksim {

// Variable name -> why its data is short ("2x2 but 1 element stored"), for every numeric
// variable of the level 5 file at `path` that stores fewer or more elements than declared
// or whose data runs past the end of the file. Empty for any other file; never throws.
std::map<std::string, std::string> level5ShortData(const std::string& path);

}  // namespace blocksim
