// The matrix kernel and the runtime's "inv", called in-process. A fault
// surfaces as the runtime's MexError.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>

#include "matrix/instruction_set.h"
#include "matrix/matrix_kernel.h"
#include "runtime/lu_inverse.h"
#include "runtime/runtime.h"

namespace {

// A matrix as a plain value, so operands and expected results can be written as literals and
// compared after the host arrays are gone. Element (r, c) sits at data[r + rows * c]; nothing
// checks that data holds rows * cols values, so each literal must. In k2x3 the element (1, 2) is
// data[1 + 2 * 2], which is 6.
struct Dense {
    std::int32_t rows, cols;
    std::vector<double> data;  // column-major
};

// The caller owns the returned array and has to destroy it, or hand it to a call that consumes it.
// Several tests pass a temporary Dense and go on using the array after that temporary has gone.
Matrix make(const Dense& d)
{
    return blocksim::createHostArray(d.rows, d.cols, d.data.data());
}

// Copies the elements out, so the result outlives the array. Callers depend on this when they read
// an output and destroy it on the next line.
Dense read(const mxArray* a)
{
    const double* p = mxGetPr(a);
    // The element count is rows times columns, so an array with either one zero gives an empty
    // vector and nothing is read through p.
    return {matRows(a), matCols(a), std::vector<double>(p, p + mxGetM(a) * mxGetN(a))};
}

// Runs op on fresh copies of the operands; returns the result or the fault text.
struct Result {
    // When false, value stays 0 x 0 and message holds the fault text; when true, message is empty.
    // Two results can therefore be compared field by field without first asking which way they
    // went.
    bool ok;
    Dense value;
    std::string message;
};

// For operations that only read their operands: both stay owned here and are destroyed on either
// path. An operation that consumes its first operand needs consumed() instead, since this one
// would destroy that operand again.
Result run(const std::function<Matrix(const mxArray*, const mxArray*)>& op, const Dense& a, const Dense& b)
{
    Matrix ma = make(a);
    Matrix mb = make(b);
    Result r{false, {}, ""};
    try {
        Matrix out = op(ma, mb);
        // The values have to be copied before out is destroyed on the next line.
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
    }
    mxDestroyArray(ma);
    mxDestroyArray(mb);
    return r;
}

const Dense k2x3{2, 3, {1, 4, 2, 5, 3, 6}};  // [1 2 3; 4 5 6]
// [1 4; 2 5; 3 6], the transpose of k2x3. Both hold six elements, so a check that compares element
// counts instead of shapes would take them for a match.
const Dense k3x2{3, 2, {1, 2, 3, 4, 5, 6}};
const Dense kTwo{1, 1, {2}};
const Dense kEmpty{0, 0, {}};

// One row of the table: expected is looked at only when ok is true, and message only when it is
// false.
struct Case {
    const char* name;
    std::function<Matrix(const mxArray*, const mxArray*)> op;
    Dense a, b;
    bool ok;
    Dense expected;
    const char* message;
};

// The three wrappers take const operands and give the kernel calls the one signature that run()
// accepts.
auto add = [](const mxArray* a, const mxArray* b) { return matAdd(a, b); };
auto sub = [](const mxArray* a, const mxArray* b) { return matSubtract(a, b); };
auto mul = [](const mxArray* a, const mxArray* b) { return matMultiply(a, b); };

TEST(Kernel, EdgeCases)
{
    // The elementwise calls report a shape mismatch with the same text as the product, so this one
    // string serves both kinds of case.
    const char* inner = "Inner matrix dimensions must agree.";
    // The two scalar subtractions pin the operand order: 2 - 4 gives -2 where 4 - 2 gives 2. A 1 x
    // 1 operand spreads over the other in sums and differences but not in a product. A 2 x 0 by 0
    // x 3 product is valid, and each of its six elements is an empty sum, 0.0. In the 2 x 3 by 3 x
    // 2 case the first element is 1*1 + 2*2 + 3*3 = 14 and the last 16 + 25 + 36 = 77.
    const Case cases[] = {
        {"scalar plus matrix", add, kTwo, k2x3, true, {2, 3, {3, 6, 4, 7, 5, 8}}, ""},
        {"scalar minus matrix", sub, kTwo, k2x3, true, {2, 3, {1, -2, 0, -3, -1, -4}}, ""},
        {"matrix minus scalar", sub, k2x3, kTwo, true, {2, 3, {-1, 2, 0, 3, 1, 4}}, ""},
        {"two scalars", add, kTwo, {1, 1, {0.5}}, true, {1, 1, {2.5}}, ""},
        {"empty plus scalar", add, kEmpty, kTwo, true, kEmpty, ""},
        {"shapes differ", add, k2x3, k3x2, false, {}, inner},
        {"subtract shapes differ", sub, k3x2, k2x3, false, {}, inner},
        {"elementwise", sub, k2x3, k2x3, true, {2, 3, {0, 0, 0, 0, 0, 0}}, ""},
        {"no broadcast in multiply", mul, kTwo, {3, 3, std::vector<double>(9, 1.0)}, false, {}, inner},
        {"2x0 times 0x3", mul, {2, 0, {}}, {0, 3, {}}, true, {2, 3, std::vector<double>(6, 0.0)}, ""},
        {"2x3 times 3x2", mul, k2x3, k3x2, true, {2, 2, {14, 32, 32, 77}}, ""},
        {"inner mismatch", mul, k2x3, k2x3, false, {}, inner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before run() makes its operands. A Result holds no host arrays, so the count has
        // to be back at this value afterwards, for the faulting cases too.
        const auto live = blocksim::liveArrayCount();
        Result r = run(c.op, c.a, c.b);
        EXPECT_EQ(blocksim::liveArrayCount(), live + (c.ok ? 0u : 0u));
        ASSERT_EQ(r.ok, c.ok) << r.message;
        if (c.ok) {
            EXPECT_EQ(r.value.rows, c.expected.rows);
            EXPECT_EQ(r.value.cols, c.expected.cols);
            // Vector equality has no tolerance, which suits these small exact values, but it
            // treats -0.0 and 0.0 as equal. Tests that care about the sign of a zero check it
            // separately.
            EXPECT_EQ(r.value.data, c.expected.data);
        } else {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

TEST(Kernel, MultiplySumsFromZeroInAscendingK)
{
    // 1e16 + 1 - 1e16 in that order is 0; any other order gives 1 or 2.
    Dense a{1, 3, {1e16, 1.0, -1e16}};
    // With all ones here the products are the terms of a themselves. Doubles near 1e16 are 2
    // apart, so 1e16 + 1 is a tie that rounds back to 1e16, and subtracting 1e16 then leaves 0.
    Dense b{3, 1, {1, 1, 1}};
    Result r = run(mul, a, b);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.data[0], 0.0);
    // A product whose terms are all -0.0 still starts from +0.0.
    Result z = run(mul, Dense{1, 1, {-0.0}}, Dense{1, 1, {1.0}});
    // The sign bit is tested because -0.0 == 0.0 would let a wrong sign through. The single term
    // is -0.0 * 1.0 = -0.0, and 0.0 + -0.0 is +0.0.
    EXPECT_FALSE(std::signbit(z.value.data[0]));
}

TEST(Kernel, SubmatrixAndTranspose)
{
    // Position k holds the value k, so element (r, c) is 4 * c + r and each value tells where it
    // was cut from.
    Dense src{4, 4, {}};
    for (int k = 0; k < 16; ++k) src.data.push_back(k);
    Matrix s = make(src);
    // Offsets are zero-based. An empty block that starts right at the end, (4, 4) of size 0 x 0,
    // is allowed, while row 3 with two rows reaches row 5 of 4 and faults. In the last entry c0 +
    // cols would be 2147483648, which a 32-bit signed integer cannot hold, so the border check has
    // to reject it without relying on that sum.
    struct Cut {
        std::int32_t r0, c0, rows, cols;
        bool ok;
    } cuts[] = {{2, 2, 2, 2, true},   {3, 0, 2, 1, false},  {4, 4, 0, 0, true}, {0, 3, 1, 2, false},
                {-1, 0, 1, 1, false}, {0, 0, -1, 1, false}, {0, 0, 4, 4, true}, {0, 2147483647, 0, 1, false}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(std::to_string(c.r0) + "," + std::to_string(c.c0) + " " + std::to_string(c.rows) + "x" +
                     std::to_string(c.cols));
        try {
            Matrix out = matSubmatrix(s, c.r0, c.c0, c.rows, c.cols);
            // Reached only when no fault was raised, so it rejects a cut that ought to have
            // failed; the catch block checks the opposite case.
            ASSERT_TRUE(c.ok);
            Dense d = read(out);
            // For the cut at (2, 2) the first element must be (2 + 0) * 4 + 2 + 0 = 10. A block
            // without rows or columns skips the loops and passes by not faulting.
            for (std::int32_t cc = 0; cc < c.cols; ++cc)
                for (std::int32_t rr = 0; rr < c.rows; ++rr)
                    EXPECT_EQ(d.data[static_cast<std::size_t>(rr + c.rows * cc)], (c.c0 + cc) * 4 + c.r0 + rr);
            mxDestroyArray(out);
        } catch (const blocksim::MexError& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_STREQ(e.what(), "Submatrix borders exceed matrix dimensions.");
        }
    }
    Matrix t = matTranspose(make(k2x3));
    Dense dt = read(t);
    EXPECT_EQ(dt.rows, 3);
    EXPECT_EQ(dt.cols, 2);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    // The stored columns of the transpose are the rows of k2x3.
    EXPECT_EQ(dt.data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    mxDestroyArray(t);
    mxDestroyArray(s);
}

// The fault text of inverting a, or an empty string when the inversion succeeds. The operand stays
// owned here, so it is destroyed on both paths.
std::string invFault(const Dense& a)
{
    Matrix m = make(a);
    std::string message;
    try {
        Matrix out = matInverse(m);
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        message = e.what();
    }
    mxDestroyArray(m);
    return message;
}

TEST(Inverse, KnownInversesAndFaults)
{
    // The exact inverse is [6 -7; -2 4] / 10, stored by columns as 0.6, -0.2, -0.7, 0.4. Tenths
    // have no exact double, hence the tolerance below.
    Matrix m = make({2, 2, {4, 2, 7, 6}});  // [4 7; 2 6], det 10
    Matrix inv = matInverse(m);
    Dense d = read(inv);
    const double expected[] = {0.6, -0.2, -0.7, 0.4};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(d.data[static_cast<std::size_t>(k)], expected[k], 1e-15);
    mxDestroyArray(inv);
    mxDestroyArray(m);

    // The stored columns are (1, 2) and (2, 4), the second twice the first, so elimination leaves
    // a zero pivot. The all-zero matrix has no usable pivot from the start.
    EXPECT_EQ(invFault({2, 2, {1, 2, 2, 4}}), "Matrix is singular to working precision.");
    EXPECT_EQ(invFault({2, 2, {0, 0, 0, 0}}), "Matrix is singular to working precision.");
    // The shape is judged before any elimination, so a matrix that is not square gets a text of
    // its own instead of the singular one.
    EXPECT_EQ(invFault(k2x3), "Matrix must be square.");
    // A 0 x 0 matrix counts as invertible: no fault, hence the empty text.
    EXPECT_EQ(invFault({0, 0, {}}), "");

    // A function name the runtime does not serve raises the fault from the call itself, with the
    // name in the text. The input remains the caller's, so it is destroyed after the catch.
    mxArray* in[1] = {make(kTwo)};
    mxArray* out[1] = {nullptr};
    try {
        mexCallMATLAB(1, out, 1, in, "pinv");
        FAIL() << "expected a fault";
    } catch (const blocksim::MexError& e) {
        EXPECT_STREQ(e.what(), "Undefined function 'pinv'.");
    }
    mxDestroyArray(in[0]);
}

// Exact answers where pivoting and a singular test relative to the matrix's
// own size decide the outcome; columns as stored (column-major).
TEST(Inverse, PivotSearchAndRelativeSingularTest)
{
    // Scaling by powers of two rounds nothing, so the scaled cases have exact answers. ulp is the
    // gap between 1.0 and the next double. A fixed pivot threshold cannot get both scales right:
    // the tiny matrix has entries of 2^-70 and is invertible, while the large one leaves a pivot
    // near 2^20 * 2^-52 = 2^-32, far bigger, and is singular.
    const double tiny = std::ldexp(1.0, -70), big = std::ldexp(1.0, 20), ulp = std::ldexp(1.0, -52);
    struct InvCase {
        const char* name;
        std::int32_t n;
        std::vector<double> a, inverse;  // inverse empty: singular
    };
    // The first case is [0 1; 1 1], which cannot start without a row exchange. The 3 x 3 has its
    // nonzeros at (2, 0) = 0.5, (0, 1) = 2 and (1, 2) = 4, so it needs two exchanges, and undoing
    // them in the wrong order would put the reciprocals 2, 0.5 and 0.25 in the wrong places.
    const std::vector<InvCase> cases = {
        {"zero leading pivot", 2, {0, 1, 1, 1}, {-1, 1, 1, 0}},
        {"zero leading pivot, tiny scale", 2, {0, tiny, tiny, tiny}, {-1 / tiny, 1 / tiny, 1 / tiny, 0}},
        {"badly ordered 3x3", 3, {0, 0, 0.5, 2, 0, 0, 0, 4, 0}, {0, 0.5, 0, 0, 0, 0.25, 2, 0, 0}},
        {"singular to working precision", 2, {1, 1, 1, 1 + ulp}, {}},
        {"singular to working precision, large scale", 2, {big, big, big, big * (1 + ulp)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dense a{c.n, c.n, c.a};
        if (c.inverse.empty()) {
            EXPECT_EQ(invFault(a), "Matrix is singular to working precision.");
            continue;
        }
        Matrix m = make(a);
        std::string fault;
        try {
            Matrix inv = matInverse(m);
            // Compared without a tolerance: the entries are zeros and powers of two, so the right
            // elimination steps round nothing.
            EXPECT_EQ(read(inv).data, c.inverse);
            mxDestroyArray(inv);
        } catch (const blocksim::MexError& e) {
            // Kept instead of asserted here, so that m is destroyed before the text is compared
            // with the empty string.
            fault = e.what();
        }
        mxDestroyArray(m);
        EXPECT_EQ(fault, "");
    }
}

TEST(Inverse, RandomWellConditionedUpTo50)
{
    // The fixed seed makes the run repeatable, so a failure reported for one n comes back on the
    // next run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::int32_t n = 1; n <= 50; ++n) {
        Dense a{n, n, std::vector<double>(static_cast<std::size_t>(n * n))};
        for (auto& v : a.data) v = u(rng);
        // The draws lie between -1 and 1, so a diagonal entry becomes at least n - 1 while the n -
        // 1 others in its row add up to at most n - 1 in magnitude. That keeps the matrices well
        // conditioned, which the fixed error bound below needs at every size.
        for (std::int32_t k = 0; k < n; ++k) a.data[static_cast<std::size_t>(k + n * k)] += n;  // diagonally dominant
        Matrix m = make(a);
        Matrix inv = matInverse(m);
        Matrix prod = matMultiply(m, inv);
        Dense p = read(prod);
        // The largest distance of any element of m * inv from the identity matrix. One bound on
        // this single number covers all n * n elements.
        double worst = 0.0;
        for (std::int32_t c = 0; c < n; ++c)
            for (std::int32_t r = 0; r < n; ++r)
                worst = std::max(worst, std::fabs(p.data[static_cast<std::size_t>(r + n * c)] - (r == c ? 1.0 : 0.0)));
        EXPECT_LT(worst, 1e-14) << "n = " << n;
        mxDestroyArray(prod);
        mxDestroyArray(inv);
        mxDestroyArray(m);
    }
}

// The plain definition: element (r, c) = 0.0 + a(r,0)b(0,c) + a(r,1)b(1,c) + ...
std::vector<double> plainProduct(const Dense& a, const Dense& b)
{
    // The vector starts as zeros and its size may be zero: with no rows or no columns the loops do
    // not run and the result is empty.
    std::vector<double> out(static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(b.cols));
    for (std::int32_t c = 0; c < b.cols; ++c)
        for (std::int32_t r = 0; r < a.rows; ++r) {
            // Starting from +0.0 is part of the definition being tested: terms that are all -0.0
            // sum to +0.0, and an inner count of zero gives 0.0. This function is the reference
            // for the product tests, so a change of start or order here changes what they demand
            // of the kernel.
            double acc = 0.0;
            for (std::int32_t k = 0; k < a.cols; ++k)
                acc +=
                    a.data[static_cast<std::size_t>(r + a.rows * k)] * b.data[static_cast<std::size_t>(k + b.rows * c)];
            out[static_cast<std::size_t>(r + a.rows * c)] = acc;
        }
    return out;
}

Dense random(std::int32_t rows, std::int32_t cols, std::mt19937_64& rng)
{
    // Magnitudes over many decades, so that any other grouping of a sum shows.
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // A power of two scales a draw by up to about a million either way. The draw and its exponent
    // are arguments of one call, whose evaluation order C++ leaves open, so a seed may give other
    // values under another compiler. Compare with a computed reference, not with literals.
    std::uniform_int_distribution<int> e(-20, 20);
    Dense d{rows, cols, std::vector<double>(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))};
    for (auto& v : d.data) v = std::ldexp(u(rng), e(rng));
    return d;
}

TEST(Kernel, EveryProductPathSumsAsThePlainLoop)
{
    // Inner counts with a path of their own (1, 2, 4, 8) and without; row
    // counts through every split of 8, 4, 2 and 1 rows.
    std::mt19937_64 rng(11);
    // An inner count of 0 belongs to the range, where every sum is empty. Among the row counts, 15
    // splits as 8 + 4 + 2 + 1 and 17 as 8 + 8 + 1.
    for (std::int32_t inner = 0; inner <= 10; ++inner)
        for (std::int32_t rows = 1; rows <= 17; ++rows) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(inner));
            const Dense a = random(rows, inner, rng);
            const Dense b = random(inner, 3, rng);
            Result r = run(mul, a, b);
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(r.value.data, plainProduct(a, b));
        }
}

// One interaction term through the fused call, against the separate steps.
struct Term {
    Dense acc;  // 0 x 0: no acc at all (null), the 1 x 1 zero for the separate steps
    Dense source;
    std::int32_t r0, c0, rows, cols;  // the block of source; rows < 0: source whole
    // The values the slice is read from; the term uses port[offset] up to port[offset + width -
    // 1].
    std::vector<double> port;
    // width has to equal the column count of the source or of its block, otherwise the term is an
    // inner dimension fault. The tests themselves must keep offset + width within port.
    std::int32_t offset, width;
};

// The slice calls take one pointer per element instead of a contiguous column. The pointers lead
// into v, so v must outlive them and not be resized.
std::vector<const double*> pointers(const std::vector<double>& v)
{
    std::vector<const double*> p;
    // The loop variable has to be a reference: with a copy, each stored address would be that of a
    // loop local that is gone by the next step.
    for (const double& x : v) p.push_back(&x);
    return p;
}

// The fused call's result or fault text, and whether acc came back unchanged on a fault.
Result fused(const Term& t, bool* accKept)
{
    // A 0 x 0 acc in the term stands for a null pointer here, so a real empty acc cannot be
    // expressed in this table.
    Matrix acc = t.acc.rows == 0 && t.acc.cols == 0 ? nullptr : make(t.acc);
    Matrix source = make(t.source);
    const auto ptrs = pointers(t.port);
    Result r{false, {}, ""};
    *accKept = true;
    try {
        // On success the call has consumed acc, and only out is left to destroy. On a fault acc
        // still belongs to this function, which is why the catch block alone reads and destroys
        // it. source is only read, so it is destroyed on both paths.
        Matrix out =
            t.rows < 0 ? matAddProductOfSlice(acc, source, ptrs.data(), t.offset, t.width)
                       : matAddProductOfBlock(acc, source, t.r0, t.c0, t.rows, t.cols, ptrs.data(), t.offset, t.width);
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
        if (acc != nullptr) {
            // A fault must be found before anything is written into acc, so its shape and values
            // are compared with what went in. With no acc there is nothing to compare, and accKept
            // stays true.
            const Dense after = read(acc);
            *accKept = after.rows == t.acc.rows && after.cols == t.acc.cols && after.data == t.acc.data;
            mxDestroyArray(acc);
        }
    }
    mxDestroyArray(source);
    return r;
}

Result separate(const Term& t)
{
    // A missing acc becomes the 1 x 1 zero, which spreads over the product in matAdd. The
    // reference thus computes 0.0 + product, and the fused call without an acc has to give the
    // same bits.
    Matrix acc = make(t.acc.rows == 0 && t.acc.cols == 0 ? Dense{1, 1, {0.0}} : t.acc);
    Matrix source = make(t.source);
    Matrix slice = blocksim::createHostArray(t.width, 1, t.port.data() + t.offset);
    // Both stay null when the source is taken whole or an earlier step faults, and the cleanup
    // loop passes them on as they are, so it relies on mxDestroyArray accepting null.
    Matrix g = nullptr, product = nullptr;
    Result r{false, {}, ""};
    try {
        // The order of the steps settles which fault is reported: block borders first, then the
        // inner dimensions, then the shape of acc. The fused call is held to the same texts.
        g = t.rows < 0 ? nullptr : matSubmatrix(source, t.r0, t.c0, t.rows, t.cols);
        product = matMultiply(g != nullptr ? g : source, slice);
        Matrix out = matAdd(acc, product);
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
    }
    for (Matrix m : {acc, source, slice, g, product}) mxDestroyArray(m);
    return r;
}

TEST(Kernel, FusedInteractionTermIsTheSeparateSteps)
{
    std::mt19937_64 rng(5);
    const Dense src = random(9, 12, rng);
    std::vector<double> port = random(1, 20, rng).data;
    const Dense zero{1, 1, {0.0}};
    const Dense acc8 = random(8, 1, rng);
    const Dense none{0, 0, {}};
    // Used with the zeros port, where each term is a negative number times 0.0, that is -0.0. The
    // separate steps give +0.0, so a path that starts from its first term instead of from 0.0
    // shows up in the sign check.
    const Dense negative{2, 3, {-1.0, -2.0, -3.0, -4.0, -5.0, -6.0}};
    const std::vector<double> zeros{0.0, 0.0, 0.0};
    const char* inner = "Inner matrix dimensions must agree.";
    const char* borders = "Submatrix borders exceed matrix dimensions.";
    // The random operands are drawn while this list is built, in list order, so a new entry in the
    // middle changes the values of those after it. For the blocks, src is 9 x 12: column 8 plus 5
    // reaches 13, and row 2 plus 8 reaches 10.
    const struct {
        const char* name;
        Term term;
        const char* message;  // "" when it succeeds
    } cases[] = {
        {"first term from the 1 x 1 zero", {zero, random(8, 4, rng), 0, 0, -1, 0, port, 3, 4}, ""},
        {"later term in place", {acc8, random(8, 8, rng), 0, 0, -1, 0, port, 12, 8}, ""},
        {"wide slot, no fixed path", {acc8, random(8, 11, rng), 0, 0, -1, 0, port, 2, 11}, ""},
        {"1 x 1 product broadcast", {acc8, random(1, 3, rng), 0, 0, -1, 0, port, 0, 3}, ""},
        {"empty slice", {acc8, Dense{8, 0, {}}, 0, 0, -1, 0, port, 5, 0}, ""},
        {"tall product, not on the stack", {zero, random(70, 2, rng), 0, 0, -1, 0, port, 1, 2}, ""},
        {"slot inner mismatch", {acc8, random(8, 4, rng), 0, 0, -1, 0, port, 0, 5}, inner},
        {"acc shape mismatch", {random(7, 1, rng), random(8, 4, rng), 0, 0, -1, 0, port, 0, 4}, inner},
        {"block of a parameter", {acc8, src, 1, 3, 8, 5, port, 6, 5}, ""},
        {"block from the 1 x 1 zero", {zero, src, 0, 7, 4, 5, port, 0, 5}, ""},
        {"block past the last column", {acc8, src, 1, 8, 8, 5, port, 0, 5}, borders},
        {"block past the last row", {acc8, src, 2, 0, 8, 5, port, 0, 5}, borders},
        {"negative block offset", {acc8, src, -1, 0, 8, 5, port, 0, 5}, borders},
        {"block inner mismatch", {acc8, src, 0, 0, 8, 5, port, 0, 4}, inner},
        {"first term, no acc made", {none, random(8, 4, rng), 0, 0, -1, 0, port, 3, 4}, ""},
        {"1 x 1 product, no acc made", {none, random(1, 3, rng), 0, 0, -1, 0, port, 0, 3}, ""},
        {"empty product, no acc made", {none, Dense{0, 2, {}}, 0, 0, -1, 0, port, 0, 2}, ""},
        {"tall product, no acc made", {none, random(70, 2, rng), 0, 0, -1, 0, port, 1, 2}, ""},
        {"negative zeros, no acc made", {none, negative, 0, 0, -1, 0, zeros, 0, 3}, ""},
        {"block, no acc made", {none, src, 0, 7, 4, 5, port, 0, 5}, ""},
        {"block fault, no acc made", {none, src, 1, 8, 8, 5, port, 0, 5}, borders},
        {"inner fault, no acc made", {none, random(8, 4, rng), 0, 0, -1, 0, port, 0, 5}, inner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ways of computing the term run before the count is compared, so an array left
        // behind by either one fails the case.
        const auto live = blocksim::liveArrayCount();
        bool accKept = false;
        const Result want = separate(c.term);
        const Result got = fused(c.term, &accKept);
        EXPECT_EQ(blocksim::liveArrayCount(), live);
        // Checks the reference against the table first. Without it, two paths that fault alike on
        // a case meant to succeed would agree with each other and pass.
        ASSERT_EQ(want.ok, c.message[0] == '\0') << want.message;
        ASSERT_EQ(got.ok, want.ok) << got.message;
        if (got.ok) {
            EXPECT_EQ(got.value.rows, want.value.rows);
            EXPECT_EQ(got.value.cols, want.value.cols);
            EXPECT_EQ(got.value.data, want.value.data);
            // The loop below indexes both vectors, so a difference in size has to end the test
            // here.
            ASSERT_EQ(got.value.data.size(), want.value.data.size());
            for (std::size_t k = 0; k < got.value.data.size(); ++k)  // bit for bit, -0.0 apart from 0.0
                EXPECT_EQ(std::signbit(got.value.data[k]), std::signbit(want.value.data[k])) << k;
        } else {
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.message, c.message);
            EXPECT_TRUE(accKept);
        }
    }
}

// Every shape a later term can have, the fixed ones (rows 2, 4, 8 by inner
// 1, 2, 4, 8) and their neighbours, as a whole slot and as a block cut from a
// source whose odd height leaves the block's columns unaligned.
TEST(Kernel, EveryInPlaceTermShapeIsTheSeparateSteps)
{
    std::mt19937_64 rng(23);
    // Long enough for every slice below: the furthest one starts at 7 and takes 9 elements, ending
    // at 16 of 24.
    const std::vector<double> port = random(1, 24, rng).data;
    // Several draws per shape: one draw can round the same in another order.
    for (std::int32_t rows = 1; rows <= 9; ++rows)
        for (std::int32_t inner = 0; inner <= 9; ++inner)
            for (int draw = 0; draw < 16; ++draw) {
                SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(inner) + " draw " + std::to_string(draw));
                Dense acc = random(rows, 1, rng);
                acc.data[0] = -0.0;  // -0.0 + -0.0 must stay -0.0, -0.0 + 0.0 must not
                const Term whole{acc, random(rows, inner, rng), 0, 0, -1, 0, port, 5, inner};
                // The block starts at row 1, column 2, with unused rows above and below it. For 8
                // rows the source is 11 high, so the block's columns start at elements 23, 34, 45
                // and so on, and alternate between odd and even positions.
                const Term cut{acc, random(rows + 3, inner + 2, rng), 1, 2, rows, inner, port, 7, inner};
                for (const Term& t : {whole, cut}) {
                    bool accKept = false;
                    const Result want = separate(t);
                    const Result got = fused(t, &accKept);
                    ASSERT_TRUE(want.ok && got.ok) << want.message << got.message;
                    ASSERT_EQ(got.value.data.size(), want.value.data.size());
                    for (std::size_t k = 0; k < got.value.data.size(); ++k) {
                        EXPECT_EQ(got.value.data[k], want.value.data[k]) << k;
                        EXPECT_EQ(std::signbit(got.value.data[k]), std::signbit(want.value.data[k])) << k;
                    }
                }
            }
}

// matAddInto / matSubtractInto against matAdd / matSubtract: a is consumed on
// success and left to the caller on a fault.
Result consumed(Matrix (*op)(Matrix, const mxArray*), const Dense& a, const Dense& b)
{
    Matrix ma = make(a);
    Matrix mb = make(b);
    Result r{false, {}, ""};
    try {
        Matrix out = op(ma, mb);
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
        // Only the fault path destroys ma. After a success it is no longer the caller's, and
        // destroying it would release it a second time.
        mxDestroyArray(ma);
    }
    mxDestroyArray(mb);
    return r;
}

TEST(Kernel, ConsumingAddAndSubtractAreTheSeparateSteps)
{
    std::mt19937_64 rng(11);
    const Dense a23 = random(2, 3, rng);
    const Dense b23 = random(2, 3, rng);
    const Dense s1 = random(1, 1, rng);
    const Dense s2 = random(1, 1, rng);
    // No outcomes are listed, because the copying operation decides whether each pair is a result
    // or a fault. A 1 x 1 a with a 2 x 3 b matters most: the result has more elements than the
    // operand it consumes.
    const struct {
        const char* name;
        Dense a, b;
    } cases[] = {
        {"same shape", a23, b23},        {"1 x 1 a takes b's shape", s1, b23}, {"1 x 1 b", a23, s2},
        {"both 1 x 1", s1, s2},          {"shape mismatch", a23, k3x2},        {"empty and 1 x 1", kEmpty, s1},
        {"1 x 1 and empty", s1, kEmpty}, {"empty and 2 x 3", kEmpty, a23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto live = blocksim::liveArrayCount();
        // In each pair entry 0 comes from the copying operation and entry 1 from the consuming
        // one. All four results are complete before the live count is checked.
        const Result pairs[][2] = {{run(add, c.a, c.b), consumed(matAddInto, c.a, c.b)},
                                   {run(sub, c.a, c.b), consumed(matSubtractInto, c.a, c.b)}};
        EXPECT_EQ(blocksim::liveArrayCount(), live);
        for (const auto& p : pairs) {
            ASSERT_EQ(p[1].ok, p[0].ok) << p[1].message;
            EXPECT_EQ(p[1].message, p[0].message);
            EXPECT_EQ(p[1].value.rows, p[0].value.rows);
            EXPECT_EQ(p[1].value.cols, p[0].value.cols);
            EXPECT_EQ(p[1].value.data, p[0].value.data);  // bit for bit
        }
    }
}

// (a - b) c in one call against matSubtract then matMultiply: results bit for
// bit (signed zeros too), faults with their texts, nothing left behind.
Result differenceProduct(const Dense& a, const Dense& b, const Dense& c, bool oneCall)
{
    // Has to be taken before the first array is made, so that a fault can reclaim the operands
    // together with whatever the kernel had made by then.
    const std::uint64_t mark = blocksim::newestArraySerial();
    Matrix ma = make(a), mb = make(b), mc = make(c);
    Matrix difference = nullptr;
    Result r{false, {}, ""};
    try {
        Matrix out = nullptr;
        if (oneCall) {
            out = matMultiplyDifference(ma, mb, mc);
        } else {
            difference = matSubtract(ma, mb);
            out = matMultiply(difference, mc);
        }
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
        // The separate steps' difference, or the one call's own, is the host's to reclaim.
        blocksim::reclaimArraysSince(mark, nullptr);
        // The reclaim has already released these arrays. Clearing the pointers keeps the loop
        // below from destroying them again.
        ma = mb = mc = difference = nullptr;
    }
    for (Matrix m : {ma, mb, mc, difference}) mxDestroyArray(m);
    return r;
}

TEST(Kernel, ProductOfADifferenceIsTheSeparateSteps)
{
    std::mt19937_64 rng(31);
    const Dense zero48{4, 8, std::vector<double>(32, 0.0)};
    Dense k48 = random(4, 8, rng);
    k48.data[0] = 0.0;  // 0.0 - 0.0 is 0.0, and a zero product keeps its sign rules
    // Minus {0.0, -0.0} this gives {-0.0, 0.0}, and times {-1.0, 1.0} two terms of +0.0. A
    // difference taken with the wrong zero signs changes the terms, though == would not show it.
    const Dense negZero{1, 2, {-0.0, -0.0}};
    const struct {
        const char* name;
        // A 1 x 1 operand takes the other's shape before the inner dimensions are compared: kTwo
        // minus a 4 x 8 is 4 x 8, so c needs 8 rows, and the case with 4 rows must fault. The
        // order of 7 rows splits as 4 + 2 + 1. As in the other comparison tests, the separate
        // steps supply the expected result or fault.
        Dense a, b, c;
    } cases[] = {
        {"zero minus a gain, one column", zero48, k48, random(8, 1, rng)},
        {"zero minus a gain, three columns", zero48, k48, random(8, 3, rng)},
        {"square, every row split", random(7, 7, rng), random(7, 7, rng), random(7, 2, rng)},
        {"signed zeros", negZero, Dense{1, 2, {0.0, -0.0}}, Dense{2, 1, {-1.0, 1.0}}},
        {"1 x 1 a takes b's shape", kTwo, k48, random(8, 1, rng)},
        {"1 x 1 b", k48, kTwo, random(8, 1, rng)},
        {"both 1 x 1", kTwo, Dense{1, 1, {0.5}}, random(1, 4, rng)},
        {"difference shape fault", k2x3, k3x2, random(3, 1, rng)},
        {"inner fault", zero48, k48, random(4, 1, rng)},
        {"inner fault after a 1 x 1", kTwo, k48, random(4, 1, rng)},
        {"empty", kEmpty, kEmpty, kEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto live = blocksim::liveArrayCount();
        const Result want = differenceProduct(c.a, c.b, c.c, false);
        const Result got = differenceProduct(c.a, c.b, c.c, true);
        EXPECT_EQ(blocksim::liveArrayCount(), live);
        ASSERT_EQ(got.ok, want.ok) << got.message;
        EXPECT_EQ(got.message, want.message);
        EXPECT_EQ(got.value.rows, want.value.rows);
        EXPECT_EQ(got.value.cols, want.value.cols);
        ASSERT_EQ(got.value.data.size(), want.value.data.size());
        for (std::size_t k = 0; k < got.value.data.size(); ++k) {
            EXPECT_EQ(got.value.data[k], want.value.data[k]) << k;
            EXPECT_EQ(std::signbit(got.value.data[k]), std::signbit(want.value.data[k])) << k;
        }
    }
}

// ------------------------------------------------------- instruction sets

// Bit patterns, so that -0.0 and 0.0 differ.
std::vector<std::uint64_t> bits(const std::vector<double>& v)
{
    std::vector<std::uint64_t> out(v.size());
    // An empty vector may have a null data pointer, which memcpy does not accept even for zero
    // bytes. Comparing patterns also lets a NaN equal an identical NaN, which == never does.
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
    return out;
}

// random() with signed zeros among the values, which the sign rules of the
// sums must carry as the plain loop does.
Dense randomWithZeros(std::int32_t rows, std::int32_t cols, std::mt19937_64& rng)
{
    Dense d = random(rows, cols, rng);
    // Every fifth element becomes a zero, with alternating sign: -0.0 at 0, 0.0 at 5, -0.0 at 10.
    // Element 0 is always hit, so a 1 x 1 result is always -0.0.
    for (std::size_t k = 0; k < d.data.size(); k += 5) d.data[k] = k % 2 == 0 ? -0.0 : 0.0;
    return d;
}

// check() under every set the CPU runs, the kernel's own choice restored after.
void forEachInstructionSet(const std::function<void()>& check)
{
    // The chosen set is state that the kernel keeps between calls, so it has to be put back for
    // the tests that run later. A fatal assertion inside check only leaves that lambda, and the
    // restore below still runs.
    const int chosen = matCurrentInstructionSet();
    for (int set = 0; set < matInstructionSetCount(); ++set) {
        const char* name = matInstructionSetName(set);
        // Selects the set and reports whether that worked. A set this CPU cannot run is announced
        // and skipped, not failed, so the suite passes on older machines with less covered.
        if (!matUseInstructionSet(set)) {
            std::cout << "[ SKIPPED  ] instruction set " << name << ": this CPU does not run it\n";
            continue;
        }
        SCOPED_TRACE(name);
        check();
    }
    ASSERT_TRUE(matUseInstructionSet(chosen));
}

TEST(KernelSets, TheWidestSetTheCpuRunsIsChosen)
{
    int widest = -1;
    // Sets are ordered from widest to narrowest. Walking from the last index down to 0 leaves
    // widest at the smallest supported index; with sets 1, 2 and 3 supported it ends at 1.
    for (int set = matInstructionSetCount() - 1; set >= 0; --set)
        if (matInstructionSetSupported(set)) widest = set;
    ASSERT_GE(widest, 0);
    EXPECT_EQ(matCurrentInstructionSet(), widest) << matInstructionSetName(matCurrentInstructionSet());
    EXPECT_STREQ(matInstructionSetName(matInstructionSetCount() - 1), "baseline");
    // The count is one past the last index and -1 one before the first. Both must be refused
    // without disturbing the current choice, which the last line confirms.
    EXPECT_FALSE(matUseInstructionSet(matInstructionSetCount()));
    EXPECT_FALSE(matUseInstructionSet(-1));
    EXPECT_EQ(matCurrentInstructionSet(), widest);
}

// (a - b) element by element, as matSubtract forms it for one shape.
Dense plainDifference(const Dense& a, const Dense& b)
{
    Dense d = a;
    // Pairs elements by position with no 1 x 1 rule, so a and b must have the same shape.
    for (std::size_t k = 0; k < d.data.size(); ++k) d.data[k] = a.data[k] - b.data[k];
    return d;
}

// Row counts through every split into pieces of 8, 4, 2 and 1 (and two
// pieces of 8); inner counts with a path of their own (1, 2, 4, 8), without,
// and on both sides of the slice that still fits on the stack (64).
const std::int32_t kRowCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 24, 31};
const std::int32_t kInnerCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 63, 64, 65, 70};

TEST(KernelSets, EveryProductPathIsThePlainLoop)
{
    forEachInstructionSet([] {
        // Seeded inside the lambda, so every instruction set gets the same operands and a failure
        // under one of them can be compared with the others.
        std::mt19937_64 rng(41);
        for (std::int32_t rows : kRowCounts)
            for (std::int32_t inner : kInnerCounts)
                for (std::int32_t cols : {1, 3}) {
                    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(inner) + " by " + std::to_string(cols));
                    const Dense a = randomWithZeros(rows, inner, rng);
                    const Dense b = randomWithZeros(rows, inner, rng);
                    const Dense c = randomWithZeros(inner, cols, rng);
                    Result product = run(mul, a, c);
                    ASSERT_TRUE(product.ok) << product.message;
                    EXPECT_EQ(bits(product.value.data), bits(plainProduct(a, c)));
                    Matrix ma = make(a), mb = make(b), mc = make(c);
                    Matrix difference = matMultiplyDifference(ma, mb, mc);
                    // The reference forms the whole difference first and then multiplies.
                    // Distributing the product over a and b would round differently and fail the
                    // bit comparison.
                    EXPECT_EQ(bits(read(difference).data), bits(plainProduct(plainDifference(a, b), c)));
                    for (Matrix m : {ma, mb, mc, difference}) mxDestroyArray(m);
                }
    });
}

// acc + G * slice in one call, G whole or cut from a source whose odd height
// leaves its columns unaligned, against the plain loop: each element
// acc(r) + (0.0 + g(r,0)x(0) + g(r,1)x(1) + ...), or 0.0 + ... with no acc.
TEST(KernelSets, EveryInteractionTermPathIsThePlainLoop)
{
    forEachInstructionSet([] {
        std::mt19937_64 rng(43);
        // 80 values cover the longest slice, which starts at 3 and takes 70.
        const std::vector<double> port = randomWithZeros(1, 80, rng).data;
        const auto ptrs = pointers(port);
        const std::int32_t offset = 3;
        // Several draws per shape: one draw can round the same in another order.
        for (std::int32_t rows : kRowCounts)
            for (std::int32_t inner : kInnerCounts)
                for (int draw = 0; draw < 8; ++draw) {
                    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(inner) + " draw " + std::to_string(draw));
                    const Dense source = randomWithZeros(rows + 3, inner + 2, rng);
                    // The same block that the cut form reads out of source, copied into a matrix
                    // without gaps. With 8 rows the source height is 11, and the first element
                    // comes from 1 + 11 * 2 = 23.
                    const Dense g = [&] {
                        Dense cut{rows, inner, {}};
                        for (std::int32_t k = 0; k < inner; ++k)
                            for (std::int32_t r = 0; r < rows; ++r)
                                cut.data.push_back(source.data[static_cast<std::size_t>(1 + r + (rows + 3) * (2 + k))]);
                        return cut;
                    }();
                    const Dense slice{inner, 1,
                                      std::vector<double>(port.begin() + offset, port.begin() + offset + inner)};
                    const std::vector<double> product = plainProduct(g, slice);
                    Dense acc = randomWithZeros(rows, 1, rng);
                    // Element 0 is already -0.0 from randomWithZeros, so this puts a second one
                    // beside it. Added to a product of +0.0 it must become +0.0.
                    if (rows > 1) acc.data[1] = -0.0;
                    std::vector<double> withAcc(product.size()), withoutAcc(product.size());
                    // The product is summed on its own and added to acc last. Adding the terms
                    // into acc one at a time rounds differently: with acc 1e16 and two terms of 1,
                    // 1e16 + (1 + 1) is 1e16 + 2, while (1e16 + 1) + 1 stays 1e16.
                    for (std::size_t r = 0; r < product.size(); ++r) {
                        withAcc[r] = acc.data[r] + product[r];
                        withoutAcc[r] = 0.0 + product[r];
                    }
                    Matrix mg = make(g), msource = make(source);
                    const bool haveAcc[] = {true, false};
                    // Three ways of handing over the same G: a matrix of its own, a block inside a
                    // larger one, and a bare pointer to packed columns. All have to give the same
                    // bits.
                    for (const char* form : {"whole", "cut", "packed"})
                        for (bool useAcc : haveAcc) {
                            SCOPED_TRACE(std::string(form) + (useAcc ? ", acc" : ", no acc"));
                            if (useAcc && rows == 1) continue;  // a 1 x 1 acc is the scalar rule, tested above
                            // Each call consumes its acc, so every form needs a fresh copy.
                            Matrix in = useAcc ? make(acc) : nullptr;
                            const std::string f = form;
                            Matrix out = f == "whole" ? matAddProductOfSlice(in, mg, ptrs.data(), offset, inner)
                                         : f == "cut" ? matAddProductOfBlock(in, msource, 1, 2, rows, inner,
                                                                             ptrs.data(), offset, inner)
                                                      : matAddProductOfElements(in, g.data.data(), rows, inner,
                                                                                ptrs.data(), offset);
                            EXPECT_EQ(bits(read(out).data), bits(useAcc ? withAcc : withoutAcc));
                            mxDestroyArray(out);
                        }
                    mxDestroyArray(mg);
                    mxDestroyArray(msource);
                }
    });
}

