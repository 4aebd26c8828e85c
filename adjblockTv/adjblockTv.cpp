// adjblockTv: adjblock with a Riccati block that changes with time. P holds
// subsystem i's blocks for successive samples two columns apart; every
// callback cuts the block of the current time and forms what depends on it.
#define S_FUNCTION_NAME adjblockTv
#define S_FUNCTION_LEVEL 2

#include <cstdint>

#include "adjblock/adjoint_shared.h"
#include "block/skeleton.h"
#include "simstruc.h"

namespace {

// ---------------------------------------------------------------- table slots

// Offsets of the block's own slots after the 2 * nsub coupling blocks.
enum TimeVaryingSlot : std::int32_t {
    SLOT_R,
    SLOT_Q2X,
    SLOT_Q2U,
    SLOT_A_T,
    SLOT_B_T,
    SLOT_IDENTITY,
    SLOT_ZERO,
    SLOT_COUNT
};

std::int32_t slotIndex(SimStruct* S, TimeVaryingSlot slot)
{
    return firstBlockSlot(S) + slot;
}

void store(SimStruct* S, TimeVaryingSlot slot, Matrix value)
{
    storeTableSlot(S, slotIndex(S, slot), value);
}

const mxArray* slotR(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_R));
}

const mxArray* slotQ2x(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_Q2X));
}

const mxArray* slotQ2u(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_Q2U));
}

const mxArray* slotAT(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_A_T));
}

const mxArray* slotBT(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_B_T));
}

const mxArray* slotIdentity(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_IDENTITY));
}

const mxArray* slotZero(SimStruct* S)
{
    return tableSlot(S, slotIndex(S, SLOT_ZERO));
}

// ---------------------------------------------------------------- checks and table

bool checkMatrices(SimStruct* S)
{
    return checkAdjointMatrices(S, SKIP_RICCATI);
}

void buildTable(SimStruct* S)
{
    store(S, SLOT_R, cutOwnR(S));
    store(S, SLOT_Q2X, cutOwnQ2x(S));
    store(S, SLOT_Q2U, cutOwnQ2u(S));
    store(S, SLOT_A_T, matTranspose(ownA(S)));
    store(S, SLOT_B_T, matTranspose(ownB(S)));
    store(S, SLOT_IDENTITY, identityMatrix(ownStates(S)));
    store(S, SLOT_ZERO, zeroMatrix(ownControls(S), ownControls(S)));
}

// ---------------------------------------------------------------- time-dependent matrices

// P_i(t): rows 0 .. N_i-1, columns 2k .. 2k+N_i-1 of P, k = t truncated.
Matrix formRiccatiBlock(SimStruct* S)
{
    return riccatiBlockNow(S, paramP(S));
}

// S_i(t) = (R_ii + Q2u_ii + (B_ii^T P_i(t)) B_ii)^-1, with its own P_i(t).
Matrix formInverse(SimStruct* S)
{
    Matrix p = formRiccatiBlock(S);
    Matrix t1 = matMultiply(slotBT(S), p);
    Matrix t2 = matMultiply(t1, ownB(S));
    mxDestroyArray(t1);
    Matrix t3 = matAdd(slotR(S), slotQ2u(S));
    Matrix t4 = matAdd(t3, t2);
    mxDestroyArray(t3);
    mxDestroyArray(t2);
    mxDestroyArray(p);
    Matrix inverse = matInverse(t4);
    mxDestroyArray(t4);
    return inverse;
}

// G_i(t) = (B_ii S_i(t)) B_ii^T, with its own S_i(t).
Matrix formFeedbackBlock(SimStruct* S)
{
    Matrix s = formInverse(S);
    Matrix t1 = matMultiply(ownB(S), s);
    Matrix g = matMultiply(t1, slotBT(S));
    mxDestroyArray(t1);
    mxDestroyArray(s);
    return g;
}

// ---------------------------------------------------------------- laws

// y_i = (-S_i(t)) w_i + (-S_i(t)) ((B_ii^T P_i(t)) a_i)
Matrix outputLaw(SimStruct* S)
{
    Matrix s = formInverse(S);
    Matrix p = formRiccatiBlock(S);
    Matrix z = interactionVector(S);
    Matrix w = adjointW(S, slotBT(S), slotQ2u(S));
    Matrix d = nullptr;
    Matrix a = z;
    if (extraInputOn(S)) {
        d = extraInputSlice(S);
        a = matAdd(z, d);
    }
    Matrix t1 = matMultiply(slotBT(S), p);
    Matrix t0 = matSubtract(slotZero(S), s);
    Matrix t2 = matMultiply(t0, w);
    Matrix t3 = matMultiply(t1, a);
    Matrix t4 = matMultiply(t0, t3);
    mxDestroyArray(t0);
    Matrix y = matAdd(t2, t4);
    mxDestroyArray(w);
    mxDestroyArray(z);
    mxDestroyArray(t1);
    mxDestroyArray(s);
    mxDestroyArray(t2);
    mxDestroyArray(t3);
    mxDestroyArray(t4);
    mxDestroyArray(p);
    if (d != nullptr) {
        mxDestroyArray(a);
        mxDestroyArray(d);
    }
    return y;
}

