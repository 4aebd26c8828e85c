#include "block/skeleton.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

// ---------------------------------------------------------------- conversions

bool truncateToInt32(double v, std::int32_t* out)
{
    // Compare before converting: a cast of NaN or of a value outside the range
    // is undefined behaviour.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

namespace {

// For values the checks have already proven convertible.
std::int32_t truncated(double v)
{
    std::int32_t out = 0;
    truncateToInt32(v, &out);
    return out;
}

const double* elements(const mxArray* X)
{
    return mxGetPr(X);
}

int_T sharedParam(int_T fromEnd)
{
    return blockDescriptor.parameterCount - fromEnd;
}

const mxArray* partitionParam(SimStruct* S, Partition partition)
{
    return partition == PARTITION_N ? paramN(S) : paramM(S);
}

// Running truncated sum of the first `count` entries, as the offsets are formed.
std::int32_t runningSum(const mxArray* X, std::int32_t count)
{
    const double* x = elements(X);
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < count; ++k) s = truncated(x[k] + s);
    return s;
}

// ---------------------------------------------------------------- plans

// What cannot change during a run, worked out once per block instance when
// its table is built: the offsets and sizes of both partitions, and for each
// kind of interaction sum the terms j != i whose coupling block is not exactly
// zero.

// One term G_j * slice j kept by a sum: where G_j and the slice lie, in one
// place, so that a hit reads neither the table's slot array nor the offsets.
struct Term {
    const mxArray* slot;  // the table's G_j, or null for a cut of the parameter
    std::int32_t j;
    std::int32_t offset;  // of slice j
    std::int32_t size;
    std::int32_t rows;      // of the slot's G_j
    std::size_t copyAt;     // a cut's copy in its SumPlan's copies, or kNoCopy
    const double* elements;  // the slot's, read without its header
};

inline constexpr std::size_t kNoCopy = SIZE_MAX;

// The partitions' offsets and sizes are read at setup and by the rare dense
// sums, yet at 1024 subsystems they are 16 KB per instance: a large one on
// pages of its own, so that they do not sit between one instance's hot arrays
// and the next one's.
inline constexpr std::size_t kOwnPagesFrom = 4096;

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&)
    {
    }
    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        void* p = bytes < kOwnPagesFrom
                      ? std::malloc(bytes)
                      : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if ((p == nullptr && bytes != 0) || p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n)
    {
        if (n * sizeof(T) < kOwnPagesFrom) {
            std::free(p);
        } else {
            munmap(p, n * sizeof(T));
        }
    }
    template <class U>
    bool operator==(const PageAllocator<U>&) const
    {
        return true;
    }
};
using Entries = std::vector<std::int32_t, PageAllocator<std::int32_t>>;

// The terms of one interaction sum of subsystem i.
struct SumPlan {
    const mxArray* parameter;  // null for the table's A_ij or B_ij
    const double* elements;    // the parameter's, to notice a different one
    std::int32_t firstSlot;
    Partition partition;
    std::vector<Term> terms;                   // j != i whose block is not all +-0.0, ascending
    // The parameter's blocks of the terms, packed one after the other: a
    // parameter's columns lie a page or more apart, a copy of its few nonzero
    // blocks on a handful of pages.
    std::vector<double> copies;
    bool anyZero;                              // some j != i was left out of terms
    std::vector<std::int32_t> zeroSlotsToCut;  // while the table is built
};

// A sum as a hit reads it. The plan's sums, then all their terms, then all
// their copies lie in one block: a sum's first read brings its terms along,
// rather than a miss for each vector they would sit in.
struct PackedSum {
    const mxArray* parameter;
    const double* elements;
    const Term* terms;
    const double* copies;
    std::size_t termCount;
    std::int32_t firstSlot;
    Partition partition;
    bool anyZero;
};

inline constexpr std::align_val_t kPackedAlign{64};

struct PackedFree {
    void operator()(std::byte* p) const { ::operator delete(p, kPackedAlign); }
};

// The table slots every hit reads (A_ii, B_ii, then the block's own), kept
// here too: a hit then reads them from one short array, not from three
// places far apart in PWork.
inline constexpr std::int32_t kHotSlots = 16;

struct alignas(64) InstancePlan {
    // What a hit reads, together: i, nsub, subsystem i's offsets and sizes and
    // the totals n and m, per partition.
    std::int32_t own;
    std::int32_t nsub;
    std::int32_t optional;  // K_opt
    bool extraOn;
    std::int32_t ownOffset[2];
    std::int32_t ownSize[2];
    std::int32_t total[2];
    const PackedSum* packed;  // packedCount sums, in packedBlock
    std::size_t packedCount;
    bool skipping;
    bool tableSums;  // sums[0] and sums[1] (A and B) are complete
    int learning;    // the callback of the first hit now running, or -1
    const mxArray* hot[kHotSlots];
    // From here on (hotRead), what a hit does not read once the first is over.
    // What each callback (BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE) read in
    // the first hit: hot slots, packed sums (bit k: sum k; the 64th stands for
    // every later one) and the slices of its ports. The host is told of those
    // only, as fetching the others would spend the bandwidth a hit of a large
    // network waits on.
    std::uint32_t hotRead[2];
    std::uint64_t sumsRead[2];
    std::vector<BlocksimHotSpan> slicesRead[2];
    bool learnt;
    std::size_t packedBytes;
    Entries offset[2];  // per partition, entry nsub = the total
    Entries size[2];
    std::vector<SumPlan> sums;  // as built; a hit reads packed
    std::unique_ptr<std::byte, PackedFree> packedBlock;
};

