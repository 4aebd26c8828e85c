#include "stateblock/state_shared.h"

namespace {

enum SharedSlot { kSlotRii = 1, kSlotQ2uii = 2 };

// The diagonal block of subsystem i of a control-by-control matrix.
Matrix ownControlBlock(SimStruct* S, const mxArray* X)
{
    const std::int32_t i = subsystemIndex(S);
    const std::int32_t offset = controlOffset(S, i);
    const std::int32_t size = ownControls(S);
    return matSubmatrix(X, offset, offset, size, size);
}

}  // namespace

// ---------------------------------------------------------------- parameters

const mxArray* paramP(SimStruct* S)
{
    return ssGetSFcnParam(S, 2);
}

const mxArray* paramR(SimStruct* S)
{
    return ssGetSFcnParam(S, 3);
}

const mxArray* paramQ2ui(SimStruct* S)
{
    return ssGetSFcnParam(S, 4);
}

// ---------------------------------------------------------------- checks

bool checkA(SimStruct* S)
{
    return checkSquare(S, paramA(S), "Matrix A must be square.");
}

bool checkB(SimStruct* S)
{
    return checkRows(S, paramB(S), stateCount(S), "Matrix B dimensions are invalid.");
}

bool checkP(SimStruct* S)
{
    return checkSquare(S, paramP(S), "Matrix P must be square.") &&
           checkRows(S, paramP(S), stateCount(S), "Matrix P dimensions are invalid.");
}

bool checkR(SimStruct* S)
{
    return checkSquare(S, paramR(S), "Matrix R must be square.") &&
           checkRows(S, paramR(S), controlCount(S), "Matrix R dimensions are invalid.");
}

bool checkQ2ui(SimStruct* S)
{
    return checkSquare(S, paramQ2ui(S), "Criterion matrix Q2ui must be square.") &&
           checkRows(S, paramQ2ui(S), controlCount(S), "Criterion matrix Q2ui has invalid dimensions.");
}

bool checkStateMatrices(SimStruct* S, bool withP)
{
    return checkA(S) && checkB(S) && (!withP || checkP(S)) && checkR(S) && checkQ2ui(S);
}

// ---------------------------------------------------------------- table

const mxArray* ownA(SimStruct* S)
{
    return couplingA(S, subsystemIndex(S));
}

const mxArray* ownB(SimStruct* S)
{
    return couplingB(S, subsystemIndex(S));
}

const mxArray* slotRii(SimStruct* S)
{
    return tableSlot(S, firstBlockSlot(S) + kSlotRii);
}

const mxArray* slotQ2uii(SimStruct* S)
{
    return tableSlot(S, firstBlockSlot(S) + kSlotQ2uii);
}

void storeCriterionBlocks(SimStruct* S)
{
    storeTableSlot(S, firstBlockSlot(S) + kSlotRii, ownControlBlock(S, paramR(S)));
    storeTableSlot(S, firstBlockSlot(S) + kSlotQ2uii, ownControlBlock(S, paramQ2ui(S)));
}

// ---------------------------------------------------------------- laws

Matrix gatherOwnControl(SimStruct* S)
{
    return gatherPort(S, kPortOwnControl, ownControls(S));
}

Matrix feedbackInverse(SimStruct* S, const mxArray* BiiT, const mxArray* Pii)
{
    Matrix t1 = matMultiply(BiiT, Pii);
    Matrix t2 = matMultiply(t1, ownB(S));
    mxDestroyArray(t1);
    Matrix t3 = matAdd(slotRii(S), slotQ2uii(S));
    Matrix t4 = matAdd(t3, t2);
    mxDestroyArray(t3);
    mxDestroyArray(t2);
    Matrix inverse = matInverse(t4);
    mxDestroyArray(t4);
    return inverse;
}

UpdateTerms beginUpdate(SimStruct* S)
{
    UpdateTerms terms{};
    terms.x = stateColumn(S);
    terms.v = gatherOwnControl(S);
    terms.sx = interactionSum(S, couplingSlotA, kPortStates, PARTITION_N);
    terms.su = interactionSum(S, couplingSlotB, kPortControls, PARTITION_M);
    Matrix t1 = matMultiply(ownA(S), terms.x);
    Matrix t2 = matMultiply(ownB(S), terms.v);
    if (extraInputOn(S)) terms.d = gatherSlice(S, extraInputPort(S), PARTITION_N, subsystemIndex(S));
    Matrix t3 = matAdd(t1, terms.sx);
    mxDestroyArray(t1);
    terms.partial = matAdd(t2, t3);
    mxDestroyArray(t2);
    mxDestroyArray(t3);
    return terms;
}

Matrix finishUpdate(UpdateTerms& terms, Matrix feedback)
{
    Matrix t6 = matSubtract(terms.partial, feedback);
    mxDestroyArray(terms.partial);
    mxDestroyArray(feedback);
    Matrix next = matAdd(t6, terms.su);
    mxDestroyArray(t6);
    if (terms.d != nullptr) {
        Matrix withD = matAdd(next, terms.d);
        mxDestroyArray(next);
        next = withD;
    }
    mxDestroyArray(terms.x);
    mxDestroyArray(terms.d);
    mxDestroyArray(terms.sx);
    mxDestroyArray(terms.su);
    mxDestroyArray(terms.v);
    terms = UpdateTerms{};
    return next;
}
