#include "cli/options.h"

#include <charconv>
#include <cmath>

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

}  // namespace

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
        if (option == nullptr) throw UsageError("unknown option '" + name + "'");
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
    double v = 0.0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (!text.empty() && *begin == '+') ++begin;
    auto r = std::from_chars(begin, end, v);
    const double limit = 9007199254740992.0;  // 2^53
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > limit) {
        throw UsageError("option '" + option + "' needs a whole number of samples, got '" + text + "'");
    }
    return static_cast<std::int64_t>(v);
}

}  // namespace blocksim::cli
