// The stationary state block: carries x_i under the fixed local gain K_i,
// formed once per run from P_ii.
//   output: u_i = ((Z_i - K_i) x_i) + v_i
//   update: x_i = (((B_ii v_i + (A_ii x_i + Sx)) - (B_ii K_i) x_i) + Su) [+ d_i]
#define S_FUNCTION_NAME stateblock
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"
#include "stateblock/state_shared.h"

namespace {

// Slots after the 2 nsub coupling blocks; R_ii and (Q2ui)_ii sit at 1 and 2.
enum Slot { kSlotPii = 0, kSlotSi = 3, kSlotKi = 4, kSlotBK = 5, kSlotZi = 6, kSlotCount = 7 };

std::int32_t slotIndex(SimStruct* S, Slot slot)
{
    return firstBlockSlot(S) + slot;
}

const mxArray* slotPii(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, kSlotPii));
}

const mxArray* slotSi(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, kSlotSi));
}

const mxArray* slotKi(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, kSlotKi));
}

const mxArray* slotBK(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, kSlotBK));
}

const mxArray* slotZi(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, kSlotZi));
}

bool checkMatrices(SimStruct* S)
{
    return checkStateMatrices(S, true);
}

void buildTable(SimStruct* S)
{
    const std::int32_t offset = stateOffset(S, subsystemIndex(S));
    const std::int32_t states = ownStates(S);
    storeTableSlot(S, slotIndex(S, kSlotPii), matSubmatrix(paramP(S), offset, offset, states, states));
    storeCriterionBlocks(S);

    Matrix bt = matTranspose(ownB(S));
    storeTableSlot(S, slotIndex(S, kSlotSi), feedbackInverse(S, bt, slotPii(S)));
    mxDestroyArray(bt);

    // ((S_i B_ii^T) P_ii) A_ii
    bt = matTranspose(ownB(S));
    Matrix t2 = matMultiply(slotSi(S), bt);
    mxDestroyArray(bt);
    Matrix t3 = matMultiply(t2, slotPii(S));
    mxDestroyArray(t2);
    storeTableSlot(S, slotIndex(S, kSlotKi), matMultiply(t3, ownA(S)));
    mxDestroyArray(t3);

    storeTableSlot(S, slotIndex(S, kSlotBK), matMultiply(ownB(S), slotKi(S)));
    storeTableSlot(S, slotIndex(S, kSlotZi), zeroMatrix(ownControls(S), states));
}

Matrix outputLaw(SimStruct* S)
{
    Matrix v = gatherOwnControl(S);
    Matrix x = stateColumn(S);
    Matrix t1 = matSubtract(slotZi(S), slotKi(S));
    Matrix t2 = matMultiply(t1, x);
    mxDestroyArray(t1);
    Matrix u = matAdd(t2, v);
    mxDestroyArray(v);
    mxDestroyArray(x);
    mxDestroyArray(t2);
    return u;
}

Matrix updateLaw(SimStruct* S)
{
    UpdateTerms terms = beginUpdate(S);
    return finishUpdate(terms, matMultiply(slotBK(S), terms.x));
}

}  // namespace

extern const BlockDescriptor blockDescriptor = {
    kStateParameterCount,
    kStatePortCount,
    kStatePorts,
    false,
    kSlotCount,
    kStateMessages,
    checkMatrices,
    buildTable,
    outputLaw,
    updateLaw,
};

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