// The sums into one block, replacing the one before.
void packSums(InstancePlan& plan)
{
    std::size_t termCount = 0;
    std::size_t copyCount = 0;
    for (const SumPlan& s : plan.sums) {
        termCount += s.terms.size();
        copyCount += s.copies.size();
    }
    const std::size_t n = plan.sums.size();
    const std::size_t bytes = n * sizeof(PackedSum) + termCount * sizeof(Term) + copyCount * sizeof(double);
    std::unique_ptr<std::byte, PackedFree> block(static_cast<std::byte*>(::operator new(bytes, kPackedAlign)));
    std::byte* at = block.get();
    PackedSum* sums = reinterpret_cast<PackedSum*>(at);
    Term* terms = reinterpret_cast<Term*>(at + n * sizeof(PackedSum));
    double* copies = reinterpret_cast<double*>(at + n * sizeof(PackedSum) + termCount * sizeof(Term));
    for (std::size_t k = 0; k < n; ++k) {
        const SumPlan& s = plan.sums[k];
        new (sums + k)
            PackedSum{s.parameter, s.elements, terms, copies, s.terms.size(), s.firstSlot, s.partition, s.anyZero};
        terms = std::uninitialized_copy(s.terms.begin(), s.terms.end(), terms);
        copies = std::uninitialized_copy(s.copies.begin(), s.copies.end(), copies);
    }
    plan.packedBlock = std::move(block);
    plan.packed = sums;
    plan.packedCount = n;
    plan.packedBytes = bytes;
}

// An array's header and elements, as spans for the host's prefetching.
void addArraySpans(std::vector<BlocksimHotSpan>& spans, const mxArray* a)
{
    if (a == nullptr) return;
    spans.push_back(BlocksimHotSpan{a, 64});
    spans.push_back(BlocksimHotSpan{mxGetPr(a), mxGetM(a) * mxGetN(a) * sizeof(double)});
}

void addElementSpan(std::vector<BlocksimHotSpan>& spans, const Term& t)
{
    if (t.slot == nullptr) return;
    spans.push_back(BlocksimHotSpan{t.elements, static_cast<std::size_t>(t.rows) * static_cast<std::size_t>(t.size) *
                                                    sizeof(double)});
}

// What the first hit read of this instance, told once it is over, so that
// the host can fetch it while the instances before it run: a hit of a large
// network otherwise waits on a miss at every step of plan -> sum -> term ->
// block.
void tellHotSpans(SimStruct* S, const InstancePlan& plan)
{
    for (const int callback : {BLOCKSIM_HOT_OUTPUTS, BLOCKSIM_HOT_UPDATE}) {
        std::vector<BlocksimHotSpan> spans;
        const auto head = static_cast<std::size_t>(reinterpret_cast<const char*>(&plan.hotRead) -
                                                   reinterpret_cast<const char*>(&plan));
        spans.push_back(BlocksimHotSpan{&plan, head});
        spans.push_back(BlocksimHotSpan{plan.packedBlock.get(), plan.packedBytes});
        for (std::int32_t h = 0; h < kHotSlots; ++h) {
            if ((plan.hotRead[callback] >> h & 1u) != 0) addArraySpans(spans, plan.hot[h]);
        }
        for (std::size_t k = 0; k < plan.packedCount; ++k) {
            if ((plan.sumsRead[callback] >> std::min<std::size_t>(k, 63) & 1u) == 0) continue;
            const PackedSum& sum = plan.packed[k];
            for (std::size_t t = 0; t < sum.termCount; ++t) addElementSpan(spans, sum.terms[t]);
        }
        spans.insert(spans.end(), plan.slicesRead[callback].begin(), plan.slicesRead[callback].end());
        blocksimSetHotSpans(S, callback, spans.data(), static_cast<int_T>(spans.size()));
    }
}

// The plan lives in the record's user data pointer, from
// mdlInitializeConditions to mdlTerminate.
InstancePlan* planOf(const SimStruct* S)
{
    return static_cast<InstancePlan*>(ssGetUserData(const_cast<SimStruct*>(S)));
}

void dropPlan(SimStruct* S)
{
    blocksimSetHotSpans(S, BLOCKSIM_HOT_OUTPUTS, nullptr, 0);
    blocksimSetHotSpans(S, BLOCKSIM_HOT_UPDATE, nullptr, 0);
    delete planOf(S);
    ssSetUserData(S, nullptr);
}

InstancePlan* storePlan(SimStruct* S, std::unique_ptr<InstancePlan> plan)
{
    dropPlan(S);
    InstancePlan* p = plan.release();
    ssSetUserData(S, p);
    return p;
}

// While the first hit runs: the pointers and elements of a slice it reads.
// A first hit that keeps failing notes again at every try: past a bound the
// rest is not noted.
inline constexpr std::size_t kMostSlicesNoted = 1024;

[[gnu::noinline, gnu::cold]] void noteSliceNow(InstancePlan& plan, InputRealPtrsType ptrs, std::int32_t offset,
                                              std::int32_t count)
{
    std::vector<BlocksimHotSpan>& spans = plan.slicesRead[plan.learning];
    if (ptrs == nullptr || count <= 0 || spans.size() >= kMostSlicesNoted) return;
    const auto bytes = static_cast<std::size_t>(count) * sizeof(double);
    spans.push_back(BlocksimHotSpan{ptrs + offset, static_cast<std::size_t>(count) * sizeof(ptrs[0])});
    spans.push_back(BlocksimHotSpan{ptrs[offset], bytes});
}

// Every hit asks; only the first one's callbacks note.
inline void noteSlice(SimStruct* S, InputRealPtrsType ptrs, std::int32_t offset, std::int32_t count)
{
    if (InstancePlan* plan = planOf(S); plan != nullptr && plan->learning >= 0) [[unlikely]]
        noteSliceNow(*plan, ptrs, offset, count);
}

// The skipping of exact-zero terms is on unless BLOCKSIM_DENSE_SUMS is set to
// something other than 0: the comparison runs every product.
bool skippingWanted()
{
    const char* v = std::getenv("BLOCKSIM_DENSE_SUMS");
    return v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0;
}

