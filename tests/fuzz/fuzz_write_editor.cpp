// The editor behind `riccati --write`: any model text gives the edited text or
// an InputError, and an edit of a model that loads either loads with the entry
// read back or fails to load (which --write then refuses), never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/model_edit.h"
#include "engine/model/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string edited;
    try {
        edited = blocksim::editWorkspaceEntry("fuzz.yaml", text, "P", "[1 2; 3 4]");
    } catch (const blocksim::InputError&) {
        return 0;
    }
    try {
        const blocksim::Model m = blocksim::parseModel(edited, "fuzz.yaml", "", std::int64_t{1} << 22);
        (void)m.workspace.count("P");
    } catch (const blocksim::ModelError&) {
    }
    return 0;
}
