/*
 * Writes rows of doubles as CSV to a C stream and turns CSV text back into a header and numeric
 * rows. On the way out, the put, number and fputs calls report to fail, and once an error is
 * stored header and row return at once. On the way in, parseRunCsv and parseCsvTable share
 * parseTable, which draws lines from CsvLines, cuts them with splitCsvCells and converts the cells
 * with parseLiteralNumber. Lines and cells are views into the caller's text, which must outlive
 * them.
 */
#include "engine/model/csv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "engine/model/matrix_literal.h"
#include "engine/base/message_text.h"

namespace blocksim {

void CsvWriter::fail()
{
    // The first error wins. A stream call can fail with errno still 0, and EIO then keeps failed()
    // true.
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
}

void CsvWriter::put(char c)
{
    if (std::fputc(c, out_) == EOF) fail();
}

void CsvWriter::number(double v)
{
    const std::size_t length = writeNumberText(buffer_, v, digits_);
    if (std::fwrite(buffer_, 1, length, out_) != length) fail();
}

void CsvWriter::header(const std::vector<std::string>& cells)
{
    if (failed()) return;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k != 0) put(',');
        if (std::fputs(cells[k].c_str(), out_) == EOF) fail();
    }
    put('\n');
}

void CsvWriter::row(double t, const std::vector<const double*>& values)
{
    if (failed()) return;
    number(t);
    for (const double* v : values) {
        put(',');
        number(*v);
    }
    put('\n');
}

void CsvWriter::flush()
{
    if (std::fflush(out_) != 0) fail();
}

bool CsvLines::next(std::string_view& line)
{
    if (at_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', at_);
    // Taken before `end` is clamped: in "a\nb" the first line ends at 1 and the next starts at 2,
    // while the last has no LF and both become 3.
    const std::size_t following = end == std::string_view::npos ? text_.size() : end + 1;
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(at_, end - at_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at_ = following;
    ++number_;
    return true;
}

std::vector<std::string_view> splitCsvCells(std::string_view line, bool trimBlanks)
{
    std::vector<std::string_view> cells;
    for (;;) {
        const std::size_t comma = line.find(',');
        std::string_view cell = line.substr(0, comma);
        if (trimBlanks) {
            while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
            while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
        }
        cells.push_back(cell);
        // The test follows the push, so "a," gives two cells, the second empty, and an empty line
        // gives one empty cell.
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return cells;
}

namespace {

CsvTable parseTable(std::string_view text, bool timeFirst)
{
    CsvTable csv;
    CsvLines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        const std::size_t lineNo = lines.number();
        const std::vector<std::string_view> cells = splitCsvCells(line, false);
        if (lineNo == 1) {
            if (timeFirst && cells[0] != "time")
                throw CsvError(1, "expected a header starting with 'time', as blocksim run writes it");
            // With timeFirst, cell 0 has already been compared with "time", so the check starts at
            // the next one.
            for (std::size_t c = timeFirst ? 1 : 0; c < cells.size(); ++c) {
                const std::string_view cell = cells[c];
                const bool control = std::any_of(cell.begin(), cell.end(),
                                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
                if (cell.empty() || control) {
                    throw CsvError(1, "header cell " + std::to_string(c + 1) + " is empty or not text");
                }
            }
            csv.header.assign(cells.begin(), cells.end());
            continue;
        }
        // A blank line is one empty cell, so it fails here under a wider header; under a
        // one-column header parseLiteralNumber refuses it.
        if (cells.size() != csv.header.size()) {
            throw CsvError(lineNo, "expected " + countOf(static_cast<long long>(csv.header.size()), "cell", "cells") +
                                       " like the header, got " + std::to_string(cells.size()));
        }
        std::vector<double> row;
        row.reserve(cells.size());
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const auto v = parseLiteralNumber(cells[c]);
            if (!v) {
                throw CsvError(lineNo, "cell " + std::to_string(c + 1) + " (" + printableForMessage(csv.header[c]) +
                                           ") is not a number: " + quotedForMessage(cells[c]));
            }
            row.push_back(*v);
        }
        csv.rows.push_back(std::move(row));
    }
    return csv;
}

}  // namespace

CsvTable parseRunCsv(std::string_view text)
{
    return parseTable(text, true);
}

CsvTable parseCsvTable(std::string_view text)
{
    return parseTable(text, false);
}

}  // namespace blocksim
