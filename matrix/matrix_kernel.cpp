#include "matrix/matrix_kernel.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace {

const char* const kSubmatrixFault = "Submatrix borders exceed matrix dimensions.";
const char* const kInnerFault = "Inner matrix dimensions must agree.";

// Column stride from which a submatrix prefetches the columns after it, and how many.
constexpr std::size_t kTallSourceBytes = 1024;
constexpr std::size_t kPrefetchColumns = 16;

// One read of each operand's shape and elements: against the platform's own
// headers every getter is a call, and these operations run many times per hit.
struct Operand {
    std::size_t rows;
    std::size_t cols;
    const double* data;
    explicit Operand(const mxArray* a) : rows(mxGetM(a)), cols(mxGetN(a)), data(mxGetPr(a)) {}
    bool scalar() const { return rows == 1 && cols == 1; }
    std::size_t count() const { return rows * cols; }
};

struct Result {
    Matrix array;
    double* data;
    Result(std::size_t rows, std::size_t cols) : array(mxCreateDoubleMatrix(rows, cols, mxREAL)), data(mxGetPr(array))
    {
    }
};

std::size_t count(std::int32_t n)
{
    return static_cast<std::size_t>(n);
}

// A result dimension passes through the kernel's 32-bit counts, as
// matRows and matCols give them.
std::size_t dimension(std::size_t n)
{
    return count(static_cast<std::int32_t>(n));
}

// Two adjacent elements of a column, read and written wherever they lie.
// Each lane takes the scalar operations of its own element, one by one.
typedef double Pair __attribute__((vector_size(16)));

inline Pair loadPair(const double* p)
{
    Pair v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void storePair(double* p, Pair v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// R rows of one result column, the accumulators in registers: element r is
// 0.0 + a(r,0)b(0) + a(r,1)b(1) + ..., k ascending, as in the plain loop.
// Even R run two rows per vector operation: left to itself the compiler
// pairs neighbouring k instead and adds every lane on its own.
template <std::size_t R>
[[gnu::always_inline]] inline void columnRows(double* __restrict out, const double* __restrict a, std::size_t lda,
                                              const double* __restrict b, std::size_t inner)
{
    if constexpr (R % 2 == 0) {
        Pair acc[R / 2];
        for (std::size_t r = 0; r < R / 2; ++r) acc[r] = Pair{0.0, 0.0};
        for (std::size_t k = 0; k < inner; ++k) {
            const Pair bk = {b[k], b[k]};
            const double* ak = a + k * lda;
            for (std::size_t r = 0; r < R / 2; ++r) acc[r] = acc[r] + loadPair(ak + 2 * r) * bk;
        }
        for (std::size_t r = 0; r < R / 2; ++r) storePair(out + 2 * r, acc[r]);
    } else {
        double acc[R];
        for (std::size_t r = 0; r < R; ++r) acc[r] = 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            const double bk = b[k];
            const double* ak = a + k * lda;
            for (std::size_t r = 0; r < R; ++r) acc[r] += ak[r] * bk;
        }
        for (std::size_t r = 0; r < R; ++r) out[r] = acc[r];
    }
}

// Runs piece(R, r) over rows 0 .. rows-1 in pieces of R = 8 rows, then at
// most one each of 4, 2 and 1, R a compile-time count.
template <typename Piece>
[[gnu::always_inline]] inline void byRowPieces(std::size_t rows, Piece piece)
{
    std::size_t r = 0;
    for (; r + 8 <= rows; r += 8) piece(std::integral_constant<std::size_t, 8>{}, r);
    if (r + 4 <= rows) {
        piece(std::integral_constant<std::size_t, 4>{}, r);
        r += 4;
    }
    if (r + 2 <= rows) {
        piece(std::integral_constant<std::size_t, 2>{}, r);
        r += 2;
    }
    if (r < rows) piece(std::integral_constant<std::size_t, 1>{}, r);
}

// columnRows with the inner count fixed too, for the small products the
// blocks form most: the same sum per element, unrolled for K.
template <std::size_t R, std::size_t K>
[[gnu::always_inline]] inline void columnRowsFixed(double* __restrict out, const double* __restrict a,
                                                   std::size_t lda, const double* __restrict b)
{
    columnRows<R>(out, a, lda, b, K);
}

template <std::size_t K>
void multiplyColumnFixed(double* __restrict out, const double* __restrict a, std::size_t lda, std::size_t rows,
                         const double* __restrict b)
{
    // The block sizes most products have, straight to their one piece.
    if (rows == 8) return columnRowsFixed<8, K>(out, a, lda, b);
    if (rows == 4) return columnRowsFixed<4, K>(out, a, lda, b);
    byRowPieces(rows, [=](auto R, std::size_t r) { columnRowsFixed<R, K>(out + r, a + r, lda, b); });
}

// One result column: rows x 1 = a (rows x inner, leading dimension lda) b.
void multiplyColumn(double* __restrict out, const double* __restrict a, std::size_t lda, std::size_t rows,
                    const double* __restrict b, std::size_t inner)
{
    switch (inner) {
        case 1:
            return multiplyColumnFixed<1>(out, a, lda, rows, b);
        case 2:
            return multiplyColumnFixed<2>(out, a, lda, rows, b);
        case 4:
            return multiplyColumnFixed<4>(out, a, lda, rows, b);
        case 8:
            return multiplyColumnFixed<8>(out, a, lda, rows, b);
        default:
            break;
    }
    byRowPieces(rows, [=](auto R, std::size_t r) { columnRows<R>(out + r, a + r, lda, b, inner); });
}

// R rows of one column of (a - b) c: element r is 0.0 + (a(r,0) - b(r,0)) c(0)
// + (a(r,1) - b(r,1)) c(1) + ..., k ascending, each difference formed as
// matSubtract forms it and multiplied as columnRows multiplies.
template <std::size_t R>
inline void differenceRows(double* __restrict out, const double* __restrict a, const double* __restrict b,
                           std::size_t lda, const double* __restrict c, std::size_t inner)
{
    if constexpr (R % 2 == 0) {
        Pair acc[R / 2];
        for (std::size_t r = 0; r < R / 2; ++r) acc[r] = Pair{0.0, 0.0};
        for (std::size_t k = 0; k < inner; ++k) {
            const Pair ck = {c[k], c[k]};
            const double* ak = a + k * lda;
            const double* bk = b + k * lda;
            for (std::size_t r = 0; r < R / 2; ++r)
                acc[r] = acc[r] + (loadPair(ak + 2 * r) - loadPair(bk + 2 * r)) * ck;
        }
        for (std::size_t r = 0; r < R / 2; ++r) storePair(out + 2 * r, acc[r]);
    } else {
        double acc[R];
        for (std::size_t r = 0; r < R; ++r) acc[r] = 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            const double ck = c[k];
            for (std::size_t r = 0; r < R; ++r) acc[r] += (a[r + k * lda] - b[r + k * lda]) * ck;
        }
        for (std::size_t r = 0; r < R; ++r) out[r] = acc[r];
    }
}

