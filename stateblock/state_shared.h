// What the two state blocks share: parameters A, B, P, R, Q2ui, N, M, index,
// initial conditions, optional input count and extra input switch (K = 11);
// ports 0 v_i (width M_i, feedthrough), 1 x (n), 2 u (m); their checks; both
// slot maps; and the parts of the laws that do not depend on how the feedback
// is formed. Built once, linked into stateblock and stateblockTv alike.
#pragma once

#include <cstdint>

#include "block/skeleton.h"

// ---- Parameters and ports ----
inline constexpr int_T kStateParameterCount = 11;

enum StatePort : int_T { PORT_V = 0, PORT_X = 1, PORT_U = 2 };

inline constexpr FixedPort kStatePorts[] = {
    {WIDTH_OWN_CONTROLS, true},  // v_i: the output law reads it
    {WIDTH_STATES, false},       // x
    {WIDTH_CONTROLS, false},     // u
};
inline constexpr int_T kStatePortCount = 3;

inline constexpr PartitionMessages kStateMessages = {
    "System states must be a vector.",
    "Sum of elements in M is not equal to the number of states.",
    "System control must be a vcetor.",
    "Sum of elements in M is not equal to the number of controls.",
    "Invalid subsystem index.",
    "Initial conditions must be a vector.",
    "Invalid number of initial conditions.",
};

// ---- Table slots, counted from 2 * nsub (blockSlot) ----
// stateblock: the gain and what is built from it.
enum StateSlot : std::int32_t { SLOT_P, SLOT_R, SLOT_Q2UI, SLOT_S, SLOT_K, SLOT_B_K, SLOT_ZERO, SLOT_COUNT };
// stateblockTv: only what does not depend on P; R_ii and (Q2ui)_ii where stateblock has them.
enum StateTvSlot : std::int32_t { TV_SLOT_B_T, TV_SLOT_R = SLOT_R, TV_SLOT_Q2UI = SLOT_Q2UI, TV_SLOT_COUNT };

// The descriptor of either block: the values they share and its own hooks.
constexpr BlockDescriptor stateDescriptor(int_T tableSlots, bool (*checkMatrices)(SimStruct*),
                                          void (*buildTable)(SimStruct*), Matrix (*outputLaw)(SimStruct*),
                                          Matrix (*updateLaw)(SimStruct*))
{
    return {kStateParameterCount, kStatePortCount, kStatePorts, false,     tableSlots,
            kStateMessages,       checkMatrices,   buildTable,  outputLaw, updateLaw};
}

// ---- Dialog parameters of their own (A, B and the last six are the skeleton's) ----
const mxArray* paramP(SimStruct* S);
const mxArray* paramR(SimStruct* S);
const mxArray* paramQ2ui(SimStruct* S);

// ---- Checks ----
// A, B, [P,] R, Q2ui in that order; true when all pass.
bool checkStateMatrices(SimStruct* S, RiccatiCheck riccati);

// ---- The slots both blocks keep at the same place ----
const mxArray* slotR(SimStruct* S);     // R_ii
const mxArray* slotQ2ui(SimStruct* S);  // (Q2ui)_ii
// Cuts R_ii and (Q2ui)_ii into their slots, R first.
void storeCriterionBlocks(SimStruct* S);

// ---- Law parts ----
// matAddInto(a, v_i) and matMultiply(a, v_i), v_i read in place: port 0
// holds subsystem i's vector alone, so it is read from element 0.
Matrix addOwnControlInto(SimStruct* S, Matrix a);
Matrix multiplyOwnControl(SimStruct* S, const mxArray* a);

// (R_ii + (Q2ui)_ii + ((bt P) B_ii))^-1, the product formed before the sum;
// bt is B_ii^T, p the Riccati block.
Matrix feedbackInverse(SimStruct* S, const mxArray* bt, const mxArray* p);

// The operands of the update law that come before its feedback term.
struct UpdateTerms {
    const double* x;      // x_i, the state read in place (matMultiplyColumn)
    std::int32_t states;  // its length
    Matrix sx;            // sum over j != i of A_ij x_j
    Matrix su;            // sum over j != i of B_ij u_j
    Matrix partial;       // B_ii v_i + (A_ii x_i + Sx)
};
UpdateTerms beginUpdate(SimStruct* S);
// ((partial - feedback) + Su) [+ d_i]; releases the terms and the feedback.
Matrix finishUpdate(SimStruct* S, UpdateTerms& terms, Matrix feedback);
