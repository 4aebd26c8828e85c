/*
 * Parses the words of a command line against a table of OptionSpec and converts single values to
 * the types the commands need. parseArgs sorts the words into positional ones and values stored
 * under each option's canonical name, so later lookups through last, all and has must use that
 * first name, not an alias. The converters take the option's name along with the text because
 * their UsageError quotes both. overrideRunTimes applies the two time options to a model and
 * checks the result.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "engine/base/whole_number.h"
#include "engine/base/near_name.h"
#include "engine/model/model_file.h"

namespace blocksim::cli {

// The latest value wins when an option was repeated. A flag that was given yields an empty string,
// which differs from nullopt for one that was not.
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

// Matches any spelling of an option, aliases included. The pointer refers into specs and lasts as
// long as that vector is left alone.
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

std::size_t editDistance(const std::string& a, const std::string& b)
{
    return blocksim::editDistance(a, b);
}

std::string didYouMean(const std::string& given, const std::vector<std::string>& candidates)
{
    return blocksim::didYouMean(given, candidates);
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs)
{
    ParsedArgs out;
    bool optionsDone = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // A lone "-" and an empty word count as positional. A word such as -5 is looked up as an
        // option here, unless it was consumed as the value of the option before it.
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
        // Splits at the first '=', so --title=a=b gives the value a=b. Only double-dash options
        // split: -o=x is looked up whole.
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
            // The stored empty string is what makes has() true for a flag. Repeating a flag is
            // accepted.
            out.values[canonical].push_back("");
            continue;
        }
        if (!value) {
            if (k + 1 >= args.size()) throw UsageError("option '" + name + "' needs a value");
            // The next word is taken whatever it looks like, even with a leading dash, and the
            // index moves past it so that it is not parsed again.
            value = args[++k];
        }
        if (value->empty()) throw UsageError("option '" + name + "' needs a value");
        // Checked under the canonical name, so --output a -o b counts as given twice.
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
    // from_chars accepts no leading blank or sign and reports overflow through ec. The test on ptr
    // refuses trailing text, as in "4x".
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

void overrideRunTimes(Model& model, const std::optional<std::string>& start, const std::optional<std::string>& stop)
{
    if (start) model.startTime = parseWholeTime("--start-time", *start);
    if (stop) model.stopTime = parseWholeTime("--stop-time", *stop);
    // Compared after both overrides, so a new start beyond the model's own stop time is refused
    // too. Equal times pass.
    if (model.stopTime < model.startTime) {
        throw ModelError(model.file, {}, "", "stop_time",
                         "stop time " + std::to_string(model.stopTime) + " is before the start time " +
                             std::to_string(model.startTime));
    }
}

}  // namespace blocksim::cli
