// adjblock: steps subsystem i's adjoint vector lambda_i backward from its
// terminal conditions with stationary weights, and puts out lambda_i and y_i.
// Everything that depends only on the parameters is built once into PWork.
#define S_FUNCTION_NAME adjblock
#define S_FUNCTION_LEVEL 2

#include "adjblock/adjoint_shared.h"
#include "block/feedback_inverse.h"
#include "block/skeleton.h"
#include "simstruc.h"

namespace {

// ---------------------------------------------------------------- table slots

void store(SimStruct* S, AdjointSlot slot, Matrix value)
{
    storeBlockSlot(S, slot, value);
}

const mxArray* slotP(SimStruct* S)
{
    return blockSlot(S, SLOT_P);
}

const mxArray* slotR(SimStruct* S)
{
    return blockSlot(S, SLOT_R);
}

const mxArray* slotQ2x(SimStruct* S)
{
    return blockSlot(S, SLOT_Q2X);
}

const mxArray* slotQ2u(SimStruct* S)
{
    return blockSlot(S, SLOT_Q2U);
}

const mxArray* slotS(SimStruct* S)
{
    return blockSlot(S, SLOT_S);
}

const mxArray* slotIdentity(SimStruct* S)
{
    return blockSlot(S, SLOT_IDENTITY);
}

const mxArray* slotZero(SimStruct* S)
{
    return blockSlot(S, SLOT_ZERO);
}

const mxArray* slotAT(SimStruct* S)
{
    return blockSlot(S, SLOT_A_T);
}

const mxArray* slotBT(SimStruct* S)
{
    return blockSlot(S, SLOT_B_T);
}

const mxArray* slotBTP(SimStruct* S)
{
    return blockSlot(S, SLOT_B_T_P);
}

const mxArray* slotPhi(SimStruct* S)
{
    return blockSlot(S, SLOT_PHI);
}

const mxArray* slotGamma(SimStruct* S)
{
    return blockSlot(S, SLOT_GAMMA);
}

const mxArray* slotTheta(SimStruct* S)
{
    return blockSlot(S, SLOT_THETA);
}

// ---------------------------------------------------------------- table build

bool checkMatrices(SimStruct* S)
{
    return checkAdjointMatrices(S, CHECK_RICCATI);
}

// (R_ii + Q2u_ii + B_ii^T P_ii B_ii)^-1; B_ii^T is not in the table yet.
Matrix formS(SimStruct* S)
{
    Matrix bt = matTranspose(ownB(S));
    Matrix s = formFeedbackInverse(bt, slotP(S), ownB(S), slotR(S), slotQ2u(S));
    mxDestroyArray(bt);
    return s;
}

// A_ii^T (I_i - ((P_ii B_ii) S_i) B_ii^T)
Matrix formPhi(SimStruct* S)
{
    Matrix t1 = matMultiply(slotP(S), ownB(S));
    Matrix t2 = matMultiply(t1, slotS(S));
    mxDestroyArray(t1);
    Matrix t3 = matMultiply(t2, slotBT(S));
    mxDestroyArray(t2);
    Matrix t4 = matSubtract(slotIdentity(S), t3);
    mxDestroyArray(t3);
    Matrix phi = matMultiply(slotAT(S), t4);
    mxDestroyArray(t4);
    return phi;
}

// A_ii^T (P_ii (I_i - ((B_ii S_i) B_ii^T) P_ii))
Matrix formGamma(SimStruct* S)
{
    Matrix t1 = matMultiply(ownB(S), slotS(S));
    Matrix t2 = matMultiply(t1, slotBT(S));
    mxDestroyArray(t1);
    Matrix t3 = matMultiply(t2, slotP(S));
    mxDestroyArray(t2);
    Matrix t4 = matSubtract(slotIdentity(S), t3);
    mxDestroyArray(t3);
    Matrix t5 = matMultiply(slotP(S), t4);
    mxDestroyArray(t4);
    Matrix gamma = matMultiply(slotAT(S), t5);
    mxDestroyArray(t5);
    return gamma;
}

// ((A_ii^T P_ii) B_ii) S_i
Matrix formTheta(SimStruct* S)
{
    Matrix t1 = matMultiply(slotAT(S), slotP(S));
    Matrix t2 = matMultiply(t1, ownB(S));
    mxDestroyArray(t1);
    Matrix theta = matMultiply(t2, slotS(S));
    mxDestroyArray(t2);
    return theta;
}

// Each slot is stored as soon as it exists, so a fault leaves it to mdlTerminate.
void buildTable(SimStruct* S)
{
    store(S, SLOT_P, ownStateBlock(S, paramP(S)));
    store(S, SLOT_R, ownControlBlock(S, paramR(S)));
    store(S, SLOT_Q2X, ownStateBlock(S, paramQ2x(S)));
    store(S, SLOT_Q2U, ownControlBlock(S, paramQ2u(S)));
    store(S, SLOT_S, formS(S));
    store(S, SLOT_IDENTITY, identityMatrix(ownStates(S)));
    store(S, SLOT_ZERO, tableZeroMatrix(ownControls(S), ownControls(S)));
    store(S, SLOT_A_T, matTranspose(ownA(S)));
    store(S, SLOT_B_T, matTranspose(ownB(S)));
    store(S, SLOT_B_T_P, matMultiply(slotBT(S), slotP(S)));
    store(S, SLOT_PHI, formPhi(S));
    store(S, SLOT_GAMMA, formGamma(S));
    store(S, SLOT_THETA, formTheta(S));
}

// ---------------------------------------------------------------- laws

// y_i = (-S_i) w_i + (-S_i) ((B_ii^T P_ii) a_i)
Matrix outputLaw(SimStruct* S)
{
    return adjointOutput(S, slotS(S), slotBTP(S), slotBT(S), slotQ2u(S), slotZero(S));
}

// Theta_i ((Q2u_ii u_i - g_i) - sum R) + ((((Phi_i lambda_i + Gamma_i a_i) - q_i) + e_i) + sum Q1x)
Matrix updateLaw(SimStruct* S)
{
    AdjointTerms terms = gatherAdjointTerms(S, slotQ2x(S));
    Matrix t1 = multiplyState(S, slotPhi(S));
    Matrix t2 = timesA(terms, slotGamma(S));
    Matrix t3 = matAddInto(t1, t2);
    mxDestroyArray(t2);
    Matrix t6 = controlBracket(S, terms, slotQ2u(S));
    Matrix t7 = matMultiply(slotTheta(S), t6);
    mxDestroyArray(t6);
    Matrix t10 = withStateTerms(S, terms, t3);
    Matrix next = matAddInto(t7, t10);
    mxDestroyArray(t10);
    releaseAdjointTerms(terms);
    return next;
}

}  // namespace

extern const BlockDescriptor blockDescriptor =
    adjointDescriptor(SLOT_COUNT, checkMatrices, buildTable, outputLaw, updateLaw);

#include "block/skeleton_callbacks.h"
#include "sfunction_glue.h"