// Offsets by the running truncated sum, sizes truncated: as stateOffset(j)
// and partitionEntry(j) form them one by one.
void planPartition(const mxArray* X, std::int32_t count, Entries& offset, Entries& size)
{
    const double* x = elements(X);
    offset.assign(static_cast<std::size_t>(count) + 1, 0);
    size.assign(static_cast<std::size_t>(count), 0);
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        offset[static_cast<std::size_t>(k)] = s;
        size[static_cast<std::size_t>(k)] = truncated(x[k]);
        s = truncated(x[k] + s);
    }
    offset[static_cast<std::size_t>(count)] = s;
}

// True when every element of the rows x cols block at (r0, c0) of a matrix
// with leading dimension ld is +0.0 or -0.0.
bool zeroBlock(const double* x, std::size_t ld, std::int32_t r0, std::int32_t c0, std::int32_t rows, std::int32_t cols)
{
    for (std::int32_t c = 0; c < cols; ++c) {
        const double* column =
            x + (static_cast<std::size_t>(c0) + static_cast<std::size_t>(c)) * ld + static_cast<std::size_t>(r0);
        for (std::int32_t r = 0; r < rows; ++r) {
            if (column[r] != 0.0) return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- parameters

const mxArray* paramA(SimStruct* S)
{
    return ssGetSFcnParam(S, 0);
}

const mxArray* paramB(SimStruct* S)
{
    return ssGetSFcnParam(S, 1);
}

const mxArray* paramN(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(6));
}

const mxArray* paramM(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(5));
}

const mxArray* paramSubsystemIndex(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(4));
}

const mxArray* paramConditions(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(3));
}

const mxArray* paramOptionalInputs(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(2));
}

const mxArray* paramExtraInputSwitch(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(1));
}

// ---------------------------------------------------------------- partition arithmetic

std::int32_t stateCount(SimStruct* S)
{
    return matRows(paramA(S));
}

std::int32_t controlCount(SimStruct* S)
{
    return matCols(paramB(S));
}

// With a plan, from it: the same integers, without a lookup and a checked
// conversion each time a hit asks.
std::int32_t subsystemCount(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->nsub;
    return matCols(paramN(S));
}

std::int32_t subsystemIndex(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->own;
    return truncated(mxGetScalar(paramSubsystemIndex(S)) - 1.0);
}

std::int32_t partitionEntry(SimStruct* S, Partition partition, std::int32_t j)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr && j >= 0 && j < plan->nsub) {
        // The own size from the plan's head: the whole list lies on pages of
        // its own, a miss for every hit.
        return j == plan->own ? plan->ownSize[partition] : plan->size[partition][static_cast<std::size_t>(j)];
    }
    return truncated(elements(partitionParam(S, partition))[j]);
}

namespace {

std::int32_t partitionOffset(SimStruct* S, Partition partition, std::int32_t j)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) {
        return j == plan->own ? plan->ownOffset[partition] : plan->offset[partition][static_cast<std::size_t>(j)];
    }
    return runningSum(partitionParam(S, partition), j);
}

}  // namespace

std::int32_t stateOffset(SimStruct* S, std::int32_t j)
{
    return partitionOffset(S, PARTITION_N, j);
}

std::int32_t controlOffset(SimStruct* S, std::int32_t j)
{
    return partitionOffset(S, PARTITION_M, j);
}

std::int32_t ownStates(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->ownSize[PARTITION_N];
    return partitionEntry(S, PARTITION_N, subsystemIndex(S));
}

std::int32_t ownControls(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->ownSize[PARTITION_M];
    return partitionEntry(S, PARTITION_M, subsystemIndex(S));
}

std::int32_t optionalInputCount(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->optional;
    return truncated(mxGetScalar(paramOptionalInputs(S)));
}

bool extraInputOn(SimStruct* S)
{
    if (const InstancePlan* plan = planOf(S); plan != nullptr) return plan->extraOn;
    return mxGetScalar(paramExtraInputSwitch(S)) == 1.0;
}

std::int32_t extraInputPort(SimStruct*)
{
    return blockDescriptor.fixedPortCount;
}

std::int32_t firstOptionalPort(SimStruct* S)
{
    return blockDescriptor.fixedPortCount + (extraInputOn(S) ? 1 : 0);
}

// ---------------------------------------------------------------- checks

namespace {

bool fail(SimStruct* S, const char* msg)
{
    ssSetErrorStatus(S, msg);
    return false;
}

// True when some entry is a whole number below zero once truncated.
bool hasNegativeEntry(const mxArray* X)
{
    const double* x = elements(X);
    const std::size_t n = mxGetN(X);
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t v = 0;
        if (truncateToInt32(x[k], &v) && v < 0) return true;
    }
    return false;
}

// The running truncated sum of every entry equals total, each step converts,
// and every slice [offset(j), offset(j) + entry j) lies inside 0 .. total.
bool partitionSumMatches(const mxArray* X, std::int32_t total)
{
    const double* x = elements(X);
    const std::int32_t count = matCols(X);
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        std::int32_t entry = 0;
        std::int32_t next = 0;
        if (!truncateToInt32(x[k], &entry) || !truncateToInt32(x[k] + s, &next)) return false;
        if (std::int64_t{s} + entry > total) return false;
        s = next;
    }
    return s == total;
}

bool checkPartition(SimStruct* S, const mxArray* X, std::int32_t total, std::int32_t minEntries, const char* vectorMsg,
                    const char* sumMsg)
{
    if (mxGetM(X) != 1) return fail(S, vectorMsg);
    if (matCols(X) < minEntries) return fail(S, vectorMsg);
    if (hasNegativeEntry(X)) return fail(S, vectorMsg);
    if (!partitionSumMatches(X, total)) return fail(S, sumMsg);
    return true;
}

bool checkStatePartition(SimStruct* S)
{
    const PartitionMessages& m = blockDescriptor.messages;
    return checkPartition(S, paramN(S), stateCount(S), 0, m.statesVector, m.statesSum);
}

bool checkControlPartition(SimStruct* S)
{
    const PartitionMessages& m = blockDescriptor.messages;
    return checkPartition(S, paramM(S), controlCount(S), subsystemCount(S), m.controlsVector, m.controlsSum);
}

