/*
 * The block record (SimStruct) and its operations, as the blocks use them.
 *
 * Provided by the runtime library. The record is owned by the host (the
 * engine): it makes one per block instance before mdlInitializeSizes and frees
 * it after mdlTerminate. A block only reaches it through these calls, from its
 * callbacks, one callback at a time. Indices (ports, parameters, sample times)
 * are zero-based.
 *
 * Setters that declare sizes (ssSetNum..., widths, feedthrough, sample times,
 * options) are meant for mdlInitializeSizes and mdlInitializeSampleTimes; they
 * ignore out-of-range indices and negative counts rather than writing outside
 * the record.
 */
#ifndef BLOCKSIM_HOST_SIMSTRUC_H
#define BLOCKSIM_HOST_SIMSTRUC_H

#include "tmwtypes.h"
#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SimStruct_tag SimStruct;

/* One pointer per element of an input port; element e through pointer e. */
typedef const real_T* const* InputRealPtrsType;

/* ---- Dialog parameters (host-owned; read only, never released) ---- */

/* Declares how many dialog parameters the block expects. */
BLOCKSIM_IMPORT void ssSetNumSFcnParams(SimStruct* S, int_T n);
/* How many the block expects (as declared; -1 before the declaration). */
BLOCKSIM_IMPORT int_T ssGetNumSFcnParams(SimStruct* S);
/* How many the host was given. */
BLOCKSIM_IMPORT int_T ssGetSFcnParamsCount(SimStruct* S);
/* Parameter k, valid from mdlInitializeSizes to mdlTerminate; null when k is
 * out of range. */
#ifndef BLOCKSIM_INLINE_ARRAYS
BLOCKSIM_IMPORT const mxArray* ssGetSFcnParam(SimStruct* S, int_T k);
#endif

/* Private to this code base: every record begins with this. The host sets
 * params and paramCount before each callback; userData is the block's
 * (ssSetUserData); the state fields follow ssSetNumDiscStates. Block-side
 * code (BLOCKSIM_INLINE_ARRAYS) reads them here inline: the laws look them
 * up dozens of times a step. */
struct BlocksimRecordHead {
    const mxArray* const* params;
    int_T paramCount;
    void* userData;
    real_T* discStates;
    int_T numDiscStates;
};

#ifdef BLOCKSIM_INLINE_ARRAYS
static inline const mxArray* ssGetSFcnParam(SimStruct* S, int_T k)
{
    const struct BlocksimRecordHead* head = (const struct BlocksimRecordHead*)(const void*)S;
    return k >= 0 && k < head->paramCount ? head->params[k] : (const mxArray*)0;
}
#endif

/* ---- Error status ---- */

/* Stores msg as the block's error status; the host reports it after the
 * callback returns and stops. The text must outlive the call (a literal). */
BLOCKSIM_IMPORT void ssSetErrorStatus(SimStruct* S, const char* msg);
/* The current error status, or null. */
BLOCKSIM_IMPORT const char* ssGetErrorStatus(SimStruct* S);

/* ---- States ---- */

BLOCKSIM_IMPORT void ssSetNumContStates(SimStruct* S, int_T n);
BLOCKSIM_IMPORT void ssSetNumDiscStates(SimStruct* S, int_T n);
#ifndef BLOCKSIM_INLINE_ARRAYS
/* The discrete state count set in mdlInitializeSizes. */
BLOCKSIM_IMPORT int_T ssGetNumDiscStates(SimStruct* S);
/* The discrete state vector, read and written in place; kept between callbacks. */
BLOCKSIM_IMPORT real_T* ssGetRealDiscStates(SimStruct* S);
#else
static inline int_T ssGetNumDiscStates(SimStruct* S)
{
    return ((const struct BlocksimRecordHead*)(const void*)S)->numDiscStates;
}
static inline real_T* ssGetRealDiscStates(SimStruct* S)
{
    return ((const struct BlocksimRecordHead*)(const void*)S)->discStates;
}
#endif

/* ---- Ports ---- */

/* Declares n input ports. Returns nonzero on success and 0 when the host
 * refuses the count (negative, more than it can hold, or refused by a test);
 * the block then returns from mdlInitializeSizes at once. */
BLOCKSIM_IMPORT int_T ssSetNumInputPorts(SimStruct* S, int_T n);
BLOCKSIM_IMPORT int_T ssGetNumInputPorts(SimStruct* S);
BLOCKSIM_IMPORT void ssSetInputPortWidth(SimStruct* S, int_T port, int_T width);
BLOCKSIM_IMPORT int_T ssGetInputPortWidth(SimStruct* S, int_T port);
BLOCKSIM_IMPORT void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T port, int_T dirFeed);
/* Element pointers of input port `port`, set by the host before each output or
 * update call; valid during that callback. */
