// libFuzzer harness for the MAT reading path: every input must end in matrices or one
// MatError, never in a crash, a leak or an abort. The bytes go through a memory file,
// as matio reads by path. The reading runs in this process (not the child the commands
// use), so the fuzzer sees our code's faults and coverage.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/mat/mat_child.h"
#include "engine/mat/mat_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    blocksim::matchild::setIsolated(false);
    const int fd = ::memfd_create("fuzz.mat", 0);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        blocksim::readMatMatrices(path);
    } catch (const blocksim::MatError&) {
    }
    try {
        blocksim::readMatMatrices(path, {"A", "B", "z"});
    } catch (const blocksim::MatError&) {
    }
    ::close(fd);
    return 0;
}
