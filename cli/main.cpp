/*
 * Dispatches the blocksim command line to its subcommands. main answers help and version requests
 * itself, looks the first word up in kCommands and passes the remaining words to that command
 * through guarded. A command reports failure by throwing: guarded prints the message to standard
 * error and turns the exception into the exit status, which main returns. An unknown command ends
 * with status 2 and a suggestion drawn from the same table.
 */
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/base/errors.h"

#ifndef BLOCKSIM_VERSION
// Used when the build does not define the version on the compiler's command line.
#define BLOCKSIM_VERSION "0.0.0"
#endif

namespace {

// Goes to standard error with status 2 when no command is given, and to standard output with
// status 0 when help is asked for. The list of commands here is separate from kCommands, so a new
// command has to be added to both.
const char* const kUsage =
    "usage:\n"
    "  blocksim run MODEL [--start-time T] [--stop-time T] [--output FILE] [--sfunction-path DIR]...\n"
    "                     [--log-calls] [--max-elements N] [--threads N] [--workspace-file FILE]\n"
    "                     [--format csv|mat] [--mat-version 5|7.3]   (blocksim run --help)\n"
    "  blocksim check MODEL [--sfunction-path DIR]... [--max-elements N]  (blocksim check --help)\n"
    "  blocksim riccati ...          (blocksim riccati --help)\n"
    "  blocksim plot RUN.csv -o FILE.svg|FILE.png|FILE.pdf [--panel REF...]... [--title T] [--ylabel T]...\n"
    "                [--steps | --lines]   (blocksim plot --help)\n"
    "  blocksim coordinate PROBLEM.yaml ...  (blocksim coordinate --help)\n"
    "  blocksim --help | --version\n"
    "\n"
    "run     runs the model and writes its logged signals as CSV (standard output, or\n"
    "        --output/-o/--output-file FILE), or as a MAT file (-o FILE.mat);\n"
    "        --log-calls writes every callback to standard error\n"
    "check   sizes every S-function block and prints its ports, states and PWork\n"
    "riccati computes Riccati solutions in the layouts the blocks read\n"
    "plot    draws a run's CSV with gnuplot\n"
    "coordinate solves a coupled LQ problem by passes of the blocks, subsystem by subsystem\n"
    "\n"
    "S-functions are found by name in each --sfunction-path, then in the folders of\n"
    "BLOCKSIM_SFUNCTION_PATH (colon-separated), then in the lib folder beside the\n"
    "program's bin folder (an installed tree), else where the build put them.\n"
    "Exit status: 0 success, 1 a block reported an error, 2 a usage or model error.\n";

void printError(const std::string& message)
{
    // The message is an argument and not the format, so a percent sign in a file or signal name is
    // printed as it stands.
    std::fprintf(stderr, "blocksim: %s\n", message.c_str());
    std::fflush(stderr);
}

using Command = int (*)(const std::vector<std::string>&);

// The one boundary every subcommand runs inside: whatever ends it is printed as one
// line and mapped to its exit status in one place (engine/base/errors.h).
int guarded(const std::string& name, Command command, const std::vector<std::string>& args)
{
    // std::bad_alloc derives from std::exception, so its handler has to stay first; after the
    // general one it would not be reached, and the message would no longer name the command.
    try {
        return command(args);
    } catch (const std::bad_alloc&) {
        // What ran out is named where it is known (a block, a phase); this is the rest.
        printError("out of memory in blocksim " + name);
        return blocksim::kExitRunError;
    } catch (const std::exception& e) {
        printError(e.what());
        // The cast gives null for an exception that is not a RunError, so the note is asked for
        // only where it exists. It is printed as a second line after the message.
        const auto* run = dynamic_cast<const blocksim::RunError*>(&e);
        if (run != nullptr && !run->note().empty()) printError("note: " + run->note());
        return blocksim::exitStatusFor(e);
    } catch (...) {
        printError("unknown error");
        // Something that is not a std::exception carries no text and no type to map, so it gets a
        // fixed message and status.
        return blocksim::kExitInputError;
    }
}

// Searched in order by exact name, and also the source of the names offered for a misspelt
// command.
const std::vector<std::pair<std::string, Command>> kCommands = {
    {"run", blocksim::cli::runCommand},
    {"check", blocksim::cli::checkCommand},
    {"riccati", blocksim::cli::riccatiCommand},
    {"plot", blocksim::cli::plotCommand},
    {"coordinate", blocksim::cli::coordinateCommand},
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = args.front();
    // The command's own name is left out, so a subcommand sees its arguments from index 0.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("blocksim %s\n", BLOCKSIM_VERSION);
        return 0;
    }
    for (const auto& [name, function] : kCommands) {
        if (command == name) return guarded(name, function, rest);
    }
    // The options main answers itself are added to the candidates, so that a slip such as
    // --versoin can be matched too.
    std::vector<std::string> known = {"--help", "--version"};
    for (const auto& entry : kCommands) known.push_back(entry.first);
    printError("unknown command '" + command + "'" + blocksim::cli::didYouMean(command, known) +
               " (see blocksim --help)");
    return 2;
}
