#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace YAML {
class Node;
}

namespace blocksim {

// yaml-cpp scans a long quoted scalar one character at a time through its regular
// expressions; a model's matrix literals can be megabytes. Such scalars, when their text
// cannot mean anything to YAML, are cut out before yaml-cpp sees the file and put back
// into the loaded tree, so positions and values are those of the original file.
constexpr std::size_t kLiftedMinLength = 64 * 1024;
constexpr std::string_view kLiftedTokenBase = "blocksim~lifted~";

struct LiftedText {
    std::string text;                      // the file with each lifted scalar as "TOKENk" and as many line breaks as it spanned
    std::string token;                     // kLiftedTokenBase, lengthened until the file lacks it
    std::vector<std::string> pieces;       // their values, as YAML reads them
};

LiftedText liftLongScalars(const std::string& text, std::size_t minLength = kLiftedMinLength);

// Puts each piece back where its placeholder stands; false (the tree then is unusable) when
// the placeholders are not exactly the whole values of scalars, one per piece. Empties the pieces.
bool restoreLiftedScalars(YAML::Node& root, LiftedText& lifted);

}  // namespace blocksim
