// The dense matrix kernel over host arrays.
//
// Every operation reads its operands, never changes them, and returns one new
// Matrix that the caller owns and releases with mxDestroyArray. Dimension
// faults go through mexErrMsgTxt, which ends the current callback; no result
// is created then.
#pragma once

#include <cstdint>

#include "simstruc.h"

typedef mxArray* Matrix;

// rows x cols block of source whose top-left element is source(rowOffset, colOffset).
// "Submatrix borders exceed matrix dimensions." when the block does not lie
// inside the source (a negative offset or size included).
Matrix matSubmatrix(const mxArray* source, std::int32_t rowOffset, std::int32_t colOffset, std::int32_t rows,
                    std::int32_t cols);

// cols(a) x rows(a), element (c, r) = a(r, c).
Matrix matTranspose(const mxArray* a);

// a * b, each element summed from 0.0 over k ascending. 1 x 1 operands are not
// broadcast: "Inner matrix dimensions must agree." whenever cols(a) != rows(b).
Matrix matMultiply(const mxArray* a, const mxArray* b);

// One term of an interaction sum, acc + G * slice, in one call: slice is the
// column of `count` elements *ptrs[offset], *ptrs[offset + 1], ..., and G is
// g whole (matAddProductOfSlice) or the rows x cols block of `source` at
// (rowOffset, colOffset) (matAddProductOfBlock). The bits, the faults and
// their texts are those of the separate steps, matAdd(acc, matMultiply(G,
// slice)) with G cut as matSubmatrix cuts it, but nothing is made for the
// slice, the cut or the product. acc is taken over: the sum is written into
// its elements when it has acc's shape, else into a new matrix and acc is
// released. On a fault acc is left as it was, still the caller's. A null acc
// stands for the 1 x 1 zero without making it: the result is 0.0 + product.
Matrix matAddProductOfSlice(Matrix acc, const mxArray* g, InputRealPtrsType ptrs, std::int32_t offset,
                            std::int32_t width);
Matrix matAddProductOfBlock(Matrix acc, const mxArray* source, std::int32_t rowOffset, std::int32_t colOffset,
                            std::int32_t rows, std::int32_t cols, InputRealPtrsType ptrs, std::int32_t offset,
                            std::int32_t width);
// The same term for a G the caller keeps itself: rows x cols elements at g,
// column-major and packed (column c at g + c * rows), e.g. a copy of the
// block matAddProductOfBlock would read. The bits are that call's.
Matrix matAddProductOfElements(Matrix acc, const double* g, std::int32_t rows, std::int32_t cols,
                               InputRealPtrsType ptrs, std::int32_t offset);

// (a - b) * c: the bits and faults of matMultiply(matSubtract(a, b), c), the
// difference never made when a and b have one shape.
Matrix matMultiplyDifference(const mxArray* a, const mxArray* b, const mxArray* c);

// Products and a sum with one operand a column that is never made an array:
// the `count` elements at x (a block's states), or *ptrs[offset], ...,
// *ptrs[offset + count - 1] (an input slice). The bits, faults and texts are
// those of matMultiply, matMultiplyDifference and matAddInto with that column
// as a count x 1 matrix; matAddSliceInto consumes a as matAddInto does.
Matrix matMultiplyColumn(const mxArray* a, const double* x, std::int32_t count);
Matrix matMultiplySlice(const mxArray* a, InputRealPtrsType ptrs, std::int32_t offset, std::int32_t count);
Matrix matMultiplyDifferenceColumn(const mxArray* a, const mxArray* b, const double* x, std::int32_t count);
Matrix matAddSliceInto(Matrix a, InputRealPtrsType ptrs, std::int32_t offset, std::int32_t count);

// a^-1 through the host function "inv"; its faults are the host's.
Matrix matInverse(const mxArray* a);

// a + b and a - b. A 1 x 1 a takes b's shape (tested first), a 1 x 1 b takes
// a's; otherwise shapes must match: "Inner matrix dimensions must agree.".
Matrix matAdd(const mxArray* a, const mxArray* b);
Matrix matSubtract(const mxArray* a, const mxArray* b);

// matAdd and matSubtract for an `a` the caller would destroy next: a is
// consumed, and the result is written into its elements whenever it has a's
// shape. The same bits and faults; b must not be a.
Matrix matAddInto(Matrix a, const mxArray* b);
Matrix matSubtractInto(Matrix a, const mxArray* b);

// Row and column counts as the kernel's 32-bit integers.
std::int32_t matRows(const mxArray* a);
std::int32_t matCols(const mxArray* a);
