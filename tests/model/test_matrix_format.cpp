/*
 * Checks how matrices and single numbers turn into text. Matrices are built from row-major lists
 * by mat, formatted by formatMatrixLiteral and compared either with exact text or, through
 * parseLiteral, bit by bit with the source. Reading back goes through strtod instead of the
 * engine's own literal parser, so a mistake shared by writer and parser cannot cancel out. The
 * last test holds numberText and roundedNumberText to fixed spellings, then checks that a matrix
 * can use the shortest digits too.
 */
#include "engine/model/matrix_format.h"
#include "engine/base/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace blocksim {
namespace {

// Row-major initialiser, so the literals below read like the matrices.
DenseMatrix mat(std::int32_t rows, std::int32_t cols, std::vector<double> rowMajor)
{
    DenseMatrix M(rows, cols);
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            // With cols 2, the value 3 in {1, 2, 3, 4} has index 2 = 1 * 2 + 0 and lands at (1,
            // 0). The list must hold at least rows * cols values, since nothing here checks its
            // length.
            M.at(r, c) = rowMajor[static_cast<std::size_t>(r * cols + c)];
        }
    }
    return M;
}

// Parses "[a b; c d]" back with strtod.
DenseMatrix parseLiteral(const std::string& text, std::int32_t rows, std::int32_t cols)
{
    DenseMatrix M(rows, cols);
    // The + 1 steps over the opening bracket, so the text must not be empty.
    const char* p = text.c_str() + 1;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < cols; ++c) {
            while (*p == ' ' || *p == ';') ++p;
            char* end = nullptr;
            M.at(r, c) = std::strtod(p, &end);
            // strtod leaves end at p when it finds no number, which would otherwise pass as a
            // silent 0.
            EXPECT_NE(end, p) << text;
            p = end;
        }
    }
    // Only the closing bracket may be left, so surplus elements fail here.
    EXPECT_STREQ(p, "]");
    return M;
}

TEST(FormatMatrixLiteral, ExactText)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(formatMatrixLiteral(DenseMatrix()), "[]");
    EXPECT_EQ(formatMatrixLiteral(DenseMatrix(0, 3)), "[]");
    EXPECT_EQ(formatMatrixLiteral(mat(1, 1, {1.5})), "[1.5]");
    EXPECT_EQ(formatMatrixLiteral(mat(2, 2, {1, 2, 3, 4})), "[1 2; 3 4]");
    EXPECT_EQ(formatMatrixLiteral(mat(1, 3, {inf, -inf, std::nan("")})), "[Inf -Inf NaN]");
    EXPECT_EQ(formatMatrixLiteral(mat(1, 1, {0.1})), "[0.10000000000000001]");
}

TEST(FormatMatrixLiteral, RoundTripsBits)
{
    const DenseMatrix M = mat(3, 3,
                              {0.1, 1.0 / 3, -0.0, 4.9406564584124654e-324, 1.7976931348623157e308, -1e-300,
                               3.141592653589793, 123456789012345678.0, 2.5e-8});
    const DenseMatrix back = parseLiteral(formatMatrixLiteral(M), 3, 3);
    for (std::size_t i = 0; i < M.data.size(); ++i) {
        // Comparing bits catches a lost sign on -0.0, which == would accept as equal to 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.data[i]), std::bit_cast<std::uint64_t>(M.data[i])) << M.data[i];
    }
}

TEST(FormatMatrixLiteral, RefusesDataThatDoesNotMatchTheShape)
{
    DenseMatrix shortData(2, 2);
    // Leaves three elements under a declared 2x2 shape, so the formatter has to compare the two
    // before it reads an element.
    shortData.data.pop_back();
    try {
        formatMatrixLiteral(shortData);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("declared 2x2"), std::string::npos) << e.what();
    }
}

// One home for numbers as text: the full form is printf's %.17g with the model
// file's NaN/Inf spellings; the shortest form is the shortest text that reads back.
TEST(NumberText, FullAndShortestForms)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* full;
        const char* shortest;
    };
    const Case cases[] = {
        {0.8, "0.80000000000000004", "0.8"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {-0.0, "-0", "-0"},
        {100000, "100000", "1e+05"},
        {1e21, "1e+21", "1e+21"},
        {5e-324, "4.9406564584124654e-324", "5e-324"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
        {inf, "Inf", "Inf"},
        {-inf, "-Inf", "-Inf"},
        {-std::nan(""), "NaN", "NaN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(numberText(c.x), c.full);
        EXPECT_EQ(numberText(c.x, NumberDigits::Shortest), c.shortest);
        // printf writes inf and nan in its own spelling, so the comparison with %.17g holds for
        // finite values alone.
        if (std::isfinite(c.x)) {
            char printed[64];
            std::snprintf(printed, sizeof printed, "%.17g", c.x);
            EXPECT_EQ(numberText(c.x), printed) << "the full form is %.17g";
            EXPECT_EQ(std::strtod(c.shortest, nullptr), c.x);
        }
    }
    EXPECT_EQ(roundedNumberText(1.0 / 3, 3), "0.333");
    EXPECT_EQ(roundedNumberText(-std::nan(""), 3), "NaN");
    EXPECT_EQ(formatMatrixLiteral(mat(1, 3, {0.8, -inf, 2}), NumberDigits::Shortest), "[0.8 -Inf 2]");
}

}  // namespace
}  // namespace blocksim
