/*
 * Runs nm through the shell on a library and keeps the symbol name from each output line, with
 * nm's error text merged into the same stream.
 */
#include "tests/support/bench.h"

#include <cstdio>
#include <sstream>

namespace blocksim::test {

std::vector<std::string> definedDynamicSymbols(const std::string& path)
{
    std::vector<std::string> symbols;
    std::string command = "nm -D --defined-only '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream in(line);
        std::string address, type, name;
        // Extraction needs all three fields, so "0010 T foo" adds foo.
        if (in >> address >> type >> name) symbols.push_back(name);
        else if (!address.empty()) symbols.push_back(address);  // a line nm could not parse
    }
    pclose(pipe);
    return symbols;
}

}  // namespace blocksim::test
