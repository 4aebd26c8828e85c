/*
 * Loads the signal of a block from a CSV file whose first line names the columns. readSignalFile
 * walks the text once to find the header and the last used line, chooses columns, by default or
 * through findColumn, and walks it again to parse the chosen cells into a matrix. The header and
 * its cells are views into the text, so the text must stay alive and unchanged until the method
 * ends. The block's columns, path and value are set at the very end, once every row has been
 * accepted.
 */
#include <filesystem>
#include <optional>

#include "engine/base/files.h"
#include "engine/base/message_text.h"
#include "engine/model/csv.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/model_parser.h"

namespace blocksim::model_detail {

void ModelParser::readSignalFile(ModelBlock& block, const Entry& fileEntry, const Entry* columnsEntry) const
{
    const std::string field = "signal.file";
    const SourceLocation at = fileEntry.valueAt;
    if (!fileEntry.value.IsScalar() || fileEntry.value.Scalar().empty()) {
        fail(at, field, "expected a CSV file path, got " + describe(fileEntry.value));
    }
    const std::filesystem::path given(fileEntry.value.Scalar());
    const std::string path =
        (given.is_absolute() || baseDir_.empty()) ? given.string() : (std::filesystem::path(baseDir_) / given).string();
    const std::string shownPath = printableForMessage(path, std::string::npos);
    std::string text;
    std::string error;
    if (!readWholeFile(path, text, error, &block.signalFile.id)) {
        fail(at, field, "cannot read signal file '" + shownPath + "': " + error);
    }

    // Lines are walked twice rather than held in a table: a file of empty lines costs nothing.
    std::size_t lastLine = 0;  // the last line that is not empty; empty lines after it are ignored
    std::string_view headerLine;
    {
        CsvLines lines(text);
        std::string_view line;
        while (lines.next(line)) {
            // number() counts from 1, so this keeps the header line.
            if (lines.number() == 1) headerLine = line;
            if (!line.empty()) lastLine = lines.number();
        }
    }
    if (lastLine == 0) fail(at, field, "signal file '" + shownPath + "' is empty");

    if (headerLine.empty()) fail(at, field, shownPath + ":1: empty header line");
    const std::vector<std::string_view> header = splitCsvCells(headerLine, true);
    // A file saved without a header (numpy's savetxt default) must not lose its first row.
    bool allNumbers = true;
    // One cell that is not a number is enough to accept the line as a header, so "time,1,2" passes
    // and "0,1,2" does not.
    for (std::string_view cell : header) allNumbers = allNumbers && parseLiteralNumber(cell).has_value();
    if (allNumbers) {
        fail(at, field,
             shownPath + ":1: header line missing: the first line holds only numbers, but it must name the "
                         "columns (for example time,z0,z1)");
    }
    // Holds indices into header, in the order of the matrix columns. By default that is file order
    // without "time"; with a "columns" list it is the order of the list, which may name "time" as
    // well.
    std::vector<std::size_t> picked;
    if (columnsEntry == nullptr) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] != "time") picked.push_back(i);
        }
    } else {
        if (!columnsEntry->value.IsSequence()) {
            fail(columnsEntry->valueAt, "signal.columns",
                 "expected a list of CSV header names, got " + describe(columnsEntry->value));
        }
        chargeReferences(columnsEntry->value.size(), columnsEntry->valueAt, "signal.columns");
        std::size_t k = 0;
        for (const YamlNode& item : columnsEntry->value) {
            const std::string itemField = "signal.columns[" + std::to_string(k++) + "]";
            if (!item.IsScalar())
                fail(locationOf(item), itemField, "expected a CSV header name, got " + describe(item));
            picked.push_back(findColumn(header, item.Scalar(), locationOf(item), itemField, shownPath));
        }
    }

    // The header is not a row. A header, two data lines and two empty lines give lastLine 3 and so
    // 2 rows; a header alone gives 0 rows.
    const std::size_t rows = lastLine - 1;
    // Checks and charges the size before the matrix is allocated and the counts are narrowed to
    // int32.
    checkSize(rows, picked.size(), at, field);
    DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(picked.size()));
    CsvLines lines(text);
    std::string_view line;
    lines.next(line);  // the header
    for (std::size_t r = 0; r < rows && lines.next(line); ++r) {
        const std::string lineTag = shownPath + ":" + std::to_string(r + 2) + ": ";
        // Empty lines at the end lie beyond rows and are not reached, so one met here has data
        // after it.
        if (line.empty()) fail(at, field, lineTag + "empty line");
        const std::vector<std::string_view> cells = splitCsvCells(line, true);
        // Equal counts are what make cells[picked[c]] a valid index below, as picked was built
        // from the header.
        if (cells.size() != header.size()) {
            fail(at, field,
                 lineTag + "row has " + countOf(static_cast<long long>(cells.size()), "cell", "cells") +
                     ", the header has " + std::to_string(header.size()));
        }
        for (std::size_t c = 0; c < picked.size(); ++c) {
            // Cells of columns that were not picked are not parsed, so they may hold any text.
            const std::optional<double> v = parseLiteralNumber(cells[picked[c]]);
            if (!v) {
                fail(at, field,
                     lineTag + "bad number " + quotedForMessage(cells[picked[c]]) + " in column " +
                         quotedForMessage(header[picked[c]]));
            }
            // Stored column by column: with 2 rows, the second row of the second picked column
            // goes to index 1 + 2 * 1 = 3.
            m.data[r + rows * c] = *v;
        }
    }
    for (std::size_t i : picked) block.signalFile.columns.emplace_back(header[i]);
    block.signalFile.path = path;
    block.value = std::move(m);
}

// Returns the index of the column called name, compared exactly. The scan goes on after a match
// because a name that appears twice is ambiguous and an error; repeated names that are not asked
// for do no harm.
std::size_t ModelParser::findColumn(const std::vector<std::string_view>& header, const std::string& name,
                                    SourceLocation at, const std::string& field, const std::string& shownPath) const
{
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] != name) continue;
        if (found)
            fail(at, field, "column " + quotedForMessage(name) + " appears more than once in '" + shownPath + "'");
        found = i;
    }
    if (found) return *found;
    // A first line holding control bytes is no header (a binary file, CR line ends):
    // listing it would echo the file's contents.
    bool text = true;
    for (std::string_view h : header) {
        // The cast to unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from comparing as
        // negative and counting as control bytes.
        for (char c : h) text = text && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    }
    if (!text) {
        fail(at, field,
             "no column " + quotedForMessage(name) + " in '" + shownPath +
                 "'; its first line is not a header of column names");
    }
    std::string all;
    for (std::string_view h : header) all += (all.empty() ? "" : ", ") + std::string(h);
    // The list of columns is cut to a limit of 300, so a very wide header does not flood the
    // message.
    fail(at, field,
         "no column " + quotedForMessage(name) + " in '" + shownPath +
             "'; its columns are: " + printableForMessage(all, 300));
}

}  // namespace blocksim::model_detail
