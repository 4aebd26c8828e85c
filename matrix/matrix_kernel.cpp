#include "matrix/matrix_kernel.h"

#include "matrix/instruction_set.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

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

// The loops below, once per instruction set: the same code in a target
// region of its own, so that every helper, lambda and template in it is
// compiled for that set and nothing of it leaks into baseline code.
template <std::size_t V>
struct Lanes {
    typedef double type __attribute__((vector_size(V * sizeof(double))));
};

typedef void (*TermKernel)(double* __restrict acc, const double* __restrict g, std::size_t ldg, InputRealPtrsType x);

struct KernelLoops {
    // out (rows x cols) = a (rows x inner) b (inner x cols), all contiguous.
    void (*multiply)(double* out, const double* a, std::size_t rows, const double* b, std::size_t inner,
                     std::size_t cols);
    // out = (a - b) c, a and b both rows x inner.
    void (*multiplyDifference)(double* out, const double* a, const double* b, std::size_t rows, const double* c,
                               std::size_t inner, std::size_t cols);
    // out (rows x 1) = G x, G rows x inner at g with leading dimension ldg.
    void (*multiplySlice)(double* out, const double* g, std::size_t ldg, std::size_t rows, InputRealPtrsType x,
                          std::size_t inner);
    // acc += G x in place for G of rows 2, 4, 8 by inner 1, 2, 4, 8.
    TermKernel terms[3][4];
    // out[k] = a[k] + b[k] or a[k] - b[k], k < n, by [kAdd or kSubtract]
    // [kBothArrays, kScalarA (a[0] for every a[k]) or kScalarB]; out may be a.
    void (*combine[2][3])(double* out, const double* a, const double* b, std::size_t n);
};

constexpr int kAdd = 0;
constexpr int kSubtract = 1;
constexpr int kBothArrays = 0;
constexpr int kScalarA = 1;
constexpr int kScalarB = 2;

// Slices up to this long are copied to the stack before their product.
constexpr std::size_t kStackSlice = 64;

#define BLOCKSIM_LOOPS_NAMESPACE baseline
#define BLOCKSIM_LOOPS_LANES 2
#include "matrix/kernel_loops.inc"
#undef BLOCKSIM_LOOPS_NAMESPACE
#undef BLOCKSIM_LOOPS_LANES

#if defined(__x86_64__)
#if defined(__clang__)
#define BLOCKSIM_TARGET_BEGIN(set) _Pragma(BLOCKSIM_TARGET_PRAGMA(set))
#define BLOCKSIM_TARGET_PRAGMA(set) \
    BLOCKSIM_STRINGIFY(clang attribute push(__attribute__((target(set))), apply_to = function))
#define BLOCKSIM_TARGET_END _Pragma("clang attribute pop")
#else
#define BLOCKSIM_TARGET_BEGIN(set) _Pragma("GCC push_options") _Pragma(BLOCKSIM_STRINGIFY(GCC target(set)))
#define BLOCKSIM_TARGET_END _Pragma("GCC pop_options")
#endif
#define BLOCKSIM_STRINGIFY(x) #x

// No "fma" here: -ffp-contract=off keeps products and sums apart even where
// a set implies it, and a test checks the libraries for fused instructions.
BLOCKSIM_TARGET_BEGIN("avx2")
#define BLOCKSIM_LOOPS_NAMESPACE avx2
#define BLOCKSIM_LOOPS_LANES 4
#include "matrix/kernel_loops.inc"
#undef BLOCKSIM_LOOPS_NAMESPACE
#undef BLOCKSIM_LOOPS_LANES
BLOCKSIM_TARGET_END

BLOCKSIM_TARGET_BEGIN("avx512f")
#define BLOCKSIM_LOOPS_NAMESPACE avx512f
#define BLOCKSIM_LOOPS_LANES 8
#include "matrix/kernel_loops.inc"
#undef BLOCKSIM_LOOPS_NAMESPACE
#undef BLOCKSIM_LOOPS_LANES
BLOCKSIM_TARGET_END

const KernelLoops* const kSets[] = {&avx512f::kLoops, &avx2::kLoops, &baseline::kLoops};
const char* const kSetNames[] = {"avx512f", "avx2", "baseline"};
#else
const KernelLoops* const kSets[] = {&baseline::kLoops};
const char* const kSetNames[] = {"baseline"};
#endif

