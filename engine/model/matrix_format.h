// The text form of a matrix that the literal parser reads back bit for bit.
#pragma once

#include <string>

#include "engine/base/dense_matrix.h"
#include "engine/base/number_text.h"

namespace blocksim {

// Literal such as "[1 0.5; -2 3]": 17 significant digits or the shortest text
// (both read back to the same bits), "Inf", "-Inf", "NaN" for non-finite values,
// "[]" when empty.
// Independent of the locale. Throws std::invalid_argument if the data does not
// match the shape.
std::string formatMatrixLiteral(const DenseMatrix& M, NumberDigits digits = NumberDigits::Full);

}  // namespace blocksim
