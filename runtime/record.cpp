// The block record operations. Setters ignore negative counts and out-of-range
// indices instead of writing outside the record; getters of a missing port
// answer null or 0.
#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <type_traits>

// Block-side code reads the head through the record's own address.
static_assert(std::is_standard_layout_v<SimStruct_tag> && offsetof(SimStruct_tag, head) == 0);

namespace {

// Sizing calls fill the block record, and the getters hand out its values and buffers. Setters
// that allocate states, port widths, sample times or PWork first pass through resize, which keeps
// elementsHeld equal to what the record is charged for. Resizing replaces a buffer, so pointers
// fetched earlier must be fetched again. Hot spans follow a path of their own: they are reduced to
// runs of cache lines, and a process-wide counter tells the host that some list was set.
bool validIndex(int_T k, std::size_t size)
{
    return k >= 0 && static_cast<std::size_t>(k) < size;
}

std::size_t countOf(int_T n)
{
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Moves `held` elements of the record to `wanted` (times `per`) within its
// element limit. False when they do not fit: the caller then holds nothing,
// and the first refusal is recorded for the host.
bool resize(SimStruct* S, std::size_t held, int_T wanted, const char* what, int_T port = -1, std::uint64_t per = 1)
{
    const std::uint64_t others = S->elementsHeld - held;
    const std::uint64_t count = countOf(wanted) * per;
    // Testing count against the limit first keeps the subtraction from wrapping below zero, and
    // subtracting avoids a sum that could overflow.
    if (count > S->elementLimit || others > S->elementLimit - count) {
        S->elementsHeld = others;
        if (S->refusedSize == nullptr) {
            S->refusedSize = what;
            S->refusedSizePort = port;
            S->refusedSizeCount = wanted;
        }
        return false;
    }
    S->elementsHeld = others + count;
    return true;
}

}  // namespace

namespace {

std::atomic<std::uint64_t> gHotSpansGeneration{0};

}  // namespace

namespace blocksim {

std::uint64_t hotSpansGeneration()
{
    // Relaxed order makes the number itself readable from any thread but publishes nothing of the
    // lists; reading those across threads needs its own synchronization.
    return gHotSpansGeneration.load(std::memory_order_relaxed);
}

}  // namespace blocksim

extern "C" {

void ssSetNumSFcnParams(SimStruct* S, int_T n)
{
    S->numSFcnParams = n;
}

int_T ssGetNumSFcnParams(SimStruct* S)
{
    return S->numSFcnParams;
}

int_T ssGetSFcnParamsCount(SimStruct* S)
{
    return static_cast<int_T>(S->params.size());
}

const mxArray* ssGetSFcnParam(SimStruct* S, int_T k)
{
    return validIndex(k, S->params.size()) ? S->params[static_cast<std::size_t>(k)] : nullptr;
}

void ssSetErrorStatus(SimStruct* S, const char* msg)
{
    // Only the pointer is kept, so the text must outlive its last reader.
    S->errorStatus = msg;
}

const char* ssGetErrorStatus(SimStruct* S)
{
    return S->errorStatus;
}

void ssSetNumContStates(SimStruct* S, int_T n)
{
    S->numContStates = n;
}

void ssSetNumDiscStates(SimStruct* S, int_T n)
{
    if (!resize(S, S->discStates.size(), n, "discrete states")) n = 0;
    S->numDiscStates = n;
    // Also zeroes the states when the count is unchanged, and may move the buffer, hence the
    // refresh of the head's copy below.
    S->discStates.assign(countOf(n), 0.0);
    S->head.numDiscStates = n;
    S->head.discStates = S->discStates.data();
}

int_T ssGetNumDiscStates(SimStruct* S)
{
    return S->numDiscStates;
}

real_T* ssGetRealDiscStates(SimStruct* S)
{
    return S->discStates.data();
}

int_T ssSetNumInputPorts(SimStruct* S, int_T n)
{
    // A refusal returns 0 and leaves the existing ports and their charges untouched.
    if (S->refuseInputPortCount || n < 0 || n > blocksim::kMaxPortCount) {
        S->portCountRefused = true;
        S->refusedPortCount = n;
        return 0;
    }
    S->numInputPorts = n;
    // The old ports are about to be dropped, so their widths leave the budget; the new ones start
    // at width 0 and cost nothing yet.
    for (const auto& p : S->inputs) S->elementsHeld -= countOf(p.width);
    S->inputs.assign(countOf(n), SimStruct::InputPort{});
    return 1;
}

int_T ssGetNumInputPorts(SimStruct* S)
{
    return S->numInputPorts;
}

void ssSetInputPortWidth(SimStruct* S, int_T port, int_T width)
{
    if (!validIndex(port, S->inputs.size())) return;
    auto& p = S->inputs[static_cast<std::size_t>(port)];
    if (!resize(S, countOf(p.width), width, "input port", port)) width = 0;
    p.width = width;
    // Filled when the host connects the port, unless it shares one array
    // of the signal's pointers with every port the signal feeds.
    std::vector<const real_T*>().swap(p.signalPtrs);
    // Both belong to the old connection. Until the host connects the port again, the finiteness
    // query answers 0.
    p.sharedPtrs = nullptr;
    p.knownFinite = nullptr;
}

int_T ssGetInputPortWidth(SimStruct* S, int_T port)
{
    return validIndex(port, S->inputs.size()) ? S->inputs[static_cast<std::size_t>(port)].width : 0;
}

void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T port, int_T dirFeed)
{
    if (!validIndex(port, S->inputs.size())) return;
    S->inputs[static_cast<std::size_t>(port)].directFeedThrough = dirFeed;
}

InputRealPtrsType ssGetInputPortRealSignalPtrs(SimStruct* S, int_T port)
{
    if (!validIndex(port, S->inputs.size())) return nullptr;
    const auto& p = S->inputs[static_cast<std::size_t>(port)];
    return p.sharedPtrs != nullptr ? p.sharedPtrs : p.signalPtrs.data();
}

// A 0 means "not known", not "has a non-finite element". The first question turns the byte from
// not asked to asked and still answers 0; a later one answers 1 once the byte says known.
int_T blocksimInputPortKnownFinite(SimStruct* S, int_T port)
{
    if (!validIndex(port, S->inputs.size())) return 0;
    unsigned char* known = S->inputs[static_cast<std::size_t>(port)].knownFinite;
    if (known == nullptr) return 0;
    // The byte is a plain one that ports on several threads may share, so each concurrent access
    // must be atomic. Blocks asking at once store the same value, so no exchange is needed.
    std::atomic_ref<unsigned char> byte(*known);
    const unsigned char v = byte.load(std::memory_order_relaxed);
    if (v == blocksim::kFinitenessKnown) return 1;
    // From the next phase on the host looks for this signal's readers.
    if (v == blocksim::kFinitenessNotAsked) byte.store(blocksim::kFinitenessAsked, std::memory_order_relaxed);
    return 0;
}

int_T ssSetNumOutputPorts(SimStruct* S, int_T n)
{
    if (S->refuseOutputPortCount || n < 0 || n > blocksim::kMaxPortCount) {
        S->portCountRefused = true;
        S->refusedPortCount = n;
        return 0;
    }
    S->numOutputPorts = n;
    // Outputs are charged by their buffers, so the buffer sizes are what is given back.
    for (const auto& p : S->outputs) S->elementsHeld -= p.signal.size();
    S->outputs.assign(countOf(n), SimStruct::OutputPort{});
    return 1;
}

int_T ssGetNumOutputPorts(SimStruct* S)
{
    return S->numOutputPorts;
}

void ssSetOutputPortWidth(SimStruct* S, int_T port, int_T width)
{
    if (!validIndex(port, S->outputs.size())) return;
    auto& p = S->outputs[static_cast<std::size_t>(port)];
    if (!resize(S, p.signal.size(), width, "output port", port)) width = 0;
    p.width = width;
    p.signal.assign(countOf(width), 0.0);
}

int_T ssGetOutputPortWidth(SimStruct* S, int_T port)
{
    return validIndex(port, S->outputs.size()) ? S->outputs[static_cast<std::size_t>(port)].width : 0;
}

real_T* ssGetOutputPortRealSignal(SimStruct* S, int_T port)
{
    if (!validIndex(port, S->outputs.size())) return nullptr;
    return S->outputs[static_cast<std::size_t>(port)].signal.data();
}

void ssSetNumSampleTimes(SimStruct* S, int_T n)
{
    // Each sample time takes an element in both arrays, hence the factor 2: three sample times
    // cost 6.
    if (!resize(S, S->sampleTimes.size() * 2, n, "sample times", -1, 2)) n = 0;
    S->numSampleTimes = n;
    S->sampleTimes.assign(countOf(n), 0.0);
    S->offsetTimes.assign(countOf(n), 0.0);
}

void ssSetSampleTime(SimStruct* S, int_T index, time_T period)
{
    if (validIndex(index, S->sampleTimes.size())) S->sampleTimes[static_cast<std::size_t>(index)] = period;
}

void ssSetOffsetTime(SimStruct* S, int_T index, time_T offset)
{
    if (validIndex(index, S->offsetTimes.size())) S->offsetTimes[static_cast<std::size_t>(index)] = offset;
}

time_T ssGetT(SimStruct* S)
{
    return S->t;
}

// Only the count is kept. The record has no buffer for it, so the budget is not charged; the same
// holds for IWork, modes and zero crossings.
void ssSetNumRWork(SimStruct* S, int_T n)
{
    S->numRWork = n;
}

void ssSetNumIWork(SimStruct* S, int_T n)
{
    S->numIWork = n;
}

void ssSetNumPWork(SimStruct* S, int_T n)
{
    if (!resize(S, S->pwork.size(), n, "PWork")) n = 0;
    S->numPWork = n;
    // Old pointers are overwritten with null without releasing what they point to.
    S->pwork.assign(countOf(n), nullptr);
}

int_T ssGetNumPWork(SimStruct* S)
{
    return S->numPWork;
}

void** ssGetPWork(SimStruct* S)
{
    return S->pwork.data();
}

void ssSetUserData(SimStruct* S, void* data)
{
    S->head.userData = data;
}

void* ssGetUserData(SimStruct* S)
{
    return S->head.userData;
}

void blocksimSetHotSpans(SimStruct* S, int_T callback, const BlocksimHotSpan* spans, int_T count)
{
    // The callback indexes hotRuns directly, so other values must stop here.
    if (callback != BLOCKSIM_HOT_OUTPUTS && callback != BLOCKSIM_HOT_UPDATE) return;
    // Counts calls, not differences: an emptied, dropped or identical list bumps it too.
    gHotSpansGeneration.fetch_add(1, std::memory_order_relaxed);
    std::vector<blocksim::HotRun>& runs = S->hotRuns[callback];
    runs.clear();
    if (spans == nullptr) count = 0;
    // A line that follows the run before extends it.
    // The lines so far, sorted: at most the cap, so one allocation.
    std::vector<std::uintptr_t> seen;
    // One above the cap, because a line is inserted before the count is tested.
    seen.reserve(blocksim::kMaxHotLines + 1);
    std::size_t lines = 0;
    constexpr std::uintptr_t line = blocksim::kCacheLine;
    for (int_T k = 0; k < count; ++k) {
        const auto at = reinterpret_cast<std::uintptr_t>(spans[k].at);
        if (at == 0 || spans[k].bytes == 0) continue;
        // Cuts a huge span to 257 lines' worth of bytes, which bounds the loop yet still exceeds
        // the cap of 256, so the list is dropped as it would be uncut.
        const std::uintptr_t end = at + std::min<std::size_t>(spans[k].bytes, (blocksim::kMaxHotLines + 1) * line);
        for (std::uintptr_t a = at & ~(line - 1); a < end; a += line) {
            const auto place = std::lower_bound(seen.begin(), seen.end(), a);
            if (place != seen.end() && *place == a) continue;
            seen.insert(place, a);
            if (++lines > blocksim::kMaxHotLines) {
                runs.clear();
                runs.shrink_to_fit();
                return;
            }
            // The count fills the low 16 bits, so going past 0xffff would carry into the address.
            if (!runs.empty() && runs.back().lines() < 0xffffu &&
                reinterpret_cast<std::uintptr_t>(runs.back().first()) + runs.back().lines() * line == a) {
                ++runs.back().word;
            } else {
                runs.push_back(blocksim::HotRun{(static_cast<std::uint64_t>(a / line) << 16) | 1u});
            }
        }
    }
    runs.shrink_to_fit();
}

void ssSetNumModes(SimStruct* S, int_T n)
{
    S->numModes = n;
}

void ssSetNumNonsampledZCs(SimStruct* S, int_T n)
{
    S->numNonsampledZCs = n;
}

void ssSetOptions(SimStruct* S, uint_T options)
{
    S->options = options;
}

}  // extern "C"
