#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/errors.h"

#ifndef BLOCKSIM_VERSION
#define BLOCKSIM_VERSION "0.0.0"
#endif

namespace {

const char* const kUsage =
    "usage:\n"
    "  blocksim run MODEL [--start-time T] [--stop-time T] [--output FILE] [--sfunction-path DIR]...\n"
    "                     [--log-calls]\n"
    "  blocksim check MODEL [--sfunction-path DIR]...\n"
    "  blocksim riccati ...          (blocksim riccati --help)\n"
    "  blocksim plot RUN.csv -o FILE.svg|FILE.png [--signals REF...]\n"
    "  blocksim --help | --version\n"
    "\n"
    "run     runs the model and writes its logged signals as CSV (standard output, or\n"
    "        --output/-o/--output-file FILE); --log-calls writes every callback to\n"
    "        standard error\n"
    "check   sizes every S-function block and prints its ports, states and PWork\n"
    "riccati computes Riccati solutions in the layouts the blocks read\n"
    "plot    draws a run's CSV with gnuplot\n"
    "\n"
    "S-functions are found by name in each --sfunction-path, then in the folders of\n"
    "BLOCKSIM_SFUNCTION_PATH (colon-separated), then where the build put them.\n"
    "Exit status: 0 success, 1 a block reported an error, 2 a usage or model error.\n";

void printError(const std::string& message)
{
    std::fprintf(stderr, "blocksim: %s\n", message.c_str());
    std::fflush(stderr);
}

using Command = int (*)(const std::vector<std::string>&);

// The one boundary every subcommand runs inside: whatever ends it is printed as one
// line and mapped to its exit status in one place (engine/errors.h).
int guarded(Command command, const std::vector<std::string>& args)
{
    try {
        return command(args);
    } catch (const std::exception& e) {
        printError(e.what());
        return blocksim::exitStatusFor(e);
    } catch (...) {
        printError("unknown error");
        return blocksim::kExitInputError;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("blocksim %s\n", BLOCKSIM_VERSION);
        return 0;
    }
    if (command == "run") return guarded(blocksim::cli::runCommand, rest);
    if (command == "check") return guarded(blocksim::cli::checkCommand, rest);
    if (command == "riccati") return guarded(blocksim::cli::riccatiCommand, rest);
    if (command == "plot") return guarded(blocksim::cli::plotCommand, rest);
    printError("unknown command '" + command + "' (see blocksim --help)");
    return 2;
}
