// The quick reading of model files against yaml-cpp's own: whatever libyaml reads must be
// what yaml-cpp reads, node for node (type, tag, text, position, aliases), and nothing
// yaml-cpp refuses.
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
        __builtin_trap();  // the quick reading took a text yaml-cpp refuses
    }
    if (second || !blocksim::test::yamlTreeDifference(slow.root(), fast->root()).empty()) __builtin_trap();
    return 0;
}
