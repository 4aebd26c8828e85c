// The array store: every mxArray lives in one heap block (header, then its
// elements), recycled through a free list per size class, so that a block's
// create/destroy of small matrices at every step costs no heap allocation in
// steady state. Live arrays sit on one intrusive list, newest last, so a host
// can reclaim what a failed callback left behind. Classes of 2 MiB and more
// keep their elements in a mapping of their own, aligned for huge pages.
// Each thread has its own store; the counters a test reads are summed over
// the stores of the threads that attached them (the loading thread's always).
// The layout and the store are in host/array_inline.h: block-side code runs
// the common create and destroy inline on the same store.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "host/array_inline.h"
#include "runtime/runtime.h"

#ifdef BLOCKSIM_INLINE_ARRAYS
#error "the runtime defines the array calls; it must not inline them"
#endif

namespace {

// From this capacity on, a class keeps its header on the heap and its
// elements in a mapping of their own at a huge-page boundary: blocks cut a
// few rows from every column of such matrices (A, P, Q1x of a large model),
// which with small pages costs a translation miss per column.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedCapacity = kHugePage / sizeof(double);

}  // namespace

// Constant-initialised, so no guard is tested on every access. Exported: the
// block libraries' inline calls work on the store it points to directly.
extern "C" {
BLOCKSIM_THREAD_STORE BlocksimArrayStore* blocksimThreadStore = nullptr;
}

