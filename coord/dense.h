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
