/*
 * Chains kernel calls into one inverse, destroying each intermediate once its last use is over;
 * the caller owns the returned matrix.
 */
#include "block/feedback_inverse.h"

Matrix formFeedbackInverse(const mxArray* bt, const mxArray* p, const mxArray* b, const mxArray* r, const mxArray* q2u)
{
    Matrix t1 = matMultiply(bt, p);
    Matrix t2 = matMultiply(t1, b);
    mxDestroyArray(t1);
    Matrix t3 = matAdd(r, q2u);
    Matrix t4 = matAdd(t3, t2);
    mxDestroyArray(t3);
    mxDestroyArray(t2);
    Matrix inverse = matInverse(t4);
    mxDestroyArray(t4);
    return inverse;
}