// ((((Phi_i(t) lambda_i - q_i) + e_i) + sum Q1x) + Gamma_i(t) a_i) + Theta_i(t) ((Q2u_ii u_i - g_i) - sum R)
Matrix updateLaw(SimStruct* S)
{
    const std::int32_t i = subsystemIndex(S);
    Matrix sumRu = sumR(S);
    Matrix sumQx = sumQ1x(S);
    Matrix e = gatherSlice(S, PORT_E, PARTITION_N, i);
    Matrix g = gatherSlice(S, PORT_G, PARTITION_M, i);
    Matrix q = ownStateTerm(S, slotQ2x(S));
    Matrix p = formRiccatiBlock(S);
    Matrix lambda = stateColumn(S);
    Matrix s = formInverse(S);
    Matrix u = gatherSlice(S, PORT_U, PARTITION_M, i);
    Matrix gfb = formFeedbackBlock(S);
    Matrix z = interactionVector(S);
    Matrix d = extraInputOn(S) ? extraInputSlice(S) : nullptr;

    // Phi_i(t) lambda_i, Phi_i(t) = A_ii^T (I_i - P_i(t) G_i(t))
    Matrix t1 = matMultiply(p, gfb);
    Matrix t2 = matSubtract(slotIdentity(S), t1);
    mxDestroyArray(t1);
    Matrix t3 = matMultiply(slotAT(S), t2);
    mxDestroyArray(t2);
    Matrix f1 = matMultiply(t3, lambda);
    mxDestroyArray(t3);

    // Gamma_i(t) a_i, Gamma_i(t) = A_ii^T (P_i(t) (I_i - G_i(t) P_i(t)))
    Matrix t4 = matMultiply(gfb, p);
    Matrix t5 = matSubtract(slotIdentity(S), t4);
    mxDestroyArray(t4);
    Matrix t6 = matMultiply(p, t5);
    mxDestroyArray(t5);
    Matrix t7 = matMultiply(slotAT(S), t6);
    mxDestroyArray(t6);
    Matrix f2 = nullptr;
    if (d != nullptr) {
        Matrix a = matAdd(z, d);
        f2 = matMultiply(t7, a);
        mxDestroyArray(a);
    } else {
        f2 = matMultiply(t7, z);
    }
    mxDestroyArray(t7);

    Matrix t8 = matMultiply(slotQ2u(S), u);
    Matrix t9 = matSubtract(t8, g);
    mxDestroyArray(t8);
    Matrix f3 = matSubtract(t9, sumRu);
    mxDestroyArray(t9);

    // Theta_i(t) = ((A_ii^T P_i(t)) B_ii) S_i(t)
    Matrix t10 = matMultiply(slotAT(S), p);
    Matrix t11 = matMultiply(t10, ownB(S));
    mxDestroyArray(t10);
    Matrix t12 = matMultiply(t11, s);
    mxDestroyArray(t11);
    Matrix f4 = matMultiply(t12, f3);
    mxDestroyArray(t12);

    Matrix s1 = matSubtract(f1, q);
    mxDestroyArray(f1);
    Matrix s2 = matAdd(s1, e);
    mxDestroyArray(s1);
    Matrix s3 = matAdd(s2, sumQx);
    mxDestroyArray(s2);
    Matrix s4 = matAdd(s3, f2);
    mxDestroyArray(s3);
    mxDestroyArray(f2);
    Matrix next = matAdd(s4, f4);

    mxDestroyArray(sumQx);
    mxDestroyArray(sumRu);
    mxDestroyArray(e);
    mxDestroyArray(g);
    mxDestroyArray(q);
    mxDestroyArray(gfb);
    mxDestroyArray(p);
    mxDestroyArray(s);
    mxDestroyArray(lambda);
    mxDestroyArray(u);
    mxDestroyArray(z);
    mxDestroyArray(s4);
    mxDestroyArray(f4);
    mxDestroyArray(f3);
    if (d != nullptr) mxDestroyArray(d);
    return next;
}

}  // namespace

extern const BlockDescriptor blockDescriptor = {
    kAdjointParameterCount,
    kAdjointPortCount,
    kAdjointPorts,
    true,
    SLOT_COUNT,
    kAdjointMessages,
    checkMatrices,
    buildTable,
    outputLaw,
    updateLaw,
};

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
