// The blocksim subcommands. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 a block reported an error, 2 a usage
// or model error. Messages go to standard error as "blocksim: ..."; standard
// output carries only data.
#pragma once

#include <string>
#include <vector>

namespace blocksim::cli {

int runCommand(const std::vector<std::string>& args);
int checkCommand(const std::vector<std::string>& args);
int riccatiCommand(const std::vector<std::string>& args);
int plotCommand(const std::vector<std::string>& args);

// Prints "blocksim: message" on standard error.
void printError(const std::string& message);

}  // namespace blocksim::cli
