/*
 * Turns a matrix into bracketed text, row by row, once its shape and its data are known to agree.
 */
#include "engine/model/matrix_format.h"

#include "engine/base/number_text.h"

#include <stdexcept>

namespace blocksim {

std::string formatMatrixLiteral(const DenseMatrix& M, NumberDigits digits)
{
    const std::string shape = std::to_string(M.rows) + "x" + std::to_string(M.cols);
    if (M.rows < 0 || M.cols < 0) throw std::invalid_argument("matrix has a negative dimension (" + shape + ")");
    // Multiplied as size_t after the sign check, so the product is not formed in 32-bit int.
    if (M.data.size() != static_cast<std::size_t>(M.rows) * static_cast<std::size_t>(M.cols)) {
        throw std::invalid_argument("matrix is declared " + shape + " but holds " + std::to_string(M.data.size()) +
                                    " values");
    }
    // A 0x3 matrix also becomes "[]", so the text does not keep its shape.
    if (M.rows == 0 || M.cols == 0) return "[]";
    std::string out = "[";
    for (std::int32_t r = 0; r < M.rows; ++r) {
        if (r > 0) out += "; ";
        for (std::int32_t c = 0; c < M.cols; ++c) {
            if (c > 0) out += ' ';
            out += numberText(M.at(r, c), digits);
        }
    }
    out += ']';
    return out;
}

}  // namespace blocksim
