// A run's CSV as plot reads it: a table with as many numbers in each row as
// header cells, or a CsvError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/model/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const blocksim::CsvTable t = blocksim::parseRunCsv(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& row : t.rows) {
            if (row.size() != t.header.size()) __builtin_trap();
        }
    } catch (const blocksim::CsvError&) {
    }
    try {
        const blocksim::CsvTable t =
            blocksim::parseCsvTable(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& row : t.rows) {
            if (row.size() != t.header.size()) __builtin_trap();
        }
    } catch (const blocksim::CsvError&) {
    }
    return 0;
}