void differenceColumn(double* out, const double* a, const double* b, std::size_t rows, const double* c,
                      std::size_t inner)
{
    byRowPieces(rows, [=](auto R, std::size_t r) { differenceRows<R>(out + r, a + r, b + r, rows, c, inner); });
}

// R rows of G * slice, the slice read through its pointers: element r is
// 0.0 + g(r,0)x(0) + g(r,1)x(1) + ..., k ascending, as columnRows sums it.
template <std::size_t R>
inline void sliceRows(double* __restrict out, const double* __restrict g, std::size_t ldg, InputRealPtrsType x,
                      std::size_t inner)
{
    double acc[R];
    for (std::size_t r = 0; r < R; ++r) acc[r] = 0.0;
    for (std::size_t k = 0; k < inner; ++k) {
        const double xk = *x[k];
        const double* gk = g + k * ldg;
        for (std::size_t r = 0; r < R; ++r) acc[r] += gk[r] * xk;
    }
    for (std::size_t r = 0; r < R; ++r) out[r] = acc[r];
}

// The product G * slice, rows x 1, into out: the slice is read through its
// pointers once, then multiplied as any column.
void multiplySlice(double* __restrict out, const double* __restrict g, std::size_t ldg, std::size_t rows,
                   InputRealPtrsType x, std::size_t inner)
{
    constexpr std::size_t kStackSlice = 64;
    if (inner <= kStackSlice) {
        double slice[kStackSlice];
        for (std::size_t k = 0; k < inner; ++k) slice[k] = *x[k];
        multiplyColumn(out, g, ldg, rows, slice, inner);
        return;
    }
    byRowPieces(rows, [=](auto R, std::size_t r) { sliceRows<R>(out + r, g + r, ldg, x, inner); });
}

// True when the rows x cols block at (rowOffset, colOffset) lies inside a
// sourceRows x sourceCols matrix, as matSubmatrix tests it.
bool blockInside(const Operand& s, std::int32_t rowOffset, std::int32_t colOffset, std::int32_t rows, std::int32_t cols)
{
    const auto sourceRows = static_cast<std::int64_t>(static_cast<std::int32_t>(s.rows));
    const auto sourceCols = static_cast<std::int64_t>(static_cast<std::int32_t>(s.cols));
    return rowOffset >= 0 && colOffset >= 0 && rows >= 0 && cols >= 0 && std::int64_t{rowOffset} + rows <= sourceRows &&
           std::int64_t{colOffset} + cols <= sourceCols;
}

