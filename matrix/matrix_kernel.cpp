#include "matrix/matrix_kernel.h"

#include <algorithm>
#include <cstddef>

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
    Result(std::size_t rows, std::size_t cols)
        : array(mxCreateDoubleMatrix(rows, cols, mxREAL)), data(mxGetPr(array))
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

// R rows of one result column, the accumulators in registers: element r is
// 0.0 + a(r,0)b(0) + a(r,1)b(1) + ..., k ascending, as in the plain loop.
template <std::size_t R>
inline void columnRows(double* __restrict out, const double* __restrict a, std::size_t lda,
                       const double* __restrict b, std::size_t inner)
{
    double acc[R];
    for (std::size_t r = 0; r < R; ++r) acc[r] = 0.0;
    for (std::size_t k = 0; k < inner; ++k) {
        const double bk = b[k];
        const double* ak = a + k * lda;
        for (std::size_t r = 0; r < R; ++r) acc[r] += ak[r] * bk;
    }
    for (std::size_t r = 0; r < R; ++r) out[r] = acc[r];
}

void multiplyColumn(double* __restrict out, const double* __restrict a, std::size_t rows,
                    const double* __restrict b, std::size_t inner)
{
    std::size_t r = 0;
    for (; r + 8 <= rows; r += 8) columnRows<8>(out + r, a + r, rows, b, inner);
    if (r + 4 <= rows) {
        columnRows<4>(out + r, a + r, rows, b, inner);
        r += 4;
    }
    if (r + 2 <= rows) {
        columnRows<2>(out + r, a + r, rows, b, inner);
        r += 2;
    }
    if (r < rows) columnRows<1>(out + r, a + r, rows, b, inner);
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
    if (rowOffset < 0 || colOffset < 0 || rows < 0 || cols < 0 ||
        std::int64_t{rowOffset} + rows > sourceRows || std::int64_t{colOffset} + cols > sourceCols) {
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
        multiplyColumn(result.data + c * x.rows, x.data, x.rows, y.data + c * x.cols, x.cols);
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
