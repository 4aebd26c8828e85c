/*
 * MEX calls: the error call, calls into host functions, and the gateway.
 * Provided by the runtime library, except mexFunction, which every block
 * library defines through the S-function glue (sfunction_glue.h).
 */
#ifndef BLOCKSIM_HOST_MEX_H
#define BLOCKSIM_HOST_MEX_H

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reports msg and ends the current host call: it never returns. The runtime
 * unwinds to the host's protected-call boundary (the engine), which reports
 * the text with the block, callback and time, and reclaims the arrays that the
 * failing callback created and did not store in PWork. msg is copied.
 */
#if defined(__cplusplus)
[[noreturn]]
#elif defined(__GNUC__)
__attribute__((noreturn))
#endif
BLOCKSIM_IMPORT void
mexErrMsgTxt(const char* msg);

/*
 * Calls the host function `name` with nrhs arguments and nlhs results; each
 * result is a new array owned by the caller. The runtime provides one function:
 * "inv" (1 result, 1 argument), the inverse by LU decomposition with partial
 * pivoting. Faults end the callback through mexErrMsgTxt:
 *   "Matrix must be square."                  the argument is not square
 *   "Matrix is singular to working precision." a pivot vanishes (|u_kk| <= n*eps*max|a_ij|)
 *   "Undefined function 'NAME'."              any other name
 * Returns 0 on success.
 */
BLOCKSIM_IMPORT int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);

/* The gateway every block library exports, and nothing else. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#ifdef __cplusplus
}
#endif

#endif
