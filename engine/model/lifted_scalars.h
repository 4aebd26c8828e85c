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
    std::string text;   // the file with each lifted scalar as "TOKENk" and as many line breaks as it spanned
    std::string token;  // kLiftedTokenBase, lengthened until the file lacks it
    std::vector<std::string> pieces;  // their values, as YAML reads them
};

LiftedText liftLongScalars(const std::string& text, std::size_t minLength = kLiftedMinLength);

// True when each placeholder is exactly the whole value of a scalar.
bool liftedScalarsStandAlone(const YAML::Node& root, const LiftedText& lifted);

// Puts each piece back where its placeholder stands (checked first), emptying the pieces.
void restoreLiftedScalars(YAML::Node& root, LiftedText& lifted);

}  // namespace blocksim