// acc(r) + (G * slice)(r) for G of R x K elements, the shapes blocks have
// most, written into acc: the product of each row is summed from 0.0 over k
// ascending as multiplyColumn sums it, then added to acc(r).
template <std::size_t R, std::size_t K>
void addProductFixed(double* __restrict acc, const double* __restrict g, std::size_t ldg, InputRealPtrsType x)
{
    double slice[K];
    for (std::size_t k = 0; k < K; ++k) slice[k] = *x[k];
    double product[R];
    columnRowsFixed<R, K>(product, g, ldg, slice);
    for (std::size_t r = 0; r < R; ++r) acc[r] = acc[r] + product[r];
}

// The fixed-shape terms, rows 2, 4, 8 by inner 1, 2, 4, 8; null for any other shape.
typedef void (*TermKernel)(double* __restrict acc, const double* __restrict g, std::size_t ldg, InputRealPtrsType x);

constexpr TermKernel kTermKernels[3][4] = {
    {addProductFixed<2, 1>, addProductFixed<2, 2>, addProductFixed<2, 4>, addProductFixed<2, 8>},
    {addProductFixed<4, 1>, addProductFixed<4, 2>, addProductFixed<4, 4>, addProductFixed<4, 8>},
    {addProductFixed<8, 1>, addProductFixed<8, 2>, addProductFixed<8, 4>, addProductFixed<8, 8>},
};

inline TermKernel termKernel(std::size_t rows, std::size_t inner)
{
    // Index of 1, 2, 4 and 8 among themselves; -1 for the counts without a kernel.
    constexpr int kIndex[9] = {-1, 0, 1, -1, 2, -1, -1, -1, 3};
    if (rows > 8 || inner > 8 || rows < 2) return nullptr;
    const int r = kIndex[rows] - 1;
    const int k = kIndex[inner];
    if (r < 0 || k < 0) return nullptr;
    return kTermKernels[r][k];
}

// addProductFixed for a rows x inner G when that shape has one; false when not.
inline bool addProductOfKnownShape(double* acc, const double* g, std::size_t ldg, std::size_t rows, InputRealPtrsType x,
                                   std::size_t inner)
{
    const TermKernel kernel = termKernel(rows, inner);
    if (kernel == nullptr) return false;
    kernel(acc, g, ldg, x);
    return true;
}

// Products of up to this many rows are formed on the stack.
constexpr std::size_t kStackRows = 64;

