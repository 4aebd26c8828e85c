// The errors the engine and the command throw, and the exit status each maps to.
// The command's one guarded entry (cli/main.cpp) prints what() as
// "blocksim: MESSAGE" and returns exitStatusFor(e):
//   RunError          1  a block reported an error (sizing, start-up or a hit), or
//                        the host ran out of memory (std::bad_alloc: "out of memory ...")
//   everything else   2  the model, an input file, an option or the output is at fault
// ModelError and InputError are the engine's exit-2 types; option parsing adds
// cli::UsageError, the literal parser LiteralError, the solver RiccatiError.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace blocksim {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRunError = 1;
inline constexpr int kExitInputError = 2;

// A block (through its callbacks) reported an error. what() names the block,
// its S-function, the callback and, during a hit, the time.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    RunError(const std::string& message, std::string note) : std::runtime_error(message), note_(std::move(note)) {}
    // A second line for the reader, printed after what() as "blocksim: note: NOTE"
    // (a block's error: its parameters as the model gave them); may be empty.
    const std::string& note() const { return note_; }

private:
    std::string note_;
};

// An input is at fault: a file that cannot be read or written, a CSV that is not
// as expected, an edit that cannot be made. what() is the whole line.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 1-based position in the model file; line 0 means unknown.
struct SourceLocation {
    int line = 0;
    int column = 0;
    bool known() const { return line > 0; }
};

// The one-line text of a ModelError with these parts:
//   FILE:LINE:COL: block 'NAME', field 'FIELD': MESSAGE
// ":LINE:COL" left out when the position is unknown, "block 'NAME', " outside a
// block, "field 'FIELD': " when the fault is not about one field.
std::string formatModelError(const std::string& file, SourceLocation where, const std::string& block,
                             const std::string& field, const std::string& message);

// The model is at fault, found while parsing it or while sizing and connecting it.
class ModelError : public InputError {
public:
    // Any piece may be empty (line 0 = unknown position); see formatModelError.
    ModelError(std::string file, SourceLocation where, std::string block, std::string field, std::string message);

    const std::string& file() const { return file_; }
    SourceLocation where() const { return where_; }
    const std::string& block() const { return block_; }
    const std::string& field() const { return field_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    SourceLocation where_;
    std::string block_;
    std::string field_;
    std::string message_;
};

// The exit status for an error that ended a command: see the table above.
inline int exitStatusFor(const std::exception& e)
{
    const bool run = dynamic_cast<const RunError*>(&e) != nullptr || dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    return run ? kExitRunError : kExitInputError;
}

}  // namespace blocksim
