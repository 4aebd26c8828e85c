// Small dense helpers for the coordination command: blocks, products, sums. Every
// product sums from 0.0 in ascending inner index, one accumulator per element, as the
// blocks' kernel does, so results do not depend on the compiler's ordering.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/dense_matrix.h"

namespace blocksim::coord {

DenseMatrix block(const DenseMatrix& X, int r0, int c0, int rows, int cols);
void setBlock(DenseMatrix& X, int r0, int c0, const DenseMatrix& value);
DenseMatrix transpose(const DenseMatrix& X);
DenseMatrix multiply(const DenseMatrix& X, const DenseMatrix& Y);
DenseMatrix add(const DenseMatrix& X, const DenseMatrix& Y);
DenseMatrix subtract(const DenseMatrix& X, const DenseMatrix& Y);
DenseMatrix identity(int n);
// X times the block-diagonal matrix of the square `blocks`, in order along the diagonal:
// multiply(X, blockdiag(blocks)) bit for bit, each element summed over its block's rows
// alone when X is finite (the products with the zeros outside add nothing).
DenseMatrix multiplyBlockDiagonal(const DenseMatrix& X, const std::vector<DenseMatrix>& blocks);
// A matrix's elements that are not zero, row by row in ascending column order. A sum of
// a row's products over them alone, from +0.0 in ascending column, has the bits of the
// sum over every column when the other factors are finite: a product with an exact zero
// is +-0.0, which leaves a sum from +0.0 as it is (such a sum never holds -0.0).
struct SparseRows {
    std::vector<std::size_t> start;  // rows + 1
    std::vector<std::size_t> column;
    std::vector<double> value;
};
SparseRows sparseRows(const DenseMatrix& X);
// No element is an infinity or NaN.
bool allFinite(const DenseMatrix& X);
// Largest absolute element (0 for an empty matrix); NaN if any element is NaN.
double maxAbs(const DenseMatrix& X);
// Largest absolute difference of two matrices of one shape; NaN if any is NaN.
double maxAbsDifference(const DenseMatrix& X, const DenseMatrix& Y);
// Solves X * S = Y for S by LU with partial pivoting (LAPACK); false if singular.
bool solve(const DenseMatrix& X, const DenseMatrix& Y, DenseMatrix& S);
// Cholesky factorisation succeeds (X symmetric positive definite).
bool positiveDefinite(const DenseMatrix& X);
// Eigenvalues of a symmetric matrix, ascending (LAPACK); false if they could not be computed.
bool symmetricEigenvalues(const DenseMatrix& X, std::vector<double>& values);
// Eigenvalues of a square matrix, real and imaginary parts (LAPACK).
bool eigenvalues(const DenseMatrix& X, std::vector<double>& re, std::vector<double>& im);

}  // namespace blocksim::coord
