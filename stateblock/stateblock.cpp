// The stationary state block: carries x_i under the fixed local gain K_i,
// formed once per run from P_ii.
//   output: u_i = ((Z_i - K_i) x_i) + v_i
//   update: x_i = (((B_ii v_i + (A_ii x_i + Sx)) - (B_ii K_i) x_i) + Su) [+ d_i]
#define S_FUNCTION_NAME stateblock
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"
#include "stateblock/state_shared.h"

namespace {

void store(SimStruct* S, StateSlot slot, Matrix value)
{
    storeBlockSlot(S, slot, value);
}

const mxArray* slotP(SimStruct* S)
{
    return blockSlot(S, SLOT_P);
}

const mxArray* slotS(SimStruct* S)
{
    return blockSlot(S, SLOT_S);
}

const mxArray* slotK(SimStruct* S)
{
    return blockSlot(S, SLOT_K);
}

const mxArray* slotBK(SimStruct* S)
{
    return blockSlot(S, SLOT_B_K);
}

const mxArray* slotZero(SimStruct* S)
{
    return blockSlot(S, SLOT_ZERO);
}

bool checkMatrices(SimStruct* S)
{
    return checkStateMatrices(S, CHECK_RICCATI);
}

// ((S_i B_ii^T) P_ii) A_ii, from a fresh transpose.
Matrix formGain(SimStruct* S)
{
    Matrix bt = matTranspose(ownB(S));
    Matrix t2 = matMultiply(slotS(S), bt);
    mxDestroyArray(bt);
    Matrix t3 = matMultiply(t2, slotP(S));
    mxDestroyArray(t2);
    Matrix k = matMultiply(t3, ownA(S));
    mxDestroyArray(t3);
    return k;
}

void buildTable(SimStruct* S)
{
    store(S, SLOT_P, ownStateBlock(S, paramP(S)));
    storeCriterionBlocks(S);
    Matrix bt = matTranspose(ownB(S));
    store(S, SLOT_S, feedbackInverse(S, bt, slotP(S)));
    mxDestroyArray(bt);
    store(S, SLOT_K, formGain(S));
    store(S, SLOT_B_K, matMultiply(ownB(S), slotK(S)));
    store(S, SLOT_ZERO, tableZeroMatrix(ownControls(S), ownStates(S)));
}

// x_i and v_i read in place, as in the update law.
Matrix outputLaw(SimStruct* S)
{
    Matrix t2 = matMultiplyDifferenceColumn(slotZero(S), slotK(S), ssGetRealDiscStates(S), ssGetNumDiscStates(S));
    return addOwnControlInto(S, t2);
}

Matrix updateLaw(SimStruct* S)
{
    UpdateTerms terms = beginUpdate(S);
    return finishUpdate(S, terms, matMultiplyColumn(slotBK(S), terms.x, terms.states));
}

}  // namespace

extern const BlockDescriptor blockDescriptor =
    stateDescriptor(SLOT_COUNT, checkMatrices, buildTable, outputLaw, updateLaw);

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