// acc + G * slice for G of `rows` x `inner` elements at g, leading dimension
// ldg, whose shape the caller has checked against the slice.
[[gnu::noinline]] Matrix addProduct(Matrix acc, const double* g, std::size_t ldg, std::size_t rows,
                                    InputRealPtrsType ptrs, std::size_t offset, std::size_t inner)
{
    if (acc == nullptr) {
        // The 1 x 1 zero acc, never made: the sum has the product's shape
        // (a 1 x 1 product too), and 0.0 + p keeps -0.0 from surviving.
        Result result(dimension(rows), 1);
        multiplySlice(result.data, g, ldg, rows, ptrs + offset, inner);
        for (std::size_t r = 0; r < rows; ++r) result.data[r] = 0.0 + result.data[r];
        return result.array;
    }
    const Operand x(acc);
    const bool productScalar = rows == 1;
    // matAdd's rules: a 1 x 1 acc takes the product's shape (tested first),
    // a 1 x 1 product takes acc's; otherwise the shapes match.
    if (!x.scalar() && !productScalar && (x.rows != rows || x.cols != 1)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    double stack[kStackRows];
    Matrix heapProduct = nullptr;
    double* product = stack;
    if (rows > kStackRows) {
        heapProduct = mxCreateDoubleMatrix(rows, 1, mxREAL);
        product = mxGetPr(heapProduct);
    }
    multiplySlice(product, g, ldg, rows, ptrs + offset, inner);
    Matrix out = acc;
    if (x.scalar() && !productScalar) {
        // The sum has the product's shape: a new matrix, acc's one element broadcast.
        Result result(dimension(rows), 1);
        const double s = x.data[0];
        for (std::size_t r = 0; r < rows; ++r) result.data[r] = s + product[r];
        out = result.array;
        mxDestroyArray(acc);
    } else if (productScalar) {
        double* a = mxGetPr(acc);
        const std::size_t n = x.count();
        const double p = product[0];
        for (std::size_t k = 0; k < n; ++k) a[k] = a[k] + p;
    } else {
        double* __restrict a = mxGetPr(acc);
        for (std::size_t r = 0; r < rows; ++r) a[r] = a[r] + product[r];
    }
    mxDestroyArray(heapProduct);
    return out;
}

// addProduct, most terms taken here first: acc already a column of the
// product's rows, a shape with its kernel. Small enough to inline where called.
inline Matrix addTerm(Matrix acc, const double* g, std::size_t ldg, std::size_t rows, InputRealPtrsType ptrs,
                      std::size_t offset, std::size_t inner)
{
    if (acc != nullptr && mxGetM(acc) == rows && mxGetN(acc) == 1 &&
        addProductOfKnownShape(mxGetPr(acc), g, ldg, rows, ptrs + offset, inner)) {
        return acc;
    }
    return addProduct(acc, g, ldg, rows, ptrs, offset, inner);
}

// The scalar rule and shape test shared by matAdd and matSubtract.
template <typename Op>
Matrix elementwise(const mxArray* a, const mxArray* b, Op op)
{
    const Operand x(a);
    const Operand y(b);
    if (x.scalar()) {
        Result result(dimension(y.rows), dimension(y.cols));
        const double s = x.data[0];
        const std::size_t n = y.count();
        for (std::size_t k = 0; k < n; ++k) result.data[k] = op(s, y.data[k]);
        return result.array;
    }
    if (y.scalar()) {
        Result result(dimension(x.rows), dimension(x.cols));
        const double s = y.data[0];
        const std::size_t n = x.count();
        for (std::size_t k = 0; k < n; ++k) result.data[k] = op(x.data[k], s);
        return result.array;
    }
    if (x.rows != y.rows || x.cols != y.cols) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(x.rows), dimension(x.cols));
    double* __restrict out = result.data;
    const std::size_t n = x.count();
    for (std::size_t k = 0; k < n; ++k) out[k] = op(x.data[k], y.data[k]);
    return result.array;
}

// elementwise, a consumed: a's own elements take the result unless a is the
// 1 x 1 that takes b's shape. Each element is op(a[k], b[k]) as there.
template <typename Op>
Matrix elementwiseInto(Matrix a, const mxArray* b, Op op)
{
    const Operand x(a);
    const Operand y(b);
    if (x.scalar() && !y.scalar()) {
        Matrix out = elementwise(a, b, op);
        mxDestroyArray(a);
        return out;
    }
    if (!y.scalar() && (x.rows != y.rows || x.cols != y.cols)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    double* out = mxGetPr(a);
    const std::size_t n = x.count();
    if (y.scalar()) {
        const double s = y.data[0];
        for (std::size_t k = 0; k < n; ++k) out[k] = op(out[k], s);
    } else {
        for (std::size_t k = 0; k < n; ++k) out[k] = op(out[k], y.data[k]);
    }
    return a;
}

}  // namespace

std::int32_t matRows(const mxArray* a)
{
    return static_cast<std::int32_t>(mxGetM(a));
}

std::int32_t matCols(const mxArray* a)
{
    return static_cast<std::int32_t>(mxGetN(a));
}

Matrix matSubmatrix(const mxArray* source, std::int32_t rowOffset, std::int32_t colOffset, std::int32_t rows,
                    std::int32_t cols)
{
    const Operand s(source);
    const auto sourceRows = static_cast<std::int64_t>(static_cast<std::int32_t>(s.rows));
    const auto sourceCols = static_cast<std::int64_t>(static_cast<std::int32_t>(s.cols));
    if (rowOffset < 0 || colOffset < 0 || rows < 0 || cols < 0 || std::int64_t{rowOffset} + rows > sourceRows ||
        std::int64_t{colOffset} + cols > sourceCols) {
        mexErrMsgTxt(kSubmatrixFault);
        return nullptr;
    }
    Result result(count(rows), count(cols));
    const std::size_t stride = static_cast<std::size_t>(sourceRows);
    const std::size_t height = count(rows);
    const double* from = s.data + count(colOffset) * stride + count(rowOffset);
    double* __restrict to = result.data;
    for (std::size_t c = 0; c < count(cols); ++c) {
        for (std::size_t r = 0; r < height; ++r) to[r] = from[r];
        from += stride;
        to += height;
    }
    // In a tall source every column of a cut lies on another page, where no
    // hardware prefetcher follows. Interaction sums cut the same rows of the
    // next columns for the next term, so ask for those now.
    if (stride * sizeof(double) >= kTallSourceBytes && height != 0) {
        const std::size_t first = count(colOffset) + count(cols);
        const std::size_t end = std::min(static_cast<std::size_t>(sourceCols), first + kPrefetchColumns);
        for (std::size_t c = first; c < end; ++c) {
            const double* column = s.data + c * stride + count(rowOffset);
            __builtin_prefetch(column);
            __builtin_prefetch(column + (height - 1));
        }
    }
    return result.array;
}