// Sums and differences of every length through the vectors and their tail,
// either operand 1 x 1, new or written into a, against the plain loop.
TEST(KernelSets, EverySumAndDifferenceIsThePlainLoop)
{
    forEachInstructionSet([] {
        std::mt19937_64 rng(47);
        for (std::int32_t rows : kRowCounts)
            for (std::int32_t cols : {1, 3}) {
                SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
                const Dense a = randomWithZeros(rows, cols, rng);
                const Dense b = randomWithZeros(rows, cols, rng);
                // Always -0.0, since randomWithZeros replaces element 0. Adding it must leave each
                // element of the other operand as it was, a -0.0 included.
                const Dense s = randomWithZeros(1, 1, rng);
                const struct {
                    const char* name;
                    const Dense &left, &right;
                } pairs[] = {{"arrays", a, b}, {"1 x 1 left", s, b}, {"1 x 1 right", a, s}};
                for (const auto& p : pairs) {
                    SCOPED_TRACE(p.name);
                    // The scalar is recognised by address, not by shape, because a and b are 1 x 1
                    // themselves when rows and cols are both 1. This works only because the pairs
                    // hold references.
                    const bool leftScalar = &p.left == &s;
                    const bool rightScalar = &p.right == &s;
                    // The length of the operand that is not the scalar. With zero rows it is 0, so
                    // a 1 x 1 operand combined with an empty one must give an empty result.
                    const std::size_t n = leftScalar ? p.right.data.size() : p.left.data.size();
                    std::vector<double> sum(n), difference(n);
                    for (std::size_t k = 0; k < n; ++k) {
                        const double x = leftScalar ? p.left.data[0] : p.left.data[k];
                        const double y = rightScalar ? p.right.data[0] : p.right.data[k];
                        sum[k] = x + y;
                        difference[k] = x - y;
                    }
                    EXPECT_EQ(bits(run(add, p.left, p.right).value.data), bits(sum));
                    EXPECT_EQ(bits(run(sub, p.left, p.right).value.data), bits(difference));
                    EXPECT_EQ(bits(consumed(matAddInto, p.left, p.right).value.data), bits(sum));
                    EXPECT_EQ(bits(consumed(matSubtractInto, p.left, p.right).value.data), bits(difference));
                }
            }
    });
}

