/*
 * The S-function glue: the gateway mexFunction and its dispatch.
 *
 * Include this once, at the end of a block source, after the block's
 * callbacks: mdlInitializeSizes, mdlInitializeSampleTimes and mdlTerminate
 * always; mdlInitializeConditions when MDL_INITIALIZE_CONDITIONS is defined,
 * mdlUpdate when MDL_UPDATE is defined; mdlOutputs always. The request
 * convention is described in sfunction_host.h.
 */
#ifndef BLOCKSIM_HOST_SFUNCTION_GLUE_H
#define BLOCKSIM_HOST_SFUNCTION_GLUE_H

#include "sfunction_host.h"

#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including the S-function glue"
#endif

/* Takes one host request from the library's entry point to the block callback that serves it.
   mexFunction validates the argument and the record inside it, the dispatch switches on the
   request number, and whatever has no case ends up here. Two error channels are used: a malformed
   call leaves through mexErrMsgTxt and never returns, while an unserved request sets the block's
   error status and returns normally, for the host to read afterwards. The texts are indexed by
   request number, so their order must follow BlocksimRequest. */
static void blocksimGlueUnexpected(BlocksimHostCall* call)
{
    /* The texts must outlive the call, so they are literals. */
    static const char* const texts[BLOCKSIM_REQ_COUNT] = {
        "Unexpected call to mdlInitializeSizes",
        "Unexpected call to mdlInitializeSampleTimes",
        "Unexpected call to mdlInitializeConditions",
        "Unexpected call to mdlOutputs",
        "Unexpected call to mdlUpdate",
        "Unexpected call to mdlTerminate",
        "Unexpected call to mdlGetTimeOfNextVarHit",
        "Unexpected call to mdlZeroCrossings",
        "Unexpected call to mdlSetWorkWidths",
        "Unexpected call to mdlCheckParameters",
        "Unexpected call to mdlSetInputPortWidth",
        "Unexpected call to mdlSetOutputPortWidth",
        "Unexpected call to mdlStart",
        "Unexpected call to mdlDerivatives",
    };
    /* The request is signed, so both ends are checked before it indexes the table: 7 picks the
       mdlZeroCrossings text, while -1 and 14 take the else branch. */
    if (call->request >= 0 && call->request < BLOCKSIM_REQ_COUNT) {
        ssSetErrorStatus(call->S, texts[call->request]);
    } else {
        ssSetErrorStatus(call->S, "Unexpected call to an unknown S-function method");
    }
}

/* The optional cases exist only when the block defines their macro. Without MDL_UPDATE, request 4
   reaches the default and reports "Unexpected call to mdlUpdate". */
static void blocksimGlueDispatch(BlocksimHostCall* call)
{
    SimStruct* S = call->S;
    switch (call->request) {
        case BLOCKSIM_REQ_INITIALIZE_SIZES:
            mdlInitializeSizes(S);
            return;
        case BLOCKSIM_REQ_INITIALIZE_SAMPLE_TIMES:
            mdlInitializeSampleTimes(S);
            return;
#if defined(MDL_INITIALIZE_CONDITIONS)
        case BLOCKSIM_REQ_INITIALIZE_CONDITIONS:
            mdlInitializeConditions(S);
            return;
#endif
        case BLOCKSIM_REQ_OUTPUTS:
            mdlOutputs(S, call->tid);
            return;
#if defined(MDL_UPDATE)
        case BLOCKSIM_REQ_UPDATE:
            mdlUpdate(S, call->tid);
            return;
#endif
        case BLOCKSIM_REQ_TERMINATE:
            mdlTerminate(S);
            return;
        default:
            blocksimGlueUnexpected(call);
            return;
    }
}

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[])
{
    (void)nlhs;
    (void)plhs;
    /* No check here needs a return after it, because mexErrMsgTxt does not come back; later lines
       rely on that when they dereference prhs[0] and call. */
    if (nrhs != 1 || prhs == nullptr || prhs[0] == nullptr) {
        mexErrMsgTxt("This MEX file is an S-function; it can only be called by a simulation host.");
    }
    BlocksimHostCall* call = blocksimGetHostCall(prhs[0]);
    if (call == nullptr) {
        mexErrMsgTxt("This MEX file is an S-function; it can only be called by a simulation host.");
    }
    /* Checked before S is read, since the other fields can be relied on only when the record has
       the expected layout. */
    if (call->magic != BLOCKSIM_HOST_CALL_MAGIC || call->version != BLOCKSIM_HOST_CALL_VERSION) {
        mexErrMsgTxt("S-function called with a host-call record of an unsupported version.");
    }
    if (call->S == nullptr) {
        mexErrMsgTxt("S-function called without a block record.");
    }
    blocksimGlueDispatch(call);
}

#endif
