/*
 * The array interface: real double matrices, column-major.
 *
 * Every call here is provided by the runtime library (libblocksim_runtime.so),
 * which stands in for the platform's array library. The calls are for use from
 * any callback. Each thread has its own array store, so callbacks of different
 * blocks may run on different threads at once; an array is released on the
 * thread that created it, or on another while its creator makes no array call
 * (the host runs every block's start and end on one thread).
 *
 * The block-side code of this code base defines BLOCKSIM_INLINE_ARRAYS and
 * gets the six calls as inline functions over the runtime's own store
 * (array_inline.h): blocks make and drop tiny matrices so often that the call
 * across the library boundary cost more than the work.
 */
#ifndef BLOCKSIM_HOST_MATRIX_H
#define BLOCKSIM_HOST_MATRIX_H

#include "tmwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Default visibility for everything the runtime library provides: the runtime
 * exports it, and code built with hidden visibility (the block libraries)
 * still binds to it. The one such macro of this code base. */
#if defined(__GNUC__)
#define BLOCKSIM_IMPORT __attribute__((visibility("default")))
#else
#define BLOCKSIM_IMPORT
#endif

typedef struct mxArray_tag mxArray;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

#ifndef BLOCKSIM_INLINE_ARRAYS

/*
 * Creates an m x n real array, owned by the caller until mxDestroyArray.
 * The elements are NOT cleared: every caller in this code base writes each
 * element before reading it, and the store recycles buffers for speed.
 * mxCOMPLEX is not supported and is treated as mxREAL.
 * Fails (through mexErrMsgTxt, so it does not return) when the size cannot
 * be held, or when a test has asked the store to fail this creation.
 */
BLOCKSIM_IMPORT mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);

/* The m*n elements, column-major: element (r, c) at r + m*c. Writable for
 * arrays the caller created; for a 0-element array a valid, unreadable pointer. */
BLOCKSIM_IMPORT double* mxGetPr(const mxArray* pa);

/* Row count and column count. */
BLOCKSIM_IMPORT size_t mxGetM(const mxArray* pa);
BLOCKSIM_IMPORT size_t mxGetN(const mxArray* pa);

/* The first element; 0.0 for an array with no elements (never reads past it). */
BLOCKSIM_IMPORT double mxGetScalar(const mxArray* pa);

/* Releases an array the caller created. A null pointer is ignored. Host-owned
 * arrays (dialog parameters) must never be passed. */
BLOCKSIM_IMPORT void mxDestroyArray(mxArray* pa);

#endif /* !BLOCKSIM_INLINE_ARRAYS */

/*
 * Private to this code base: an m x n array whose every element reads +0.0,
 * for large sets of matrices that are mostly exact zeros (the blocks' zero
 * coupling blocks). Owned and released as any array (mxDestroyArray), its
 * elements as writable as any; but they take no memory until written, and
 * the array lies apart from those of mxCreateDoubleMatrix, so that thousands
 * of zero blocks do not spread the arrays a step reads over many pages.
 * Fails as mxCreateDoubleMatrix does (the same count of creations).
 */
BLOCKSIM_IMPORT mxArray* blocksimCreateZeroArray(mwSize m, mwSize n);

/*
 * Private to this code base: an m x n array of +0.0 that nobody writes (a
 * block's table): such arrays share one set of read-only elements, so that
 * the zero blocks of a thousand tables are read from the same few lines.
 * Writing its elements is a fault. Fails as mxCreateDoubleMatrix does.
 */
BLOCKSIM_IMPORT mxArray* blocksimCreateTableZeroArray(mwSize m, mwSize n);

/*
 * Private to this code base: takes over `a`, an array the caller owns and
 * will keep for a long time and never write again (a block's table), and
 * returns it moved next to the arrays kept before it on this thread: the
 * elements the same, `a` released. A large network's hit then reads each
 * block's tables from a few consecutive lines. Returns `a` itself where it
 * stays (a zero array, a large one, or no room for a copy).
 */
BLOCKSIM_IMPORT mxArray* blocksimKeepArray(mxArray* a);

#ifdef BLOCKSIM_INLINE_ARRAYS /* block-side code of this code base only */


#ifdef __cplusplus
}
#endif

#include "array_inline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The same contracts as the exported calls above, whose common paths these
 * repeat on the runtime's one store: a creation of up to
 * BLOCKSIM_EXACT_CLASSES - 1 elements that finds its free list stocked, and
 * the release of such an array. Everything else goes to the runtime. */

static inline mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag)
{
    BlocksimArrayStore* s = blocksimThreadStore;
    const size_t count = m * n; /* only used once neither dimension can make it wrap */
    (void)flag;
    if (s != NULL && (m | n) < BLOCKSIM_MAX_ELEMENTS && count < BLOCKSIM_EXACT_CLASSES && s->failAfter == 0) {
        BlocksimFreeBlock* b = s->freeLists[count];
        if (b != NULL) {
            s->freeLists[count] = b->next;
            return blocksimStoreSetUp(s, b, m, n, BLOCKSIM_NUMERIC_ARRAY, (uint32_t)count, 1);
        }
    }
    return blocksimCreateArrayOutOfLine(m, n);
}

static inline double* mxGetPr(const mxArray* pa)
{
    return pa == NULL ? NULL : pa->pr;
}

static inline size_t mxGetM(const mxArray* pa)
{
    return pa == NULL ? 0 : pa->rows;
}

static inline size_t mxGetN(const mxArray* pa)
{
    return pa == NULL ? 0 : pa->cols;
}

static inline double mxGetScalar(const mxArray* pa)
{
    if (pa == NULL || pa->rows == 0 || pa->cols == 0) return 0.0;
    return pa->pr[0];
}

static inline void mxDestroyArray(mxArray* pa)
{
    BlocksimArrayStore* s = blocksimThreadStore;
    if (pa == NULL) return;
    if (s == NULL || pa->sizeClass >= BLOCKSIM_EXACT_CLASSES) {
        blocksimDestroyArrayOutOfLine(pa);
        return;
    }
    blocksimStoreUnlink(s, pa);
    blocksimStorePush(s, pa);
}

#endif /* BLOCKSIM_INLINE_ARRAYS */

#ifdef __cplusplus
}
#endif

#endif