// ------------------------------------------------------- columns read in place

enum InPlaceOp { MULTIPLY_COLUMN, MULTIPLY_SLICE, DIFFERENCE_COLUMN, ADD_SLICE_INTO };

// One in-place form, its column port[offset .. offset + count), or (arrays)
// the operation it stands for on that column made a count x 1 matrix. A fault
// leaves what the call made to the host, which reclaims it.
struct InPlace {
    const char* name;
    InPlaceOp op;
    Dense a, b;  // b: the difference's subtrahend
    std::vector<double> port;
    // The column must lie within port, which is not checked here. A negative count is allowed for
    // the direct forms only, to reach their fault.
    std::int32_t offset, count;
};

Result inPlace(const InPlace& c, bool arrays)
{
    // Taken before any array exists, so that the catch block can reclaim the operands, the column
    // and whatever the call had made.
    const std::uint64_t mark = blocksim::newestArraySerial();
    Matrix ma = make(c.a);
    Matrix mb = c.op == DIFFERENCE_COLUMN ? make(c.b) : nullptr;
    const auto ptrs = pointers(c.port);
    // The same values reach the kernel in two ways: x is a contiguous column, while ptrs holds one
    // address per element and is used with the offset.
    const double* x = c.port.data() + c.offset;
    // Made only for the reference steps, so the negative count at the end of the test reaches the
    // kernel's own check and never the array constructor.
    Matrix column = arrays ? blocksim::createHostArray(c.count, 1, x) : nullptr;
    Result r{false, {}, ""};
    try {
        Matrix out = nullptr;
        switch (c.op) {
            case MULTIPLY_COLUMN:
                out = arrays ? matMultiply(ma, column) : matMultiplyColumn(ma, x, c.count);
                break;
            case MULTIPLY_SLICE:
                out = arrays ? matMultiply(ma, column) : matMultiplySlice(ma, ptrs.data(), c.offset, c.count);
                break;
            case DIFFERENCE_COLUMN:
                out = arrays ? matMultiplyDifference(ma, mb, column) : matMultiplyDifferenceColumn(ma, mb, x, c.count);
                break;
            case ADD_SLICE_INTO:
                out = arrays ? matAddInto(ma, column) : matAddSliceInto(ma, ptrs.data(), c.offset, c.count);
                // Runs only after a success, when ma is no longer owned here. On a fault the throw
                // skips this line, and the catch block reclaims ma with the rest.
                ma = nullptr;  // consumed
                break;
        }
        r = {true, read(out), ""};
        mxDestroyArray(out);
    } catch (const blocksim::MexError& e) {
        r.message = e.what();
        blocksim::reclaimArraysSince(mark, nullptr);
        ma = mb = column = nullptr;
    }
    for (Matrix m : {ma, mb, column}) mxDestroyArray(m);
    return r;
}

