/*
 * How the host passes a request through the gateway.
 *
 * The host calls a block library's mexFunction with nlhs = 0, plhs = null,
 * nrhs = 1 and prhs[0] a host-call array made by
 * blocksimCreateHostCallArray() around a BlocksimHostCall. The glue
 * (sfunction_glue.h) reads the record back with blocksimGetHostCall(), checks
 * the magic word and version, and maps `request` onto a callback of the block.
 *
 * Anything else reaching mexFunction (a plain call from a MEX-capable shell,
 * a record of another version) ends in mexErrMsgTxt with a clear message.
 *
 * Requests the block does not serve set the error status
 * "Unexpected call to <callback name>".
 */
#ifndef BLOCKSIM_HOST_SFUNCTION_HOST_H
#define BLOCKSIM_HOST_SFUNCTION_HOST_H

#include <stdint.h>

#include "simstruc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLOCKSIM_HOST_CALL_MAGIC 0x42534843u /* "BSHC" */
#define BLOCKSIM_HOST_CALL_VERSION 3u

typedef enum {
    BLOCKSIM_REQ_INITIALIZE_SIZES = 0,
    BLOCKSIM_REQ_INITIALIZE_SAMPLE_TIMES = 1,
    BLOCKSIM_REQ_INITIALIZE_CONDITIONS = 2,
    BLOCKSIM_REQ_OUTPUTS = 3,
    BLOCKSIM_REQ_UPDATE = 4,
    BLOCKSIM_REQ_TERMINATE = 5,
    /* Requests no block of ours serves; the glue answers them with an error. */
    BLOCKSIM_REQ_GET_TIME_OF_NEXT_VAR_HIT = 6,
    BLOCKSIM_REQ_ZERO_CROSSINGS = 7,
    BLOCKSIM_REQ_SET_WORK_WIDTHS = 8,
    BLOCKSIM_REQ_CHECK_PARAMETERS = 9,
    BLOCKSIM_REQ_SET_INPUT_PORT_WIDTH = 10,
    BLOCKSIM_REQ_SET_OUTPUT_PORT_WIDTH = 11,
    BLOCKSIM_REQ_START = 12,
    BLOCKSIM_REQ_DERIVATIVES = 13,
    BLOCKSIM_REQ_COUNT = 14
} BlocksimRequest;

typedef struct BlocksimHostCall {
    uint32_t magic;   /* BLOCKSIM_HOST_CALL_MAGIC */
    uint32_t version; /* BLOCKSIM_HOST_CALL_VERSION */
    int32_t request;  /* a BlocksimRequest */
    int32_t tid;      /* task id for outputs and update; the blocks ignore it */
    SimStruct* S;     /* the block record */
} BlocksimHostCall;

/* The callback name of a request ("mdlOutputs", ...), or "unknown request". */
BLOCKSIM_IMPORT const char* blocksimRequestName(int32_t request);

/* Wraps a host call in an array for prhs[0]; the host destroys it after the
 * call. The array does not own the record. */
BLOCKSIM_IMPORT mxArray* blocksimCreateHostCallArray(BlocksimHostCall* call);

/* The record inside a host-call array, or null for any other array. */
BLOCKSIM_IMPORT BlocksimHostCall* blocksimGetHostCall(const mxArray* pa);

#ifdef __cplusplus
}
#endif

#endif
