// The coordinate command's words for an outcome, shared with the Python module so
// that both say the same.
#pragma once

#include <string>

#include "coord/coordination.h"
#include "engine/base/number_text.h"

namespace blocksim::cli {

std::string spectrumText(const coord::Spectrum& sp);

// The closing line for any outcome (printed after "blocksim: "), J with `digits`.
std::string outcomeText(const coord::Outcome& outcome, const coord::Settings& settings, NumberDigits digits);

}  // namespace blocksim::cli