namespace {

// Gives back the store of a thread that ends without having detached it.
struct StoreOwner {
    ~StoreOwner();
};
thread_local StoreOwner tStoreOwner;
BLOCKSIM_THREAD_STORE bool tStoreOwnerGone = false;

[[gnu::noinline]] BlocksimArrayStore* newThreadStore()
{
    auto* s = new BlocksimArrayStore{};
    blocksimThreadStore = s;
    // The first use of the owner on this thread arranges its destructor.
    if (!tStoreOwnerGone) static_cast<void>(&tStoreOwner);
    return s;
}

// The calling thread's store, made on its first use.
inline BlocksimArrayStore& store()
{
    BlocksimArrayStore* s = blocksimThreadStore;
    if (s == nullptr) [[unlikely]]
        s = newThreadStore();
    return *s;
}

// The stores whose counts storeStats() adds up, and what detached threads left.
struct StoreRegistry {
    std::mutex mutex;
    std::vector<BlocksimArrayStore*> stores;
    std::uint64_t retiredLive = 0;
    std::uint64_t retiredCreated = 0;
    std::uint64_t retiredHeap = 0;
};

StoreRegistry& registry()
{
    static StoreRegistry r;
    return r;
}

// The thread that loads the runtime (the program's main thread) is counted
// from the start.
const bool gLoadingThreadAttached = [] {
    blocksim::attachThreadArrayStore();
    return true;
}();

std::uint32_t classOf(std::size_t count)
{
    if (count < BLOCKSIM_EXACT_CLASSES) return static_cast<std::uint32_t>(count);
    std::size_t capacity = BLOCKSIM_EXACT_CLASSES - 1;
    for (std::size_t c = 0; c < BLOCKSIM_POWER_CLASSES; ++c) {
        capacity *= 2;
        if (count <= capacity) return static_cast<std::uint32_t>(BLOCKSIM_EXACT_CLASSES + c);
    }
    return BLOCKSIM_UNCACHED_CLASS;
}

std::size_t capacityOf(std::uint32_t sizeClass, std::size_t count)
{
    if (sizeClass == BLOCKSIM_UNCACHED_CLASS) return count;
    if (sizeClass < BLOCKSIM_EXACT_CLASSES) return sizeClass;
    return (BLOCKSIM_EXACT_CLASSES - 1) << (sizeClass - BLOCKSIM_EXACT_CLASSES + 1);
}

constexpr std::uint32_t firstMappedClass()
{
    std::uint32_t c = BLOCKSIM_EXACT_CLASSES;
    while (((BLOCKSIM_EXACT_CLASSES - 1) << (c - BLOCKSIM_EXACT_CLASSES + 1)) < kMappedCapacity) ++c;
    return c;
}

// The inline creation puts the elements right after the header.
static_assert(firstMappedClass() > BLOCKSIM_EXACT_CLASSES);

bool mapped(std::uint32_t sizeClass)
{
    return sizeClass >= firstMappedClass() && sizeClass != BLOCKSIM_UNCACHED_CLASS && sizeClass != BLOCKSIM_ZERO_CLASS;
}

// `bytes` of fresh zero pages at a multiple of `alignment` (a power of two),
// advised with `advice` unless it is 0; null when no mapping can be had.
// `extraFlags` may add MAP_NORESERVE for pages that are mostly never written.
void* mapAligned(std::size_t bytes, std::size_t alignment, int advice, int extraFlags = 0)
{
    void* p = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (aligned != start) munmap(p, aligned - start);
    if (const std::size_t tail = alignment - (aligned - start); tail != 0) {
        munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    }
    if (advice != 0) madvise(reinterpret_cast<void*>(aligned), bytes, advice);
    return reinterpret_cast<void*>(aligned);
}

// A multiple of the huge page, since every mapped capacity is one.
std::size_t mappingBytes(std::uint32_t sizeClass)
{
    return capacityOf(sizeClass, 0) * sizeof(double);
}

// Only the huge pages the first array fills are advised, so that a class's
// rounding up costs no more than the small pages actually touched.
double* mapElements(std::uint32_t sizeClass, std::size_t count)
{
    const std::size_t bytes = mappingBytes(sizeClass);
    void* p = mapAligned(bytes, kHugePage, 0);
    if (p == nullptr) return nullptr;
    const std::size_t whole = (count * sizeof(double)) & ~(kHugePage - 1);
    if (whole != 0) madvise(p, whole, MADV_HUGEPAGE);
    return static_cast<double*>(p);
}

// ---- Carved blocks ----
//
// The blocks of the smaller classes are carved from chunks of one huge page
// each, every block at the start of a cache line. A large network's tables
// are many small arrays: on small pages a hit over a thousand instances needs
// more page translations than the processor keeps, and an array that began
// mid-line cost a line more. A chunk counts its live blocks, plus one while a
// thread still carves from it, and is unmapped when that count reaches zero,
// on whichever thread releases last. Under the address sanitizer every block
// stays a heap block of its own, so that an overrun is still caught.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCarving = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCarving = false;
#else
constexpr bool kCarving = true;
#endif
#else
constexpr bool kCarving = true;
#endif

constexpr std::size_t kChunkBytes = kHugePage;
constexpr std::size_t kLargestCarved = std::size_t{64} << 10;

struct BlockChunk {
    std::atomic<std::size_t> holds;
};
constexpr std::size_t kChunkHeadBytes = blocksim::kCacheLine;
static_assert(sizeof(BlockChunk) <= kChunkHeadBytes);

struct ChunkCursor {
    BlockChunk* chunk;
    char* next;
    char* end;
};
// Blocks for the arrays of the moment, and those kept for a whole run
// (blocksimKeepArray), apart.
thread_local ChunkCursor tCursor{};
thread_local ChunkCursor tKeptCursor{};

std::size_t blockBytes(std::uint32_t sizeClass)
{
    const std::size_t bytes = BLOCKSIM_ARRAY_HEADER_BYTES + capacityOf(sizeClass, 0) * sizeof(double);
    return (bytes + blocksim::kCacheLine - 1) & ~(blocksim::kCacheLine - 1);
}

bool carved(std::uint32_t sizeClass)
{
    return kCarving && sizeClass != BLOCKSIM_UNCACHED_CLASS && !mapped(sizeClass) &&
           blockBytes(sizeClass) <= kLargestCarved;
}

// The chunks now mapped, so that a release can tell a carved block from one
// of the heap (a thread falls back to the heap when no chunk can be mapped).
struct ChunkRegistry {
    std::mutex mutex;
    std::vector<std::uintptr_t> chunks;  // sorted
};

ChunkRegistry& chunkRegistry()
{
    static ChunkRegistry r;
    return r;
}

void dropChunk(BlockChunk* chunk)
{
    if (chunk->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ChunkRegistry& r = chunkRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto at = std::lower_bound(r.chunks.begin(), r.chunks.end(), reinterpret_cast<std::uintptr_t>(chunk));
    if (at != r.chunks.end() && *at == reinterpret_cast<std::uintptr_t>(chunk)) r.chunks.erase(at);
    munmap(chunk, kChunkBytes);
}

BlockChunk* mapChunk()
{
    ChunkRegistry& r = chunkRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        r.chunks.reserve(r.chunks.size() + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    void* p = mapAligned(kChunkBytes, kChunkBytes, MADV_HUGEPAGE);
    if (p == nullptr) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    r.chunks.insert(std::upper_bound(r.chunks.begin(), r.chunks.end(), address), address);
    return new (p) BlockChunk{1};
}

// Null when no chunk can be had: the caller takes a heap block instead.
void* carveBlock(std::size_t bytes, ChunkCursor& c = tCursor)
{
    if (c.chunk == nullptr || static_cast<std::size_t>(c.end - c.next) < bytes) {
        BlockChunk* fresh = mapChunk();
        if (fresh == nullptr) return nullptr;
        if (c.chunk != nullptr) dropChunk(c.chunk);
        char* base = reinterpret_cast<char*>(fresh);
        c = ChunkCursor{fresh, base + kChunkHeadBytes, base + kChunkBytes};
    }
    void* block = c.next;
    c.next += bytes;
    c.chunk->holds.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// The block's chunk, or null for a block of the heap.
BlockChunk* chunkOf(const void* block)
{
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kChunkBytes} - 1);
    ChunkRegistry& r = chunkRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return std::binary_search(r.chunks.begin(), r.chunks.end(), base) ? reinterpret_cast<BlockChunk*>(base) : nullptr;
}

// The thread carves no more: its chunks go once their blocks have.
void releaseCursors()
{
    for (ChunkCursor* c : {&tCursor, &tKeptCursor}) {
        if (c->chunk != nullptr) dropChunk(c->chunk);
        *c = ChunkCursor{};
    }
}

[[gnu::noinline]] void* takeHeapBlock(std::uint32_t sizeClass, std::size_t count)
{
    if (mapped(sizeClass)) {
        auto* header = static_cast<mxArray_tag*>(std::malloc(BLOCKSIM_ARRAY_HEADER_BYTES));
        if (header == nullptr) return nullptr;
        header->pr = mapElements(sizeClass, count);
        if (header->pr == nullptr) {
            std::free(header);
            return nullptr;
        }
        ++store().heapBlocks;
        return header;
    }
    std::size_t bytes = BLOCKSIM_ARRAY_HEADER_BYTES + capacityOf(sizeClass, count) * sizeof(double);
    void* p = carved(sizeClass) ? carveBlock(blockBytes(sizeClass)) : nullptr;
    if (p == nullptr) p = std::malloc(bytes);
    if (p == nullptr) return nullptr;
    ++store().heapBlocks;
    return p;
}

// A mapped block resting in a free list keeps its elements pointer: the free
// list's link overlays the row count only.
static_assert(offsetof(mxArray_tag, pr) >= sizeof(BlocksimFreeBlock));

inline void* takeBlock(std::uint32_t sizeClass, std::size_t count)
{
    if (sizeClass != BLOCKSIM_UNCACHED_CLASS) {
        if (BlocksimFreeBlock* b = store().freeLists[sizeClass]; b != nullptr) {
            store().freeLists[sizeClass] = b->next;
            return b;
        }
    }
    return takeHeapBlock(sizeClass, count);
}

// Back to the heap: a block of no class, or one the store trims.
void releaseHeapBlock(void* block, std::uint32_t sizeClass)
{
    if (mapped(sizeClass)) munmap(static_cast<mxArray_tag*>(block)->pr, mappingBytes(sizeClass));
    BlockChunk* chunk = carved(sizeClass) ? chunkOf(block) : nullptr;
    if (chunk != nullptr) {
        dropChunk(chunk);
    } else {
        std::free(block);
    }
    --store().heapBlocks;
}

void releaseZeroArray(mxArray_tag* a);

inline void giveBlock(mxArray_tag* a)
{
    if (a->sizeClass == BLOCKSIM_ZERO_CLASS) [[unlikely]] {
        releaseZeroArray(a);
        return;
    }
    if (a->sizeClass == BLOCKSIM_UNCACHED_CLASS) [[unlikely]] {
        releaseHeapBlock(a, BLOCKSIM_UNCACHED_CLASS);
        return;
    }
    blocksimStorePush(&store(), a);
}

[[noreturn, gnu::noinline]] void failCreation(const char* msg)
{
    mexErrMsgTxt(msg);
}

// The checks every creation makes first: a test's armed failure, then the size.
inline void checkCreation(BlocksimArrayStore& s, std::size_t m, std::size_t n)
{
    if (s.failAfter != 0) [[unlikely]] {
        if (--s.failAfter == 0) failCreation("Out of memory.");
    }
    // Each dimension is checked first, so the product cannot wrap.
    if (m > BLOCKSIM_MAX_ELEMENTS || n > BLOCKSIM_MAX_ELEMENTS || m * n > BLOCKSIM_MAX_ELEMENTS) [[unlikely]] {
        failCreation("Requested array exceeds the maximum possible size.");
    }
}

// Runs for every array of every hit: no division, no call on the way unless
// the free list of the class is empty.
inline mxArray_tag* createChecked(BlocksimArrayStore& s, std::size_t m, std::size_t n, std::uint32_t kind)
{
    const std::size_t count = m * n;
    const std::uint32_t sizeClass = classOf(count);
    void* block = takeBlock(sizeClass, count);
    if (block == nullptr) [[unlikely]]
        failCreation("Out of memory.");
    return blocksimStoreSetUp(&s, block, m, n, kind, sizeClass, mapped(sizeClass) ? 0 : 1);
}

inline mxArray_tag* createArray(std::size_t m, std::size_t n, std::uint32_t kind)
{
    BlocksimArrayStore& s = store();
    checkCreation(s, m, n);
    return createChecked(s, m, n, kind);
}

// ---- Zero arenas (blocksimCreateZeroArray) ----
//
// One arena is a mapping aligned to its own size: the arena's record and the
// headers in its first huge pages (written, so advised for huge pages), the
// elements after it, never written by the store, so that they read as zero
// and cost nothing until someone writes them. Elements of different arrays
// never share an address, so a write to one changes no other. An arena is
// unmapped when its last array goes; a header finds its arena by alignment.
// Zero arrays are made and released at setup and end, far from the hits: one
// lock for every thread is enough.

constexpr std::size_t kArenaBytes = std::size_t{32} << 20;
constexpr std::size_t kArenaHeaderBytes = 2 * kHugePage;
constexpr std::size_t kArenaElements = (kArenaBytes - kArenaHeaderBytes) / sizeof(double);
// Larger zero arrays are ordinary arrays, cleared.
constexpr std::size_t kLargestArenaArray = kArenaElements / 16;

struct ZeroArena {
    std::size_t headersUsed;   // bytes from the arena's start, this record included
    std::size_t elementsUsed;  // elements handed out
    std::size_t live;
};

// BLOCKSIM_ARRAY_HEADER_BYTES apart, from the end of the arena's record.
constexpr std::size_t kFirstHeader = (sizeof(ZeroArena) + BLOCKSIM_ARRAY_HEADER_BYTES - 1) /
                                     BLOCKSIM_ARRAY_HEADER_BYTES * BLOCKSIM_ARRAY_HEADER_BYTES;

struct ZeroArenas {
    std::mutex mutex;
    ZeroArena* current = nullptr;  // the one new arrays come from
};

ZeroArenas& zeroArenas()
{
    static ZeroArenas z;
    return z;
}

ZeroArena* mapZeroArena()
{
    void* base = mapAligned(kArenaBytes, kArenaBytes, 0, MAP_NORESERVE);
    if (base == nullptr) return nullptr;
    madvise(base, kArenaHeaderBytes, MADV_HUGEPAGE);
    madvise(static_cast<char*>(base) + kArenaHeaderBytes, kArenaBytes - kArenaHeaderBytes, MADV_NOHUGEPAGE);
    auto* arena = static_cast<ZeroArena*>(base);
    *arena = ZeroArena{kFirstHeader, 0, 0};
    return arena;
}

bool arenaHasRoom(const ZeroArena* arena, std::size_t count)
{
    return arena->headersUsed + BLOCKSIM_ARRAY_HEADER_BYTES <= kArenaHeaderBytes &&
           arena->elementsUsed + count <= kArenaElements;
}

// A header and `count` elements from the current arena (a new one when it is
// full); null when no mapping can be had.
mxArray_tag* takeZeroBlock(std::size_t count)
{
    ZeroArenas& z = zeroArenas();
    std::lock_guard<std::mutex> lock(z.mutex);
    if (z.current == nullptr || !arenaHasRoom(z.current, count)) {
        ZeroArena* fresh = mapZeroArena();
        if (fresh == nullptr) return nullptr;
        // A full arena with arrays still live stays until its last one goes.
        if (z.current != nullptr && z.current->live == 0) munmap(z.current, kArenaBytes);
        z.current = fresh;
    }
    ZeroArena* arena = z.current;
    char* base = reinterpret_cast<char*>(arena);
    auto* header = reinterpret_cast<mxArray_tag*>(base + arena->headersUsed);
    header->pr = reinterpret_cast<double*>(base + kArenaHeaderBytes) + arena->elementsUsed;
    arena->headersUsed += BLOCKSIM_ARRAY_HEADER_BYTES;
    // Rounded to 64 bytes, so that no two arrays share a cache line.
    arena->elementsUsed += (count + 7) & ~std::size_t{7};
    ++arena->live;
    return header;
}

void releaseZeroArray(mxArray_tag* a)
{
    auto* arena =
        reinterpret_cast<ZeroArena*>(reinterpret_cast<std::uintptr_t>(a) & ~(std::uintptr_t{kArenaBytes} - 1));
    --store().heapBlocks;
    ZeroArenas& z = zeroArenas();
    std::lock_guard<std::mutex> lock(z.mutex);
    if (--arena->live != 0) return;
    // Its elements may have been written: an arena is never handed out again.
    if (arena == z.current) z.current = nullptr;
    munmap(arena, kArenaBytes);
}

void releaseFreeLists(BlocksimArrayStore& s)
{
    for (std::size_t c = 0; c < BLOCKSIM_CLASS_COUNT; ++c) {
        BlocksimFreeBlock*& head = s.freeLists[c];
        while (head != nullptr) {
            BlocksimFreeBlock* next = head->next;
            releaseHeapBlock(head, static_cast<std::uint32_t>(c));
            head = next;
        }
    }
}

bool storedInPWork(const SimStruct* S, const mxArray_tag* a)
{
    if (S == nullptr) return false;
    return std::find(S->pwork.begin(), S->pwork.end(), static_cast<const void*>(a)) != S->pwork.end();
}

}  // namespace

extern "C" {

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity)
{
    return createArray(m, n, BLOCKSIM_NUMERIC_ARRAY);
}

double* mxGetPr(const mxArray* pa)
{
    return pa == nullptr ? nullptr : pa->pr;
}

size_t mxGetM(const mxArray* pa)
{
    return pa == nullptr ? 0 : pa->rows;
}

size_t mxGetN(const mxArray* pa)
{
    return pa == nullptr ? 0 : pa->cols;
}

double mxGetScalar(const mxArray* pa)
{
    if (pa == nullptr || pa->rows == 0 || pa->cols == 0) return 0.0;
    return pa->pr[0];
}

void mxDestroyArray(mxArray* pa)
{
    if (pa == nullptr) return;
    blocksimStoreUnlink(&store(), pa);
    giveBlock(pa);
}

mxArray* blocksimCreateArrayOutOfLine(mwSize m, mwSize n)
{
    return createArray(m, n, BLOCKSIM_NUMERIC_ARRAY);
}

void blocksimDestroyArrayOutOfLine(mxArray* pa)
{
    mxDestroyArray(pa);
}

namespace {

// Read only: every table zero array's elements (blocksimCreateTableZeroArray).
constexpr std::size_t kSharedZeroCount = 4096;
alignas(64) const double kSharedZeros[kSharedZeroCount] = {};

mxArray_tag* createZeroChecked(BlocksimArrayStore& s, std::size_t m, std::size_t n);

}  // namespace

mxArray* blocksimCreateZeroArray(mwSize m, mwSize n)
{
    BlocksimArrayStore& s = store();
    checkCreation(s, m, n);
    return createZeroChecked(s, m, n);
}

mxArray* blocksimCreateTableZeroArray(mwSize m, mwSize n)
{
    BlocksimArrayStore& s = store();
    checkCreation(s, m, n);
    if (m * n > kSharedZeroCount) return createZeroChecked(s, m, n);
    // A header of the empty class, as a view: its release never touches the
    // elements, and its next use points them back at its own block.
    mxArray_tag* a = createChecked(s, 0, 0, BLOCKSIM_NUMERIC_ARRAY);
    a->rows = m;
    a->cols = n;
    if (m * n != 0) a->pr = const_cast<double*>(kSharedZeros);
    return a;
}

}  // extern "C"

