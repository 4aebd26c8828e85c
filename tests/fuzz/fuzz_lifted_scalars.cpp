// The quick reading of long scalars against yaml-cpp's own: a text whose
// lifted form loads with every placeholder standing alone must load the very
// same tree (values, tags, positions) from the original text. Every scalar is
// lifted here, whatever its length, so that short inputs reach every path.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/lifted_scalars.h"

namespace {

bool same(const YAML::Node& a, const YAML::Node& b, int depth)
{
    if (depth > 100) return true;
    if (a.Type() != b.Type() || a.Tag() != b.Tag()) return false;
    switch (a.Type()) {
        case YAML::NodeType::Scalar:
            return a.Scalar() == b.Scalar() && a.Mark().line == b.Mark().line && a.Mark().column == b.Mark().column;
        case YAML::NodeType::Sequence:
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k) {
                if (!same(a[k], b[k], depth + 1)) return false;
            }
            return true;
        case YAML::NodeType::Map: {
            if (a.size() != b.size()) return false;
            auto x = a.begin();
            for (auto y = b.begin(); y != b.end(); ++x, ++y) {
                if (!same(x->first, y->first, depth + 1) || !same(x->second, y->second, depth + 1)) return false;
            }
            return true;
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            break;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    blocksim::LiftedText lifted = blocksim::liftLongScalars(text, 1);
    if (lifted.pieces.empty()) return 0;
    YAML::Node fast;
    try {
        fast = YAML::Load(lifted.text);
    } catch (const YAML::Exception&) {
        return 0;
    }
    if (!blocksim::liftedScalarsStandAlone(fast, lifted)) return 0;
    blocksim::restoreLiftedScalars(fast, lifted);
    YAML::Node slow;
    try {
        slow = YAML::Load(text);
    } catch (const YAML::Exception&) {
        __builtin_trap();  // the quick reading took a text yaml-cpp refuses
    }
    if (!same(fast, slow, 0)) __builtin_trap();
    return 0;
}