bool checkSubsystemIndex(SimStruct* S)
{
    std::int32_t i = 0;
    if (!truncateToInt32(mxGetScalar(paramSubsystemIndex(S)) - 1.0, &i) || i < 0 || i >= subsystemCount(S)) {
        return fail(S, blockDescriptor.messages.subsystemIndex);
    }
    return true;
}

bool checkConditions(SimStruct* S)
{
    const mxArray* X = paramConditions(S);
    if (mxGetM(X) != 1) return fail(S, blockDescriptor.messages.conditionsVector);
    if (matCols(X) != ownStates(S)) return fail(S, blockDescriptor.messages.conditionsCount);
    return true;
}

bool checkOptionalInputs(SimStruct* S)
{
    const mxArray* X = paramOptionalInputs(S);
    if (mxGetN(X) > 1 || mxGetM(X) > 1) return fail(S, "Optional inputs parameter must be a scalar.");
    std::int32_t count = 0;
    const double v = mxGetScalar(X);
    if (v < 0.0 || !truncateToInt32(v, &count)) return fail(S, "Optional inputs parameter must be positive or zero.");
    return true;
}

}  // namespace

bool checkSquare(SimStruct* S, const mxArray* X, const char* msg)
{
    if (mxGetM(X) != mxGetN(X)) return fail(S, msg);
    return true;
}

bool checkRows(SimStruct* S, const mxArray* X, std::int32_t expected, const char* msg)
{
    if (matRows(X) != expected) return fail(S, msg);
    return true;
}

bool checkSharedParameters(SimStruct* S)
{
    return checkStatePartition(S) && checkControlPartition(S) && checkSubsystemIndex(S) && checkConditions(S) &&
           checkOptionalInputs(S);
}

// ---------------------------------------------------------------- table

namespace {

// Where slot k is among the plan's hot slots, or -1.
inline std::int32_t hotIndex(const InstancePlan& plan, std::int32_t k)
{
    if (k == plan.own) return 0;
    if (k == plan.nsub + plan.own) return 1;
    const std::int32_t block = k - 2 * plan.nsub;
    return block >= 0 && block < kHotSlots - 2 ? block + 2 : -1;
}

}  // namespace

const mxArray* tableSlot(SimStruct* S, std::int32_t k)
{
    if (InstancePlan* plan = planOf(S); plan != nullptr) {
        if (const std::int32_t h = hotIndex(*plan, k); h >= 0) {
            if (plan->learning >= 0) [[unlikely]]
                plan->hotRead[plan->learning] |= 1u << h;
            return plan->hot[h];
        }
    }
    return static_cast<const mxArray*>(ssGetPWork(S)[k]);
}

const mxArray* storeTableSlot(SimStruct* S, std::int32_t k, Matrix value)
{
    value = blocksimKeepArray(value);
    ssGetPWork(S)[k] = value;
    if (InstancePlan* plan = planOf(S); plan != nullptr) {
        if (const std::int32_t h = hotIndex(*plan, k); h >= 0) plan->hot[h] = value;
    }
    return value;
}

const mxArray* couplingA(SimStruct* S, std::int32_t j)
{
    return tableSlot(S, j);
}

const mxArray* couplingB(SimStruct* S, std::int32_t j)
{
    return tableSlot(S, subsystemCount(S) + j);
}

const mxArray* ownA(SimStruct* S)
{
    return couplingA(S, subsystemIndex(S));
}

const mxArray* ownB(SimStruct* S)
{
    return couplingB(S, subsystemIndex(S));
}

std::int32_t firstBlockSlot(SimStruct* S)
{
    return 2 * subsystemCount(S);
}

const mxArray* blockSlot(SimStruct* S, std::int32_t k)
{
    return tableSlot(S, firstBlockSlot(S) + k);
}

void storeBlockSlot(SimStruct* S, std::int32_t k, Matrix value)
{
    storeTableSlot(S, firstBlockSlot(S) + k, value);
}

Matrix ownStateBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = stateOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownStates(S), ownStates(S));
}

Matrix ownControlBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = controlOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownControls(S), ownControls(S));
}

