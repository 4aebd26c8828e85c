// The coordinate command's reading of its options and its words for an outcome,
// shared with the Python module so that both check and say the same.
#pragma once

#include <string>

#include "coord/coordination.h"
#include "engine/base/number_text.h"

namespace blocksim::cli {

// Where the options come from: the command line, or a Python call's arguments.
class OptionValues {
public:
    virtual ~OptionValues() = default;
    virtual bool has(const std::string& option) const = 0;
    // The option's value as a finite number, or a UsageError naming the option.
    virtual double number(const std::string& option) const = 0;
    virtual std::string word(const std::string& option) const = 0;
};

// The problem's settings with --passes, --tolerance, --relax, --method, --restart and
// --forward applied, each read and checked in the command's order.
coord::Settings coordinateSettings(const coord::Problem& problem, const OptionValues& options);

std::string spectrumText(const coord::Spectrum& sp);

// The closing line for any outcome (printed after "blocksim: "), J with `digits`.
std::string outcomeText(const coord::Outcome& outcome, const coord::Settings& settings, NumberDigits digits);

}  // namespace blocksim::cli
