// What the two state blocks share: parameters A, B, P, R, Q2ui, N, M, index,
// initial conditions, optional input count and extra input switch (K = 11);
// ports 0 v_i (width M_i, feedthrough), 1 x (n), 2 u (m); their checks; the
// R_ii and (Q2ui)_ii slots; and the parts of the laws that do not depend on
// how the feedback is formed.
#pragma once

#include "block/skeleton.h"

inline constexpr int_T kStateParameterCount = 11;

inline constexpr FixedPort kStatePorts[] = {
    {WIDTH_OWN_CONTROLS, true},
    {WIDTH_STATES, false},
    {WIDTH_CONTROLS, false},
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

// Input ports read by the laws.
inline constexpr int_T kPortOwnControl = 0;
inline constexpr int_T kPortStates = 1;
inline constexpr int_T kPortControls = 2;

// ---- Dialog parameters of their own (A, B and the last six are the skeleton's) ----
const mxArray* paramP(SimStruct* S);
const mxArray* paramR(SimStruct* S);
const mxArray* paramQ2ui(SimStruct* S);

// ---- Checks: true when they pass ----
bool checkA(SimStruct* S);
bool checkB(SimStruct* S);
bool checkP(SimStruct* S);
bool checkR(SimStruct* S);
bool checkQ2ui(SimStruct* S);
// A, B, [P,] R, Q2ui in that order; the time-varying block never checks P.
bool checkStateMatrices(SimStruct* S, bool withP);

// ---- Table slots both blocks keep at the same place ----
const mxArray* ownA(SimStruct* S);  // A_ii, slot i
const mxArray* ownB(SimStruct* S);  // B_ii, slot nsub + i
const mxArray* slotRii(SimStruct* S);    // slot 2 nsub + 1
const mxArray* slotQ2uii(SimStruct* S);  // slot 2 nsub + 2
// Cuts R_ii and (Q2ui)_ii into their slots, R first.
void storeCriterionBlocks(SimStruct* S);

// ---- Law parts ----
// v_i: port 0 holds subsystem i's vector alone, so it is read from element 0.
Matrix gatherOwnControl(SimStruct* S);

// (R_ii + (Q2ui)_ii + ((BiiT * Pii) * B_ii))^-1, the product formed before the sum.
Matrix feedbackInverse(SimStruct* S, const mxArray* BiiT, const mxArray* Pii);

// The operands of the update law that come before its feedback term.
struct UpdateTerms {
    Matrix x;        // x_i
    Matrix v;        // v_i
    Matrix sx;       // sum over j != i of A_ij x_j
    Matrix su;       // sum over j != i of B_ij u_j
    Matrix d;        // d_i, null with the extra input switch off
    Matrix partial;  // B_ii v_i + (A_ii x_i + Sx)
};
UpdateTerms beginUpdate(SimStruct* S);
// ((partial - feedback) + Su) [+ d_i]; releases the terms and the feedback.
Matrix finishUpdate(UpdateTerms& terms, Matrix feedback);
