// (R_ii + Q2u_ii + (B_ii^T P) B_ii)^-1, the inverse all four blocks form.
#pragma once

#include "matrix/matrix_kernel.h"

// bt is B_ii^T, p the Riccati block it is formed with (constant or of the
// current hit), b is B_ii, r is R_ii and q2u the block's own control weight.
// The grouping is ((bt p) b) added to (r + q2u); a fault ends the callback
// through the kernel's error call, the products' faults before the sums'.
Matrix formFeedbackInverse(const mxArray* bt, const mxArray* p, const mxArray* b, const mxArray* r, const mxArray* q2u);
