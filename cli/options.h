// Command-line option parsing shared by the blocksim subcommands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/number_text.h"

namespace blocksim {
struct Model;
}

namespace blocksim::cli {

// A usage error: the command prints it and exits with status 2.
class UsageError : public InputError {
public:
    using InputError::InputError;
};

struct OptionSpec {
    std::vector<std::string> names;  // first is canonical: "--output", "-o", "--output-file"
    bool takesValue = true;
    bool repeatable = false;
};

struct ParsedArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;  // canonical name -> values given
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> last(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
};

// Parses `--opt VALUE`, `--opt=VALUE` and flags; "--" ends the options.
// Throws UsageError for an unknown option, a missing value, a value given to a
// flag, or a non-repeatable option given twice.
ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

// Edit distance (insertions, deletions, substitutions and swaps of neighbours).
std::size_t editDistance(const std::string& a, const std::string& b);

// "; did you mean 'X'?" for the candidate nearest to `given` when it is a plausible
// slip, else "". Appended to unknown-name messages.
std::string didYouMean(const std::string& given, const std::vector<std::string>& candidates);

// A whole-number time within +-2^53 from an option value; UsageError otherwise.
std::int64_t parseWholeTime(const std::string& option, const std::string& text);

// --start-time and --stop-time (either may be absent) over the model's own times; a
// stop before the start is the model's error at stop_time.
void overrideRunTimes(Model& model, const std::optional<std::string>& start, const std::optional<std::string>& stop);

// A thread count from 1 to kMaxThreads; UsageError otherwise.
inline constexpr unsigned kMaxThreads = 1024;
unsigned parseThreadCount(const std::string& option, const std::string& text);

// The numbers' text from --digits full|shortest (default full); UsageError otherwise.
inline constexpr const char* kDigitsHelp =
    "  --digits full|shortest             numbers as 17 significant digits (default) or as\n"
    "                                     the shortest text that reads back to the same double\n";
NumberDigits digitsOption(const ParsedArgs& parsed);

}  // namespace blocksim::cli
