#include "block/skeleton.h"

#include <cmath>
#include <limits>

// ---------------------------------------------------------------- conversions

bool truncateToInt32(double v, std::int32_t* out)
{
    // Compare before converting: a cast of NaN or of a value outside the range
    // is undefined behaviour.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

namespace {

// For values the checks have already proven convertible.
std::int32_t truncated(double v)
{
    std::int32_t out = 0;
    truncateToInt32(v, &out);
    return out;
}

const double* elements(const mxArray* X)
{
    return mxGetPr(X);
}

int_T sharedParam(int_T fromEnd)
{
    return blockDescriptor.parameterCount - fromEnd;
}

const mxArray* partitionParam(SimStruct* S, Partition partition)
{
    return partition == PARTITION_N ? paramN(S) : paramM(S);
}

// Running truncated sum of the first `count` entries, as the offsets are formed.
std::int32_t runningSum(const mxArray* X, std::int32_t count)
{
    const double* x = elements(X);
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < count; ++k) s = truncated(x[k] + s);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- parameters

const mxArray* paramA(SimStruct* S)
{
    return ssGetSFcnParam(S, 0);
}

const mxArray* paramB(SimStruct* S)
{
    return ssGetSFcnParam(S, 1);
}

const mxArray* paramN(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(6));
}

const mxArray* paramM(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(5));
}

const mxArray* paramSubsystemIndex(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(4));
}

const mxArray* paramConditions(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(3));
}

const mxArray* paramOptionalInputs(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(2));
}

const mxArray* paramExtraInputSwitch(SimStruct* S)
{
    return ssGetSFcnParam(S, sharedParam(1));
}

// ---------------------------------------------------------------- partition arithmetic

std::int32_t stateCount(SimStruct* S)
{
    return matRows(paramA(S));
}

std::int32_t controlCount(SimStruct* S)
{
    return matCols(paramB(S));
}

std::int32_t subsystemCount(SimStruct* S)
{
    return matCols(paramN(S));
}

std::int32_t subsystemIndex(SimStruct* S)
{
    return truncated(mxGetScalar(paramSubsystemIndex(S)) - 1.0);
}

std::int32_t partitionEntry(SimStruct* S, Partition partition, std::int32_t j)
{
    return truncated(elements(partitionParam(S, partition))[j]);
}

std::int32_t stateOffset(SimStruct* S, std::int32_t j)
{
    return runningSum(paramN(S), j);
}

std::int32_t controlOffset(SimStruct* S, std::int32_t j)
{
    return runningSum(paramM(S), j);
}

std::int32_t ownStates(SimStruct* S)
{
    return partitionEntry(S, PARTITION_N, subsystemIndex(S));
}

std::int32_t ownControls(SimStruct* S)
{
    return partitionEntry(S, PARTITION_M, subsystemIndex(S));
}

std::int32_t optionalInputCount(SimStruct* S)
{
    return truncated(mxGetScalar(paramOptionalInputs(S)));
}

bool extraInputOn(SimStruct* S)
{
    return mxGetScalar(paramExtraInputSwitch(S)) == 1.0;
}

std::int32_t extraInputPort(SimStruct*)
{
    return blockDescriptor.fixedPortCount;
}

std::int32_t firstOptionalPort(SimStruct* S)
{
    return blockDescriptor.fixedPortCount + (extraInputOn(S) ? 1 : 0);
}

// ---------------------------------------------------------------- checks

namespace {

bool fail(SimStruct* S, const char* msg)
{
    ssSetErrorStatus(S, msg);
    return false;
}

// True when some entry is a whole number below zero once truncated.
bool hasNegativeEntry(const mxArray* X)
{
    const double* x = elements(X);
    const std::size_t n = mxGetN(X);
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t v = 0;
        if (truncateToInt32(x[k], &v) && v < 0) return true;
    }
    return false;
}

// The running truncated sum of every entry equals total, each step converts,
// and every slice [offset(j), offset(j) + entry j) lies inside 0 .. total.
bool partitionSumMatches(const mxArray* X, std::int32_t total)
{
    const double* x = elements(X);
    const std::int32_t count = matCols(X);
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        std::int32_t entry = 0;
        std::int32_t next = 0;
        if (!truncateToInt32(x[k], &entry) || !truncateToInt32(x[k] + s, &next)) return false;
        if (std::int64_t{s} + entry > total) return false;
        s = next;
    }
    return s == total;
}

bool checkPartition(SimStruct* S, const mxArray* X, std::int32_t total, std::int32_t minEntries, const char* vectorMsg,
                    const char* sumMsg)
{
    if (mxGetM(X) != 1) return fail(S, vectorMsg);
    if (matCols(X) < minEntries) return fail(S, vectorMsg);
    if (hasNegativeEntry(X)) return fail(S, vectorMsg);
    if (!partitionSumMatches(X, total)) return fail(S, sumMsg);
    return true;
}

