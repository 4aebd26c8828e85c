// The host side of the runtime: what the engine and the tests use beyond the
// C API in host/. The block record's layout lives here, so only the host sees
// it; blocks reach it through the calls of host/simstruc.h.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host/simstruc.h"
#include "host/sfunction_host.h"

namespace blocksim {

// Thrown by mexErrMsgTxt. Defined once, out of line, in the runtime library, so
// that a catch in the engine matches a throw that passed through a block library.
class BLOCKSIM_IMPORT MexError : public std::exception {
public:
    explicit MexError(std::string message);
    ~MexError() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

// Counters of the array store, for leak and allocation tests: sums over the
// stores of every attached thread. Read them while no other thread makes
// array calls (the engine's workers wait between hits).
struct StoreStats {
    std::uint64_t liveArrays = 0;    // created and not yet destroyed
    std::uint64_t created = 0;       // every creation so far
    std::uint64_t heapBlocks = 0;    // blocks the store took from the heap (not from a free list)
    std::uint64_t cachedBlocks = 0;  // blocks resting in the free lists
};

BLOCKSIM_IMPORT StoreStats storeStats();
BLOCKSIM_IMPORT std::uint64_t liveArrayCount();

// Every thread has a store of its own (free lists, live list, counters). A
// thread other than the one that loaded the runtime attaches its store before
// its first array call, so that the counts above include it, and detaches it
// before it ends: its cached blocks go back to the heap and its counts stay in
// the sums. Arrays it leaves live stay valid; another thread may release them.
BLOCKSIM_IMPORT void attachThreadArrayStore();
BLOCKSIM_IMPORT void detachThreadArrayStore();

// The serial number of the calling thread's newest array. A host marks it
// before a callback and reclaims what the callback left behind on failure.
BLOCKSIM_IMPORT std::uint64_t newestArraySerial();

// Destroys every live array the calling thread created after `serial` that is
// not stored in one of S's PWork slots. Used after a callback, run on this
// thread, that ended in the error call.
BLOCKSIM_IMPORT std::size_t reclaimArraysSince(std::uint64_t serial, SimStruct* S);

// Makes the calling thread's k-th array creation from now (k >= 1) end in the
// error call with "Out of memory."; 0 turns it off.
BLOCKSIM_IMPORT void failArrayCreationAfter(std::uint64_t k);

// Returns the calling thread's cached blocks to the heap (for tests of the heap count).
BLOCKSIM_IMPORT void trimArrayStore();
// Whether the smaller arrays each start on a cache line of their own (not
// under the address sanitizer, where every array is a heap block).
BLOCKSIM_IMPORT bool smallArraysOnOwnLines();

// A host-owned array holding a copy of `data` (column-major rows x cols).
BLOCKSIM_IMPORT mxArray* createHostArray(std::int64_t rows, std::int64_t cols, const double* data);

// A host-owned array whose elements are `data` itself, not a copy: for dialog
// parameters, which blocks only read. `data` must stay unchanged and alive
// until the array is destroyed; destroying it releases only the array.
BLOCKSIM_IMPORT mxArray* createHostArrayView(std::int64_t rows, std::int64_t cols, const double* data);

// The most ports of one direction a record can hold; a larger count is refused.
inline constexpr int_T kMaxPortCount = 1 << 16;
// The most cache lines of hot spans a record keeps for a callback
// (blocksimSetHotSpans); a longer list is dropped: a callback that reads so
// much walks long arrays, which the processor's own prefetching follows.
inline constexpr std::size_t kMaxHotLines = 256;
// Bumped by every blocksimSetHotSpans, on any thread: a host that sums the
// lists up knows when to sum them again.
BLOCKSIM_IMPORT std::uint64_t hotSpansGeneration();
inline constexpr std::uintptr_t kCacheLine = 64;

// For the buffers every call reads or writes (states, output ports): each
// from the start of a cache line, so that a short one takes one line, not two.
template <class T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kCacheLine})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kCacheLine}); }
    template <class U>
    bool operator==(const LineAllocator<U>&) const
    {
        return true;
    }
};
using LineVector = std::vector<real_T, LineAllocator<real_T>>;

