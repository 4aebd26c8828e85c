// The blocksim subcommands. Each takes the arguments after its name and returns
// 0 on success; every failure is thrown (RunError, ModelError, InputError,
// UsageError, ...) to the guarded entry in main.cpp, which prints it as
// "blocksim: ..." on standard error and maps it to the exit status (1 a block
// reported an error, 2 a usage or model error). Standard output carries only data.
#pragma once

#include <string>
#include <vector>

namespace blocksim::cli {

int runCommand(const std::vector<std::string>& args);
int checkCommand(const std::vector<std::string>& args);
int riccatiCommand(const std::vector<std::string>& args);
int plotCommand(const std::vector<std::string>& args);
int coordinateCommand(const std::vector<std::string>& args);

}  // namespace blocksim::cli
