// The CSV the run writes and the readers of CSV text: signal files, plot's input
// and the tests. Written: 17 significant digits (reads back to the same bits) or
// the shortest text that does,
// NaN/Inf/-Inf, comma separated, LF line ends. Read: LF or CRLF line ends.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/number_text.h"

namespace blocksim {

// Writes rows as CSV without allocating per row. After a failed write every
// later call does nothing; error() tells why.
class CsvWriter {
public:
    explicit CsvWriter(FILE* out, NumberDigits digits = NumberDigits::Full) : out_(out), digits_(digits) {}
    void header(const std::vector<std::string>& cells);
    void row(double t, const std::vector<const double*>& values);
    void flush();
    bool failed() const { return error_ != 0; }
    // The errno of the first failed write, 0 while none failed.
    int error() const { return error_; }

private:
    FILE* out_;
    NumberDigits digits_;
    int error_ = 0;
    char buffer_[kNumberTextCapacity];
    void number(double v);
    void put(char c);
    void fail();
};

// The lines of `text` one at a time without a table of them: LF ends a line and
// a CR just before it (or at the very end) is dropped; a final LF starts no line.
class CsvLines {
public:
    explicit CsvLines(std::string_view text) : text_(text) {}
    // The next line, or false at the end.
    bool next(std::string_view& line);
    // 1-based number of the line `next` returned last.
    std::size_t number() const { return number_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::size_t number_ = 0;
};

// The cells of one line, split at every comma; with `trimBlanks` spaces and tabs
// around each cell are dropped. One cell for a line without a comma.
std::vector<std::string_view> splitCsvCells(std::string_view line, bool trimBlanks);

// A CSV as the run writes it: header cells (the first is "time") and numeric rows.
struct CsvTable {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
};

// A CSV text that is not as the run writes it, at 1-based line `line`.
class CsvError : public InputError {
public:
    CsvError(std::size_t line, const std::string& message)
        : InputError(std::to_string(line) + ": " + message), line_(line), message_(message)
    {
    }
    std::size_t line() const { return line_; }
    const std::string& message() const { return message_; }

private:
    std::size_t line_;
    std::string message_;
};

// Reads CSV text as the run writes it: a header starting "time" with non-empty
// text cells, then rows of as many numbers (the model file's spellings). Empty
// text gives an empty table. Throws CsvError.
CsvTable parseRunCsv(std::string_view text);

// The same without asking for "time" first: any header of non-empty text cells
// (plot reads a coordination history, whose first column is "pass").
CsvTable parseCsvTable(std::string_view text);

}  // namespace blocksim