// Consecutive cache lines, in one word: the first line's address over 64 in
// the high bits, the count in the low 16.
struct HotRun {
    std::uint64_t word;
    const char* first() const { return reinterpret_cast<const char*>((word >> 16) * kCacheLine); }
    std::size_t lines() const { return static_cast<std::size_t>(word & 0xffffu); }
};

// The host's finiteness byte of a signal (shareInputFiniteness): no block has
// asked about it yet (the host need not look), every element found finite,
// or asked about and not known finite. Read and written with relaxed atomics:
// blocks on several threads may ask at once.
inline constexpr unsigned char kFinitenessNotAsked = 0;
inline constexpr unsigned char kFinitenessKnown = 1;
inline constexpr unsigned char kFinitenessAsked = 2;

}  // namespace blocksim

// The block record. Everything a block can set or read through host/simstruc.h,
// plus the host's own fields.
struct SimStruct_tag {
    // First, where block-side code reads it (host/simstruc.h): the host points
    // it at `params` before every callback.
    BlocksimRecordHead head{nullptr, 0, nullptr, nullptr, 0};

    struct InputPort {
        int_T width = 0;
        int_T directFeedThrough = 0;
        std::vector<const real_T*> signalPtrs;  // set by the host before outputs/update
        // When set, what the block reads instead: the host's one array of
        // these pointers, shared by every port fed by the same signal, so
        // that wide ports of many blocks do not each bring their own copy
        // into the cache. It holds what signalPtrs holds.
        const real_T* const* sharedPtrs = nullptr;
        // When set, a byte the host keeps (kFiniteness...): whether it knows
        // every element of the port's signal to be finite
        // (blocksimInputPortKnownFinite), and whether a block has asked.
        unsigned char* knownFinite = nullptr;
    };
    struct OutputPort {
        int_T width = 0;
        blocksim::LineVector signal;
    };

    // What a hit reads of the record, together after the head, so that a
    // host fetching records ahead brings a few lines of each, not all.
    std::vector<const mxArray*> params;
    const char* errorStatus = nullptr;
    std::vector<InputPort> inputs;
    std::vector<OutputPort> outputs;
    std::vector<void*> pwork;
    time_T t = 0.0;
    int_T numPWork = 0;
    int_T numDiscStates = 0;
    // The block's hot spans (blocksimSetHotSpans) per callback
    // (BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE): runs of whole cache lines,
    // each line once, at most kMaxHotLines in all.
    std::vector<blocksim::HotRun> hotRuns[2];

    // From here on, what sizing, set-up and messages read.
    std::string path;  // the block's name in the model, for messages

    int_T numSFcnParams = -1;
    int_T numContStates = 0;
    blocksim::LineVector discStates;

    int_T numInputPorts = 0;
    int_T numOutputPorts = 0;

    int_T numSampleTimes = 0;
    std::vector<time_T> sampleTimes;
    std::vector<time_T> offsetTimes;

    int_T numRWork = 0;
    int_T numIWork = 0;
    int_T numModes = 0;
    int_T numNonsampledZCs = 0;
    uint_T options = 0;

    // The sizing budget the host may set before mdlInitializeSizes: the most
    // elements the states, port buffers, sample times and PWork may take
    // together. A setter that would pass it allocates nothing, leaves its count
    // at 0 and records the first such request below.
    std::uint64_t elementLimit = UINT64_MAX;
    std::uint64_t elementsHeld = 0;
    const char* refusedSize = nullptr;  // "discrete states", "input port" (its width), ...
    int_T refusedSizePort = -1;         // the port of a refused width
    std::int64_t refusedSizeCount = 0;  // the count asked for

    // Test hooks and what the host learns from a refusal.
    bool refuseInputPortCount = false;
    bool refuseOutputPortCount = false;
    bool portCountRefused = false;
    int_T refusedPortCount = 0;
};
