// libmatio and libhdf5 cannot be made safe from outside their process: a corrupt file can
// crash them, take unbounded memory or time, print to standard error, and a failed HDF5
// write leaves state that crashes the process at exit. So the MAT files the commands read
// and write go through them in a child process: fork (no exec; the child only runs the
// MAT code, malloc and plain system calls, and leaves with _exit, so no exit handler and
// no stdio buffer of the parent runs twice), under an address-space and a time limit,
// standard error sent to /dev/null, the answer passed back over a pipe.
//
// Why fork without exec is sound here, also in a process with other threads (the Python
// module, run --threads): glibc's fork leaves malloc usable in the child; the MAT lock is
// held across the fork, so no other thread of the parent is inside libmatio or libhdf5
// then; the child touches no other library's state. A lock some other thread held at the
// fork (stdio, say) can at worst stall the child, which its time limit then ends.
//
// Under a sanitizer (address, thread, memory) the address-space limit is left out (its
// shadow memory is terabytes of reserved address space); the time limit stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/mat/mat_file.h"

namespace blocksim::matchild {

// What the child writes and the parent reads: fixed-size numbers and byte strings.
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    void put(const void* data, std::size_t size);
    void putU64(std::uint64_t v) { put(&v, sizeof v); }
    void putText(const std::string& text);
    // Throws ChildDied at the end of the data.
    void get(void* data, std::size_t size);
    std::uint64_t getU64();
    std::string getText(std::size_t maxSize);

private:
    int fd_;
};

struct Limits {
    std::size_t memoryBytes = 0;  // above what the process holds at the fork; 0: none
    unsigned seconds = 0;         // CPU and wall time; 0: none
};

// The limits for reading the MAT file at `path` (by its size): room for the largest
// variable a model may hold, or what its bytes can inflate to when that is less.
Limits readingLimits(const std::string& path);

// Runs `work(out)` in a child under `limits`; each `out` record it writes (after
// Channel::put of the tag 'D') is read in the parent by `collect(in)`. An exception from
// `work` is thrown again here: MatError as itself, anything else as InputError with its
// text. A child that dies first (a crash, a limit) throws MatError(problem, file, "",
// dying + " (WHY)"), WHY saying which.
void run(const std::string& file, MatProblem problem, const std::string& dying, const Limits& limits,
         const std::function<void(Channel& out)>& work, const std::function<void(Channel& in)>& collect);

// `write` (MAT writing into a temporary file) in a child, without limits, when isolated;
// a failed HDF5 write then leaves nothing behind in this process. Throws as run().
void runWrite(const std::string& file, const std::function<void()>& write);

// Whether MAT work goes through a child (default true). A fuzz harness turns it off to
// see our own code's faults in its own process.
void setIsolated(bool isolated);
bool isolated();

// The one lock around libmatio in this process; run() holds it across the fork.
std::mutex& matLock();
// True inside the child: the MAT lock is not taken again there.
bool inChild();

// The end of the data before the child said it was done.
struct ChildDied {};

}  // namespace blocksim::matchild
