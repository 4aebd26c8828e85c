// One `log` entry as the engine resolved it; the CSV header, the MAT writer and the
// Python module's arrays all name their columns from these.
#pragma once

#include <cstdint>
#include <string>

namespace blocksim {

struct LoggedSignal {
    std::string ref;    // as the model wrote it (a MAT file lists these in `signals`)
    std::string label;  // the entry's `name`, else its reference: heads its columns
    std::int32_t width = 0;
};

}  // namespace blocksim
