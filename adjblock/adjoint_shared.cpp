#include "adjblock/adjoint_shared.h"

// ---------------------------------------------------------------- parameters

const mxArray* paramP(SimStruct* S)
{
    return ssGetSFcnParam(S, 2);
}

const mxArray* paramR(SimStruct* S)
{
    return ssGetSFcnParam(S, 3);
}

const mxArray* paramQ1x(SimStruct* S)
{
    return ssGetSFcnParam(S, 4);
}

const mxArray* paramQ2x(SimStruct* S)
{
    return ssGetSFcnParam(S, 5);
}

const mxArray* paramQ2u(SimStruct* S)
{
    return ssGetSFcnParam(S, 6);
}

// ---------------------------------------------------------------- checks

namespace {

bool checkStatesMatrix(SimStruct* S)
{
    return checkSquare(S, paramA(S), "States matrix A must be square.");
}

bool checkControlMatrix(SimStruct* S)
{
    return checkRows(S, paramB(S), stateCount(S), "The M-dimension of matrix B is invalid.");
}

bool checkRiccatiMatrix(SimStruct* S)
{
    return checkSquare(S, paramP(S), "Riccati equotion solution matrix P must be square.") &&
           checkRows(S, paramP(S), stateCount(S), "Riccati equotion solution matrix P dimensions are invalid.");
}

bool checkCriterionR(SimStruct* S)
{
    return checkSquare(S, paramR(S), "Criterion matrix R must be square.") &&
           checkRows(S, paramR(S), controlCount(S), "Criterion matrix R dimensions are invalid");
}

bool checkCriterionQ1x(SimStruct* S)
{
    return checkSquare(S, paramQ1x(S), "Criterion matrix Q1x must be square.") &&
           checkRows(S, paramQ1x(S), stateCount(S), "Criterion matrix Q1x dimensions are invalid.");
}

bool checkCriterionQ2x(SimStruct* S)
{
    return checkSquare(S, paramQ2x(S), "Criterion matrix Q2x must be square.") &&
           checkRows(S, paramQ2x(S), stateCount(S), "Criterion matrix Q2x dimensions are invalid.");
}

bool checkCriterionQ2u(SimStruct* S)
{
    return checkSquare(S, paramQ2u(S), "Criterion matrix Q2u must be square.") &&
           checkRows(S, paramQ2u(S), controlCount(S), "Criterion matrix Q2u dimensions are invalid.");
}

}  // namespace

bool checkAdjointMatrices(SimStruct* S, RiccatiCheck riccati)
{
    return checkStatesMatrix(S) && checkControlMatrix(S) && (riccati == SKIP_RICCATI || checkRiccatiMatrix(S)) &&
           checkCriterionR(S) && checkCriterionQ1x(S) && checkCriterionQ2x(S) && checkCriterionQ2u(S);
}

// ---------------------------------------------------------------- own blocks

const mxArray* ownA(SimStruct* S)
{
    return couplingA(S, subsystemIndex(S));
}

const mxArray* ownB(SimStruct* S)
{
    return couplingB(S, subsystemIndex(S));
}

namespace {

Matrix cutStateBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = stateOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownStates(S), ownStates(S));
}

Matrix cutControlBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t o = controlOffset(S, subsystemIndex(S));
    return matSubmatrix(X, o, o, ownControls(S), ownControls(S));
}

}  // namespace

Matrix cutOwnR(SimStruct* S)
{
    return cutControlBlock(S, paramR(S));
}

Matrix cutOwnQ2x(SimStruct* S)
{
    return cutStateBlock(S, paramQ2x(S));
}

Matrix cutOwnQ2u(SimStruct* S)
{
    return cutControlBlock(S, paramQ2u(S));
}

// ---------------------------------------------------------------- per-term blocks

const mxArray* cutR(SimStruct* S, const CouplingTerm* term, bool* cutForTerm)
{
    *cutForTerm = true;
    return matSubmatrix(paramR(S), term->ownOffset, term->offset, term->ownSize, term->size);
}

const mxArray* cutQ1x(SimStruct* S, const CouplingTerm* term, bool* cutForTerm)
{
    *cutForTerm = true;
    return matSubmatrix(paramQ1x(S), term->ownOffset, term->offset, term->ownSize, term->size);
}

// ---------------------------------------------------------------- vectors

Matrix sumR(SimStruct* S)
{
    return interactionSum(S, cutR, PORT_U, PARTITION_M);
}

Matrix sumQ1x(SimStruct* S)
{
    return interactionSum(S, cutQ1x, PORT_X, PARTITION_N);
}

Matrix interactionVector(SimStruct* S)
{
    // The sums would be the 1 x 1 zero, which no product accepts when N_i > 1.
    if (subsystemCount(S) == 1) return zeroMatrix(ownStates(S), 1);
    Matrix sumA = interactionSum(S, couplingSlotA, PORT_X, PARTITION_N);
    Matrix sumB = interactionSum(S, couplingSlotB, PORT_U, PARTITION_M);
    Matrix z = matAdd(sumA, sumB);
    mxDestroyArray(sumA);
    mxDestroyArray(sumB);
    return z;
}

Matrix extraInputSlice(SimStruct* S)
{
    return gatherSlice(S, extraInputPort(S), PARTITION_N, subsystemIndex(S));
}

Matrix ownStateTerm(SimStruct* S, const mxArray* q2xOwn)
{
    Matrix x = gatherSlice(S, PORT_X, PARTITION_N, subsystemIndex(S));
    Matrix q = matMultiply(q2xOwn, x);
    mxDestroyArray(x);
    return q;
}

Matrix adjointW(SimStruct* S, const mxArray* bOwnT, const mxArray* q2uOwn)
{
    const std::int32_t i = subsystemIndex(S);
    Matrix lambda = stateColumn(S);
    Matrix g = gatherSlice(S, PORT_G, PARTITION_M, i);
    Matrix u = gatherSlice(S, PORT_U, PARTITION_M, i);
    Matrix sum = sumR(S);

    Matrix t1 = matMultiply(bOwnT, lambda);
    Matrix t2 = matAdd(t1, g);
    mxDestroyArray(t1);
    Matrix t3 = matAdd(t2, sum);
    mxDestroyArray(t2);
    Matrix t4 = matMultiply(q2uOwn, u);
    Matrix w = matSubtract(t3, t4);
    mxDestroyArray(t3);
    mxDestroyArray(t4);

    mxDestroyArray(lambda);
    mxDestroyArray(g);
    mxDestroyArray(u);
    mxDestroyArray(sum);
    return w;
}