bool checkStatePartition(SimStruct* S)
{
    const PartitionMessages& m = blockDescriptor.messages;
    return checkPartition(S, paramN(S), stateCount(S), 0, m.statesVector, m.statesSum);
}

bool checkControlPartition(SimStruct* S)
{
    const PartitionMessages& m = blockDescriptor.messages;
    return checkPartition(S, paramM(S), controlCount(S), subsystemCount(S), m.controlsVector, m.controlsSum);
}

bool checkSubsystemIndex(SimStruct* S)
{
    std::int32_t i = 0;
    if (!truncateToInt32(mxGetScalar(paramSubsystemIndex(S)) - 1.0, &i) || i < 0 || i >= subsystemCount(S)) {
        return fail(S, blockDescriptor.messages.subsystemIndex);
    }
    return true;
}

bool checkConditions(SimStruct* S)
{
    const mxArray* X = paramConditions(S);
    if (mxGetM(X) != 1) return fail(S, blockDescriptor.messages.conditionsVector);
    if (matCols(X) != ownStates(S)) return fail(S, blockDescriptor.messages.conditionsCount);
    return true;
}

bool checkOptionalInputs(SimStruct* S)
{
    const mxArray* X = paramOptionalInputs(S);
    if (mxGetN(X) > 1 || mxGetM(X) > 1) return fail(S, "Optional inputs parameter must be a scalar.");
    std::int32_t count = 0;
    const double v = mxGetScalar(X);
    if (v < 0.0 || !truncateToInt32(v, &count)) return fail(S, "Optional inputs parameter must be positive or zero.");
    return true;
}

}  // namespace

bool checkSquare(SimStruct* S, const mxArray* X, const char* msg)
{
    if (mxGetM(X) != mxGetN(X)) return fail(S, msg);
    return true;
}

bool checkRows(SimStruct* S, const mxArray* X, std::int32_t expected, const char* msg)
{
    if (matRows(X) != expected) return fail(S, msg);
    return true;
}

bool checkSharedParameters(SimStruct* S)
{
    return checkStatePartition(S) && checkControlPartition(S) && checkSubsystemIndex(S) && checkConditions(S) &&
           checkOptionalInputs(S);
}

// ---------------------------------------------------------------- table

const mxArray* tableSlot(SimStruct* S, std::int32_t k)
{
    return static_cast<const mxArray*>(ssGetPWork(S)[k]);
}

void storeTableSlot(SimStruct* S, std::int32_t k, Matrix value)
{
    ssGetPWork(S)[k] = value;
}

const mxArray* couplingA(SimStruct* S, std::int32_t j)
{
    return tableSlot(S, j);
}

const mxArray* couplingB(SimStruct* S, std::int32_t j)
{
    return tableSlot(S, subsystemCount(S) + j);
}

const mxArray* ownA(SimStruct* S)
{
    return couplingA(S, subsystemIndex(S));
}

const mxArray* ownB(SimStruct* S)
{
    return couplingB(S, subsystemIndex(S));
}

std::int32_t firstBlockSlot(SimStruct* S)
{
    return 2 * subsystemCount(S);
}

const mxArray* blockSlot(SimStruct* S, std::int32_t k)
{
    return tableSlot(S, firstBlockSlot(S) + k);
}

void storeBlockSlot(SimStruct* S, std::int32_t k, Matrix value)
{
    storeTableSlot(S, firstBlockSlot(S) + k, value);
}

Matrix ownStateBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = stateOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownStates(S), ownStates(S));
}

Matrix ownControlBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = controlOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownControls(S), ownControls(S));
}

