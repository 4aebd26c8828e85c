// Matrix literals and expressions: any text gives a matrix or a LiteralError.
#include <cstddef>
#include <cstdint>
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
    try {
        const blocksim::DenseMatrix m = blocksim::evaluateMatrixExpression(
            text, [](std::string_view name, std::string&) { return name == "A" ? &A : nullptr; });
        if (m.data.size() != static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols)) __builtin_trap();
    } catch (const blocksim::LiteralError&) {
    }
    return 0;
}
