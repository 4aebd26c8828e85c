#include "engine/model/matrix_literal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "engine/model/message_text.h"

namespace blocksim {
namespace {

enum class NumberStatus { Ok, Bad, OutOfRange };

struct NumberResult {
    NumberStatus status = NumberStatus::Bad;
    double value = 0.0;
};

NumberResult readNumber(std::string_view token) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (token.empty()) return {};
    bool negative = false;
    std::string_view rest = token;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest == "Inf" || rest == "inf") return {NumberStatus::Ok, negative ? -kInf : kInf};
    if (rest == "NaN" || rest == "nan") return {NumberStatus::Ok, std::numeric_limits<double>::quiet_NaN()};
    // from_chars alone would also take "infinity", "nan(...)" and a second sign.
    const char first = rest.empty() ? '\0' : rest.front();
    if (!((first >= '0' && first <= '9') || first == '.')) return {};
    double value = 0.0;
    const char* end = rest.data() + rest.size();
    const auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
    if (ptr != end) return {};
    if (ec == std::errc::result_out_of_range) return {NumberStatus::OutOfRange, 0.0};
    if (ec != std::errc()) return {};
    return {NumberStatus::Ok, negative ? -value : value};
}

bool isInlineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isAnySpace(char c) { return isInlineSpace(c) || isLineBreak(c); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool endsElement(char c) { return isAnySpace(c) || c == ',' || c == ';' || c == '[' || c == ']'; }

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    DenseMatrix parse() {
        skipSpaces(true);
        if (pos_ == text_.size()) fail("empty matrix literal", pos_);
        DenseMatrix result;
        if (text_[pos_] == '[') {
            result = parseBrackets();
        } else if (isLetter(text_[pos_]) && startsFunction()) {
            result = parseFunction();
        } else {
            result = parseBareNumber();
        }
        skipSpaces(true);
        if (pos_ != text_.size() && text_[pos_] == ']') fail("unbalanced ']'", pos_);
        if (pos_ != text_.size()) {
            fail("unexpected " + quotedForMessage(text_.substr(pos_, 1)), pos_);
        }
        return result;
    }

private:
    [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
        throw LiteralError(what + " " + where(offset), offset);
    }

    std::string where(std::size_t offset) const {
        bool multiLine = false;
        for (char c : text_) multiLine = multiLine || isLineBreak(c);
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
                ++line;
                column = 1;
            } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++column;  // count characters, not UTF-8 continuation bytes
            }
        }
        if (!multiLine) return "at column " + std::to_string(column);
        return "at line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    void skipSpaces(bool lineBreaksToo) {
        while (pos_ < text_.size() && (isInlineSpace(text_[pos_]) || (lineBreaksToo && isLineBreak(text_[pos_])))) {
            ++pos_;
        }
    }

    std::string_view takeToken() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !endsElement(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    double number(std::string_view token, std::size_t offset) const {
        const NumberResult r = readNumber(token);
        if (r.status == NumberStatus::OutOfRange) {
            fail("number " + quotedForMessage(token) + " is out of range for a double", offset);
        }
        if (r.status != NumberStatus::Ok) fail("bad number " + quotedForMessage(token), offset);
        return r.value;
    }

    DenseMatrix parseBareNumber() {
        const std::size_t start = pos_;
        const std::string_view token = takeToken();
        if (token.empty()) fail("unexpected " + quotedForMessage(text_.substr(pos_, 1)), pos_);
        const double value = number(token, start);
        skipSpaces(true);
        if (pos_ != text_.size() && text_[pos_] != ']') {
            fail("more than one number needs brackets, e.g. [1 2]; unexpected " +
                     quotedForMessage(text_.substr(pos_, 1)),
                 pos_);
        }
        return DenseMatrix(1, 1, value);
    }

    DenseMatrix parseBrackets() {
        const std::size_t open = pos_++;
        std::vector<double> rowMajor;
        std::size_t rows = 0;
        std::size_t cols = 0;
        std::size_t inRow = 0;
        bool afterComma = false;
        bool closed = false;

        auto endRow = [&]() {
            if (inRow == 0) return;  // "[1;;2]" and blank lines add no row
            if (rows == 0) {
                cols = inRow;
            } else if (inRow != cols) {
                throw LiteralError("row " + std::to_string(rows + 1) + " has " + std::to_string(inRow) +
                                       " elements, row 1 has " + std::to_string(cols),
                                   std::string_view::npos);
            }
            ++rows;
            inRow = 0;
            afterComma = false;
        };

        while (pos_ < text_.size() && !closed) {
            const char c = text_[pos_];
            if (isInlineSpace(c)) {
                ++pos_;
            } else if (c == ',') {
                if (inRow == 0 || afterComma) fail("unexpected ','", pos_);
                afterComma = true;
                ++pos_;
            } else if (c == ';' || isLineBreak(c)) {
                endRow();
                ++pos_;
            } else if (c == ']') {
                endRow();
                ++pos_;
                closed = true;
            } else if (c == '[') {
                fail("nested '[' is not supported", pos_);
            } else {
                const std::size_t start = pos_;
                const std::string_view token = takeToken();
                rowMajor.push_back(number(token, start));
                if (rowMajor.size() > static_cast<std::size_t>(kMaxMatrixElements)) {
                    fail("too many elements (more than " + std::to_string(kMaxMatrixElements) + ")", start);
                }
                ++inRow;
                afterComma = false;
            }
        }
        if (!closed) fail("missing ']' for the '['", open);

        DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) m.data[r + rows * c] = rowMajor[r * cols + c];
        }
        return m;
    }

    bool startsFunction() const {
        std::size_t end = pos_;
        while (end < text_.size() && (isLetter(text_[end]) || isDigit(text_[end]))) ++end;
        const std::string_view name = text_.substr(pos_, end - pos_);
        return name == "zeros" || name == "ones" || name == "eye";
    }

    std::int32_t size(std::size_t start) {
        while (pos_ < text_.size() && !isAnySpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ')') ++pos_;
        const std::string_view token = text_.substr(start, pos_ - start);
        if (token.empty()) fail("expected a size", start);
        const NumberResult r = readNumber(token);
        const std::string shown = quotedForMessage(token);
        if (r.status != NumberStatus::Ok) fail("bad size " + shown, start);
        // Compare as doubles before converting: a NaN or huge value must never reach the cast.
        if (std::isnan(r.value)) fail("size " + shown + " is not a whole number", start);
        if (r.value < 0) fail("size " + shown + " is negative", start);
        if (r.value > static_cast<double>(kMaxMatrixDimension)) {
            fail("size " + shown + " is too large (at most " + std::to_string(kMaxMatrixDimension) + ")", start);
        }
        if (r.value != std::floor(r.value)) fail("size " + shown + " is not a whole number", start);
        return static_cast<std::int32_t>(r.value);
    }

    DenseMatrix parseFunction() {
        const std::size_t nameStart = pos_;
        while (pos_ < text_.size() && isLetter(text_[pos_])) ++pos_;
        const std::string name(text_.substr(nameStart, pos_ - nameStart));
        skipSpaces(false);
        if (pos_ == text_.size() || text_[pos_] != '(') fail("expected '(' after '" + name + "'", pos_);
        ++pos_;
        std::vector<std::int32_t> sizes;
        for (;;) {
            skipSpaces(false);
            if (sizes.size() == 2) fail(name + " takes one or two sizes", pos_);
            sizes.push_back(size(pos_));
            skipSpaces(false);
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ')') {
                ++pos_;
                break;
            }
            fail("expected ',' or ')'", pos_);
        }
        const std::int32_t rows = sizes[0];
        const std::int32_t cols = sizes.size() == 2 ? sizes[1] : sizes[0];
        const std::int64_t total = static_cast<std::int64_t>(rows) * cols;
        if (total > kMaxMatrixElements) {
            fail(name + " of " + std::to_string(total) + " elements is too large (at most " +
                     std::to_string(kMaxMatrixElements) + ")",
                 nameStart);
        }
        DenseMatrix m(rows, cols, name == "ones" ? 1.0 : 0.0);
        if (name == "eye") {
            for (std::int32_t i = 0; i < rows && i < cols; ++i) m.at(i, i) = 1.0;
        }
        return m;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

DenseMatrix parseMatrixLiteral(std::string_view text) { return Parser(text).parse(); }

std::optional<double> parseLiteralNumber(std::string_view token) {
    const NumberResult r = readNumber(token);
    if (r.status != NumberStatus::Ok) return std::nullopt;
    return r.value;
}

}  // namespace blocksim
