// MATLAB-style matrix literals as they appear in model files: "[1 2; 3 4]", "-Inf",
// "zeros(2,3)", "eye(3)". Used by the model-file parser; usable on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/base/dense_matrix.h"
#include "engine/base/element_budget.h"

namespace blocksim {

// A malformed literal. what() is one line saying what is wrong and where: "at column C"
// (1-based, counted in characters of the literal) or "at line L, column C" when the
// literal spans several lines. offset() is the 0-based index into the text, or npos
// when the fault has no single position (ragged rows name the row instead).
class LiteralError : public std::runtime_error {
public:
    LiteralError(const std::string& message, std::size_t offset) : std::runtime_error(message), offset_(offset) {}
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

// Parses the whole of `text` (surrounding whitespace allowed):
//   - a number: decimal or exponent form, optional sign, Inf/inf/NaN/nan;
//   - "[...]": elements split by spaces/tabs and/or a comma, rows by ';' or line breaks,
//     empty rows ignored; "[]" is 0x0;
//   - zeros(n), zeros(r,c), ones(n), ones(r,c), eye(n), eye(r,c), sizes whole and >= 0.
// Returns the matrix column-major. Throws LiteralError on anything else, including sizes
// beyond kMaxMatrixDimension per side or kMaxMatrixElements in total, and finite-looking
// numbers that overflow or underflow a double (for example 1e400).
DenseMatrix parseMatrixLiteral(std::string_view text);

// Nesting of '(', '[' and blkdiag(...) allowed in one expression, and the element
// operations (written elements plus multiply-adds) it may cost: each is counted
// before it is done, which also bounds the memory its temporaries take.
inline constexpr int kMaxExpressionDepth = 64;
inline constexpr std::int64_t kMaxExpressionWork = 300000000;  // 3 * 10^8

// Finds workspace name `name` for evaluateMatrixExpression: returns the matrix (which must
// outlive the call), or nullptr and may set `hint`, appended to "unknown workspace entry 'NAME'".
using WorkspaceLookup = std::function<const DenseMatrix*(std::string_view name, std::string& hint)>;

// A value as a MATLAB user types it: everything parseMatrixLiteral takes, plus workspace
// names, "[...]" of expressions (elements side by side, rows stacked, 0x0 parts left out),
// blkdiag(...), postfix ' (transpose), unary - and +, binary +, - (a 1x1 side is expanded)
// and * (a 1x1 side scales, else the matrix product), and parentheses. Precedence, highest
// first: ', unary signs, *, binary + and -. Directly inside brackets a space before a sign
// with none after it starts a new element: "[a -b]" is two elements, "[a - b]" one.
// Throws LiteralError ("... at column C") on any fault, naming both sizes on a dimension
// mismatch; a plain literal fails with parseMatrixLiteral's messages. `lookup` may be empty.
// With `budget`, every computed result (the temporaries of the value together) is counted
// before it is allocated and must fit what the budget has left (budget.over's message);
// the budget itself is not drawn on.
DenseMatrix evaluateMatrixExpression(std::string_view text, const WorkspaceLookup& lookup,
                                     const ElementBudget* budget = nullptr);

// One number in the literal syntax above (no brackets, no surrounding whitespace).
// Returns nothing if `token` is not exactly one number or does not fit a double.
// Shared with the CSV reader so both accept the same spellings.
std::optional<double> parseLiteralNumber(std::string_view token);

}  // namespace blocksim
