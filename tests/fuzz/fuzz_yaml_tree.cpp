// The quick reading of model files against yaml-cpp's own: whatever both read must be
// read alike, node for node (type, tag, text, position, aliases). Text yaml-cpp refuses
// that libyaml reads is YAML yaml-cpp lacks (a '?' inside a plain scalar of a flow, ...).
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/yaml_tree.h"
#include "tests/support/yaml_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<blocksim::YamlDocument> fast = blocksim::readYamlEvents(text);
    if (!fast) return 0;
    std::optional<blocksim::YamlMark> second;
    blocksim::YamlDocument slow;
    try {
        slow = blocksim::readYamlCpp(text, second);
    } catch (const YAML::Exception&) {
        return 0;
    }
    if (second || !blocksim::test::yamlTreeDifference(slow.root(), fast->root()).empty()) __builtin_trap();
    return 0;
}