namespace {

// Slots 0 .. nsub-1 get A_ij, then nsub .. 2 nsub-1 get B_ij, j ascending;
// each stored at once so that a fault leaves the earlier ones to mdlTerminate.
void buildCouplingBlocks(SimStruct* S)
{
    const std::int32_t nsub = subsystemCount(S);
    const std::int32_t i = subsystemIndex(S);
    const std::int32_t rowOffset = stateOffset(S, i);
    const std::int32_t rows = ownStates(S);
    std::int32_t colOffset = 0;
    for (std::int32_t j = 0; j < nsub; ++j) {
        storeTableSlot(S, j, matSubmatrix(paramA(S), rowOffset, colOffset, rows, partitionEntry(S, PARTITION_N, j)));
        colOffset = truncated(elements(paramN(S))[j] + colOffset);
    }
    colOffset = 0;
    for (std::int32_t j = 0; j < nsub; ++j) {
        storeTableSlot(S, nsub + j,
                       matSubmatrix(paramB(S), rowOffset, colOffset, rows, partitionEntry(S, PARTITION_M, j)));
        colOffset = truncated(elements(paramM(S))[j] + colOffset);
    }
}

void releaseTable(SimStruct* S)
{
    void** slots = ssGetPWork(S);
    const int_T count = ssGetNumPWork(S);
    for (int_T k = 0; k < count; ++k) {
        mxDestroyArray(static_cast<mxArray*>(slots[k]));
        slots[k] = nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- vectors

namespace {

Matrix gatherFrom(InputRealPtrsType ptrs, std::int32_t offset, std::int32_t count)
{
    Matrix slice = mxCreateDoubleMatrix(static_cast<std::size_t>(count), 1, mxREAL);
    double* out = mxGetPr(slice);
    for (std::int32_t e = 0; e < count; ++e) out[e] = *ptrs[offset + e];
    return slice;
}

Matrix gatherAt(SimStruct* S, int_T port, std::int32_t offset, std::int32_t count)
{
    return gatherFrom(ssGetInputPortRealSignalPtrs(S, port), offset, count);
}

}  // namespace

Matrix gatherSlice(SimStruct* S, int_T port, Partition partition, std::int32_t j)
{
    const std::int32_t offset = partition == PARTITION_N ? stateOffset(S, j) : controlOffset(S, j);
    return gatherAt(S, port, offset, partitionEntry(S, partition, j));
}

Matrix gatherPort(SimStruct* S, int_T port, std::int32_t count)
{
    return gatherAt(S, port, 0, count);
}

Matrix extraInputSlice(SimStruct* S)
{
    return gatherSlice(S, extraInputPort(S), PARTITION_N, subsystemIndex(S));
}

Matrix stateColumn(SimStruct* S)
{
    const int_T n = ssGetNumDiscStates(S);
    Matrix x = mxCreateDoubleMatrix(static_cast<std::size_t>(n), 1, mxREAL);
    const real_T* states = ssGetRealDiscStates(S);
    double* out = mxGetPr(x);
    for (int_T e = 0; e < n; ++e) out[e] = states[e];
    return x;
}

Couplings couplingSlotA(SimStruct*)
{
    return Couplings{nullptr, 0};
}

Couplings couplingSlotB(SimStruct* S)
{
    return Couplings{nullptr, subsystemCount(S)};
}

Couplings couplingCut(const mxArray* parameter)
{
    return Couplings{parameter, 0};
}

Matrix interactionSum(SimStruct* S, CouplingGetter coupling, int_T port, Partition partition)
{
    const std::int32_t nsub = subsystemCount(S);
    const std::int32_t i = subsystemIndex(S);
    const double* entries = elements(partitionParam(S, partition));
    const std::int32_t ownOffset = runningSum(partitionParam(S, partition), i);
    const std::int32_t ownSize = truncated(entries[i]);
    // Fetched once: neither the slots, the parameter nor the port's pointers
    // move within a callback.
    const Couplings g = coupling(S);
    void* const* slots = ssGetPWork(S);
    InputRealPtrsType ptrs = ssGetInputPortRealSignalPtrs(S, port);
    // Null until the first term: it stands for the 1 x 1 zero start.
    Matrix acc = nullptr;
    // The offset runs along with j: the same truncated sums as stateOffset(j),
    // without summing again for every slice.
    std::int32_t offset = 0;
    for (std::int32_t j = 0; j < nsub; ++j) {
        if (j != i) {
            const std::int32_t size = truncated(entries[j]);
            // acc + G_j * slice j in one kernel call: no slice, cut or product is made.
            acc =
                g.parameter == nullptr
                    ? matAddProductOfSlice(acc, static_cast<const mxArray*>(slots[g.firstSlot + j]), ptrs, offset, size)
                    : matAddProductOfBlock(acc, g.parameter, ownOffset, offset, ownSize, size, ptrs, offset, size);
        }
        offset = truncated(entries[j] + offset);
    }
    return acc != nullptr ? acc : zeroMatrix(1, 1);
}

Matrix riccatiBlockNow(SimStruct* S, const mxArray* P)
{
    const char* const outside = "Submatrix borders exceed matrix dimensions.";
    std::int32_t k = 0;
    if (!truncateToInt32(ssGetT(S), &k)) mexErrMsgTxt(outside);
    const std::int64_t column = 2 * std::int64_t{k};
    if (column > std::numeric_limits<std::int32_t>::max() || column < std::numeric_limits<std::int32_t>::min()) {
        mexErrMsgTxt(outside);
    }
    return matSubmatrix(P, 0, static_cast<std::int32_t>(column), ownStates(S), ownStates(S));
}

Matrix zeroMatrix(std::int32_t rows, std::int32_t cols)
{
    Matrix z = mxCreateDoubleMatrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), mxREAL);
    double* p = mxGetPr(z);
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < n; ++k) p[k] = 0.0;
    return z;
}