constexpr int kSetCount = static_cast<int>(sizeof kSets / sizeof kSets[0]);

bool cpuRuns(int set)
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (set) {
        case 0:
            return __builtin_cpu_supports("avx512f");
        case 1:
            return __builtin_cpu_supports("avx2");
        default:
            return set == 2;
    }
#else
    return set == 0;
#endif
}

// Baseline until the library's constructor has looked at the CPU.
int currentSet = kSetCount - 1;
const KernelLoops* loops = &baseline::kLoops;

[[gnu::constructor]] void chooseWidestSet()
{
    for (int set = 0; set < kSetCount; ++set) {
        if (cpuRuns(set)) {
            currentSet = set;
            loops = kSets[set];
            return;
        }
    }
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

inline TermKernel termKernel(std::size_t rows, std::size_t inner)
{
    // Index of 1, 2, 4 and 8 among themselves; -1 for the counts without a kernel.
    static constexpr int kIndex[9] = {-1, 0, 1, -1, 2, -1, -1, -1, 3};
    if (rows > 8 || inner > 8 || rows < 2) return nullptr;
    const int r = kIndex[rows] - 1;
    const int k = kIndex[inner];
    if (r < 0 || k < 0) return nullptr;
    return loops->terms[r][k];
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

// A column of 2, 4 or 8 zeros (the rows of a term kernel). Each count fixed:
// for a count known only at run time the compiler emits a string store,
// whose start-up costs more than the column.
inline void zeroTermColumn(double* p, std::size_t rows)
{
    if (rows == 8) {
        for (std::size_t r = 0; r < 8; ++r) p[r] = 0.0;
    } else if (rows == 4) {
        for (std::size_t r = 0; r < 4; ++r) p[r] = 0.0;
    } else {
        for (std::size_t r = 0; r < rows; ++r) p[r] = 0.0;
    }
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
        loops->multiplySlice(result.data, g, ldg, rows, ptrs + offset, inner);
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
    loops->multiplySlice(product, g, ldg, rows, ptrs + offset, inner);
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
    if (acc == nullptr) {
        // The 1 x 1 zero acc, never made: a new column of zeros takes the
        // product as any acc does, 0.0 + p element by element.
        if (const TermKernel kernel = termKernel(rows, inner)) {
            Result result(dimension(rows), 1);
            zeroTermColumn(result.data, rows);
            kernel(result.data, g, ldg, ptrs + offset);
            return result.array;
        }
    } else if (mxGetM(acc) == rows && mxGetN(acc) == 1 &&
               addProductOfKnownShape(mxGetPr(acc), g, ldg, rows, ptrs + offset, inner)) {
        return acc;
    }
    return addProduct(acc, g, ldg, rows, ptrs, offset, inner);
}

// The scalar rule and shape test shared by matAdd and matSubtract.
template <int Op>
Matrix elementwise(const mxArray* a, const mxArray* b)
{
    const Operand x(a);
    const Operand y(b);
    if (x.scalar()) {
        Result result(dimension(y.rows), dimension(y.cols));
        loops->combine[Op][kScalarA](result.data, x.data, y.data, y.count());
        return result.array;
    }
    if (y.scalar()) {
        Result result(dimension(x.rows), dimension(x.cols));
        loops->combine[Op][kScalarB](result.data, x.data, y.data, x.count());
        return result.array;
    }
    if (x.rows != y.rows || x.cols != y.cols) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(x.rows), dimension(x.cols));
    loops->combine[Op][kBothArrays](result.data, x.data, y.data, x.count());
    return result.array;
}

// elementwise, a consumed: a's own elements take the result unless a is the
// 1 x 1 that takes b's shape. Each element is a[k] op b[k] as there.
template <int Op>
Matrix elementwiseInto(Matrix a, const mxArray* b)
{
    const Operand x(a);
    const Operand y(b);
    if (x.scalar() && !y.scalar()) {
        Matrix out = elementwise<Op>(a, b);
        mxDestroyArray(a);
        return out;
    }
    if (!y.scalar() && (x.rows != y.rows || x.cols != y.cols)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    double* out = mxGetPr(a);
    loops->combine[Op][y.scalar() ? kScalarB : kBothArrays](out, out, y.data, x.count());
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
    loops->multiply(result.data, x.data, x.rows, y.data, x.cols, y.cols);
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
    loops->multiplyDifference(result.data, x.data, y.data, x.rows, z.data, x.cols, z.cols);
    return result.array;
}

namespace {

// The column as the count x 1 matrix it stands for, where a shape goes to the
// operation on arrays (its scalar rules and faults).
Matrix columnArray(const double* x, std::size_t n)
{
    Result result(dimension(n), 1);
    for (std::size_t k = 0; k < n; ++k) result.data[k] = x[k];
    return result.array;
}

Matrix sliceArray(InputRealPtrsType ptrs, std::size_t offset, std::size_t n)
{
    Result result(dimension(n), 1);
    for (std::size_t k = 0; k < n; ++k) result.data[k] = *ptrs[offset + k];
    return result.array;
}

// No column has fewer than no elements: the product's fault, not a huge array.
void checkColumnCount(std::int32_t n)
{
    if (n < 0) mexErrMsgTxt(kInnerFault);
}

}  // namespace

Matrix matMultiplyColumn(const mxArray* a, const double* x, std::int32_t n)
{
    checkColumnCount(n);
    const Operand A(a);
    if (A.cols != count(n)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(A.rows), 1);
    loops->multiply(result.data, A.data, A.rows, x, A.cols, 1);
    return result.array;
}

Matrix matMultiplySlice(const mxArray* a, InputRealPtrsType ptrs, std::int32_t offset, std::int32_t n)
{
    checkColumnCount(n);
    if (count(n) > kStackSlice) {
        Matrix column = sliceArray(ptrs, count(offset), count(n));
        Matrix out = matMultiply(a, column);
        mxDestroyArray(column);
        return out;
    }
    double slice[kStackSlice];
    for (std::size_t k = 0; k < count(n); ++k) slice[k] = *ptrs[count(offset) + k];
    return matMultiplyColumn(a, slice, n);
}

Matrix matMultiplyDifferenceColumn(const mxArray* a, const mxArray* b, const double* x, std::int32_t n)
{
    checkColumnCount(n);
    const Operand A(a);
    const Operand B(b);
    if (A.rows != B.rows || A.cols != B.cols) {
        Matrix column = columnArray(x, count(n));
        Matrix out = matMultiplyDifference(a, b, column);
        mxDestroyArray(column);
        return out;
    }
    if (A.cols != count(n)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Result result(dimension(A.rows), 1);
    loops->multiplyDifference(result.data, A.data, B.data, A.rows, x, A.cols, 1);
    return result.array;
}

Matrix matAddSliceInto(Matrix a, InputRealPtrsType ptrs, std::int32_t offset, std::int32_t n)
{
    checkColumnCount(n);
    const Operand A(a);
    const std::size_t k = count(n);
    // A 1 x 1 on either side, or two shapes: matAddInto's rules decide.
    if (k == 1 || A.scalar() || A.rows != k || A.cols != 1) {
        Matrix column = sliceArray(ptrs, count(offset), k);
        Matrix out = matAddInto(a, column);
        mxDestroyArray(column);
        return out;
    }
    double* out = mxGetPr(a);
    for (std::size_t e = 0; e < k; ++e) out[e] = out[e] + *ptrs[count(offset) + e];
    return a;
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
    return elementwise<kAdd>(a, b);
}

Matrix matSubtract(const mxArray* a, const mxArray* b)
{
    return elementwise<kSubtract>(a, b);
}

Matrix matAddInto(Matrix a, const mxArray* b)
{
    return elementwiseInto<kAdd>(a, b);
}

Matrix matSubtractInto(Matrix a, const mxArray* b)
{
    return elementwiseInto<kSubtract>(a, b);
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

Matrix matAddProductOfElements(Matrix acc, const double* g, std::int32_t rows, std::int32_t cols,
                               InputRealPtrsType ptrs, std::int32_t offset)
{
    return addTerm(acc, g, count(rows), count(rows), ptrs, count(offset), count(cols));
}

int matInstructionSetCount()
{
    return kSetCount;
}

const char* matInstructionSetName(int set)
{
    return set >= 0 && set < kSetCount ? kSetNames[set] : "";
}

bool matInstructionSetSupported(int set)
{
    return set >= 0 && set < kSetCount && cpuRuns(set);
}

int matCurrentInstructionSet()
{
    return currentSet;
}

bool matUseInstructionSet(int set)
{
    if (!matInstructionSetSupported(set)) return false;
    currentSet = set;
    loops = kSets[set];
    return true;
}
