// What the two adjoint blocks share: the dialog parameters, their checks, the
// fixed ports, the blocks cut per interaction term and the vectors z_i and w_i.
// Compiled into adjblock and adjblockTv alike.
#pragma once

#include <cstdint>

#include "block/skeleton.h"

// ---- Ports ----
enum AdjointPort : int_T { PORT_E = 0, PORT_X = 1, PORT_G = 2, PORT_U = 3 };

inline constexpr FixedPort kAdjointPorts[] = {
    {WIDTH_STATES, false},   // e: enters only the next state
    {WIDTH_STATES, true},    // x
    {WIDTH_CONTROLS, true},  // g
    {WIDTH_CONTROLS, true},  // u
};
inline constexpr int_T kAdjointPortCount = 4;
inline constexpr int_T kAdjointParameterCount = 13;

inline constexpr PartitionMessages kAdjointMessages = {
    "N must be a row vector.",
    "The sum of elements in N is not equal to the number of states.",
    "M must be a row vector.",
    "The sum of elements in M is not equal to the number of control inputs.",
    "Invalid subsytem index.",
    "Terminal conditions must be a row vector.",
    "Invalid number of terminal conditions.",
};

// ---- Dialog parameters beyond A and B (the skeleton reads those) ----
const mxArray* paramP(SimStruct* S);
const mxArray* paramR(SimStruct* S);
const mxArray* paramQ1x(SimStruct* S);
const mxArray* paramQ2x(SimStruct* S);
const mxArray* paramQ2u(SimStruct* S);

// ---- Checks ----
// The time-varying block holds P in another layout and never checks it.
enum RiccatiCheck { CHECK_RICCATI, SKIP_RICCATI };
// A, B, [P,] R, Q1x, Q2x, Q2u in that order; true when all pass.
bool checkAdjointMatrices(SimStruct* S, RiccatiCheck riccati);

// ---- Own blocks ----
const mxArray* ownA(SimStruct* S);  // A_ii, a table slot
const mxArray* ownB(SimStruct* S);  // B_ii, a table slot
// New diagonal blocks of subsystem i.
Matrix cutOwnR(SimStruct* S);
Matrix cutOwnQ2x(SimStruct* S);
Matrix cutOwnQ2u(SimStruct* S);

// ---- Blocks cut for one interaction term only ----
const mxArray* cutR(SimStruct* S, const CouplingTerm* term, bool* cutForTerm);    // R_ij
const mxArray* cutQ1x(SimStruct* S, const CouplingTerm* term, bool* cutForTerm);  // Q1x_ij

// ---- Vectors, each new ----
Matrix sumR(SimStruct* S);    // sum over j != i of R_ij u_j
Matrix sumQ1x(SimStruct* S);  // sum over j != i of Q1x_ij x_j
// z_i = sum A_ij x_j + sum B_ij u_j; an N_i x 1 zero with a single subsystem,
// so that it can still be a right factor.
Matrix interactionVector(SimStruct* S);
Matrix extraInputSlice(SimStruct* S);  // d_i
// q_i = Q2x_ii x_i.
Matrix ownStateTerm(SimStruct* S, const mxArray* q2xOwn);
// w_i = ((B_ii^T lambda_i + g_i) + sum R_ij u_j) - Q2u_ii u_i.
Matrix adjointW(SimStruct* S, const mxArray* bOwnT, const mxArray* q2uOwn);
