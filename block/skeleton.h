// The skeleton every block shares: partition arithmetic, the check kinds, the
// callback frames, slices, interaction sums and the PWork table.
//
// A block library defines one BlockDescriptor named blockDescriptor with what
// varies between blocks, and its callbacks call the skeleton's frames. All of
// it runs inside the host's callbacks, one at a time.
#pragma once

#include <cstdint>

#include "matrix/matrix_kernel.h"
#include "simstruc.h"

// How a fixed input port's width follows from the parameters.
enum PortWidth { WIDTH_STATES, WIDTH_CONTROLS, WIDTH_OWN_CONTROLS };

struct FixedPort {
    PortWidth width;
    bool directFeedThrough;
};

// The messages of the shared checks that each block words its own way.
struct PartitionMessages {
    const char* statesVector;    // N has more than one row
    const char* statesSum;       // N does not sum to n
    const char* controlsVector;  // M has more than one row
    const char* controlsSum;     // M does not sum to m
    const char* subsystemIndex;  // index outside 1 .. subsystemCount
    const char* conditionsVector;
    const char* conditionsCount;
};

// What one block library supplies to the frames below. The frames call the
// hooks from inside the host's callbacks, one call at a time; S is the block
// record, owned by the host. Two failure paths exist and never mix (see each
// hook): a check stores a literal with ssSetErrorStatus and returns false; a
// kernel fault goes through mexErrMsgTxt, which never returns, and the host
// reclaims what the callback created and did not store in PWork.
struct BlockDescriptor {
    int_T parameterCount;  // K
    int_T fixedPortCount;  // F
    const FixedPort* fixedPorts;
    bool optionalFeedThrough;  // of the extra input port and every optional port
    int_T tableSlots;          // c, the slots after the 2 * subsystemCount coupling blocks
    PartitionMessages messages;
    // Called by mdlInitializeSizes after the parameter count matched and before
    // the shared checks (N, M, index, conditions, optional inputs). Runs the
    // block's matrix checks (A, B, then its own) in order; the first that fails
    // stores its message and the hook returns false. Creates nothing, never
    // takes the error call.
    bool (*checkMatrices)(SimStruct* S);
    // Called by mdlInitializeConditions after the conditions are in the state
    // and the coupling blocks in slots 0 .. 2 nsub-1. Fills slots 2 nsub
    // onward, storing each as soon as it exists: the table (PWork) owns them
    // until mdlTerminate releases them. A kernel fault ends the callback
    // through the error call; the slots stored so far stay for mdlTerminate.
    void (*buildTable)(SimStruct* S);
    // Called by mdlOutputs before it writes either output port. Returns a new
    // M_i x 1 matrix that mdlOutputs releases; reads the state, the input ports
    // and the table, changes none of them. Faults: the error call.
    Matrix (*outputLaw)(SimStruct* S);
    // Called by mdlUpdate before it writes the state. Returns a new N_i x 1
    // matrix, the next state before the optional inputs, that mdlUpdate
    // releases; reads as the output law does. Faults: the error call.
    Matrix (*updateLaw)(SimStruct* S);
};

// Defined by each block library.
extern const BlockDescriptor blockDescriptor;

enum Partition { PARTITION_N, PARTITION_M };

// Truncates v toward zero into *out. False (and *out untouched) for NaN, an
// infinity or a value outside the 32-bit range: the one place where a double
// becomes an integer.
bool truncateToInt32(double v, std::int32_t* out);

// ---- Dialog parameters shared by every block (the last six) ----
const mxArray* paramA(SimStruct* S);
const mxArray* paramB(SimStruct* S);
const mxArray* paramN(SimStruct* S);
const mxArray* paramM(SimStruct* S);
const mxArray* paramSubsystemIndex(SimStruct* S);
const mxArray* paramConditions(SimStruct* S);
const mxArray* paramOptionalInputs(SimStruct* S);
const mxArray* paramExtraInputSwitch(SimStruct* S);

// ---- Partition arithmetic (valid after the checks pass) ----
std::int32_t stateCount(SimStruct* S);    // n = rows(A)
std::int32_t controlCount(SimStruct* S);  // m = cols(B)
std::int32_t subsystemCount(SimStruct* S);
std::int32_t subsystemIndex(SimStruct* S);
std::int32_t partitionEntry(SimStruct* S, Partition partition, std::int32_t j);
std::int32_t stateOffset(SimStruct* S, std::int32_t j);
std::int32_t controlOffset(SimStruct* S, std::int32_t j);
std::int32_t ownStates(SimStruct* S);           // N_i
std::int32_t ownControls(SimStruct* S);         // M_i
std::int32_t optionalInputCount(SimStruct* S);  // K_opt
bool extraInputOn(SimStruct* S);
std::int32_t extraInputPort(SimStruct* S);     // F
std::int32_t firstOptionalPort(SimStruct* S);  // F + s

