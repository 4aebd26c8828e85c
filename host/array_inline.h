/*
 * Private to this code base: the array store's layout, shared by the runtime
 * and the inline array calls that host/matrix.h gives block-side code when
 * BLOCKSIM_INLINE_ARRAYS is defined. A real platform build never sees it.
 *
 * The store is one thread-local data object exported by the runtime, so that
 * the inline paths of every block library and the runtime's own code work on
 * the same free lists, live list and counters of the calling thread. The
 * helpers below are the only code that edits them on the common path, used by
 * both sides. Initial-exec TLS: the runtime is always loaded with the program
 * (the host links it), so an access is one load off the thread pointer.
 */
#ifndef BLOCKSIM_HOST_ARRAY_INLINE_H
#define BLOCKSIM_HOST_ARRAY_INLINE_H

#include <stddef.h>
#include <stdint.h>

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BlocksimHostCall;

struct mxArray_tag {
    size_t rows;
    size_t cols;
    double* pr;
    uint64_t serial;
    struct mxArray_tag* prev;
    struct mxArray_tag* next;
    struct BlocksimHostCall* hostCall;
    uint32_t kind;
    uint32_t sizeClass;
};

#define BLOCKSIM_NUMERIC_ARRAY 0u
#define BLOCKSIM_HOST_CALL_ARRAY 1u

/* Classes 0..EXACT-1 hold exactly that many elements; then one per power of two. */
#define BLOCKSIM_EXACT_CLASSES ((size_t)257)
#define BLOCKSIM_POWER_CLASSES ((size_t)24)
#define BLOCKSIM_CLASS_COUNT (BLOCKSIM_EXACT_CLASSES + BLOCKSIM_POWER_CLASSES)
#define BLOCKSIM_UNCACHED_CLASS 0xffffffffu
/* Arrays of blocksimCreateZeroArray: header and elements in the runtime's zero
 * arenas, never in a free list (released out of line, as above the exact classes). */
#define BLOCKSIM_ZERO_CLASS 0xfffffffeu
/* Elements follow the header in the same heap block, 16-byte aligned. */
#define BLOCKSIM_ARRAY_HEADER_BYTES ((sizeof(struct mxArray_tag) + 15) & ~(size_t)15)
/* Neither dimension nor the element count may exceed this. */
#define BLOCKSIM_MAX_ELEMENTS ((size_t)1 << 31)

/* A block resting in a free list; the link overlays the row count only. */
typedef struct BlocksimFreeBlock {
    struct BlocksimFreeBlock* next;
} BlocksimFreeBlock;

/* Every heap block is either live or in a free list, so the cached count is
 * heapBlocks - live and the creation count is the serial (summed over the
 * threads' stores: a release on another thread than the creation counts there).
 * The live list ends in the store's own `tail`, whose prev is the newest array:
 * a release unlinks without knowing which thread's list holds the array. */
typedef struct BlocksimArrayStore {
    BlocksimFreeBlock* freeLists[BLOCKSIM_CLASS_COUNT];
    struct mxArray_tag tail;
    uint64_t serial;
    uint64_t live;
    uint64_t heapBlocks;
    uint64_t failAfter; /* armed by failArrayCreationAfter */
} BlocksimArrayStore;

#if defined(__GNUC__)
#define BLOCKSIM_THREAD_STORE __thread __attribute__((tls_model("initial-exec")))
#else
#define BLOCKSIM_THREAD_STORE _Thread_local
#endif

/* The calling thread's store, through one pointer of initial-exec TLS: a fixed
 * offset, as quick to reach as a store in TLS itself, and small enough for the
 * room the loader keeps for the TLS of a library loaded after start-up (the
 * runtime under the Python module in the interpreter), which a whole store
 * overflowed. Null on a thread until its first out-of-line array call. */
extern BLOCKSIM_THREAD_STORE BLOCKSIM_IMPORT BlocksimArrayStore* blocksimThreadStore;

/* What the inline calls do not handle: the whole creation (fault injection,
 * size limits, empty free lists, large classes), and the release of an array
 * of a class above the exact ones. */
BLOCKSIM_IMPORT mxArray* blocksimCreateArrayOutOfLine(mwSize m, mwSize n);
BLOCKSIM_IMPORT void blocksimDestroyArrayOutOfLine(mxArray* pa);

static inline void blocksimStoreLink(BlocksimArrayStore* s, struct mxArray_tag* a)
{
    struct mxArray_tag* newest = s->tail.prev;
    a->serial = ++s->serial;
    a->prev = newest;
    a->next = &s->tail;
    if (newest != NULL) newest->next = a;
    s->tail.prev = a;
    ++s->live;
}

/* Makes `block`, taken from a free list or the heap, a live array of m x n
 * elements of class sizeClass: the one place that sets an array header up,
 * for the inline creation and the runtime's alike. With elementsFollow the
 * elements lie right after the header; otherwise pr is already set (a class
 * that keeps its elements in a mapping of their own). */
static inline struct mxArray_tag* blocksimStoreSetUp(BlocksimArrayStore* s, void* block, size_t m, size_t n,
                                                     uint32_t kind, uint32_t sizeClass, int elementsFollow)
{
    struct mxArray_tag* a = (struct mxArray_tag*)block;
    a->rows = m;
    a->cols = n;
    if (elementsFollow) a->pr = (double*)(void*)((char*)a + BLOCKSIM_ARRAY_HEADER_BYTES);
    a->hostCall = NULL;
    a->kind = kind;
    a->sizeClass = sizeClass;
    blocksimStoreLink(s, a);
    return a;
}

/* `s` is the releasing thread's store, whose count goes down; the array may
 * sit in another thread's list, as long as that thread is not using it now. */
static inline void blocksimStoreUnlink(BlocksimArrayStore* s, struct mxArray_tag* a)
{
    a->next->prev = a->prev;
    if (a->prev != NULL) a->prev->next = a->next;
    --s->live;
}

static inline void blocksimStorePush(BlocksimArrayStore* s, struct mxArray_tag* a)
{
    BlocksimFreeBlock* b = (BlocksimFreeBlock*)(void*)a;
    b->next = s->freeLists[a->sizeClass];
    s->freeLists[a->sizeClass] = b;
}

#ifdef __cplusplus
}
#endif

#endif
