#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "engine/model/whole_number.h"

namespace blocksim::cli {

std::optional<std::string> ParsedArgs::last(const std::string& name) const
{
    auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::vector<std::string> ParsedArgs::all(const std::string& name) const
{
    auto found = values.find(name);
    return found == values.end() ? std::vector<std::string>{} : found->second;
}

namespace {

const OptionSpec* findSpec(const std::vector<OptionSpec>& specs, const std::string& name)
{
    for (const auto& s : specs) {
        for (const auto& n : s.names) {
            if (n == name) return &s;
        }
    }
    return nullptr;
}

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
    const std::size_t limit = std::min(std::max<std::size_t>(1, word.size() / 3), word.size() - (word.empty() ? 0 : 1));
    std::string best;
    std::size_t bestDistance = limit + 1;
    for (const auto& c : candidates) {
        const std::size_t d = editDistance(word, stripDashes(c));
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs)
{
    ParsedArgs out;
    bool optionsDone = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        std::string name = a;
        std::optional<std::string> value;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        const OptionSpec* option = findSpec(specs, name);
        if (option == nullptr) {
            std::vector<std::string> known;
            for (const auto& entry : specs) known.insert(known.end(), entry.names.begin(), entry.names.end());
            throw UsageError("unknown option '" + name + "'" + didYouMean(name, known));
        }
        const std::string& canonical = option->names.front();
        if (!option->takesValue) {
            if (value) throw UsageError("option '" + name + "' takes no value");
            out.values[canonical].push_back("");
            continue;
        }
        if (!value) {
            if (k + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
            value = args[++k];
        }
        if (value->empty()) throw UsageError("option '" + name + "' needs a value");
        if (!option->repeatable && out.has(canonical)) throw UsageError("option '" + canonical + "' given twice");
        out.values[canonical].push_back(*value);
    }
    return out;
}

std::int64_t parseWholeTime(const std::string& option, const std::string& text)
{
    const WholeNumber whole = parseWholeNumber(text, kMaxWholeTime);
    if (whole.kind != WholeNumber::Kind::Whole) {
        throw UsageError("option '" + option + "' needs a whole number of samples, got '" + text + "'");
    }
    return whole.value;
}

unsigned parseThreadCount(const std::string& option, const std::string& text)
{
    unsigned v = 0;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || v < 1 || v > kMaxThreads) {
        throw UsageError("option '" + option + "' needs a whole number of threads from 1 to " +
                         std::to_string(kMaxThreads) + ", got '" + text + "'");
    }
    return v;
}

NumberDigits digitsOption(const ParsedArgs& parsed)
{
    NumberDigits digits = NumberDigits::Full;
    const auto text = parsed.last("--digits");
    if (text && !parseNumberDigits(*text, digits)) {
        throw UsageError("option '--digits' takes 'full' or 'shortest', got '" + *text + "'");
    }
    return digits;
}

}  // namespace blocksim::cli
