/*
 * Both state blocks run their matrix checks and the common parts of their laws through here. The
 * checks come first, then storeCriterionBlocks fills the slots that feedbackInverse reads. In an
 * update, beginUpdate forms the operands that precede the feedback, the block forms its own
 * feedback from them, and finishUpdate combines and releases them.
 */
#include "stateblock/state_shared.h"

#include "block/feedback_inverse.h"

// ---------------------------------------------------------------- parameters

const mxArray* paramP(SimStruct* S)
{
    return ssGetSFcnParam(S, 2);
}

const mxArray* paramR(SimStruct* S)
{
    return ssGetSFcnParam(S, 3);
}

const mxArray* paramQ2ui(SimStruct* S)
{
    return ssGetSFcnParam(S, 4);
}

// ---------------------------------------------------------------- checks

namespace {

bool checkA(SimStruct* S)
{
    return checkSquare(S, paramA(S), "Matrix A must be square.");
}

bool checkB(SimStruct* S)
{
    return checkRows(S, paramB(S), stateCount(S), "Matrix B dimensions are invalid.");
}

bool checkP(SimStruct* S)
{
    // Once P is known to be square, comparing its rows settles the columns too; R and Q2ui are
    // checked the same way.
    return checkSquare(S, paramP(S), "Matrix P must be square.") &&
           checkRows(S, paramP(S), stateCount(S), "Matrix P dimensions are invalid.");
}

bool checkR(SimStruct* S)
{
    return checkSquare(S, paramR(S), "Matrix R must be square.") &&
           checkRows(S, paramR(S), controlCount(S), "Matrix R dimensions are invalid.");
}

bool checkQ2ui(SimStruct* S)
{
    return checkSquare(S, paramQ2ui(S), "Criterion matrix Q2ui must be square.") &&
           checkRows(S, paramQ2ui(S), controlCount(S), "Criterion matrix Q2ui has invalid dimensions.");
}

}  // namespace

bool checkStateMatrices(SimStruct* S, RiccatiCheck riccati)
{
    // Stops at the first failure, so later checks do not run after it.
    return checkA(S) && checkB(S) && (riccati == SKIP_RICCATI || checkP(S)) && checkR(S) && checkQ2ui(S);
}

// ---------------------------------------------------------------- table

const mxArray* slotR(SimStruct* S)
{
    return blockSlot(S, SLOT_R);
}

const mxArray* slotQ2ui(SimStruct* S)
{
    return blockSlot(S, SLOT_Q2UI);
}

void storeCriterionBlocks(SimStruct* S)
{
    storeBlockSlot(S, SLOT_R, ownControlBlock(S, paramR(S)));
    storeBlockSlot(S, SLOT_Q2UI, ownControlBlock(S, paramQ2ui(S)));
}

// ---------------------------------------------------------------- laws

Matrix feedbackInverse(SimStruct* S, const mxArray* bt, const mxArray* p)
{
    // Reads the R and Q2ui slots, so storeCriterionBlocks must have run before.
    return formFeedbackInverse(bt, p, ownB(S), slotR(S), slotQ2ui(S));
}

Matrix addOwnControlInto(SimStruct* S, Matrix a)
{
    return matAddSliceInto(a, ssGetInputPortRealSignalPtrs(S, PORT_V), 0, ownControls(S));
}

Matrix multiplyOwnControl(SimStruct* S, const mxArray* a)
{
    return matMultiplySlice(a, ssGetInputPortRealSignalPtrs(S, PORT_V), 0, ownControls(S));
}

// x_i, v_i and d_i are read where they are, not copied into arrays: nothing
// writes them during the callback.
UpdateTerms beginUpdate(SimStruct* S)
{
    UpdateTerms terms{};
    terms.x = ssGetRealDiscStates(S);
    terms.states = ssGetNumDiscStates(S);
    terms.sx = interactionSum(S, couplingSlotA, PORT_X, PARTITION_N);
    terms.su = interactionSum(S, couplingSlotB, PORT_U, PARTITION_M);
    Matrix t1 = matMultiplyColumn(ownA(S), terms.x, terms.states);
    Matrix t2 = multiplyOwnControl(S, ownB(S));
    // t1 and t2 enter as first operands of the Into calls and are not released here; t3 enters as
    // a second operand and is. Keep the grouping of the sums, since rounding depends on it.
    Matrix t3 = matAddInto(t1, terms.sx);
    terms.partial = matAddInto(t2, t3);
    mxDestroyArray(t3);
    return terms;
}

// The caller must not use the feedback or the terms afterwards.
Matrix finishUpdate(SimStruct* S, UpdateTerms& terms, Matrix feedback)
{
    Matrix t6 = matSubtractInto(terms.partial, feedback);
    mxDestroyArray(feedback);
    Matrix next = matAddInto(t6, terms.su);
    if (extraInputOn(S)) next = addExtraInputInto(S, next);
    mxDestroyArray(terms.sx);
    mxDestroyArray(terms.su);
    // Clears the handles, which now refer to released or consumed arrays.
    terms = UpdateTerms{};
    return next;
}
