// Numbers as text, one home for every output and message that prints a double.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace blocksim {

// Full: 17 significant digits in the general form (what printf's %.17g gives for a
// finite value), so the text reads back to the same bits; stored outputs and peers
// compare it as text. Shortest: the shortest text that reads back to the same
// double ("0.8", not "0.80000000000000004"). Both spell the non-finite values NaN,
// Inf and -Inf, as the model file and the CSV reader take them.
enum class NumberDigits { Full, Shortest };

// Enough for any double in either form, with room to spare.
inline constexpr std::size_t kNumberTextCapacity = 32;

// Writes `x` into `buffer` (kNumberTextCapacity bytes, not NUL-terminated) and
// returns its length. Allocates nothing.
std::size_t writeNumberText(char* buffer, double x, NumberDigits digits = NumberDigits::Full);

std::string numberText(double x, NumberDigits digits = NumberDigits::Full);

// printf's %.Ng for a finite `x` (N = `significant`, 1..17), for messages that
// round; NaN, Inf and -Inf as above.
std::string roundedNumberText(double x, int significant);

// "full" or "shortest" (the --digits option's words); false for anything else.
bool parseNumberDigits(std::string_view word, NumberDigits& digits);

}  // namespace blocksim
