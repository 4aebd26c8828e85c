/*
 * Supplies the parameter access, dimension checks and vector arithmetic that the stationary and
 * time-varying adjoint laws have in common. An update first gathers its operands into an
 * AdjointTerms, passes that read-only to the helpers for the gain, control and state parts, and
 * releases it at the end. The output law needs no such bundle and forms its own vectors on every
 * call. Nothing is kept between calls: the callers hand in the table matrices and own each
 * returned array.
 */
#include "adjblock/adjoint_shared.h"

// ---------------------------------------------------------------- parameters

const mxArray* paramP(SimStruct* S)
{
    // Positions 0 and 1 hold A and B, so P starts at 2, and the order here has to match the
    // block's dialog list.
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

bool checkA(SimStruct* S)
{
    return checkSquare(S, paramA(S), "States matrix A must be square.");
}

bool checkB(SimStruct* S)
{
    return checkRows(S, paramB(S), stateCount(S), "The M-dimension of matrix B is invalid.");
}

bool checkP(SimStruct* S)
{
    // Square plus the right row count fixes both dimensions, so columns need no check of their
    // own; && skips the second test when the first fails.
    return checkSquare(S, paramP(S), "Riccati equotion solution matrix P must be square.") &&
           checkRows(S, paramP(S), stateCount(S), "Riccati equotion solution matrix P dimensions are invalid.");
}

bool checkR(SimStruct* S)
{
    return checkSquare(S, paramR(S), "Criterion matrix R must be square.") &&
           checkRows(S, paramR(S), controlCount(S), "Criterion matrix R dimensions are invalid");
}

bool checkQ1x(SimStruct* S)
{
    return checkSquare(S, paramQ1x(S), "Criterion matrix Q1x must be square.") &&
           checkRows(S, paramQ1x(S), stateCount(S), "Criterion matrix Q1x dimensions are invalid.");
}

bool checkQ2x(SimStruct* S)
{
    return checkSquare(S, paramQ2x(S), "Criterion matrix Q2x must be square.") &&
           checkRows(S, paramQ2x(S), stateCount(S), "Criterion matrix Q2x dimensions are invalid.");
}

bool checkQ2u(SimStruct* S)
{
    return checkSquare(S, paramQ2u(S), "Criterion matrix Q2u must be square.") &&
           checkRows(S, paramQ2u(S), controlCount(S), "Criterion matrix Q2u dimensions are invalid.");
}

}  // namespace

bool checkAdjointMatrices(SimStruct* S, RiccatiCheck riccati)
{
    // The chain stops at the first failure. SKIP_RICCATI passes over checkP because a time-varying
    // P is a wide series of blocks, which the square test would reject.
    return checkA(S) && checkB(S) && (riccati == SKIP_RICCATI || checkP(S)) && checkR(S) && checkQ1x(S) &&
           checkQ2x(S) && checkQ2u(S);
}

// ---------------------------------------------------------------- vectors

namespace {

// R_ij and Q1x_ij of every interaction term, read in place from the parameter.
Couplings cutR(SimStruct* S)
{
    return couplingCut(paramR(S));
}

Couplings cutQ1x(SimStruct* S)
{
    return couplingCut(paramQ1x(S));
}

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

// q_i = Q2x_ii x_i.
Matrix ownStateTerm(SimStruct* S, const mxArray* q2xOwn)
{
    return multiplySliceOf(S, q2xOwn, PORT_X, PARTITION_N, subsystemIndex(S));
}

// w_i = ((B_ii^T lambda_i + g_i) + sum R_ij u_j) - Q2u_ii u_i.
Matrix adjointW(SimStruct* S, const mxArray* bt, const mxArray* q2uOwn)
{
    // lambda_i, g_i and u_i read in place.
    const std::int32_t i = subsystemIndex(S);
    Matrix sum = sumR(S);
    // Each Into call takes over its left operand, so t1 to t3 live on in w and are not destroyed
    // here; right operands stay with the caller, hence the two releases at the end.
    Matrix t1 = multiplyState(S, bt);
    Matrix t2 = addSliceInto(S, t1, PORT_G, PARTITION_M, i);
    Matrix t3 = matAddInto(t2, sum);
    Matrix t4 = multiplySliceOf(S, q2uOwn, PORT_U, PARTITION_M, i);
    Matrix w = matSubtractInto(t3, t4);
    mxDestroyArray(t4);
    mxDestroyArray(sum);
    return w;
}

}  // namespace

