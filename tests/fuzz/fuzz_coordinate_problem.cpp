// A coordination problem file through what `blocksim coordinate` does before and at
// its first pass: read, check and complete the problem (Riccati solutions included),
// then, for a small one, build the pass models and run the start and one pass of
// each kind. Any text ends in the problem's or the engine's errors, never a crash,
// and leaves no array behind.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "coord/coordination.h"
#include "coord/passes.h"
#include "coord/problem.h"
#include "engine/sfunction_library.h"
#include "runtime/runtime.h"

namespace {

// As in the model harness: the fuzzer's counters live in the block libraries.
const bool kLibrariesPinned = [] {
    for (const char* name : {"adjblock", "adjblockTv", "stateblock", "stateblockTv"}) {
        const std::string path = blocksim::defaultSFunctionDir() + "/" + name + ".so";
        dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

// Larger problems are only read: their passes would cost time, not find faults.
constexpr long long kLargestRun = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)kLibrariesPinned;
    const auto live = blocksim::liveArrayCount();
    try {
        const blocksim::coord::Problem p = blocksim::coord::parseProblem(text, "fuzz.yaml", BLOCKSIM_FUZZ_EXAMPLES);
        if (blocksim::coord::passElements(p) <= kLargestRun) {
            blocksim::coord::Settings settings;
            blocksim::coord::PassModels runs(p, settings);
            const blocksim::coord::Records start = runs.start();
            blocksim::coord::Records out = start;
            runs.pass(start, false, 1, out);
            runs.pass(out, true, 2, out);
        }
    } catch (const std::exception&) {
    }
    if (blocksim::liveArrayCount() != live) __builtin_trap();
    return 0;
}