// ---- Check kinds: each returns true when it passes, else stores msg ----
// Whether a block's matrix checks include P: the time-varying blocks hold P
// in another layout and never check it.
enum RiccatiCheck { CHECK_RICCATI, SKIP_RICCATI };
bool checkSquare(SimStruct* S, const mxArray* X, const char* msg);
bool checkRows(SimStruct* S, const mxArray* X, std::int32_t expected, const char* msg);
// The shared checks after the block's matrices: N, M, index, conditions,
// optional input count, in that order.
bool checkSharedParameters(SimStruct* S);

// ---- Table ----
const mxArray* tableSlot(SimStruct* S, std::int32_t k);
// Takes over value, moved next to the tables kept before it; returns the slot.
const mxArray* storeTableSlot(SimStruct* S, std::int32_t k, Matrix value);
const mxArray* couplingA(SimStruct* S, std::int32_t j);  // slot j: A_ij
const mxArray* couplingB(SimStruct* S, std::int32_t j);  // slot nsub + j: B_ij
const mxArray* ownA(SimStruct* S);                       // A_ii
const mxArray* ownB(SimStruct* S);                       // B_ii
std::int32_t firstBlockSlot(SimStruct* S);               // 2 * nsub
// A block's own slot k, counted from 2 * nsub: read it, or store into it.
const mxArray* blockSlot(SimStruct* S, std::int32_t k);
void storeBlockSlot(SimStruct* S, std::int32_t k, Matrix value);

// New diagonal blocks of subsystem i: X_ii of a state-sized (n x n) or a
// control-sized (m x m) matrix.
Matrix ownStateBlock(SimStruct* S, const mxArray* X);
Matrix ownControlBlock(SimStruct* S, const mxArray* X);

// ---- Vectors ----
// Subsystem j's slice of input port `port` as a new column.
Matrix gatherSlice(SimStruct* S, int_T port, Partition partition, std::int32_t j);
// Input port `port` from element 0, `count` elements, as a new column.
Matrix gatherPort(SimStruct* S, int_T port, std::int32_t count);
// A copy of the discrete state as a new column.
Matrix stateColumn(SimStruct* S);
// d_i: subsystem i's slice of the extra input port (the switch must be on).
Matrix extraInputSlice(SimStruct* S);
// matAddInto(a, extraInputSlice(S)), the slice read in place.
Matrix addExtraInputInto(SimStruct* S, Matrix a);
// matMultiply(a, gatherSlice(...)) and matAddInto(a, gatherSlice(...)), and
// matMultiply(a, stateColumn(S)): the same bits and faults, the slice or the
// state read where it is instead of copied.
Matrix multiplySliceOf(SimStruct* S, const mxArray* a, int_T port, Partition partition, std::int32_t j);
Matrix addSliceInto(SimStruct* S, Matrix a, int_T port, Partition partition, std::int32_t j);
Matrix multiplyState(SimStruct* S, const mxArray* a);

// Where the G_j of one interaction sum lie: the whole table slot
// firstSlot + j (A_ij or B_ij), or, when `parameter` is set, the block of
// that dialog parameter at (offset of i, offset of j), entry i x entry j of
// the port's partition, read in place as matSubmatrix would cut it.
struct Couplings {
    const mxArray* parameter;
    std::int32_t firstSlot;
};
typedef Couplings (*CouplingGetter)(SimStruct* S);
Couplings couplingSlotA(SimStruct* S);
Couplings couplingSlotB(SimStruct* S);
Couplings couplingCut(const mxArray* parameter);
// Sum over j != i, j ascending, of G_j * slice j of `port`, from a 1 x 1 zero.
Matrix interactionSum(SimStruct* S, CouplingGetter coupling, int_T port, Partition partition);

// P_i(t) of the time-varying blocks: the N_i x N_i block of P at row 0,
// column 2k, k the current time truncated toward zero (two columns per sample
// whatever N_i). A time with no 32-bit truncation, or whose column 2k does
// not fit, lies outside P: "Submatrix borders exceed matrix dimensions.".
Matrix riccatiBlockNow(SimStruct* S, const mxArray* P);

// A new rows x cols matrix of zeros, and the n x n identity.
Matrix zeroMatrix(std::int32_t rows, std::int32_t cols);
Matrix identityMatrix(std::int32_t n);

// A zero matrix for a table slot, never to be written: its elements are the
// ones every such matrix shares, so that a hit over many blocks finds them in
// the cache.
Matrix tableZeroMatrix(std::int32_t rows, std::int32_t cols);

// ---- Callback frames ----
void skeletonInitializeSizes(SimStruct* S);
void skeletonInitializeSampleTimes(SimStruct* S);
void skeletonInitializeConditions(SimStruct* S);
void skeletonOutputs(SimStruct* S);
void skeletonUpdate(SimStruct* S);
void skeletonTerminate(SimStruct* S);