// ---------------------------------------------------------------- law parts

AdjointTerms gatherAdjointTerms(SimStruct* S, const mxArray* q2xOwn)
{
    const std::int32_t i = subsystemIndex(S);
    AdjointTerms t{};
    t.sumR = sumR(S);
    t.sumQ1x = sumQ1x(S);
    t.g = gatherSlice(S, PORT_G, PARTITION_M, i);
    t.q = ownStateTerm(S, q2xOwn);
    t.z = interactionVector(S);
    // Null is the marker that timesA tests, so the switch is read once per update.
    t.d = extraInputOn(S) ? extraInputSlice(S) : nullptr;
    return t;
}

void releaseAdjointTerms(AdjointTerms& terms)
{
    mxDestroyArray(terms.sumQ1x);
    mxDestroyArray(terms.sumR);
    mxDestroyArray(terms.g);
    mxDestroyArray(terms.q);
    mxDestroyArray(terms.z);
    mxDestroyArray(terms.d);
    // Clears the pointers so that the struct holds no freed arrays.
    terms = AdjointTerms{};
}

Matrix timesA(const AdjointTerms& terms, const mxArray* gain)
{
    // z is multiplied directly, without an intermediate sum, and stays owned by terms in both
    // branches.
    if (terms.d == nullptr) return matMultiply(gain, terms.z);
    Matrix a = matAdd(terms.z, terms.d);
    Matrix product = matMultiply(gain, a);
    mxDestroyArray(a);
    return product;
}

Matrix controlBracket(SimStruct* S, const AdjointTerms& terms, const mxArray* q2uOwn)
{
    // This is -w_i without its lambda_i part: with scalars Q2u_ii = 0.5, u_i = 2, g_i = 0.3 and
    // sum R = 0.1 it gives 1 - 0.3 - 0.1 = 0.6.
    Matrix t1 = multiplySliceOf(S, q2uOwn, PORT_U, PARTITION_M, subsystemIndex(S));
    Matrix t2 = matSubtractInto(t1, terms.g);
    return matSubtractInto(t2, terms.sumR);
}

Matrix withStateTerms(SimStruct* S, const AdjointTerms& terms, Matrix x)
{
    Matrix t1 = matSubtractInto(x, terms.q);
    Matrix t2 = addSliceInto(S, t1, PORT_E, PARTITION_N, subsystemIndex(S));
    return matAddInto(t2, terms.sumQ1x);
}

Matrix adjointOutput(SimStruct* S, const mxArray* inverse, const mxArray* btp, const mxArray* bt, const mxArray* q2uOwn,
                     const mxArray* zero)
{
    Matrix z = interactionVector(S);
    Matrix w = adjointW(S, bt, q2uOwn);
    Matrix d = nullptr;
    // With the switch off a is only another name for z; with it on a is a new array. The release
    // at the end therefore depends on d, or z would be destroyed twice.
    Matrix a = z;
    if (extraInputOn(S)) {
        d = extraInputSlice(S);
        a = matAdd(z, d);
    }
    // -S_i as Z_i - S_i, formed inside each product.
    Matrix t1 = matMultiplyDifference(zero, inverse, w);
    Matrix t2 = matMultiply(btp, a);
    Matrix t3 = matMultiplyDifference(zero, inverse, t2);
    Matrix y = matAddInto(t1, t3);
    mxDestroyArray(w);
    mxDestroyArray(t3);
    mxDestroyArray(t2);
    mxDestroyArray(z);
    if (d != nullptr) {
        mxDestroyArray(a);
        mxDestroyArray(d);
    }
    return y;
}