namespace {

// The partitions' offsets and sizes, before anything reads them from the plan.
InstancePlan* beginPlan(SimStruct* S)
{
    auto plan = std::make_unique<InstancePlan>();
    const std::int32_t nsub = subsystemCount(S);
    planPartition(paramN(S), nsub, plan->offset[PARTITION_N], plan->size[PARTITION_N]);
    // M may have more entries than subsystems; only the first nsub are read.
    planPartition(paramM(S), nsub, plan->offset[PARTITION_M], plan->size[PARTITION_M]);
    plan->own = subsystemIndex(S);
    plan->nsub = nsub;
    plan->optional = optionalInputCount(S);
    plan->extraOn = extraInputOn(S);
    for (std::size_t p = 0; p < 2; ++p) {
        plan->ownOffset[p] = plan->offset[p][static_cast<std::size_t>(plan->own)];
        plan->ownSize[p] = plan->size[p][static_cast<std::size_t>(plan->own)];
        plan->total[p] = plan->offset[p][static_cast<std::size_t>(nsub)];
    }
    plan->packed = nullptr;
    plan->packedCount = 0;
    plan->packedBytes = 0;
    for (const mxArray*& slot : plan->hot) slot = nullptr;
    plan->hotRead[0] = plan->hotRead[1] = 0;
    plan->sumsRead[0] = plan->sumsRead[1] = 0;
    plan->learning = -1;
    plan->learnt = false;
    plan->skipping = skippingWanted();
    plan->tableSums = false;
    plan->sums.resize(2);
    for (std::int32_t k = 0; k < 2; ++k) {
        SumPlan& sum = plan->sums[static_cast<std::size_t>(k)];
        sum = SumPlan{nullptr, nullptr, k * nsub, k == 0 ? PARTITION_N : PARTITION_M, {}, {}, false, {}};
    }
    return storePlan(S, std::move(plan));
}

bool blockInsideOf(const mxArray* X, std::int32_t r0, std::int32_t c0, std::int32_t rows, std::int32_t cols)
{
    return r0 >= 0 && c0 >= 0 && rows >= 0 && cols >= 0 && std::int64_t{r0} + rows <= matRows(X) &&
           std::int64_t{c0} + cols <= matCols(X);
}

// Slots firstSlot + j get the row strip's blocks of X, j ascending, each
// stored at once so that a fault leaves the earlier ones to mdlTerminate; the
// terms that are not exact zeros go to sum. The exact zero blocks j != i are
// only noted: they are cut last (cutZeroCouplings), so that the blocks a hit
// reads lie together in memory rather than among thousands of zeros.
void buildCouplingRow(SimStruct* S, const InstancePlan& plan, const mxArray* X, SumPlan& sum)
{
    const std::int32_t nsub = subsystemCount(S);
    const std::int32_t i = subsystemIndex(S);
    const std::int32_t rowOffset = plan.offset[PARTITION_N][static_cast<std::size_t>(i)];
    const std::int32_t rows = plan.size[PARTITION_N][static_cast<std::size_t>(i)];
    const Entries& offset = plan.offset[sum.partition];
    const Entries& size = plan.size[sum.partition];
    for (std::int32_t j = 0; j < nsub; ++j) {
        const auto k = static_cast<std::size_t>(j);
        if (j != i && blockInsideOf(X, rowOffset, offset[k], rows, size[k]) &&
            zeroBlock(mxGetPr(X), mxGetM(X), rowOffset, offset[k], rows, size[k])) {
            sum.anyZero = true;
            sum.zeroSlotsToCut.push_back(j);
            continue;
        }
        const mxArray* block = storeTableSlot(S, sum.firstSlot + j, matSubmatrix(X, rowOffset, offset[k], rows, size[k]));
        if (j != i) sum.terms.push_back(Term{block, j, offset[k], size[k], rows, kNoCopy, mxGetPr(block)});
    }
}

// Slots 0 .. nsub-1 get A_ij, then nsub .. 2 nsub-1 get B_ij: the own and
// nonzero blocks now, the zero blocks after the block's own slots.
void buildCouplingBlocks(SimStruct* S)
{
    InstancePlan* plan = beginPlan(S);
    buildCouplingRow(S, *plan, paramA(S), plan->sums[0]);
    buildCouplingRow(S, *plan, paramB(S), plan->sums[1]);
    plan->tableSums = true;
    packSums(*plan);
}

// The cut of a block found exactly zero, bit for bit as matSubmatrix gives
// it: in a zero array (no page of its own, kept apart from the arrays a hit
// reads), only its -0.0 elements written.
Matrix cutZeroBlock(const mxArray* X, std::int32_t r0, std::int32_t c0, std::int32_t rows, std::int32_t cols)
{
    Matrix block = blocksimCreateZeroArray(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    double* to = mxGetPr(block);
    const std::size_t ld = mxGetM(X);
    for (std::int32_t c = 0; c < cols; ++c) {
        const double* column =
            elements(X) + (static_cast<std::size_t>(c0) + static_cast<std::size_t>(c)) * ld + static_cast<std::size_t>(r0);
        double* out = to + static_cast<std::size_t>(c) * static_cast<std::size_t>(rows);
        for (std::int32_t r = 0; r < rows; ++r) {
            if (std::signbit(column[r])) out[r] = column[r];
        }
    }
    return block;
}

void cutZeroCouplings(SimStruct* S)
{
    InstancePlan* plan = planOf(S);
    if (plan == nullptr) return;
    const auto i = static_cast<std::size_t>(subsystemIndex(S));
    const std::int32_t rowOffset = plan->offset[PARTITION_N][i];
    const std::int32_t rows = plan->size[PARTITION_N][i];
    for (std::size_t s = 0; s < 2; ++s) {
        SumPlan& sum = plan->sums[s];
        const mxArray* X = s == 0 ? paramA(S) : paramB(S);
        const Entries& offset = plan->offset[sum.partition];
        const Entries& size = plan->size[sum.partition];
        for (const std::int32_t j : sum.zeroSlotsToCut) {
            const auto k = static_cast<std::size_t>(j);
            storeTableSlot(S, sum.firstSlot + j, cutZeroBlock(X, rowOffset, offset[k], rows, size[k]));
        }
        std::vector<std::int32_t>().swap(sum.zeroSlotsToCut);
    }
}

void releaseTable(SimStruct* S)
{
    void** slots = ssGetPWork(S);
    const int_T count = ssGetNumPWork(S);
    for (int_T k = 0; k < count; ++k) {
        mxDestroyArray(static_cast<mxArray*>(slots[k]));
        slots[k] = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- vectors

namespace {

Matrix gatherFrom(InputRealPtrsType ptrs, std::int32_t offset, std::int32_t count)
{
    Matrix slice = mxCreateDoubleMatrix(static_cast<std::size_t>(count), 1, mxREAL);
    double* out = mxGetPr(slice);
    for (std::int32_t e = 0; e < count; ++e) out[e] = *ptrs[offset + e];
    return slice;
}

Matrix gatherAt(SimStruct* S, int_T port, std::int32_t offset, std::int32_t count)
{
    InputRealPtrsType ptrs = ssGetInputPortRealSignalPtrs(S, port);
    noteSlice(S, ptrs, offset, count);
    return gatherFrom(ptrs, offset, count);
}

}  // namespace

Matrix gatherSlice(SimStruct* S, int_T port, Partition partition, std::int32_t j)
{
    const std::int32_t offset = partition == PARTITION_N ? stateOffset(S, j) : controlOffset(S, j);
    return gatherAt(S, port, offset, partitionEntry(S, partition, j));
}

Matrix gatherPort(SimStruct* S, int_T port, std::int32_t count)
{
    return gatherAt(S, port, 0, count);
}

Matrix extraInputSlice(SimStruct* S)
{
    return gatherSlice(S, extraInputPort(S), PARTITION_N, subsystemIndex(S));
}

namespace {

std::int32_t sliceOffset(SimStruct* S, Partition partition, std::int32_t j)
{
    return partition == PARTITION_N ? stateOffset(S, j) : controlOffset(S, j);
}

}  // namespace

Matrix multiplySliceOf(SimStruct* S, const mxArray* a, int_T port, Partition partition, std::int32_t j)
{
    InputRealPtrsType ptrs = ssGetInputPortRealSignalPtrs(S, port);
    const std::int32_t offset = sliceOffset(S, partition, j);
    const std::int32_t count = partitionEntry(S, partition, j);
    noteSlice(S, ptrs, offset, count);
    return matMultiplySlice(a, ptrs, offset, count);
}

Matrix addSliceInto(SimStruct* S, Matrix a, int_T port, Partition partition, std::int32_t j)
{
    InputRealPtrsType ptrs = ssGetInputPortRealSignalPtrs(S, port);
    const std::int32_t offset = sliceOffset(S, partition, j);
    const std::int32_t count = partitionEntry(S, partition, j);
    noteSlice(S, ptrs, offset, count);
    return matAddSliceInto(a, ptrs, offset, count);
}

Matrix multiplyState(SimStruct* S, const mxArray* a)
{
    return matMultiplyColumn(a, ssGetRealDiscStates(S), ssGetNumDiscStates(S));
}

Matrix addExtraInputInto(SimStruct* S, Matrix a)
{
    return addSliceInto(S, a, extraInputPort(S), PARTITION_N, subsystemIndex(S));
}

Matrix stateColumn(SimStruct* S)
{
    const int_T n = ssGetNumDiscStates(S);
    Matrix x = mxCreateDoubleMatrix(static_cast<std::size_t>(n), 1, mxREAL);
    const real_T* states = ssGetRealDiscStates(S);
    double* out = mxGetPr(x);
    for (int_T e = 0; e < n; ++e) out[e] = states[e];
    return x;
}

Couplings couplingSlotA(SimStruct*)
{
    return Couplings{nullptr, 0};
}

Couplings couplingSlotB(SimStruct* S)
{
    return Couplings{nullptr, subsystemCount(S)};
}

Couplings couplingCut(const mxArray* parameter)
{
    return Couplings{parameter, 0};
}

namespace {

// True when every element *ptrs[0 .. count-1] is finite: a zero block times
// any slice of the port is then +0.0 in every element, and adding it changes
// no bit of a sum that started from +0.0. Without a branch per element:
// x * 0.0 is +-0.0 exactly when x is finite.
bool portFinite(InputRealPtrsType ptrs, std::int32_t count)
{
    double probe = 0.0;
    for (std::int32_t e = 0; e < count; ++e) probe += *ptrs[e] * 0.0;
    return probe == 0.0;
}

// Appends X's rows x cols block at (r0, c0), column by column, to `to`;
// returns where it starts.
std::size_t copyBlock(std::vector<double>& to, const mxArray* X, std::int32_t r0, std::int32_t c0, std::int32_t rows,
                      std::int32_t cols)
{
    const std::size_t at = to.size();
    const std::size_t ld = mxGetM(X);
    for (std::int32_t c = 0; c < cols; ++c) {
        const double* column =
            mxGetPr(X) + (static_cast<std::size_t>(c0) + static_cast<std::size_t>(c)) * ld + static_cast<std::size_t>(r0);
        to.insert(to.end(), column, column + rows);
    }
    return at;
}

// The terms of the sum of parameter X's blocks over `partition`, read once:
// rows of subsystem i, columns of every j, as matAddProductOfBlock cuts them.
// A block that does not lie inside X keeps its term, so that the product
// reports the fault where it always did.
SumPlan planCut(const InstancePlan& plan, const mxArray* X, Partition partition, std::int32_t i)
{
    const std::int32_t nsub = static_cast<std::int32_t>(plan.size[partition].size());
    SumPlan sum{X, mxGetPr(X), 0, partition, {}, {}, false, {}};
    const auto at = static_cast<std::size_t>(i);
    const std::int32_t r0 = plan.offset[partition][at];
    const std::int32_t rows = plan.size[partition][at];
    for (std::int32_t j = 0; j < nsub; ++j) {
        if (j == i) continue;
        const auto k = static_cast<std::size_t>(j);
        const std::int32_t c0 = plan.offset[partition][k];
        const std::int32_t cols = plan.size[partition][k];
        const bool inside = blockInsideOf(X, r0, c0, rows, cols);
        if (inside && zeroBlock(mxGetPr(X), mxGetM(X), r0, c0, rows, cols)) {
            sum.anyZero = true;
        } else {
            sum.terms.push_back(
                Term{nullptr, j, c0, cols, rows, inside ? copyBlock(sum.copies, X, r0, c0, rows, cols) : kNoCopy, nullptr});
        }
    }
    return sum;
}

// The plan of one sum: the table's A or B row, or the cut parameter's, made on
// first use. Null when the instance has no plan (its table is not built).
const PackedSum* sumPlanOf(SimStruct* S, InstancePlan* plan, const Couplings& g, Partition partition)
{
    if (plan == nullptr) return nullptr;
    if (g.parameter == nullptr) {
        if (!plan->tableSums) return nullptr;
        for (std::size_t k = 0; k < plan->packedCount; ++k) {
            const PackedSum& sum = plan->packed[k];
            if (sum.parameter == nullptr && sum.firstSlot == g.firstSlot && sum.partition == partition) return &sum;
        }
        return nullptr;
    }
    for (std::size_t k = 0; k < plan->packedCount; ++k) {
        const PackedSum& sum = plan->packed[k];
        if (sum.parameter == g.parameter && sum.elements == mxGetPr(g.parameter) && sum.partition == partition) {
            return &sum;
        }
    }
    plan->sums.push_back(planCut(*plan, g.parameter, partition, subsystemIndex(S)));
    packSums(*plan);
    return &plan->packed[plan->packedCount - 1];
}

// One term, acc + G_j * slice j, as the sum forms it.
inline Matrix addTermOf(Matrix acc, const Couplings& g, void* const* slots, InputRealPtrsType ptrs,
                        std::int32_t ownOffset, std::int32_t ownSize, std::int32_t j, std::int32_t offset,
                        std::int32_t size)
{
    // acc + G_j * slice j in one kernel call: no slice, cut or product is made.
    return g.parameter == nullptr
               ? matAddProductOfSlice(acc, static_cast<const mxArray*>(slots[g.firstSlot + j]), ptrs, offset, size)
               : matAddProductOfBlock(acc, g.parameter, ownOffset, offset, ownSize, size, ptrs, offset, size);
}

// Every term, with offsets and sizes formed as it goes (no plan yet).
Matrix denseSumUnplanned(SimStruct* S, const Couplings& g, InputRealPtrsType ptrs, Partition partition)
{
    const std::int32_t nsub = subsystemCount(S);
    const std::int32_t i = subsystemIndex(S);
    const double* entries = elements(partitionParam(S, partition));
    const std::int32_t ownOffset = runningSum(partitionParam(S, partition), i);
    const std::int32_t ownSize = truncated(entries[i]);
    void* const* slots = ssGetPWork(S);
    // Null until the first term: it stands for the 1 x 1 zero start.
    Matrix acc = nullptr;
    // The offset runs along with j: the same truncated sums as stateOffset(j).
    std::int32_t offset = 0;
    for (std::int32_t j = 0; j < nsub; ++j) {
        if (j != i) acc = addTermOf(acc, g, slots, ptrs, ownOffset, ownSize, j, offset, truncated(entries[j]));
        offset = truncated(entries[j] + offset);
    }
    return acc;
}

// While the first hit runs: the sum, and the slices its terms read.
void noteSum(SimStruct* S, InstancePlan& plan, const PackedSum& sum, InputRealPtrsType ptrs)
{
    const auto k = static_cast<std::size_t>(&sum - plan.packed);
    plan.sumsRead[plan.learning] |= std::uint64_t{1} << std::min<std::size_t>(k, 63);
    for (std::size_t t = 0; t < sum.termCount; ++t) noteSlice(S, ptrs, sum.terms[t].offset, sum.terms[t].size);
}

}  // namespace

Matrix interactionSum(SimStruct* S, CouplingGetter coupling, int_T port, Partition partition)
{
    // Fetched once: neither the slots, the parameter nor the port's pointers
    // move within a callback.
    const Couplings g = coupling(S);
    InputRealPtrsType ptrs = ssGetInputPortRealSignalPtrs(S, port);
    InstancePlan* plan = planOf(S);
    const PackedSum* sum = sumPlanOf(S, plan, g, partition);
    if (sum == nullptr) {
        Matrix acc = denseSumUnplanned(S, g, ptrs, partition);
        return acc != nullptr ? acc : zeroMatrix(1, 1);
    }
    if (plan->learning >= 0) [[unlikely]]
        noteSum(S, *plan, *sum, ptrs);
    const std::int32_t i = plan->own;
    const std::int32_t nsub = plan->nsub;
    const std::int32_t ownOffset = plan->ownOffset[partition];
    const std::int32_t ownSize = plan->ownSize[partition];
    Matrix acc = nullptr;
    // A zero block's term leaves every bit of the sum as it is unless its
    // slice holds an infinity or a NaN (0 * Inf is NaN): only a port whose
    // every element is finite lets them go, as the host found it once for
    // every block that reads the signal, or else as read here.
    if (plan->skipping && sum->anyZero &&
        (blocksimInputPortKnownFinite(S, port) != 0 || portFinite(ptrs, plan->total[partition]))) {
        for (std::size_t k = 0; k < sum->termCount; ++k) {
            const Term& t = sum->terms[k];
            if (t.slot != nullptr) {
                // The slot is its rows x size block, as the table cut it.
                acc = matAddProductOfElements(acc, t.elements, t.rows, t.size, ptrs, t.offset);
            } else if (t.copyAt != kNoCopy) {
                acc = matAddProductOfElements(acc, sum->copies + t.copyAt, ownSize, t.size, ptrs, t.offset);
            } else {
                acc = matAddProductOfBlock(acc, g.parameter, ownOffset, t.offset, ownSize, t.size, ptrs, t.offset,
                                           t.size);
            }
        }
        // Every term was a zero block: the sum of them all is +0.0 in the shape
        // the first of them would have given.
        if (acc == nullptr && nsub > 1) {
            acc = zeroMatrix(g.parameter == nullptr ? plan->ownSize[PARTITION_N] : ownSize, 1);
        }
    } else {
        const std::int32_t* offset = plan->offset[partition].data();
        const std::int32_t* size = plan->size[partition].data();
        void* const* slots = ssGetPWork(S);
        for (std::int32_t j = 0; j < nsub; ++j) {
            if (j != i) acc = addTermOf(acc, g, slots, ptrs, ownOffset, ownSize, j, offset[j], size[j]);
        }
    }
    return acc != nullptr ? acc : zeroMatrix(1, 1);
}

Matrix riccatiBlockNow(SimStruct* S, const mxArray* P)
{
    const char* const outside = "Submatrix borders exceed matrix dimensions.";
    std::int32_t k = 0;
    if (!truncateToInt32(ssGetT(S), &k)) mexErrMsgTxt(outside);
    const std::int64_t column = 2 * std::int64_t{k};
    if (column > std::numeric_limits<std::int32_t>::max() || column < std::numeric_limits<std::int32_t>::min()) {
        mexErrMsgTxt(outside);
    }
    return matSubmatrix(P, 0, static_cast<std::int32_t>(column), ownStates(S), ownStates(S));
}

Matrix zeroMatrix(std::int32_t rows, std::int32_t cols)
{
    Matrix z = mxCreateDoubleMatrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), mxREAL);
    double* p = mxGetPr(z);
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < n; ++k) p[k] = 0.0;
    return z;
}

Matrix tableZeroMatrix(std::int32_t rows, std::int32_t cols)
{
    return blocksimCreateTableZeroArray(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
}

Matrix identityMatrix(std::int32_t n)
{
    Matrix id = zeroMatrix(n, n);
    double* p = mxGetPr(id);
    for (std::int32_t k = 0; k < n; ++k) p[k + n * k] = 1.0;
    return id;
}

// ---------------------------------------------------------------- callback frames

void skeletonInitializeSizes(SimStruct* S)
{
    // New parameters may come with a new sizing: nothing may be read from
    // the plan of the last one. The table stays for mdlTerminate.
    dropPlan(S);
    const BlockDescriptor& d = blockDescriptor;
    ssSetNumSFcnParams(S, d.parameterCount);
    if (ssGetSFcnParamsCount(S) != d.parameterCount) return;
    if (!d.checkMatrices(S) || !checkSharedParameters(S)) return;

    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, ownStates(S));

    const std::int32_t extra = extraInputOn(S) ? 1 : 0;
    const std::int32_t optional = optionalInputCount(S);
    const std::int64_t ports = std::int64_t{d.fixedPortCount} + extra + optional;
    // A count past int_T cannot be declared; passing -1 makes the host refuse it.
    if (!ssSetNumInputPorts(S, ports > std::numeric_limits<int_T>::max() ? -1 : static_cast<int_T>(ports))) return;

    for (int_T p = 0; p < d.fixedPortCount; ++p) {
        const PortWidth w = d.fixedPorts[p].width;
        ssSetInputPortWidth(S, p,
                            w == WIDTH_STATES     ? stateCount(S)
                            : w == WIDTH_CONTROLS ? controlCount(S)
                                                  : ownControls(S));
    }
    if (extra) ssSetInputPortWidth(S, extraInputPort(S), stateCount(S));
    const std::int32_t first = firstOptionalPort(S);
    for (std::int32_t k = 0; k < optional; ++k) ssSetInputPortWidth(S, first + k, ssGetNumDiscStates(S));

    for (int_T p = 0; p < d.fixedPortCount; ++p) {
        ssSetInputPortDirectFeedThrough(S, p, d.fixedPorts[p].directFeedThrough ? 1 : 0);
    }
    const int_T feed = d.optionalFeedThrough ? 1 : 0;
    if (extra) ssSetInputPortDirectFeedThrough(S, extraInputPort(S), feed);
    for (std::int32_t k = 0; k < optional; ++k) ssSetInputPortDirectFeedThrough(S, first + k, feed);

    if (!ssSetNumOutputPorts(S, 2)) return;
    ssSetOutputPortWidth(S, 0, ownStates(S));
    ssSetOutputPortWidth(S, 1, ownControls(S));

    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 2 * subsystemCount(S) + d.tableSlots);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, 2);
}

