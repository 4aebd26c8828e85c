// The MEX calls: the error call that unwinds to the host, and the one host
// function the blocks call, "inv".
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace blocksim {

MexError::MexError(std::string message) : message_(std::move(message)) {}
MexError::~MexError() = default;

const char* MexError::what() const noexcept
{
    return message_.c_str();
}

}  // namespace blocksim

namespace {

// Inverse of the n x n column-major matrix a into out, by LU decomposition
// with partial pivoting, then one forward and back substitution per column of
// the identity. Returns false when a pivot vanishes to working precision.
bool invertLu(std::size_t n, const double* a, double* out)
{
    std::vector<double> lu(a, a + n * n);
    std::vector<std::size_t> perm(n);
    double scale = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) {
        double v = std::fabs(a[k]);
        if (std::isfinite(v) && v > scale) scale = v;
    }
    const double tol = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * scale;
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(lu[k + n * k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            double v = std::fabs(lu[r + n * k]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        if (best <= tol) return false;
        if (p != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(lu[k + n * c], lu[p + n * c]);
            std::swap(perm[k], perm[p]);
        }
        const double pivot = lu[k + n * k];
        for (std::size_t r = k + 1; r < n; ++r) {
            double l = lu[r + n * k] / pivot;
            lu[r + n * k] = l;
            for (std::size_t c = k + 1; c < n; ++c) lu[r + n * c] -= l * lu[k + n * c];
        }
    }
    std::vector<double> y(n);
    for (std::size_t col = 0; col < n; ++col) {
        // P*A = L*U, so A^-1 e_col solves L*U x = P e_col.
        for (std::size_t r = 0; r < n; ++r) {
            double s = (perm[r] == col) ? 1.0 : 0.0;
            for (std::size_t c = 0; c < r; ++c) s -= lu[r + n * c] * y[c];
            y[r] = s;
        }
        for (std::size_t rr = n; rr-- > 0;) {
            double s = y[rr];
            for (std::size_t c = rr + 1; c < n; ++c) s -= lu[rr + n * c] * out[c + n * col];
            out[rr + n * col] = s / lu[rr + n * rr];
        }
    }
    return true;
}

void callInv(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[])
{
    if (nrhs != 1 || prhs == nullptr || prhs[0] == nullptr) mexErrMsgTxt("Not enough input arguments.");
    if (nlhs > 1) mexErrMsgTxt("Too many output arguments.");
    const mxArray* a = prhs[0];
    std::size_t n = mxGetM(a);
    if (mxGetN(a) != n) mexErrMsgTxt("Matrix must be square.");
    mxArray* result = mxCreateDoubleMatrix(n, n, mxREAL);
    if (!invertLu(n, mxGetPr(a), mxGetPr(result))) {
        mxDestroyArray(result);
        mexErrMsgTxt("Matrix is singular to working precision.");
    }
    if (plhs != nullptr) plhs[0] = result;
    else mxDestroyArray(result);
}

}  // namespace

extern "C" {

void mexErrMsgTxt(const char* msg)
{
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