TEST(KernelSets, ColumnsReadInPlaceAreTheArraySteps)
{
    forEachInstructionSet([] {
        std::mt19937_64 rng(53);
        const std::vector<double> port = randomWithZeros(1, 80, rng).data;
        const Dense zero48{4, 8, std::vector<double>(32, 0.0)};
        const Dense one{1, 1, {0.75}};
        // A 1 x 1 matrix times a three-element slice is an inner fault, as products do not
        // broadcast, while the same matrix plus a slice takes the slice's shape. A 1 x 4 operand
        // and a four-element slice hold equally many elements but differ in shape. The slice of 70
        // goes past the 64 that fit on the stack.
        const InPlace cases[] = {
            {"column, 8 x 8", MULTIPLY_COLUMN, randomWithZeros(8, 8, rng), {}, port, 0, 8},
            {"column, 7 x 5", MULTIPLY_COLUMN, randomWithZeros(7, 5, rng), {}, port, 3, 5},
            {"column, empty", MULTIPLY_COLUMN, kEmpty, {}, port, 0, 0},
            {"column, inner fault", MULTIPLY_COLUMN, randomWithZeros(3, 4, rng), {}, port, 0, 3},
            {"slice, 8 x 4", MULTIPLY_SLICE, randomWithZeros(8, 4, rng), {}, port, 2, 4},
            {"slice past the stack", MULTIPLY_SLICE, randomWithZeros(2, 70, rng), {}, port, 5, 70},
            {"slice, 1 x 1 is no broadcast", MULTIPLY_SLICE, one, {}, port, 0, 3},
            {"difference, 4 x 8", DIFFERENCE_COLUMN, zero48, randomWithZeros(4, 8, rng), port, 1, 8},
            {"difference, 1 x 1 minuend", DIFFERENCE_COLUMN, one, randomWithZeros(4, 8, rng), port, 0, 8},
            {"difference, shape fault", DIFFERENCE_COLUMN, k2x3, k3x2, port, 0, 3},
            {"difference, inner fault", DIFFERENCE_COLUMN, zero48, randomWithZeros(4, 8, rng), port, 0, 4},
            {"sum, 4 x 1", ADD_SLICE_INTO, randomWithZeros(4, 1, rng), {}, port, 1, 4},
            {"sum, 1 x 1 takes the slice's shape", ADD_SLICE_INTO, one, {}, port, 6, 3},
            {"sum, one-element slice", ADD_SLICE_INTO, randomWithZeros(4, 1, rng), {}, port, 9, 1},
            {"sum, both 1 x 1", ADD_SLICE_INTO, one, {}, port, 2, 1},
            {"sum, a row is another shape", ADD_SLICE_INTO, randomWithZeros(1, 4, rng), {}, port, 0, 4},
            {"sum, shape fault", ADD_SLICE_INTO, randomWithZeros(3, 1, rng), {}, port, 0, 4},
        };
        for (const InPlace& c : cases) {
            SCOPED_TRACE(c.name);
            const auto live = blocksim::liveArrayCount();
            const Result want = inPlace(c, true);
            const Result got = inPlace(c, false);
            EXPECT_EQ(blocksim::liveArrayCount(), live);
            ASSERT_EQ(got.ok, want.ok) << got.message;
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.value.rows, want.value.rows);
            EXPECT_EQ(got.value.cols, want.value.cols);
            EXPECT_EQ(bits(got.value.data), bits(want.value.data));
        }
    });
    // A negative count is the product's fault, not a huge column.
    const Dense a = {2, 2, {1, 2, 3, 4}};
    // a serves as both operands of the difference, so their shapes agree and the count of -1 is
    // the only thing wrong. Read as an unsigned size it would be enormous, so the check has to
    // come before any conversion.
    for (InPlaceOp op : {MULTIPLY_COLUMN, MULTIPLY_SLICE, DIFFERENCE_COLUMN, ADD_SLICE_INTO}) {
        const Result r = inPlace(InPlace{"negative", op, a, a, {1.0}, 0, -1}, false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Inner matrix dimensions must agree.");
    }
}

