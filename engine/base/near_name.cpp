#include "engine/base/near_name.h"

#include <algorithm>

namespace blocksim {
namespace {

constexpr std::size_t kLongestSuggested = 64;

std::string stripDashes(const std::string& name)
{
    return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

}  // namespace

std::size_t editDistance(const std::string& a, const std::string& b)
{
    // Optimal string alignment: a swap of two neighbours costs one, as in "--versoin".
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

std::string didYouMean(const std::string& given, const std::vector<std::string>& candidates)
{
    // Close enough to be a slip of the fingers, not a different word; dashes don't count.
    const std::string word = stripDashes(given);
    if (word.size() > kLongestSuggested) return std::string();
    const std::size_t limit = std::min(std::max<std::size_t>(1, word.size() / 3), word.size() - (word.empty() ? 0 : 1));
    std::string best;
    std::size_t bestDistance = limit + 1;
    for (const auto& c : candidates) {
        const std::string other = stripDashes(c);
        // Lengths that differ by more than the limit cannot be within it.
        if (other.size() > word.size() + limit || word.size() > other.size() + limit) continue;
        const std::size_t d = editDistance(word, other);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

}  // namespace blocksim
