// The element budget: how much a model may make the engine hold, counted in
// elements of about 8 bytes, checked before each allocation it covers. Values
// (each materialised once, however often the model names it), signal elements,
// S-function states and port widths and logged columns all
// draw on one budget; a signal reference counts as kElementsPerReference and a
// logged column as kElementsPerLogColumn.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/message_text.h"

namespace blocksim {

// The default limit, raised or lowered with --max-elements (run, check).
inline constexpr std::int64_t kDefaultMaxElements = std::int64_t{1} << 28;
// The largest --max-elements, so that counts never overflow.
inline constexpr std::int64_t kMaxElementLimit = std::int64_t{1} << 58;
inline constexpr std::uint64_t kElementsPerReference = 16;
inline constexpr std::uint64_t kElementsPerLogColumn = 5;

class ElementBudget {
public:
    explicit ElementBudget(std::int64_t limit = kDefaultMaxElements)
        : limit_(static_cast<std::uint64_t>(limit < 0 ? 0 : limit))
    {
    }

    // Takes `count` elements, or takes nothing and returns false when that would
    // pass the limit.
    bool take(std::uint64_t count)
    {
        if (count > limit_ - used_) return false;
        used_ += count;
        return true;
    }
    // Takes `count` elements `times` times over, without overflowing.
    bool take(std::uint64_t count, std::uint64_t times)
    {
        if (times != 0 && count > (limit_ - used_) / times) return false;
        used_ += count * times;
        return true;
    }
    std::uint64_t remaining() const { return limit_ - used_; }
    std::uint64_t used() const { return used_; }
    std::int64_t limit() const { return static_cast<std::int64_t>(limit_); }

    // The message for `what` (for example "a value of 10000x10000 elements") not fitting.
    std::string over(const std::string& what) const
    {
        return what + " would pass the model's budget of " +
               countOf(static_cast<long long>(limit_), "element", "elements") +
               " (values, signals and port widths together; --max-elements sets it)";
    }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

}  // namespace blocksim
