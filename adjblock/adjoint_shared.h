// What the two adjoint blocks share: the dialog parameters and their checks,
// the fixed ports, both slot maps, and the parts of the laws that both group
// the same way (the vectors z_i, w_i and q_i, the bracket of the Theta term,
// the output law given S_i and B_ii^T P). Built once, linked into adjblock and
// adjblockTv alike.
#pragma once

#include <cstdint>

#include "block/skeleton.h"

// ---- Parameters and ports ----
inline constexpr int_T kAdjointParameterCount = 13;

enum AdjointPort : int_T { PORT_E = 0, PORT_X = 1, PORT_G = 2, PORT_U = 3 };

inline constexpr FixedPort kAdjointPorts[] = {
    {WIDTH_STATES, false},   // e: enters only the next state
    {WIDTH_STATES, true},    // x
    {WIDTH_CONTROLS, true},  // g
    {WIDTH_CONTROLS, true},  // u
};
inline constexpr int_T kAdjointPortCount = 4;

inline constexpr PartitionMessages kAdjointMessages = {
    "N must be a row vector.",
    "The sum of elements in N is not equal to the number of states.",
    "M must be a row vector.",
    "The sum of elements in M is not equal to the number of control inputs.",
    "Invalid subsytem index.",
    "Terminal conditions must be a row vector.",
    "Invalid number of terminal conditions.",
};

// ---- Table slots, counted from 2 * nsub (blockSlot) ----
// adjblock: everything that depends only on the parameters.
enum AdjointSlot : std::int32_t {
    SLOT_P,
    SLOT_R,
    SLOT_Q2X,
    SLOT_Q2U,
    SLOT_S,
    SLOT_IDENTITY,
    SLOT_ZERO,
    SLOT_A_T,
    SLOT_B_T,
    SLOT_B_T_P,
    SLOT_PHI,
    SLOT_GAMMA,
    SLOT_THETA,
    SLOT_COUNT
};
// adjblockTv: only what does not depend on P, renumbered.
enum AdjointTvSlot : std::int32_t {
    TV_SLOT_R,
    TV_SLOT_Q2X,
    TV_SLOT_Q2U,
    TV_SLOT_A_T,
    TV_SLOT_B_T,
    TV_SLOT_IDENTITY,
    TV_SLOT_ZERO,
    TV_SLOT_COUNT
};

// The descriptor of either block: the values they share and its own hooks.
constexpr BlockDescriptor adjointDescriptor(int_T tableSlots, bool (*checkMatrices)(SimStruct*),
                                            void (*buildTable)(SimStruct*), Matrix (*outputLaw)(SimStruct*),
                                            Matrix (*updateLaw)(SimStruct*))
{
    return {kAdjointParameterCount, kAdjointPortCount, kAdjointPorts, true,      tableSlots,
            kAdjointMessages,       checkMatrices,     buildTable,    outputLaw, updateLaw};
}

// ---- Dialog parameters beyond A and B (the skeleton reads those) ----
const mxArray* paramP(SimStruct* S);
const mxArray* paramR(SimStruct* S);
const mxArray* paramQ1x(SimStruct* S);
const mxArray* paramQ2x(SimStruct* S);
const mxArray* paramQ2u(SimStruct* S);

// ---- Checks ----
// A, B, [P,] R, Q1x, Q2x, Q2u in that order; true when all pass.
bool checkAdjointMatrices(SimStruct* S, RiccatiCheck riccati);

// ---- Law parts, each result new ----
// The operands of the update law that both blocks gather, in this order:
// sum R, sum Q1x, e_i, g_i, q_i = Q2x_ii x_i, lambda_i, u_i, z_i, d_i.
struct AdjointTerms {
    Matrix sumR;    // sum over j != i of R_ij u_j
    Matrix sumQ1x;  // sum over j != i of Q1x_ij x_j
    Matrix g, q;    // e_i, lambda_i and u_i are read in place where they are used
    Matrix z;       // sum A_ij x_j + sum B_ij u_j; an N_i x 1 zero with a single subsystem
    Matrix d;       // null with the extra input switch off
};
AdjointTerms gatherAdjointTerms(SimStruct* S, const mxArray* q2xOwn);
void releaseAdjointTerms(AdjointTerms& terms);
// gain a_i, where a_i = z_i + d_i with the switch on and z_i with it off.
Matrix timesA(const AdjointTerms& terms, const mxArray* gain);
// (Q2u_ii u_i - g_i) - sum R
Matrix controlBracket(SimStruct* S, const AdjointTerms& terms, const mxArray* q2uOwn);
// ((x - q_i) + e_i) + sum Q1x; releases x once it is used, as the laws do.
Matrix withStateTerms(SimStruct* S, const AdjointTerms& terms, Matrix x);

// y_i = (-S_i) w_i + (-S_i) (btp a_i), with w_i = ((B_ii^T lambda_i + g_i) +
// sum R) - Q2u_ii u_i; inverse is S_i, btp is B_ii^T P, zero is Z_i.
Matrix adjointOutput(SimStruct* S, const mxArray* inverse, const mxArray* btp, const mxArray* bt, const mxArray* q2uOwn,
                     const mxArray* zero);
