// The MEX calls: the error call that unwinds to the host, and the one host
// function the blocks call, "inv".
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/lu_inverse.h"
#include "runtime/runtime.h"

namespace blocksim {

// Errors travel as a C++ exception that owns its text, so the code after a call to mexErrMsgTxt
// does not run. mexCallMATLAB compares the requested name and hands "inv" to callInv, which checks
// the operand, creates the result and lets invertLu fill it. Other names end in the error call.
MexError::MexError(std::string message) : message_(std::move(message)) {}
MexError::~MexError() = default;

const char* MexError::what() const noexcept
{
    return message_.c_str();
}

}  // namespace blocksim

namespace {

void callInv(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[])
{
    if (nrhs != 1 || prhs == nullptr || prhs[0] == nullptr) mexErrMsgTxt("Not enough input arguments.");
    if (nlhs > 1) mexErrMsgTxt("Too many output arguments.");
    const mxArray* a = prhs[0];
    std::size_t n = mxGetM(a);
    if (mxGetN(a) != n) mexErrMsgTxt("Matrix must be square.");
    mxArray* result = mxCreateDoubleMatrix(n, n, mxREAL);
    if (!blocksim::invertLu(n, mxGetPr(a), mxGetPr(result))) {
        // The error call below leaves by throwing, so the result must be released first.
        mxDestroyArray(result);
        mexErrMsgTxt("Matrix is singular to working precision.");
    }
    // Without an output array nobody could receive the result, so it is released here.
    if (plhs != nullptr) plhs[0] = result;
    else mxDestroyArray(result);
}

}  // namespace

extern "C" {

void mexErrMsgTxt(const char* msg)
{
    // The text is copied because mexCallMATLAB passes the buffer of a local string, which
    // unwinding destroys.
    throw blocksim::MexError(msg == nullptr ? std::string() : std::string(msg));
}

int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name)
{
    if (name != nullptr && std::strcmp(name, "inv") == 0) {
        callInv(nlhs, plhs, nrhs, prhs);
        return 0;
    }
    std::string text = "Undefined function '";
    text += (name == nullptr ? "" : name);
    text += "'.";
    mexErrMsgTxt(text.c_str());
}

const char* blocksimRequestName(int32_t request)
{
    // Indexed by request number, so the order must follow the request constants.
    static const char* const names[BLOCKSIM_REQ_COUNT] = {
        "mdlInitializeSizes",
        "mdlInitializeSampleTimes",
        "mdlInitializeConditions",
        "mdlOutputs",
        "mdlUpdate",
        "mdlTerminate",
        "mdlGetTimeOfNextVarHit",
        "mdlZeroCrossings",
        "mdlSetWorkWidths",
        "mdlCheckParameters",
        "mdlSetInputPortWidth",
        "mdlSetOutputPortWidth",
        "mdlStart",
        "mdlDerivatives",
    };
    if (request < 0 || request >= BLOCKSIM_REQ_COUNT) return "unknown request";
    return names[request];
}

}  // extern "C"
