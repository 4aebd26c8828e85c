// A model file through what `blocksim check` does: parse, load the real block
// libraries, size every block and connect every signal. Any text ends in a
// model or the engine's errors, never a crash, and leaves no array behind.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/simulation.h"
#include "runtime/runtime.h"

namespace {

// Each run unloads the libraries its Simulation loaded; the fuzzer's coverage
// counters live in them, so one reference for the whole process keeps them mapped.
const bool kLibrariesPinned = [] {
    for (const char* name : {"adjblock", "adjblockTv", "stateblock", "stateblockTv"}) {
        const std::string path = blocksim::defaultSFunctionDir() + "/" + name + ".so";
        dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A small budget keeps every input's memory small.
    constexpr std::int64_t kBudget = std::int64_t{1} << 22;
    (void)kLibrariesPinned;
    const auto live = blocksim::liveArrayCount();
    try {
        blocksim::SimulationOptions options;
        options.maxElements = kBudget;
        blocksim::Simulation sim(blocksim::parseModel(text, "fuzz.yaml", BLOCKSIM_FUZZ_EXAMPLES, kBudget), options);
        sim.size();
        sim.connect();
    } catch (const std::exception&) {
    }
    if (blocksim::liveArrayCount() != live) __builtin_trap();
    return 0;
}
