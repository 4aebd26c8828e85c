// Matrix literals and expressions: any text gives a matrix or a LiteralError.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/model/matrix_literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const blocksim::DenseMatrix A = [] {
        blocksim::DenseMatrix m(2, 2);
        m.data = {1, 2, 3, 4};
        return m;
    }();
    try {
        const blocksim::DenseMatrix m = blocksim::parseMatrixLiteral(text);
        if (m.data.size() != static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols)) __builtin_trap();
    } catch (const blocksim::LiteralError&) {
    }
    const auto lookup = [](std::string_view name, std::string&) { return name == "A" ? &A : nullptr; };
    try {
        const blocksim::DenseMatrix m = blocksim::evaluateMatrixExpression(text, lookup);
        if (m.data.size() != static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols)) __builtin_trap();
        // In parentheses no quicker reading applies: what a text of number literals gives,
        // the parser gives bit for bit (one level deeper, it may refuse the depth).
        if (text.find_first_not_of("0123456789+-.eEInfaN ,;[]\t\n\r\v\f") == std::string_view::npos) {
            try {
                const blocksim::DenseMatrix p =
                    blocksim::evaluateMatrixExpression("(" + std::string(text) + ")", lookup);
                if (p.rows != m.rows || p.cols != m.cols ||
                    (!m.data.empty() && std::memcmp(p.data.data(), m.data.data(), m.data.size() * sizeof(double)) != 0))
                    __builtin_trap();
            } catch (const blocksim::LiteralError& e) {
                if (std::string_view(e.what()).find("nested more than") == std::string_view::npos) __builtin_trap();
            }
        }
    } catch (const blocksim::LiteralError&) {
    }
    return 0;
}
