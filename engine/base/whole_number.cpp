/*
 * Decides from decimal text alone whether it spells an integer within a limit. The mantissa is
 * kept as a string of digits and the power of ten as a separate count, so nothing is rounded. Once
 * zeros are stripped from both ends, the sign of that count tells whole from fractional, and the
 * value is built under the limit.
 */
#include "engine/base/whole_number.h"

#include <string>

namespace blocksim {

WholeNumber parseWholeNumber(std::string_view text, std::int64_t limit)
{
    using Kind = WholeNumber::Kind;
    std::size_t k = 0;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    std::string digits;      // every mantissa digit, the point left out
    std::int64_t scale = 0;  // value = digits * 10^scale
    bool any = false;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k, any = true) digits += text[k];
    if (k < text.size() && text[k] == '.') {
        for (++k; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k, any = true) {
            digits += text[k];
            // For 2.50e1 the digits are 250 and the scale -2, then -1 with the exponent; stripping
            // the zero leaves 25 at scale 0, a whole number.
            --scale;
        }
    }
    if (!any) return {};
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        bool negativeExponent = false;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) negativeExponent = text[k++] == '-';
        if (k == text.size()) return {};
        std::int64_t exponent = 0;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
            // Past this any non-zero mantissa is out of range or not whole anyway.
            if (exponent < 100000) exponent = exponent * 10 + (text[k] - '0');
        }
        scale += negativeExponent ? -exponent : exponent;
    }
    if (k != text.size()) return {};

    const std::size_t first = digits.find_first_not_of('0');
    // Zero is whole at any exponent, and returning here keeps digits.back() below off an empty
    // string.
    if (first == std::string::npos) return {Kind::Whole, 0};
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (scale < 0) return {Kind::NotWhole, 0};
    // Whole from here: digits followed by `scale` zeros.
    if (static_cast<std::int64_t>(digits.size()) + scale > 19) return {Kind::OutOfRange, 0};
    std::int64_t value = 0;
    // Before each step value is at most limit, so with limit below 2^59 ten times it plus 9 still
    // fits in 64 bits.
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > limit) return {Kind::OutOfRange, 0};
    }
    for (std::int64_t z = 0; z < scale; ++z) {
        value *= 10;
        if (value > limit) return {Kind::OutOfRange, 0};
    }
    return {Kind::Whole, negative ? -value : value};
}

}  // namespace blocksim
