/*
 * Checks parseMatrixLiteral from three sides: accepted texts with their shape and elements,
 * rejected texts with their exact message, and random bytes. Accepted results go through
 * expectMatrix, which reads elements by row and column and so does not depend on how the matrix
 * stores them. Rejections must arrive as LiteralError, whose text carries the position. The random
 * test asks for less: a consistent matrix or a one-line LiteralError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/model/matrix_literal.h"

namespace blocksim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct GoodLiteral {
    const char* text;
    std::int32_t rows;
    std::int32_t cols;
    std::vector<double> rowMajor;  // written as read, compared against column-major storage
};

// NaN compares equal to NaN here; everything else must match exactly.
void expectMatrix(const DenseMatrix& m, std::int32_t rows, std::int32_t cols, const std::vector<double>& rowMajor,
                  const std::string& context)
{
    ASSERT_EQ(m.rows, rows) << context;
    ASSERT_EQ(m.cols, cols) << context;
    // The three ASSERT lines come before the loops because rowMajor is indexed by the expected
    // shape and m by its own. A failed ASSERT leaves this helper but not the calling test, which
    // goes on to its next case.
    ASSERT_EQ(m.data.size(), rowMajor.size()) << context;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            // For eye(2,3), written as {1, 0, 0, 0, 1, 0}, position (1, 1) reads index 1 * 3 + 1 =
            // 4, the second 1 of the diagonal.
            const double want = rowMajor[static_cast<std::size_t>(r * cols + c)];
            const double got = m.at(r, c);
            // NaN differs from itself under ==, so EXPECT_EQ would fail on a correct result.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << context << " at (" << r << "," << c << ")";
            } else {
                EXPECT_EQ(got, want) << context << " at (" << r << "," << c << ")";
            }
        }
    }
}

TEST(MatrixLiteral, ParsesEveryForm)
{
    // Empty rows vanish: "[ ;\n ]" is 0x0 and a trailing ';' or ',' adds nothing. A size call
    // keeps its shape even without elements, so zeros(0,3) still has 3 columns.
    const std::vector<GoodLiteral> cases = {
        {"3", 1, 1, {3}},
        {"  -2.5e-3\n", 1, 1, {-2.5e-3}},
        {"+Inf", 1, 1, {kInf}},
        {"-inf", 1, 1, {-kInf}},
        {"NaN", 1, 1, {kNaN}},
        {"[1 2; 3 4]", 2, 2, {1, 2, 3, 4}},
        {"[1; 2]", 2, 1, {1, 2}},
        {"[]", 0, 0, {}},
        {"[ ;\n ]", 0, 0, {}},
        {"[1,2 , 3\t4]", 1, 4, {1, 2, 3, 4}},
        {"[1 2\n3 4]", 2, 2, {1, 2, 3, 4}},
        {"[1 2\r\n\r\n3 4\r\n]", 2, 2, {1, 2, 3, 4}},
        {"[1 2;]", 1, 2, {1, 2}},
        {"[1, 2,]", 1, 2, {1, 2}},
        {"[-Inf NaN +1.5 .5 5. 1E+2]", 1, 6, {-kInf, kNaN, 1.5, 0.5, 5, 100}},
        {"[0.1 1.7976931348623157e308 4.9406564584124654e-324]",
         1,
         3,
         {0.1, 1.7976931348623157e308, 4.9406564584124654e-324}},
        {"zeros(2,3)", 2, 3, {0, 0, 0, 0, 0, 0}},
        {" zeros ( 1 , 2 ) ", 1, 2, {0, 0}},
        {"zeros(0,3)", 0, 3, {}},
        {"ones(2)", 2, 2, {1, 1, 1, 1}},
        {"eye(3)", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"eye(2,3)", 2, 3, {1, 0, 0, 0, 1, 0}},
        {"eye(3,2)", 3, 2, {1, 0, 0, 1, 0, 0}},
        {"zeros(2.0)", 2, 2, {0, 0, 0, 0}},
    };
    for (const GoodLiteral& c : cases) {
        SCOPED_TRACE(c.text);
        DenseMatrix m;
        ASSERT_NO_THROW(m = parseMatrixLiteral(c.text));
        expectMatrix(m, c.rows, c.cols, c.rowMajor, c.text);
    }
}

TEST(MatrixLiteral, RejectsMalformedWithPosition)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"", "empty matrix literal at column 1"},
        {"  \n", "empty matrix literal at line 2, column 1"},
        {"[1 2; 3 4 5]", "row 2 has 3 elements, row 1 has 2"},
        {"[1 2 x1]", "bad number 'x1' at column 6"},
        {"[1 2\n3 x]", "bad number 'x' at line 2, column 3"},
        {"[1 - 2]", "bad number '-' at column 4"},
        {"[--1]", "bad number '--1' at column 2"},
        {"[0x10]", "bad number '0x10' at column 2"},
        {"[infinity]", "bad number 'infinity' at column 2"},
        {"[1i]", "bad number '1i' at column 2"},
        {"[1e400]", "number '1e400' is out of range for a double at column 2"},
        {"abc", "bad number 'abc' at column 1"},
        {"[1 2", "missing ']' for the '[' at column 1"},
        {"[1 2]]", "unbalanced ']' at column 6"},
        {"1]", "unbalanced ']' at column 2"},
        {"[1 2] 3", "unexpected '3' at column 7"},
        {"1 2", "more than one number needs brackets, e.g. [1 2]; unexpected '2' at column 3"},
        {"[[1 2]]", "nested '[' is not supported at column 2"},
        {"[1,,2]", "unexpected ',' at column 4"},
        {"[,1]", "unexpected ',' at column 2"},
        {"[1\x01]", "bad number '1\\x01' at column 2"},
        {"zeros", "expected '(' after 'zeros' at column 6"},
        {"zeros()", "expected a size at column 7"},
        {"zeros(2", "expected ',' or ')' at column 8"},
        {"zeros(1,2,3)", "zeros takes one or two sizes at column 11"},
        {"zeros(2.5)", "size '2.5' is not a whole number at column 7"},
        {"ones(-1,2)", "size '-1' is negative at column 6"},
        {"eye(NaN)", "size 'NaN' is not a whole number at column 5"},
        {"eye(Inf)", "size 'Inf' is too large (at most 2147483647) at column 5"},
        {"ones(1e10)", "size '1e10' is too large (at most 2147483647) at column 6"},
        {"zeros(x)", "bad size 'x' at column 7"},
        {"zeros(50000,50000)", "zeros of 2500000000 elements is too large (at most 100000000) at column 1"},
        {"zeros(2147483647)", "zeros of 4611686014132420609 elements is too large (at most 100000000) at column 1"},
        {"eye(2) 1", "unexpected '1' at column 8"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parseMatrixLiteral(text);
            ADD_FAILURE() << "no error";
        } catch (const LiteralError& e) {
            // The whole message is compared, so a change in wording or position needs a change in
            // the table.
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Whatever the bytes, a literal either parses or fails with LiteralError.
TEST(MatrixLiteral, SurvivesRandomInput)
{
    std::mt19937 rng(12345);
    // Made of brackets, separators, digits and the letters of Inf, NaN, zeros, ones and eye, so
    // random picks can come close to real literals. The last two bytes are a control character and
    // one that is not ASCII.
    const std::string alphabet = "[]();,. \t\n\r-+eE0123456789InfNaNzerosoneseye\x01\xff";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        // A drawn length of 0 leaves the text empty, which is a case of its own for the parser.
        for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
        try {
            const DenseMatrix m = parseMatrixLiteral(text);
            ASSERT_EQ(m.size(), static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols)) << text;
        } catch (const LiteralError& e) {
            // Newlines are in the alphabet, so a message that quotes the input has to escape them
            // to stay on one line.
            ASSERT_EQ(std::string(e.what()).find('\n'), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace blocksim