namespace {

mxArray_tag* createZeroChecked(BlocksimArrayStore& s, std::size_t m, std::size_t n)
{
    const std::size_t count = m * n;
    if (count > kLargestArenaArray) {
        mxArray_tag* a = createChecked(s, m, n, BLOCKSIM_NUMERIC_ARRAY);
        if (count != 0) std::memset(a->pr, 0, count * sizeof(double));
        return a;
    }
    mxArray_tag* block = takeZeroBlock(count);
    if (block == nullptr) [[unlikely]]
        failCreation("Out of memory.");
    ++s.heapBlocks;
    return blocksimStoreSetUp(&s, block, m, n, BLOCKSIM_NUMERIC_ARRAY, BLOCKSIM_ZERO_CLASS, 0);
}

}  // namespace

extern "C" {

mxArray* blocksimKeepArray(mxArray* a)
{
    // Only an array whose elements follow its header in a block of its class
    // (not a view of the host's elements, whose header is of the empty class).
    if (a == nullptr || a->kind != BLOCKSIM_NUMERIC_ARRAY || !carved(a->sizeClass) ||
        a->pr != reinterpret_cast<double*>(reinterpret_cast<char*>(a) + BLOCKSIM_ARRAY_HEADER_BYTES) ||
        a->rows * a->cols > capacityOf(a->sizeClass, 0)) {
        return a;
    }
    BlocksimArrayStore& s = store();
    void* block = carveBlock(blockBytes(a->sizeClass), tKeptCursor);
    if (block == nullptr) return a;
    ++s.heapBlocks;
    mxArray_tag* kept = blocksimStoreSetUp(&s, block, a->rows, a->cols, BLOCKSIM_NUMERIC_ARRAY, a->sizeClass, 1);
    if (const std::size_t count = a->rows * a->cols; count != 0) std::memcpy(kept->pr, a->pr, count * sizeof(double));
    mxDestroyArray(a);
    return kept;
}

mxArray* blocksimCreateHostCallArray(BlocksimHostCall* call)
{
    mxArray_tag* a = createArray(0, 0, BLOCKSIM_HOST_CALL_ARRAY);
    a->hostCall = call;
    return a;
}

BlocksimHostCall* blocksimGetHostCall(const mxArray* pa)
{
    if (pa == nullptr || pa->kind != BLOCKSIM_HOST_CALL_ARRAY) return nullptr;
    return pa->hostCall;
}

}  // extern "C"

