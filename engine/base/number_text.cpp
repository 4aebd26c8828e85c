/*
 * Turns doubles into text for outputs and messages, and reads the word that picks the form. One
 * helper spells NaN, Inf and -Inf first, so std::to_chars, which would write nan and inf, sees
 * finite values only. The string functions format into a stack buffer and copy out the length
 * written.
 */
#include "engine/base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace blocksim {
namespace {

// Neither checks the room nor adds a NUL: the caller's buffer must hold the text.
std::size_t copyText(char* buffer, std::string_view text)
{
    std::copy(text.begin(), text.end(), buffer);
    return text.size();
}

// Nonzero length for NaN, Inf and -Inf, else 0.
std::size_t writeNonFinite(char* buffer, double x)
{
    if (std::isnan(x)) return copyText(buffer, "NaN");
    if (std::isinf(x)) return copyText(buffer, x > 0 ? "Inf" : "-Inf");
    return 0;
}

}  // namespace

std::size_t writeNumberText(char* buffer, double x, NumberDigits digits)
{
    if (const std::size_t n = writeNonFinite(buffer, x); n != 0) return n;
    char* const end = buffer + kNumberTextCapacity;
    std::to_chars_result r{};
    if (digits == NumberDigits::Shortest) {
        r = std::to_chars(buffer, end, x);  // 1e+05 rather than 100000: shortest means shortest
    } else if (std::fabs(x) < 1e15 && x == std::trunc(x) && !(x == 0.0 && std::signbit(x))) {
        // A whole number (sample times, mostly): %.17g prints its digits, as the
        // integer conversion does, at a fraction of the cost.
        r = std::to_chars(buffer, end, static_cast<std::int64_t>(x));
    } else {
        // Fractions, magnitudes from 1e15 up and negative zero come here: 0.1 gives
        // 0.10000000000000001, and -0.0 keeps the sign that the integer cast would lose.
        r = std::to_chars(buffer, end, x, std::chars_format::general, 17);
    }
    return static_cast<std::size_t>(r.ptr - buffer);
}

std::string numberText(double x, NumberDigits digits)
{
    char buffer[kNumberTextCapacity];
    return std::string(buffer, writeNumberText(buffer, x, digits));
}

std::string roundedNumberText(double x, int significant)
{
    char buffer[kNumberTextCapacity];
    if (const std::size_t n = writeNonFinite(buffer, x); n != 0) return std::string(buffer, n);
    // A count outside 1 to 17 moves to the nearer end, so 0 prints one digit.
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, std::clamp(significant, 1, 17));
    return std::string(buffer, r.ptr);
}

// On false, `digits` keeps the value it had.
bool parseNumberDigits(std::string_view word, NumberDigits& digits)
{
    if (word == "full") {
        digits = NumberDigits::Full;
        return true;
    }
    if (word == "shortest") {
        digits = NumberDigits::Shortest;
        return true;
    }
    return false;
}

}  // namespace blocksim
