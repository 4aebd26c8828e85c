// Values as a MATLAB user types them: names, concatenation, blkdiag, ', signs, +, -, *.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/model/matrix_literal.h"
#include "engine/model/model_file.h"

namespace blocksim {
namespace {

// Feeds expression texts to evaluateMatrixExpression() and compares the values or the exact error
// messages with tables. evaluate() resolves names in one fixed workspace, which is built on first
// use and then only read, and errorOf() turns a LiteralError into its text so that failures can be
// listed like values. Expected matrices are written row by row and built here. Two later tests
// take another reading of the same text as the reference, parseMatrixLiteral() or the same text in
// parentheses, and the last one goes through parseModel() to check how entries of a model file
// refer to each other.
DenseMatrix rowMajor(std::int32_t rows, std::int32_t cols, const std::vector<double>& values)
{
    DenseMatrix m(rows, cols);
    for (std::int32_t r = 0; r < rows; ++r) {
        // Element (r, c) comes from position r * cols + c, so {1, 2, 3, 4} as 2x2 puts 3 at row 1,
        // column 0, counted from zero. Going through at() keeps the tables independent of how the
        // matrix stores its data. The list must hold rows * cols values; with a zero size nothing
        // is read.
        for (std::int32_t c = 0; c < cols; ++c) m.at(r, c) = values[static_cast<std::size_t>(r * cols + c)];
    }
    return m;
}

// The digits of the values in A11, A12, A21 and A22 give row and column in the 3x3 matrix they
// form together: 23 belongs in row 2, column 3. A block put in the wrong place is thus easy to
// spot. E is the empty matrix.
const std::map<std::string, DenseMatrix, std::less<>>& workspace()
{
    // The transparent comparator std::less<> lets find() take a string_view without building a
    // string. As a static that is never changed, the map keeps its elements in place, so pointers
    // to them stay valid.
    static const std::map<std::string, DenseMatrix, std::less<>> w = {
        {"A", rowMajor(2, 2, {1, 2, 3, 4})},
        {"Y", rowMajor(1, 2, {5, 6})},
        {"v", rowMajor(2, 1, {7, 8})},
        {"s", rowMajor(1, 1, {2})},
        {"E", DenseMatrix()},
        {"A11", rowMajor(1, 1, {11})},
        {"A12", rowMajor(1, 2, {12, 13})},
        {"A21", rowMajor(2, 1, {21, 31})},
        {"A22", rowMajor(2, 2, {22, 23, 32, 33})},
    };
    return w;
}

DenseMatrix evaluate(const std::string& text)
{
    // The lookup returns a pointer into the static workspace, or null for an unknown name. Text
    // put into hint lands in the message right after the name: "later" gives "unknown workspace
    // entry 'later' (a hint) at column 5".
    return evaluateMatrixExpression(text, [](std::string_view name, std::string& hint) -> const DenseMatrix* {
        const auto found = workspace().find(name);
        if (found != workspace().end()) return &found->second;
        if (name == "later") hint = " (a hint)";
        return nullptr;
    });
}

// Only LiteralError is turned into text; an exception of another type leaves this function and
// fails the test that called it.
std::string errorOf(const std::string& text)
{
    try {
        evaluate(text);
    } catch (const LiteralError& e) {
        return e.what();
    }
    // A fixed text rather than an empty one, so a table can also list an input that must succeed,
    // such as "1'".
    return "no error";
}

// Several rows pin down precedence. Transpose binds tighter than a sign, so -A' is -(A'). The
// operators * and .* rank alike and go left to right, so 2*A.*A is (2*A).*A = [2 8; 18 32]. A
// range binds looser than +, so 1:s+1 with s = 2 is 1:3.
TEST(MatrixExpression, EvaluatesEveryOperation)
{
    struct Case {
        const char* text;
        std::int32_t rows;
        std::int32_t cols;
        // In reading order, rows * cols values. It stays empty for results with a zero size, such
        // as the 1x0 of 1:0.
        std::vector<double> rowMajor;
    };
    // Inside brackets, spaces decide what a sign means: [1 -2] is two elements, while [1 - 2] and
    // [1-2] are one, and parentheses switch that off, so [(1 -2)] is -1. A single index counts
    // down the columns: A(3) is 2, as A reads 1, 3, 2, 4 that way. Empty blocks still add their
    // other size in blkdiag, so blkdiag(zeros(0,2), 1) is 1x3, while in a concatenation [E 1 E] is
    // just 1.
    const std::vector<Case> cases = {
        {"[A11 A12; A21 A22]", 3, 3, {11, 12, 13, 21, 22, 23, 31, 32, 33}},
        {"[Y; 3 4]", 2, 2, {5, 6, 3, 4}},
        {"[A v]", 2, 3, {1, 2, 7, 3, 4, 8}},
        {"[A; Y]", 3, 2, {1, 2, 3, 4, 5, 6}},
        {"[[1 2]; [3 4]]", 2, 2, {1, 2, 3, 4}},
        {"[E 1 E]", 1, 1, {1}},
        {"[E; Y]", 1, 2, {5, 6}},
        {"[zeros(0,2); Y]", 1, 2, {5, 6}},
        {"A'", 2, 2, {1, 3, 2, 4}},
        {"v'", 1, 2, {7, 8}},
        {"v''", 2, 1, {7, 8}},
        {"-A", 2, 2, {-1, -2, -3, -4}},
        {"- -A", 2, 2, {1, 2, 3, 4}},
        {"+A", 2, 2, {1, 2, 3, 4}},
        {"-A'", 2, 2, {-1, -3, -2, -4}},
        {"A + A", 2, 2, {2, 4, 6, 8}},
        {"A - 1", 2, 2, {0, 1, 2, 3}},
        {"10 - A", 2, 2, {9, 8, 7, 6}},
        {"2*A", 2, 2, {2, 4, 6, 8}},
        {"A*s", 2, 2, {2, 4, 6, 8}},
        {"A*v", 2, 1, {23, 53}},
        {"A*A", 2, 2, {7, 10, 15, 22}},
        {"Y*v", 1, 1, {83}},
        {"v*Y", 2, 2, {35, 42, 40, 48}},
        {"1 + 2*3", 1, 1, {7}},
        {"(1 + 2)*3", 1, 1, {9}},
        {"2*-3", 1, 1, {-6}},
        {"1 - 2 - 3", 1, 1, {-4}},
        {"(A + A)'", 2, 2, {2, 6, 4, 8}},
        {"[A' v]", 2, 3, {1, 3, 7, 2, 4, 8}},
        {"[1 -2]", 1, 2, {1, -2}},
        {"[1 - 2]", 1, 1, {-1}},
        {"[1 -  2]", 1, 1, {-1}},
        {"[1-2]", 1, 1, {-1}},
        {"[s -s]", 1, 2, {2, -2}},
        {"[s - s, 1e-3]", 1, 2, {0, 1e-3}},
        {"[(1 -2)]", 1, 1, {-1}},
        {"[1 2]*[3; 4]", 1, 1, {11}},
        {"blkdiag(A, 5)", 3, 3, {1, 2, 0, 3, 4, 0, 0, 0, 5}},
        {"blkdiag(Y, v)", 3, 3, {5, 6, 0, 0, 0, 7, 0, 0, 8}},
        {"blkdiag(E, s)", 1, 1, {2}},
        {"blkdiag()", 0, 0, {}},
        {"blkdiag(1)", 1, 1, {1}},
        {"[blkdiag(s, s) v]", 2, 3, {2, 0, 7, 0, 2, 8}},
        {"eye(2)*3 + ones(2)", 2, 2, {4, 1, 1, 4}},
        {"[A\n Y]", 3, 2, {1, 2, 3, 4, 5, 6}},
        {"E'", 0, 0, {}},
        {"E + 1", 0, 0, {}},
        {"zeros(2,0)*zeros(0,3)", 2, 3, {0, 0, 0, 0, 0, 0}},
        {"blkdiag(zeros(0,2), 1)", 1, 3, {0, 0, 1}},
        {"blkdiag(zeros(2,0), 1)", 3, 1, {0, 0, 1}},
        {"blkdiag(zeros(0,2), zeros(2,0))", 2, 2, {0, 0, 0, 0}},
        // Indexing, ranges, functions and element-wise operators.
        {"-eye(2)", 2, 2, {-1, -0.0, -0.0, -1}},
        {"A(2, 1)", 1, 1, {3}},
        {"A(1:2, 1:2)", 2, 2, {1, 2, 3, 4}},
        {"A(:, 2)", 2, 1, {2, 4}},
        {"A(2, :)", 1, 2, {3, 4}},
        {"A(:, :)'", 2, 2, {1, 3, 2, 4}},
        {"A([2 1], end)", 2, 1, {4, 2}},
        {"A(end, end - 1)", 1, 1, {3}},
        {"A(3)", 1, 1, {2}},
        {"A(:)", 4, 1, {1, 3, 2, 4}},
        {"A([1 4; 2 3])", 2, 2, {1, 4, 3, 2}},
        {"Y(end:-1:1)", 1, 2, {6, 5}},
        {"v([2 1])", 2, 1, {8, 7}},
        {"A(1, [])", 1, 0, {}},
        {"A22(2, 1:end)", 1, 2, {32, 33}},
        {"1:4", 1, 4, {1, 2, 3, 4}},
        {"1:s+1", 1, 3, {1, 2, 3}},
        {"3:-1:1", 1, 3, {3, 2, 1}},
        {"0:0.5:1", 1, 3, {0, 0.5, 1}},
        {"0:0.1:0.3", 1, 4, {0, 0.1, 2 * 0.1, 3 * 0.1}},
        {"1:0", 1, 0, {}},
        {"1:0:3", 1, 0, {}},
        {"[1:3; 4:6]", 2, 3, {1, 2, 3, 4, 5, 6}},
        {"[1:2 5]", 1, 3, {1, 2, 5}},
        {"(1:3)'", 3, 1, {1, 2, 3}},
        {"diag([1 2])", 2, 2, {1, 0, 0, 2}},
        {"diag(v)", 2, 2, {7, 0, 0, 8}},
        {"diag(A)", 2, 1, {1, 4}},
        {"diag(s)", 1, 1, {2}},
        {"diag(E)", 0, 0, {}},
        {"kron(eye(2), Y)", 2, 4, {5, 6, 0, 0, 0, 0, 5, 6}},
        {"kron(v, s)", 2, 1, {14, 16}},
        {"inv([2 0; 0 4])", 2, 2, {0.5, 0, 0, 0.25}},
        {"inv(s)", 1, 1, {0.5}},
        {"inv(E)", 0, 0, {}},
        {"A .* A", 2, 2, {1, 4, 9, 16}},
        {"A./A", 2, 2, {1, 1, 1, 1}},
        {"1./v", 2, 1, {1.0 / 7, 1.0 / 8}},
        {"2.*A", 2, 2, {2, 4, 6, 8}},
        {"A/2", 2, 2, {0.5, 1, 1.5, 2}},
        {"2*A.*A", 2, 2, {2, 8, 18, 32}},
        {"repmat(Y, 2, 1)", 2, 2, {5, 6, 5, 6}},
        {"repmat(s, 2)", 2, 2, {2, 2, 2, 2}},
        {"repmat(v, [1 2])", 2, 2, {7, 7, 8, 8}},
        {"repmat(A, 0, 3)", 0, 6, {}},
        {"[inv(s)*A(:, 1) A(:, 2)]", 2, 2, {0.5, 2, 1.5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DenseMatrix m;
        // On an exception the text is evaluated a second time, only to show its message, and the
        // test ends there without trying the later rows.
        ASSERT_NO_THROW(m = evaluate(c.text)) << errorOf(c.text);
        const DenseMatrix want = rowMajor(c.rows, c.cols, c.rowMajor);
        // The sizes need their own checks, because the data of a 0x0 and of a 1x0 matrix are both
        // empty.
        EXPECT_EQ(m.rows, want.rows);
        EXPECT_EQ(m.cols, want.cols);
        // Exact equality with no tolerance: the last element of 0:0.1:0.3 must be the product 3 *
        // 0.1, which is 0.30000000000000004, not 0.3. Since 0.0 == -0.0, the signs of the zeros in
        // -eye(2) are not checked here, and since NaN differs from itself, no row can expect one.
        EXPECT_EQ(m.data, want.data);
    }
}

// One accumulator per element, from 0.0, in ascending k: reordering would give 1 or -0.
TEST(MatrixExpression, ProductsSumInAscendingOrderFromZero)
{
    // At 1e16 neighbouring doubles are 2 apart, so 1 + 1e16 rounds back to 1e16 and the sum ends
    // at 0. Adding the two large terms first would give 1.
    EXPECT_EQ(evaluate("[1 1e16 -1e16]*[1; 1; 1]").data, std::vector<double>{0.0});
    // Here the large terms cancel first and the 1 survives. The pair of checks fixes the order
    // from both ends.
    EXPECT_EQ(evaluate("[1e16 -1e16 1]*[1; 1; 1]").data, std::vector<double>{1.0});
    const double negativeZeroSum = evaluate("[-0 -0]*[1; 1]").data.at(0);
    // This alone would pass for -0 too, as the two compare equal; the sign bit on the next line
    // tells them apart.
    EXPECT_EQ(negativeZeroSum, 0.0);
    EXPECT_FALSE(std::signbit(negativeZeroSum)) << "0.0 + -0 is +0";
    EXPECT_TRUE(std::signbit(evaluate("-0*1").data.at(0))) << "a 1x1 factor scales: one product, no sum";
    EXPECT_EQ(evaluate("0.1*3").data, std::vector<double>{0.1 * 3});
    EXPECT_EQ(evaluate("[0.1 0.2]*[0.3; 0.4]").data, std::vector<double>{(0.0 + 0.1 * 0.3) + 0.2 * 0.4});
    // NaN never compares equal, so isnan() is the only usable check.
    EXPECT_TRUE(std::isnan(evaluate("-NaN").data.at(0)));
}

// Columns count from 1 and point at the part at fault: the operator for a size mismatch between
// operands, the element that does not fit in a concatenation, the bad subscript in an index, and
// the function's name for a wrong argument count or too large a result.
TEST(MatrixExpression, ErrorsNameThePositionAndBothSizes)
{
    // The work limit adds up over the whole expression: 1000 * 200 * 1000 = 2e8 for the product,
    // plus the 1e8 elements of zeros(10000) and those of the factors, is past 3e8, though neither
    // part is alone. Text with a line break gets a line as well as a column. Unequal rows of plain
    // numbers are reported without any position.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[A Y]", "dimension mismatch in a row: 1x2 next to 2x2 (row counts differ) at column 4"},
        {"[A; 1]", "dimension mismatch: row 2 is 1x1, the rows above are 2x2 (column counts differ) at column 5"},
        {"[1 2; 3]", "row 2 has 1 element, row 1 has 2"},
        {"A + Y", "dimension mismatch for '+': 2x2 and 1x2 at column 3"},
        {"v - Y", "dimension mismatch for '-': 2x1 and 1x2 at column 3"},
        {"A * Y", "dimension mismatch for '*': 2x2 times 1x2 (inner sizes 2 and 1 differ) at column 3"},
        {"[B 1]", "unknown workspace entry 'B' at column 2"},
        {"1 + later", "unknown workspace entry 'later' (a hint) at column 5"},
        {"(1 + 2", "missing ')' for the '(' at column 1"},
        {"(1 2)", "expected ')', got '2' at column 4"},
        {"1 +", "expected a value at column 4"},
        {"2*", "expected a value at column 3"},
        {"A(5)", "index 5 is past the end: 'A' is 2x2 at column 3"},
        {"A(1, 3)", "index 3 is past the end: 'A' is 2x2 at column 6"},
        {"A(0, 1)", "an index must be a whole number >= 1, got '0' at column 3"},
        {"A(1.5)", "an index must be a whole number >= 1, got '1.5' at column 3"},
        {"A(NaN)", "an index must be a whole number >= 1, got 'NaN' at column 3"},
        {"A(1, 1, 1)", "an index takes one or two subscripts, got 3 at column 2"},
        {"A(1", "missing ')' for the '(' at column 2"},
        {"[A (1)]", "dimension mismatch in a row: 1x1 next to 2x2 (row counts differ) at column 4"},
        {"end", "unknown workspace entry 'end' at column 1"},
        {"A:Y", "a range's start, step and end must be 1x1, got 2x2 at column 2"},
        {"1:Inf", "a range's start, step and end must be finite at column 2"},
        {"1:1e9", "range of more than 100000000 elements is too large at column 2"},
        {"0:1e-9:1", "range of more than 100000000 elements is too large at column 2"},
        {"A .* Y", "dimension mismatch for '.*': 2x2 and 1x2 at column 3"},
        {"A ./ v", "dimension mismatch for './': 2x2 and 2x1 at column 3"},
        {"s / A", "'/' divides by a 1x1 only, got 2x2; use inv(...) or './' at column 3"},
        {"inv(Y)", "inv needs a square matrix, got 1x2 at column 1"},
        {"inv(ones(2))", "inv: the matrix is singular to working precision at column 1"},
        {"inv(ones(1001))", "needs more than 300000000 element operations at column 1"},
        {"kron(A)", "kron takes two arguments, got 1 at column 1"},
        {"diag()", "diag takes one argument, got 0 at column 1"},
        {"repmat(A, -1, 1)", "repmat needs whole numbers from 0 to 2147483647, got '-1' at column 11"},
        {"repmat(A, [1 2 3])", "repmat takes the copies as m, n or [m n] at column 11"},
        {"repmat(A, 1, 2, 3)", "repmat takes two or three arguments, got 4 at column 1"},
        {"repmat(ones(1000), 11, 10)", "repmat of 11000x10000 is too large (at most 100000000 elements) at column 1"},
        {"kron(ones(1, 20000), ones(20000, 1))",
         "kron of 20000x20000 is too large (at most 100000000 elements) at column 1"},
        {"[1 2)]", "unexpected ')' at column 5"},
        {"blkdiag", "expected '(' after 'blkdiag' at column 8"},
        {"blkdiag(1 2)", "expected ',' or ')', got '2' at column 11"},
        {"blkdiag(1,", "expected a value at column 11"},
        {"blkdiag(zeros(10000,1), zeros(1,10000))",
         "blkdiag of 10001x10001 is too large (at most 100000000 elements) at column 1"},
        {"ones(2000)*ones(2000)", "needs more than 300000000 element operations at column 11"},
        // Counted before allocating: after 2e8 multiply-adds, zeros(10000) is refused before it exists.
        {"[ones(1000,200)*ones(200,1000) zeros(10000)]", "needs more than 300000000 element operations at column 32"},
        {"A 1", "unexpected '1' at column 3"},
        {"1 A", "more than one number needs brackets, e.g. [1 2]; unexpected 'A' at column 3"},
        {"[1 2] 3", "unexpected '3' at column 7"},
        {"x\x01", "bad name 'x\\x01' at column 1"},
        {"$", "unexpected '$' at column 1"},
        {"A +\n Y", "dimension mismatch for '+': 2x2 and 1x2 at line 1, column 3"},
        {"[1 'a']", "unexpected ''' at column 4"},
        {"1'", "no error"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // For the row that ends in "no error" this is the text errorOf() returns when nothing was
        // thrown: a 1x1 may be transposed.
        const std::string got = errorOf(text);
        EXPECT_EQ(got, message);
        // The message must stay on one line even when the text has line breaks or control
        // characters; the latter appear escaped, as in 'x\x01'.
        EXPECT_EQ(got.find('\n'), std::string::npos);
    }
}

// blkdiag and the other functions read their argument lists alike: the same
// malformed list fails with the same message at the same place in each.
TEST(MatrixExpression, ArgumentListsFailAlikeInEveryFunction)
{
    struct Case {
        // The argument list with its parentheses, then the message expected after each function
        // name.
        std::string list, blkdiag, kron;
    };
    // The name blkdiag is three letters longer than kron, so its columns are three higher: "(1 2)"
    // fails at 11 and at 8. Once the list goes on to a second line, the column starts anew and
    // both agree, as for "(1,\n2 3)". Line breaks between arguments are plain space.
    const std::vector<Case> cases = {
        {"(1 2)", "expected ',' or ')', got '2' at column 11", "expected ',' or ')', got '2' at column 8"},
        {"(1,", "expected a value at column 11", "expected a value at column 8"},
        {"(1,,2)", "unexpected ',' at column 11", "unexpected ',' at column 8"},
        {"(,1)", "unexpected ',' at column 9", "unexpected ',' at column 6"},
        {"(1;2)", "expected ',' or ')', got ';' at column 10", "expected ',' or ')', got ';' at column 7"},
        {"(1", "expected ',' or ')' at column 10", "expected ',' or ')' at column 7"},
        {"(1,)", "unexpected ')' at column 11", "unexpected ')' at column 8"},
        {"(1]", "expected ',' or ')', got ']' at column 10", "expected ',' or ')', got ']' at column 7"},
        {"((1)", "expected ',' or ')' at column 12", "expected ',' or ')' at column 9"},
        {"(1,\n2 3)", "expected ',' or ')', got '3' at line 2, column 3",
         "expected ',' or ')', got '3' at line 2, column 3"},
        {"(\n1\n,\n[1 2]\n)", "no error", "no error"},
        {"(Y, A Y)", "expected ',' or ')', got 'Y' at column 14", "expected ',' or ')', got 'Y' at column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(errorOf("blkdiag" + c.list), c.blkdiag);
        EXPECT_EQ(errorOf("kron" + c.list), c.kron);
    }
}

// Nesting is bounded with an error, never by the stack.
TEST(MatrixExpression, BoundsTheNestingDepth)
{
    // Puts n openers before a 1 and n closers after it; n = 2 with parentheses gives "((1))".
    const auto nested = [](int n, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < n; ++i) text += open;
        text += "1";
        for (int i = 0; i < n; ++i) text += close;
        return text;
    };
    // Exactly the limit is still accepted, and one level more, two lines below, is refused.
    EXPECT_EQ(evaluate(nested(kMaxExpressionDepth, "(", ")")).data, std::vector<double>{1});
    EXPECT_EQ(evaluate(nested(kMaxExpressionDepth, "[", "]")).data, std::vector<double>{1});
    EXPECT_EQ(errorOf(nested(kMaxExpressionDepth + 1, "(", ")")), "nested more than 64 levels deep at column 65");
    // Each pair "[(" adds two levels in two characters, so the opener of level 65 is at column 65,
    // as with single parentheses. The refusal has to come there, long before the 200000 levels of
    // this text are entered.
    EXPECT_EQ(errorOf(nested(100000, "[(", ")]")), "nested more than 64 levels deep at column 65");
    // Each "blkdiag(" is 8 characters long and the level is counted at its parenthesis, so level
    // 65 is at column 65 * 8 = 520.
    EXPECT_EQ(errorOf(nested(100000, "blkdiag(", ")")), "nested more than 64 levels deep at column 520");
    // Signs do not count as levels, so a long run of them must be read without nesting calls. An
    // even number of minus signs leaves 1.
    EXPECT_EQ(evaluate(std::string(100000, '-') + "1").data, std::vector<double>{1});
    // The same for transposes, which leave a 1x1 unchanged however many follow.
    EXPECT_EQ(evaluate("1" + std::string(100001, '\'')).data, std::vector<double>{1});
}

// Every plain literal means what it did, and fails with the same message, except the few
// that are now expressions.
TEST(MatrixExpression, PlainLiteralsKeepTheirMeaningAndMessages)
{
    // Covers blanks and line ends of both kinds, trailing separators, empty matrices, signed and
    // special numbers, and the largest and smallest positive doubles.
    const std::vector<std::string> good = {"3",
                                           "  -2.5e-3\n",
                                           "+Inf",
                                           "-inf",
                                           "NaN",
                                           "[1 2; 3 4]",
                                           "[1; 2]",
                                           "[]",
                                           "[ ;\n ]",
                                           "[1,2 , 3\t4]",
                                           "[1 2\n3 4]",
                                           "[1 2\r\n\r\n3 4\r\n]",
                                           "[1 2;]",
                                           "[1, 2,]",
                                           "[-Inf NaN +1.5 .5 5. 1E+2]",
                                           "[0.1 1.7976931348623157e308 4.9406564584124654e-324]",
                                           "zeros(2,3)",
                                           " zeros ( 1 , 2 ) ",
                                           "zeros(0,3)",
                                           "ones(2)",
                                           "eye(3)",
                                           "eye(2,3)",
                                           "eye(3,2)",
                                           "zeros(2.0)",
                                           "[1e-3 -1e+3 2E-1]"};
    for (const std::string& text : good) {
        SCOPED_TRACE(text);
        // parseMatrixLiteral() is the reference here, so no expected values are listed; a change
        // to both readers at once would go unnoticed by this test.
        const DenseMatrix want = parseMatrixLiteral(text);
        const DenseMatrix got = evaluate(text);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.cols, want.cols);
        // Must stop the test on a difference, because the loop below indexes both vectors by the
        // size of one.
        ASSERT_EQ(got.data.size(), want.data.size());
        for (std::size_t i = 0; i < got.data.size(); ++i) {
            // NaN has to be matched by isnan(), since == would fail for it.
            EXPECT_TRUE(std::isnan(got.data[i]) ? std::isnan(want.data[i]) : got.data[i] == want.data[i]);
            // Tells -0 from 0, which the comparison above treats as equal, and also compares the
            // sign of a NaN.
            EXPECT_EQ(std::signbit(got.data[i]), std::signbit(want.data[i]));
        }
    }
    // Includes sizes beyond the limits: zeros(50000,50000) would hold 2.5e9 elements, and for
    // zeros(2147483647) the element count is about 4.6e18, which does not fit in 32 bits.
    const std::vector<std::string> bad = {"",
                                          "  \n",
                                          "[1 2; 3 4 5]",
                                          "[1 2\n3 4x]",
                                          "[0x10]",
                                          "[1i]",
                                          "[1e400]",
                                          "[1 2",
                                          "[1 2]]",
                                          "1]",
                                          "[1 2] 3",
                                          "1 2",
                                          "[1,,2]",
                                          "[,1]",
                                          "[1\x01]",
                                          "zeros",
                                          "zeros()",
                                          "zeros(2",
                                          "zeros(1,2,3)",
                                          "zeros(2.5)",
                                          "ones(-1,2)",
                                          "eye(NaN)",
                                          "eye(Inf)",
                                          "ones(1e10)",
                                          "zeros(x)",
                                          "zeros(50000,50000)",
                                          "zeros(2147483647)",
                                          "eye(2) 1"};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        std::string want;
        try {
            // The result is dropped; the call is made only for the message it throws.
            parseMatrixLiteral(text);
        } catch (const LiteralError& e) {
            want = e.what();
        }
        // An empty text means that the reference accepted the input, so a row that is not really
        // bad ends the test instead of being compared with nothing.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(errorOf(text), want);
    }
}

// A literal of numbers alone takes a quicker reading; in parentheses the expression parser
// reads it. Both give the same bits, and the same faults.
TEST(MatrixExpression, NumberLiteralsReadAsTheParserReadsThem)
{
    // The list mixes good and bad texts on purpose, because both readings must also agree on which
    // texts fail. Some rows only begin like a number literal, such as "[1 2]'", "[1 2] * 2" and
    // "[1 2:4]".
    const std::vector<std::string> texts = {"[1 2; 3 4]",
                                            " \n[1; 2]\n ",
                                            "[]",
                                            "[ ;\n ]",
                                            "[1,2 , 3\t4]",
                                            "[1 2\r\n\r\n3 4\r\n]",
                                            "[1, 2,]",
                                            "[-Inf NaN -NaN -nan +1.5 .5 5. 1E+2 -0 +0 -.5e-3]",
                                            "[0.1 1.7976931348623157e308 4.9406564584124654e-324 -2.2250738585072014e-308]",
                                            "[1 -2 +3]",
                                            "[1 - 2 + 3]",
                                            "[1 -2;3 4]",
                                            "[1 2; 3 4 5]",
                                            "[1 2\n3 4x]",
                                            "[1e400]",
                                            "[1 2",
                                            "[1 2]]",
                                            "[1 2] 3",
                                            "[1 2]'",
                                            "[1 2] * 2",
                                            "[1,,2]",
                                            "[,1]",
                                            "[1;,2]",
                                            "[1 [2]]",
                                            "[1 --2]",
                                            "[1 2:4]",
                                            "[0x10]",
                                            "[1\x01]"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // An empty text stands for success in both readings.
        std::string quickError;
        std::string parserError;
        DenseMatrix quick;
        DenseMatrix parser;
        try {
            quick = evaluate(text);
        } catch (const LiteralError& e) {
            quickError = e.what();
        }
        try {
            // The added parenthesis moves each column on the first line by one and can change what
            // is reported, so the two messages cannot be compared as they are.
            parser = evaluate("(" + text + ")");
        } catch (const LiteralError& e) {
            parserError = e.what();
        }
        // Only success or failure is compared; both messages are printed if they differ. When both
        // readings fail, the two matrices are still empty and the checks below pass.
        ASSERT_EQ(quickError.empty(), parserError.empty()) << quickError << " / " << parserError;
        EXPECT_EQ(quick.rows, parser.rows);
        EXPECT_EQ(quick.cols, parser.cols);
        ASSERT_EQ(quick.data.size(), parser.data.size());
        for (std::size_t i = 0; i < quick.data.size(); ++i) {
            // Comparing the raw 64 bits tells -0 from 0 and one NaN from another, neither of which
            // == can do; the row with NaN, -NaN and -nan depends on it.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(quick.data[i]), std::bit_cast<std::uint64_t>(parser.data[i])) << i;
        }
    }
}

// In a model file an entry may use the entries above it; itself or a later one is refused,
// so no order of evaluation is needed and no cycle can form.
TEST(MatrixExpression, ModelFileEntriesUseEntriesAbove)
{
    // Each entry uses only names above it. A is put together from four blocks as [1 2 3; 4 2 0; 5
    // 0 2], P uses its transpose, and K is the row sums 6, 6, 7 less 1. The blocks then use the
    // finished workspace, one in a constant and one in a list of parameters.
    const Model m = parseModel(R"(stop_time: 1
workspace:
  A11: 1
  A12: "[2 3]"
  A21: "[4; 5]"
  A22: 2*eye(2)
  A: "[A11 A12; A21 A22]"
  P: blkdiag(A', -A11)
  K: "A*[1; 1; 1] - 1"
blocks:
  - {name: c, constant: "[K' 0]"}
  - {name: s, sfunction: f, parameters: [A, "P*2", "-K'"]}
)",
                               "m.yaml", "");
    EXPECT_EQ(m.workspace.at("A")->data, rowMajor(3, 3, {1, 2, 3, 4, 2, 0, 5, 0, 2}).data);
    // A' fills the upper left 3x3 and -A11 = -1 the last corner; the rest of the fourth row and
    // column is zero.
    EXPECT_EQ(m.workspace.at("P")->data, rowMajor(4, 4, {1, 4, 5, 0, 2, 2, 0, 0, 3, 0, 2, 0, 0, 0, 0, -1}).data);
    // A matrix of one row or one column has the same sequence of elements in either storage order,
    // so a plain list is enough here and below.
    EXPECT_EQ(m.workspace.at("K")->data, (std::vector<double>{5, 5, 6}));
    EXPECT_EQ(m.blocks.at(0).value->data, (std::vector<double>{5, 5, 6, 0}));
    // The third parameter, "-K'": the sign applies to the transposed K.
    EXPECT_EQ(m.blocks.at(1).parameters.at(2)->data, (std::vector<double>{-5, -5, -6}));

    // The message gives two positions: the line and column in the model file where the quoted
    // value starts, then the column inside the expression. In the first row the quote is at column
    // 16 and the name A at column 2 of its text. Entries that name each other fail at the first
    // one read, so no cycle needs to be detected. The hint about entries above is given for
    // workspace entries only, not for the block that names C.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"workspace: {A: \"[A 1]\"}\nblocks: []",
         "m.yaml:2:16: field 'workspace.A': unknown workspace entry 'A' (an entry may only use entries above it) at "
         "column 2"},
        {"workspace: {A: \"B'\", B: \"A'\"}\nblocks: []",
         "m.yaml:2:16: field 'workspace.A': unknown workspace entry 'B' (an entry may only use entries above it) at "
         "column 1"},
        {"workspace: {A: \"[1 2]\", B: \"A*A\"}\nblocks: []",
         "m.yaml:2:28: field 'workspace.B': dimension mismatch for '*': 1x2 times 1x2 (inner sizes 2 and 1 differ) "
         "at column 2"},
        {"workspace: {A: 1}\nblocks: [{name: c, constant: \"[A; C]\"}]",
         "m.yaml:3:30: block 'c', field 'constant': unknown workspace entry 'C' at column 5"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        // Stays as it is if parsing succeeds, so a text that is wrongly accepted shows up as a
        // mismatch.
        std::string got = "no error";
        try {
            parseModel("stop_time: 1\n" + text, "m.yaml", "");
        } catch (const ModelError& e) {
            // parseModel() reports a fault in an expression as a ModelError that names the file
            // and the field, not as the bare LiteralError of the tests above.
            got = e.what();
        }
        EXPECT_EQ(got, message);
    }
}

}  // namespace
}  // namespace blocksim