// The small orders run unrolled on the stack: bit for bit the steps of any
// order, pivoting, signed zeros, non-finite entries and singular ones included.
TEST(Inverse, SmallOrdersAreTheStepsOfAnyOrder)
{
    std::mt19937_64 rng(61);
    // Starts at order 0, where there is nothing to invert, and runs to 10 to take in larger orders
    // as well.
    for (std::int32_t n = 0; n <= 10; ++n) {
        SCOPED_TRACE(n);
        const auto size = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        std::vector<std::vector<double>> matrices;
        matrices.push_back(random(n, n, rng).data);
        matrices.push_back(randomWithZeros(n, n, rng).data);
        std::vector<double> wide = random(n, n, rng).data;  // every row of column 0 a pivot candidate
        // Column 0 becomes 1, 2, 4 and so on, so each row beats the ones above it and the search
        // has to go on to the last row.
        for (std::size_t r = 0; r < static_cast<std::size_t>(n); ++r) wide[r] = std::ldexp(1.0, static_cast<int>(r));
        matrices.push_back(wide);
        std::vector<double> nonFinite = random(n, n, rng).data;
        // Element 1 is row 1 of column 0. An order of 0 or 1 has no such element, so the matrix
        // stays finite there.
        if (n > 1) nonFinite[1] = std::numeric_limits<double>::infinity();
        matrices.push_back(nonFinite);
        std::vector<double> singular = random(n, n, rng).data;
        if (n > 1) {
            for (std::size_t r = 0; r < static_cast<std::size_t>(n); ++r) {
                // Column 1 becomes exactly twice column 0, since doubling does not round. The
                // matrix is then singular by construction, and both routines must reach the same
                // verdict on it.
                singular[r + static_cast<std::size_t>(n)] = 2.0 * singular[r];
            }
        }
        matrices.push_back(singular);
        for (const auto& a : matrices) {
            // Both buffers start with the same filler, so an element that only one of the routines
            // writes shows up as a difference.
            std::vector<double> want(size, 7.0), got(size, 7.0);
            // Both routines are called below matInverse and report a singular matrix by returning
            // false, not by raising a fault. The outputs are compared only after a success, so
            // what a failed call leaves in its buffer does not matter.
            const bool wantOk = blocksim::invertLuAnyOrder(static_cast<std::size_t>(n), a.data(), want.data());
            const bool gotOk = blocksim::invertLu(static_cast<std::size_t>(n), a.data(), got.data());
            ASSERT_EQ(gotOk, wantOk);
            if (wantOk) {
                EXPECT_EQ(bits(got), bits(want));
            }
        }
    }
}

}  // namespace
