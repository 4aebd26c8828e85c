/*
 * The array interface: real double matrices, column-major.
 *
 * Every call here is provided by the runtime library (libblocksim_runtime.so),
 * which stands in for the platform's array library. The calls are for use from
 * any callback, one at a time (the host never calls two blocks concurrently);
 * none of them is thread-safe.
 */
#ifndef BLOCKSIM_HOST_MATRIX_H
#define BLOCKSIM_HOST_MATRIX_H

#include "tmwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BLOCKSIM_IMPORT __attribute__((visibility("default")))
#else
#define BLOCKSIM_IMPORT
#endif

typedef struct mxArray_tag mxArray;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/*
 * Creates an m x n real array, owned by the caller until mxDestroyArray.
 * The elements are NOT cleared: every caller in this code base writes each
 * element before reading it, and the store recycles buffers for speed.
 * mxCOMPLEX is not supported and is treated as mxREAL.
 * Fails (through mexErrMsgTxt, so it does not return) when the size cannot
 * be held, or when a test has asked the store to fail this creation.
 */
BLOCKSIM_IMPORT mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);

/* The m*n elements, column-major: element (r, c) at r + m*c. Writable for
 * arrays the caller created; for a 0-element array a valid, unreadable pointer. */
BLOCKSIM_IMPORT double *mxGetPr(const mxArray *pa);

/* Row count and column count. */
BLOCKSIM_IMPORT size_t mxGetM(const mxArray *pa);
BLOCKSIM_IMPORT size_t mxGetN(const mxArray *pa);

/* The first element; 0.0 for an array with no elements (never reads past it). */
BLOCKSIM_IMPORT double mxGetScalar(const mxArray *pa);

/* Releases an array the caller created. A null pointer is ignored. Host-owned
 * arrays (dialog parameters) must never be passed. */
BLOCKSIM_IMPORT void mxDestroyArray(mxArray *pa);

#ifdef __cplusplus
}
#endif

#endif