void skeletonInitializeSampleTimes(SimStruct* S)
{
    ssSetSampleTime(S, 0, 1.0);
    ssSetOffsetTime(S, 0, 0.0);
}

void skeletonInitializeConditions(SimStruct* S)
{
    // A second call in one run must not lose the first table.
    releaseTable(S);
    dropPlan(S);
    const int_T n = ssGetNumDiscStates(S);
    real_T* x = ssGetRealDiscStates(S);
    const double* conditions = elements(paramConditions(S));
    for (int_T e = 0; e < n; ++e) x[e] = conditions[e];
    buildCouplingBlocks(S);
    blockDescriptor.buildTable(S);
    cutZeroCouplings(S);
}

namespace {

void beginLearning(SimStruct* S, int callback)
{
    if (InstancePlan* plan = planOf(S); plan != nullptr && !plan->learnt) plan->learning = callback;
}

// After the first hit's update, what it read is known.
void endLearning(SimStruct* S, bool hitDone)
{
    InstancePlan* plan = planOf(S);
    if (plan == nullptr || plan->learnt) return;
    plan->learning = -1;
    if (!hitDone) return;
    plan->learnt = true;
    tellHotSpans(S, *plan);
}

}  // namespace

void skeletonOutputs(SimStruct* S)
{
    beginLearning(S, BLOCKSIM_HOT_OUTPUTS);
    Matrix law = blockDescriptor.outputLaw(S);
    endLearning(S, false);
    const int_T n = ssGetNumDiscStates(S);
    const real_T* x = ssGetRealDiscStates(S);
    real_T* y0 = ssGetOutputPortRealSignal(S, 0);
    for (int_T e = 0; e < n; ++e) y0[e] = x[e];
    const std::int32_t m = ownControls(S);
    real_T* y1 = ssGetOutputPortRealSignal(S, 1);
    const double* l = mxGetPr(law);
    for (std::int32_t e = 0; e < m; ++e) y1[e] = l[e];
    mxDestroyArray(law);
}

void skeletonUpdate(SimStruct* S)
{
    beginLearning(S, BLOCKSIM_HOT_UPDATE);
    Matrix next = blockDescriptor.updateLaw(S);
    endLearning(S, true);
    const int_T n = ssGetNumDiscStates(S);
    real_T* x = ssGetRealDiscStates(S);
    const double* v = mxGetPr(next);
    const std::int32_t first = firstOptionalPort(S);
    const std::int32_t optional = optionalInputCount(S);
    for (int_T e = 0; e < n; ++e) x[e] = v[e];
    // Port by port: for each element the same additions in the same order.
    for (std::int32_t k = 0; k < optional; ++k) {
        InputRealPtrsType in = ssGetInputPortRealSignalPtrs(S, first + k);
        for (int_T e = 0; e < n; ++e) x[e] += *in[e];
    }
    mxDestroyArray(next);
}

void skeletonTerminate(SimStruct* S)
{
    releaseTable(S);
    dropPlan(S);
}
