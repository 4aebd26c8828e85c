// The time-varying state block: like stateblock, but the Riccati block is cut
// from P for the current time in every callback, so the gain is never kept.
// The block for time k is the N_i x N_i block at (0, 2k).
//   output: u_i = ((((Z_i - S_i(t)) (B_ii^T P_i(t))) A_ii) x_i) + v_i
//   update: x_i = (((B_ii v_i + (A_ii x_i + Sx))
//                   - (((((B_ii S_i(t)) B_ii^T) P_i(t)) A_ii) x_i)) + Su) [+ d_i]
#define S_FUNCTION_NAME stateblockTv
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"
#include "stateblock/state_shared.h"

namespace {

const mxArray* slotBT(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_B_T);
}

bool checkMatrices(SimStruct* S)
{
    return checkStateMatrices(S, SKIP_RICCATI);
}

void buildTable(SimStruct* S)
{
    storeBlockSlot(S, TV_SLOT_B_T, matTranspose(ownB(S)));
    storeCriterionBlocks(S);
}

// S_i(t), from a P_i(t) cut for it alone.
Matrix feedbackInverseNow(SimStruct* S)
{
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix inverse = feedbackInverse(S, slotBT(S), p);
    mxDestroyArray(p);
    return inverse;
}

Matrix outputLaw(SimStruct* S)
{
    Matrix s = feedbackInverseNow(S);
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix z = zeroMatrix(ownControls(S), ownControls(S));
    Matrix t1 = matMultiply(slotBT(S), p);
    Matrix t3 = matMultiplyDifference(z, s, t1);
    Matrix t4 = matMultiply(t3, ownA(S));
    mxDestroyArray(t3);
    // x_i and v_i read in place.
    Matrix t5 = multiplyState(S, t4);
    mxDestroyArray(t4);
    Matrix u = addOwnControlInto(S, t5);
    mxDestroyArray(s);
    mxDestroyArray(p);
    mxDestroyArray(z);
    mxDestroyArray(t1);
    return u;
}

Matrix updateLaw(SimStruct* S)
{
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix s = feedbackInverseNow(S);
    UpdateTerms terms = beginUpdate(S);
    Matrix t5 = matMultiply(ownB(S), s);
    Matrix t6 = matMultiply(t5, slotBT(S));
    mxDestroyArray(t5);
    Matrix t7 = matMultiply(t6, p);
    mxDestroyArray(t6);
    Matrix t8 = matMultiply(t7, ownA(S));
    mxDestroyArray(t7);
    Matrix t9 = matMultiplyColumn(t8, terms.x, terms.states);
    mxDestroyArray(t8);
    Matrix next = finishUpdate(S, terms, t9);
    mxDestroyArray(s);
    mxDestroyArray(p);
    return next;
}

}  // namespace

extern const BlockDescriptor blockDescriptor =
    stateDescriptor(TV_SLOT_COUNT, checkMatrices, buildTable, outputLaw, updateLaw);

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
