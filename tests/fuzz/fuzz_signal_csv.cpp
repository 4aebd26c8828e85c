// Signal CSV files as the model loader reads them, from a memory file named by
// a /proc/self/fd path (a regular file to the loader).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/model/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("signal.csv", 0);
    if (fd < 0) __builtin_trap();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (const char* columns : {"", ", columns: [x, \"x[0]\", time]"}) {
        const std::string model =
            "stop_time: 1\nblocks:\n  - {name: s, signal: {file: '" + path + "'" + columns + "}}\n";
        try {
            const blocksim::Model m = blocksim::parseModel(model, "fuzz.yaml", "", std::int64_t{1} << 22);
            const blocksim::DenseMatrix& v = *m.blocks.at(0).value;
            if (v.rows < 1 || v.data.size() != static_cast<std::size_t>(v.rows) * static_cast<std::size_t>(v.cols)) {
                __builtin_trap();
            }
        } catch (const blocksim::ModelError&) {
        }
    }
    return 0;
}