Matrix identityMatrix(std::int32_t n)
{
    Matrix id = zeroMatrix(n, n);
    double* p = mxGetPr(id);
    for (std::int32_t k = 0; k < n; ++k) p[k + n * k] = 1.0;
    return id;
}

// ---------------------------------------------------------------- callback frames

void skeletonInitializeSizes(SimStruct* S)
{
    const BlockDescriptor& d = blockDescriptor;
    ssSetNumSFcnParams(S, d.parameterCount);
    if (ssGetSFcnParamsCount(S) != d.parameterCount) return;
    if (!d.checkMatrices(S) || !checkSharedParameters(S)) return;

    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, ownStates(S));

    const std::int32_t extra = extraInputOn(S) ? 1 : 0;
    const std::int32_t optional = optionalInputCount(S);
    const std::int64_t ports = std::int64_t{d.fixedPortCount} + extra + optional;
    // A count past int_T cannot be declared; passing -1 makes the host refuse it.
    if (!ssSetNumInputPorts(S, ports > std::numeric_limits<int_T>::max() ? -1 : static_cast<int_T>(ports))) return;

    for (int_T p = 0; p < d.fixedPortCount; ++p) {
        const PortWidth w = d.fixedPorts[p].width;
        ssSetInputPortWidth(S, p,
                            w == WIDTH_STATES     ? stateCount(S)
                            : w == WIDTH_CONTROLS ? controlCount(S)
                                                  : ownControls(S));
    }
    if (extra) ssSetInputPortWidth(S, extraInputPort(S), stateCount(S));
    const std::int32_t first = firstOptionalPort(S);
    for (std::int32_t k = 0; k < optional; ++k) ssSetInputPortWidth(S, first + k, ssGetNumDiscStates(S));

    for (int_T p = 0; p < d.fixedPortCount; ++p) {
        ssSetInputPortDirectFeedThrough(S, p, d.fixedPorts[p].directFeedThrough ? 1 : 0);
    }
    const int_T feed = d.optionalFeedThrough ? 1 : 0;
    if (extra) ssSetInputPortDirectFeedThrough(S, extraInputPort(S), feed);
    for (std::int32_t k = 0; k < optional; ++k) ssSetInputPortDirectFeedThrough(S, first + k, feed);

    if (!ssSetNumOutputPorts(S, 2)) return;
    ssSetOutputPortWidth(S, 0, ownStates(S));
    ssSetOutputPortWidth(S, 1, ownControls(S));

    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 2 * subsystemCount(S) + d.tableSlots);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, 2);
}

void skeletonInitializeSampleTimes(SimStruct* S)
{
    ssSetSampleTime(S, 0, 1.0);
    ssSetOffsetTime(S, 0, 0.0);
}

void skeletonInitializeConditions(SimStruct* S)
{
    // A second call in one run must not lose the first table.
    releaseTable(S);
    const int_T n = ssGetNumDiscStates(S);
    real_T* x = ssGetRealDiscStates(S);
    const double* conditions = elements(paramConditions(S));
    for (int_T e = 0; e < n; ++e) x[e] = conditions[e];
    buildCouplingBlocks(S);
    blockDescriptor.buildTable(S);
}

void skeletonOutputs(SimStruct* S)
{
    Matrix law = blockDescriptor.outputLaw(S);
    const int_T n = ssGetNumDiscStates(S);
    const real_T* x = ssGetRealDiscStates(S);
    real_T* y0 = ssGetOutputPortRealSignal(S, 0);
    for (int_T e = 0; e < n; ++e) y0[e] = x[e];
    const std::int32_t m = ownControls(S);
    real_T* y1 = ssGetOutputPortRealSignal(S, 1);
    const double* l = mxGetPr(law);
    for (std::int32_t e = 0; e < m; ++e) y1[e] = l[e];
    mxDestroyArray(law);
}

void skeletonUpdate(SimStruct* S)
{
    Matrix next = blockDescriptor.updateLaw(S);
    const int_T n = ssGetNumDiscStates(S);
    real_T* x = ssGetRealDiscStates(S);
    const double* v = mxGetPr(next);
    const std::int32_t first = firstOptionalPort(S);
    const std::int32_t optional = optionalInputCount(S);
    for (int_T e = 0; e < n; ++e) x[e] = v[e];
    // Port by port: for each element the same additions in the same order.
    for (std::int32_t k = 0; k < optional; ++k) {
        InputRealPtrsType in = ssGetInputPortRealSignalPtrs(S, first + k);
        for (int_T e = 0; e < n; ++e) x[e] += *in[e];
    }
    mxDestroyArray(next);
}

void skeletonTerminate(SimStruct* S)
{
    releaseTable(S);
}