BLOCKSIM_IMPORT InputRealPtrsType ssGetInputPortRealSignalPtrs(SimStruct* S, int_T port);
/* Private to this code base: 1 when the host has found every element of input
 * port `port` finite for the current callback, 0 when it does not know (or
 * found one that is not). A block may use 1 to leave out work that only a
 * NaN or an infinity would change; it must compute as usual on 0. A host
 * without the call answers 0. */
BLOCKSIM_IMPORT int_T blocksimInputPortKnownFinite(SimStruct* S, int_T port);

/* Same contract as ssSetNumInputPorts, for output ports. */
BLOCKSIM_IMPORT int_T ssSetNumOutputPorts(SimStruct* S, int_T n);
BLOCKSIM_IMPORT int_T ssGetNumOutputPorts(SimStruct* S);
BLOCKSIM_IMPORT void ssSetOutputPortWidth(SimStruct* S, int_T port, int_T width);
BLOCKSIM_IMPORT int_T ssGetOutputPortWidth(SimStruct* S, int_T port);
/* The contiguous buffer of output port `port` (its declared width), written in
 * mdlOutputs; owned by the host. */
BLOCKSIM_IMPORT real_T* ssGetOutputPortRealSignal(SimStruct* S, int_T port);

/* ---- Sample times and time ---- */

BLOCKSIM_IMPORT void ssSetNumSampleTimes(SimStruct* S, int_T n);
BLOCKSIM_IMPORT void ssSetSampleTime(SimStruct* S, int_T index, time_T period);
BLOCKSIM_IMPORT void ssSetOffsetTime(SimStruct* S, int_T index, time_T offset);
/* The current simulation time; the same in mdlOutputs and mdlUpdate of a hit. */
BLOCKSIM_IMPORT time_T ssGetT(SimStruct* S);

/* ---- Work vectors and options ---- */

BLOCKSIM_IMPORT void ssSetNumRWork(SimStruct* S, int_T n);
BLOCKSIM_IMPORT void ssSetNumIWork(SimStruct* S, int_T n);
/* Declares n PWork slots; the host clears them to null before
 * mdlInitializeConditions. */
BLOCKSIM_IMPORT void ssSetNumPWork(SimStruct* S, int_T n);
BLOCKSIM_IMPORT int_T ssGetNumPWork(SimStruct* S);
/* The PWork slots, owned by the host; a stored value stays in later callbacks. */
BLOCKSIM_IMPORT void** ssGetPWork(SimStruct* S);
/* One pointer the block keeps in its record (null until it sets one); the
 * host never reads or frees what it points to. */
BLOCKSIM_IMPORT void ssSetUserData(SimStruct* S, void* data);
#ifndef BLOCKSIM_INLINE_ARRAYS
BLOCKSIM_IMPORT void* ssGetUserData(SimStruct* S);
#else
static inline void* ssGetUserData(SimStruct* S)
{
    return ((const struct BlocksimRecordHead*)(const void*)S)->userData;
}
#endif
/* Private to this code base: memory the block reads at every call of one
 * callback (BLOCKSIM_HOT_OUTPUTS: mdlOutputs, BLOCKSIM_HOT_UPDATE: mdlUpdate),
 * `count` spans of `bytes` at `at`, which the host may bring into the cache
 * before it calls the block. A hint and nothing more: the host copies the
 * list, never reads or writes the memory, and a span that is no longer the
 * block's costs nothing but a wasted fetch. Count 0 clears it; a host without
 * the call ignores it. */
typedef struct BlocksimHotSpan {
    const void* at;
    size_t bytes;
} BlocksimHotSpan;
#define BLOCKSIM_HOT_OUTPUTS 0
#define BLOCKSIM_HOT_UPDATE 1
BLOCKSIM_IMPORT void blocksimSetHotSpans(SimStruct* S, int_T callback, const BlocksimHotSpan* spans, int_T count);
BLOCKSIM_IMPORT void ssSetNumModes(SimStruct* S, int_T n);
BLOCKSIM_IMPORT void ssSetNumNonsampledZCs(SimStruct* S, int_T n);
/* The options word is kept and shown by the host; it changes nothing here. */
BLOCKSIM_IMPORT void ssSetOptions(SimStruct* S, uint_T options);

#ifdef __cplusplus
}
#endif

#endif
