// Whole numbers read exactly from their decimal text, as times and horizons are:
// no detour through a double, which would round 2^53 + 1 to 2^53.
#pragma once

#include <cstdint>
#include <string_view>

namespace blocksim {

// The largest magnitude of a time (start_time, stop_time, --start-time,
// --stop-time): every whole number up to it is also exact as a double.
inline constexpr std::int64_t kMaxWholeTime = std::int64_t{1} << 53;

struct WholeNumber {
    enum class Kind {
        Whole,       // `value` holds it
        NotWhole,    // a number with a fractional part
        OutOfRange,  // a whole number beyond the limit given
        NotDecimal,  // not [+-]digits[.digits][(e|E)[+-]digits]
    };
    Kind kind = Kind::NotDecimal;
    std::int64_t value = 0;
};

// Reads `text` as an exact decimal number ("12", "-3", "1e3", "2.50e1", "+7.")
// and says whether it is a whole number within +-limit (limit < 2^59).
WholeNumber parseWholeNumber(std::string_view text, std::int64_t limit);

}  // namespace blocksim
