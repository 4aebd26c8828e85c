#include "engine/model/matrix_format.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace blocksim {
namespace {

std::string numberText(double x)
{
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
    return std::string(buf, res.ptr);
}

}  // namespace

std::string formatMatrixLiteral(const DenseMatrix& M)
{
    const std::string shape = std::to_string(M.rows) + "x" + std::to_string(M.cols);
    if (M.rows < 0 || M.cols < 0) throw std::invalid_argument("matrix has a negative dimension (" + shape + ")");
    if (M.data.size() != static_cast<std::size_t>(M.rows) * static_cast<std::size_t>(M.cols)) {
        throw std::invalid_argument("matrix is declared " + shape + " but holds " + std::to_string(M.data.size()) +
                                    " values");
    }
    if (M.rows == 0 || M.cols == 0) return "[]";
    std::string out = "[";
    for (std::int32_t r = 0; r < M.rows; ++r) {
        if (r > 0) out += "; ";
        for (std::int32_t c = 0; c < M.cols; ++c) {
            if (c > 0) out += ' ';
            out += numberText(M.at(r, c));
        }
    }
    out += ']';
    return out;
}

}  // namespace blocksim