Matrix matTranspose(const mxArray* a)
{
    const Operand x(a);
    Result result(dimension(x.cols), dimension(x.rows));
    double* __restrict out = result.data;
    for (std::size_t c = 0; c < x.cols; ++c) {
        for (std::size_t r = 0; r < x.rows; ++r) out[c + x.cols * r] = x.data[r + x.rows * c];
    }
    return result.array;
}

Matrix matMultiply(const mxArray* a, const mxArray* b)
{
    const Operand x(a);
    const Operand y(b);
    if (x.cols != y.rows) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(x.rows), dimension(y.cols));
    for (std::size_t c = 0; c < y.cols; ++c) {
        multiplyColumn(result.data + c * x.rows, x.data, x.rows, x.rows, y.data + c * x.cols, x.cols);
    }
    return result.array;
}

Matrix matMultiplyDifference(const mxArray* a, const mxArray* b, const mxArray* c)
{
    const Operand x(a);
    const Operand y(b);
    const Operand z(c);
    if (x.rows != y.rows || x.cols != y.cols) {
        // matSubtract's scalar rules or its fault first, then the product.
        Matrix difference = matSubtract(a, b);
        Matrix product = matMultiply(difference, c);
        mxDestroyArray(difference);
        return product;
    }
    if (x.cols != z.rows) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(x.rows), dimension(z.cols));
    for (std::size_t col = 0; col < z.cols; ++col) {
        differenceColumn(result.data + col * x.rows, x.data, y.data, x.rows, z.data + col * x.cols, x.cols);
    }
    return result.array;
}

Matrix matInverse(const mxArray* a)
{
    mxArray* in[1] = {const_cast<mxArray*>(a)};
    mxArray* out[1] = {nullptr};
    mexCallMATLAB(1, out, 1, in, "inv");
    return out[0];
}

Matrix matAdd(const mxArray* a, const mxArray* b)
{
    return elementwise(a, b, [](double x, double y) { return x + y; });
}

Matrix matSubtract(const mxArray* a, const mxArray* b)
{
    return elementwise(a, b, [](double x, double y) { return x - y; });
}

Matrix matAddInto(Matrix a, const mxArray* b)
{
    return elementwiseInto(a, b, [](double x, double y) { return x + y; });
}

Matrix matSubtractInto(Matrix a, const mxArray* b)
{
    return elementwiseInto(a, b, [](double x, double y) { return x - y; });
}

Matrix matAddProductOfSlice(Matrix acc, const mxArray* g, InputRealPtrsType ptrs, std::int32_t offset,
                            std::int32_t width)
{
    const Operand G(g);
    if (G.cols != count(width)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    return addTerm(acc, G.data, G.rows, G.rows, ptrs, count(offset), G.cols);
}

Matrix matAddProductOfBlock(Matrix acc, const mxArray* source, std::int32_t rowOffset, std::int32_t colOffset,
                            std::int32_t rows, std::int32_t cols, InputRealPtrsType ptrs, std::int32_t offset,
                            std::int32_t width)
{
    const Operand s(source);
    if (!blockInside(s, rowOffset, colOffset, rows, cols)) {
        mexErrMsgTxt(kSubmatrixFault);
        return nullptr;
    }
    if (cols != width) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    const double* g = s.data + count(colOffset) * s.rows + count(rowOffset);
    // As matSubmatrix: the next terms read the same rows of the next columns.
    // Consecutive terms lie side by side, so each asks only for the columns
    // that come into reach with it; the earlier ones were asked for before.
    if (s.rows * sizeof(double) >= kTallSourceBytes && rows != 0) {
        const std::size_t first = count(colOffset) + std::max(count(cols), kPrefetchColumns);
        const std::size_t end = std::min(s.cols, count(colOffset) + count(cols) + kPrefetchColumns);
        for (std::size_t c = first; c < end; ++c) {
            const double* column = s.data + c * s.rows + count(rowOffset);
            __builtin_prefetch(column);
            __builtin_prefetch(column + (count(rows) - 1));
        }
    }
    return addTerm(acc, g, s.rows, count(rows), ptrs, count(offset), count(cols));
}
