// adjblockTv: adjblock with a Riccati block that changes with time. P holds
// subsystem i's blocks for successive samples two columns apart; every
// callback cuts the block of the current time and forms what depends on it.
#define S_FUNCTION_NAME adjblockTv
#define S_FUNCTION_LEVEL 2

#include <cstdint>

#include "adjblock/adjoint_shared.h"
#include "block/feedback_inverse.h"
#include "block/skeleton.h"
#include "simstruc.h"

namespace {

// ---------------------------------------------------------------- table slots

void store(SimStruct* S, AdjointTvSlot slot, Matrix value)
{
    storeBlockSlot(S, slot, value);
}

const mxArray* slotR(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_R);
}

const mxArray* slotQ2x(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_Q2X);
}

const mxArray* slotQ2u(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_Q2U);
}

const mxArray* slotAT(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_A_T);
}

const mxArray* slotBT(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_B_T);
}

const mxArray* slotIdentity(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_IDENTITY);
}

const mxArray* slotZero(SimStruct* S)
{
    return blockSlot(S, TV_SLOT_ZERO);
}

// ---------------------------------------------------------------- checks and table

bool checkMatrices(SimStruct* S)
{
    return checkAdjointMatrices(S, SKIP_RICCATI);
}

void buildTable(SimStruct* S)
{
    store(S, TV_SLOT_R, ownControlBlock(S, paramR(S)));
    store(S, TV_SLOT_Q2X, ownStateBlock(S, paramQ2x(S)));
    store(S, TV_SLOT_Q2U, ownControlBlock(S, paramQ2u(S)));
    store(S, TV_SLOT_A_T, matTranspose(ownA(S)));
    store(S, TV_SLOT_B_T, matTranspose(ownB(S)));
    store(S, TV_SLOT_IDENTITY, identityMatrix(ownStates(S)));
    store(S, TV_SLOT_ZERO, tableZeroMatrix(ownControls(S), ownControls(S)));
}

// ---------------------------------------------------------------- time-dependent matrices

// S_i(t) = (R_ii + Q2u_ii + (B_ii^T P_i(t)) B_ii)^-1, with its own P_i(t).
Matrix formInverse(SimStruct* S)
{
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix inverse = formFeedbackInverse(slotBT(S), p, ownB(S), slotR(S), slotQ2u(S));
    mxDestroyArray(p);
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
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix btp = matMultiply(slotBT(S), p);
    Matrix y = adjointOutput(S, s, btp, slotBT(S), slotQ2u(S), slotZero(S));
    mxDestroyArray(btp);
    mxDestroyArray(s);
    mxDestroyArray(p);
    return y;
}

// ((((Phi_i(t) lambda_i - q_i) + e_i) + sum Q1x) + Gamma_i(t) a_i) + Theta_i(t) ((Q2u_ii u_i - g_i) - sum R)
Matrix updateLaw(SimStruct* S)
{
    AdjointTerms terms = gatherAdjointTerms(S, slotQ2x(S));
    Matrix p = riccatiBlockNow(S, paramP(S));
    Matrix s = formInverse(S);
    Matrix gfb = formFeedbackBlock(S);

    // Phi_i(t) lambda_i, Phi_i(t) = A_ii^T (I_i - P_i(t) G_i(t))
    Matrix t1 = matMultiply(p, gfb);
    Matrix t2 = matSubtract(slotIdentity(S), t1);
    mxDestroyArray(t1);
    Matrix t3 = matMultiply(slotAT(S), t2);
    mxDestroyArray(t2);
    Matrix f1 = multiplyState(S, t3);
    mxDestroyArray(t3);

    // Gamma_i(t) a_i, Gamma_i(t) = A_ii^T (P_i(t) (I_i - G_i(t) P_i(t)))
    Matrix t4 = matMultiply(gfb, p);
    Matrix t5 = matSubtract(slotIdentity(S), t4);
    mxDestroyArray(t4);
    Matrix t6 = matMultiply(p, t5);
    mxDestroyArray(t5);
    Matrix t7 = matMultiply(slotAT(S), t6);
    mxDestroyArray(t6);
    Matrix f2 = timesA(terms, t7);
    mxDestroyArray(t7);

    Matrix f3 = controlBracket(S, terms, slotQ2u(S));

    // Theta_i(t) = ((A_ii^T P_i(t)) B_ii) S_i(t)
    Matrix t10 = matMultiply(slotAT(S), p);
    Matrix t11 = matMultiply(t10, ownB(S));
    mxDestroyArray(t10);
    Matrix t12 = matMultiply(t11, s);
    mxDestroyArray(t11);
    Matrix f4 = matMultiply(t12, f3);
    mxDestroyArray(t12);

    Matrix s3 = withStateTerms(S, terms, f1);
    Matrix s4 = matAddInto(s3, f2);
    mxDestroyArray(f2);
    Matrix next = matAddInto(s4, f4);

    releaseAdjointTerms(terms);
    mxDestroyArray(gfb);
    mxDestroyArray(p);
    mxDestroyArray(s);
    mxDestroyArray(f4);
    mxDestroyArray(f3);
    return next;
}

}  // namespace

extern const BlockDescriptor blockDescriptor =
    adjointDescriptor(TV_SLOT_COUNT, checkMatrices, buildTable, outputLaw, updateLaw);

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