namespace blocksim {

void attachThreadArrayStore()
{
    StoreRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    BlocksimArrayStore* s = &store();
    if (std::find(r.stores.begin(), r.stores.end(), s) == r.stores.end()) r.stores.push_back(s);
}

void detachThreadArrayStore()
{
    releaseFreeLists(store());
    releaseCursors();
    StoreRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    BlocksimArrayStore* s = &store();
    // Arrays still live here outlive the thread's store: their list moves
    // behind a tail that lives as long as the process, so a later release has
    // something to unlink from.
    if (mxArray_tag* newest = s->tail.prev; newest != nullptr) {
        mxArray_tag* oldest = newest;
        while (oldest->prev != nullptr) oldest = oldest->prev;
        static mxArray_tag orphans{};
        oldest->prev = orphans.prev;
        if (orphans.prev != nullptr) orphans.prev->next = oldest;
        newest->next = &orphans;
        orphans.prev = newest;
        s->tail.prev = nullptr;
    }
    auto found = std::find(r.stores.begin(), r.stores.end(), s);
    if (found != r.stores.end()) {
        r.stores.erase(found);
        // Unsigned sums: a count that went below zero on one thread is made up on another.
        r.retiredLive += s->live;
        r.retiredCreated += s->serial;
        r.retiredHeap += s->heapBlocks;
    }
    // Nothing refers to the store any more; a later call on this thread makes a fresh one.
    blocksimThreadStore = nullptr;
    delete s;
}

StoreStats storeStats()
{
    StoreRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    StoreStats stats{r.retiredLive, r.retiredCreated, r.retiredHeap, 0};
    for (const BlocksimArrayStore* s : r.stores) {
        stats.liveArrays += s->live;
        stats.created += s->serial;
        stats.heapBlocks += s->heapBlocks;
    }
    stats.cachedBlocks = stats.heapBlocks - stats.liveArrays;
    return stats;
}

std::uint64_t liveArrayCount()
{
    return storeStats().liveArrays;
}

std::uint64_t newestArraySerial()
{
    return store().serial;
}

std::size_t reclaimArraysSince(std::uint64_t serial, SimStruct* S)
{
    std::size_t reclaimed = 0;
    mxArray_tag* a = store().tail.prev;
    while (a != nullptr && a->serial > serial) {
        mxArray_tag* older = a->prev;
        if (a->kind == BLOCKSIM_NUMERIC_ARRAY && !storedInPWork(S, a)) {
            mxDestroyArray(a);
            ++reclaimed;
        }
        a = older;
    }
    return reclaimed;
}

void failArrayCreationAfter(std::uint64_t k)
{
    store().failAfter = k;
}

void trimArrayStore()
{
    releaseFreeLists(store());
}

bool smallArraysOnOwnLines()
{
    return kCarving;
}

mxArray* createHostArray(std::int64_t rows, std::int64_t cols, const double* data)
{
    mxArray* a = createArray(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)),
                             static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)), BLOCKSIM_NUMERIC_ARRAY);
    std::size_t count = a->rows * a->cols;
    if (count != 0 && data != nullptr) std::memcpy(a->pr, data, count * sizeof(double));
    return a;
}

mxArray* createHostArrayView(std::int64_t rows, std::int64_t cols, const double* data)
{
    const auto m = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0));
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(cols, 0));
    if (m > BLOCKSIM_MAX_ELEMENTS || n > BLOCKSIM_MAX_ELEMENTS || m * n > BLOCKSIM_MAX_ELEMENTS) {
        failCreation("Requested array exceeds the maximum possible size.");
    }
    // A header of the empty class: its release never touches the elements, and
    // its next use points them back at its own block.
    mxArray_tag* a = createArray(0, 0, BLOCKSIM_NUMERIC_ARRAY);
    a->rows = m;
    a->cols = n;
    if (m * n != 0) a->pr = const_cast<double*>(data);
    return a;
}

}  // namespace blocksim

namespace {

StoreOwner::~StoreOwner()
{
    tStoreOwnerGone = true;
    if (blocksimThreadStore != nullptr) blocksim::detachThreadArrayStore();
}

}  // namespace
