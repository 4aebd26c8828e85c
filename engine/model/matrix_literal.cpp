#include "engine/model/matrix_literal.h"

#include <algorithm>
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

NumberResult readNumber(std::string_view token)
{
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

bool isInlineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
bool isLineBreak(char c)
{
    return c == '\n' || c == '\r';
}
bool isAnySpace(char c)
{
    return isInlineSpace(c) || isLineBreak(c);
}
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool endsElement(char c)
{
    return isAnySpace(c) || c == ',' || c == ';' || c == '[' || c == ']';
}

std::string positionInText(std::string_view text, std::size_t offset)
{
    bool multiLine = false;
    for (char c : text) multiLine = multiLine || isLineBreak(c);
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            column = 1;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;  // count characters, not UTF-8 continuation bytes
        }
    }
    if (!multiLine) return "at column " + std::to_string(column);
    return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}
    virtual ~Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    DenseMatrix parse()
    {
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

protected:
    // Called before a function allocates `count` elements at `offset`; may throw.
    virtual void reserveElements(std::int64_t count, std::size_t offset) { (void)count, (void)offset; }

    [[noreturn]] void fail(const std::string& what, std::size_t offset) const
    {
        throw LiteralError(what + " " + where(offset), offset);
    }

    std::string where(std::size_t offset) const { return positionInText(text_, offset); }

    void skipSpaces(bool lineBreaksToo)
    {
        while (pos_ < text_.size() && (isInlineSpace(text_[pos_]) || (lineBreaksToo && isLineBreak(text_[pos_])))) {
            ++pos_;
        }
    }

    std::string_view takeToken()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !endsElement(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    double number(std::string_view token, std::size_t offset) const
    {
        const NumberResult r = readNumber(token);
        if (r.status == NumberStatus::OutOfRange) {
            fail("number " + quotedForMessage(token) + " is out of range for a double", offset);
        }
        if (r.status != NumberStatus::Ok) fail("bad number " + quotedForMessage(token), offset);
        return r.value;
    }

    DenseMatrix parseBareNumber()
    {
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

    DenseMatrix parseBrackets()
    {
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
                throw LiteralError("row " + std::to_string(rows + 1) + " has " +
                                       countOf(static_cast<long long>(inRow), "element", "elements") + ", row 1 has " +
                                       std::to_string(cols),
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

    bool startsFunction() const
    {
        std::size_t end = pos_;
        while (end < text_.size() && (isLetter(text_[end]) || isDigit(text_[end]))) ++end;
        const std::string_view name = text_.substr(pos_, end - pos_);
        return name == "zeros" || name == "ones" || name == "eye";
    }

    std::int32_t size(std::size_t start)
    {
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

    DenseMatrix parseFunction()
    {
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
        reserveElements(total, nameStart);
        DenseMatrix m(rows, cols, name == "ones" ? 1.0 : 0.0);
        if (name == "eye") {
            for (std::int32_t i = 0; i < rows && i < cols; ++i) m.at(i, i) = 1.0;
        }
        return m;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string sizeText(const DenseMatrix& m)
{
    return std::to_string(m.rows) + "x" + std::to_string(m.cols);
}

bool isScalar(const DenseMatrix& m)
{
    return m.rows == 1 && m.cols == 1;
}

// Where a sub-expression sits decides what whitespace means: directly inside brackets a
// space separates elements ("[a -b]" is two), elsewhere it is only space.
enum class Context { Top, Paren, Element };

struct Operand {
    DenseMatrix m;
    bool bareNumber = false;  // one number token, perhaps signed: "1 2" then asks for brackets
};

class ExpressionParser : Parser {
public:
    ExpressionParser(std::string_view text, const WorkspaceLookup& lookup) : Parser(text), lookup_(lookup) {}

    DenseMatrix parseAll()
    {
        skipSpaces(true);
        if (pos_ == text_.size()) fail("empty matrix literal", pos_);
        Operand v = parseSum(Context::Top);
        skipSpaces(true);
        if (pos_ != text_.size() && text_[pos_] == ']') fail("unbalanced ']'", pos_);
        if (pos_ != text_.size()) {
            const std::string shown = quotedForMessage(text_.substr(pos_, 1));
            if (v.bareNumber && startsOperand(text_[pos_])) {
                fail("more than one number needs brackets, e.g. [1 2]; unexpected " + shown, pos_);
            }
            fail("unexpected " + shown, pos_);
        }
        return std::move(v.m);
    }

private:
    static bool startsOperand(char c)
    {
        return isDigit(c) || isLetter(c) || c == '.' || c == '(' || c == '[' || c == '+' || c == '-';
    }

    static bool isDelimiter(char c)
    {
        return isAnySpace(c) || c == ',' || c == ';' || c == '[' || c == ']' || c == '(' || c == ')' || c == '+' ||
               c == '-' || c == '*' || c == '\'';
    }

    // Returns true if anything was skipped.
    bool skipGap(Context ctx)
    {
        const std::size_t start = pos_;
        skipSpaces(ctx != Context::Element);
        return pos_ != start;
    }

    void enter(std::size_t at)
    {
        if (++depth_ > kMaxExpressionDepth) {
            fail("nested more than " + std::to_string(kMaxExpressionDepth) + " levels deep", at);
        }
    }
    void leave() { --depth_; }

    // Every element an operation writes (and every multiply-add) counts against one budget,
    // so no value can keep the parser busy for minutes.
    void charge(std::int64_t work, std::size_t at)
    {
        work_ += work;
        if (work < 0 || work_ > kMaxExpressionWork) {
            fail("needs more than " + std::to_string(kMaxExpressionWork) + " element operations", at);
        }
    }

    void reserveElements(std::int64_t count, std::size_t offset) override { charge(count, offset); }

    void checkResult(std::int64_t rows, std::int64_t cols, const std::string& what, std::size_t at)
    {
        if (rows > kMaxMatrixDimension || cols > kMaxMatrixDimension || rows * cols > kMaxMatrixElements) {
            fail(what + " of " + std::to_string(rows) + "x" + std::to_string(cols) + " is too large (at most " +
                     std::to_string(kMaxMatrixElements) + " elements)",
                 at);
        }
        charge(rows * cols, at);
    }

    Operand parseSum(Context ctx)
    {
        Operand left = parseProduct(ctx);
        for (;;) {
            const std::size_t save = pos_;
            const bool gap = skipGap(ctx);
            if (pos_ == text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) {
                pos_ = save;
                return left;
            }
            // "[a -b]": a space before the sign and none after it starts the next element.
            if (ctx == Context::Element && gap && pos_ + 1 < text_.size() && !isAnySpace(text_[pos_ + 1])) {
                pos_ = save;
                return left;
            }
            const char op = text_[pos_];
            const std::size_t opAt = pos_++;
            Operand right = parseProduct(ctx);
            left.m = addOrSubtract(left.m, right.m, op, opAt);
            left.bareNumber = false;
        }
    }

    Operand parseProduct(Context ctx)
    {
        Operand left = parseUnary(ctx);
        for (;;) {
            const std::size_t save = pos_;
            skipGap(ctx);
            if (pos_ == text_.size() || text_[pos_] != '*') {
                pos_ = save;
                return left;
            }
            const std::size_t opAt = pos_++;
            Operand right = parseUnary(ctx);
            left.m = multiply(left.m, right.m, opAt);
            left.bareNumber = false;
        }
    }

    // Signs are read in a loop, not by recursion, so "- - - 1" costs no stack.
    Operand parseUnary(Context ctx)
    {
        skipGap(ctx);
        bool negate = false;
        std::size_t signAt = std::string_view::npos;
        while (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            if (signAt == std::string_view::npos) signAt = pos_;
            negate = negate != (text_[pos_] == '-');
            ++pos_;
            skipGap(ctx);
        }
        Operand v = parsePostfix();
        if (negate) {
            charge(static_cast<std::int64_t>(v.m.size()), signAt);
            for (double& x : v.m.data) x = std::isnan(x) ? x : -x;
        }
        return v;
    }

    Operand parsePostfix()
    {
        Operand v = parsePrimary();
        while (pos_ < text_.size() && text_[pos_] == '\'') {
            charge(static_cast<std::int64_t>(v.m.size()), pos_);
            v.m = transpose(v.m);
            v.bareNumber = false;
            ++pos_;
        }
        return v;
    }

    std::string_view takeWord()
    {
        const std::size_t start = pos_;
        const bool numeric = isDigit(text_[pos_]) || text_[pos_] == '.';
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const bool exponentSign =
                numeric && (c == '+' || c == '-') && pos_ > start && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
            if (isDelimiter(c) && !exponentSign) break;
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    Operand parsePrimary()
    {
        if (pos_ == text_.size()) fail("expected a value", pos_);
        const std::size_t start = pos_;
        const char c = text_[pos_];
        if (c == '(') {
            enter(start);
            ++pos_;
            Operand v = parseSum(Context::Paren);
            skipGap(Context::Paren);
            if (pos_ == text_.size()) fail("missing ')' for the '('", start);
            if (text_[pos_] != ')') fail("expected ')', got " + quotedForMessage(text_.substr(pos_, 1)), pos_);
            ++pos_;
            leave();
            v.bareNumber = false;
            return v;
        }
        if (c == '[') {
            enter(start);
            Operand v{parseConcatenation(), false};
            leave();
            return v;
        }
        if (isDigit(c) || c == '.') {
            const std::string_view token = takeWord();
            return {DenseMatrix(1, 1, number(token, start)), true};
        }
        if (isLetter(c)) {
            const std::string_view word = takeWord();
            if (word == "Inf" || word == "inf" || word == "NaN" || word == "nan") {
                return {DenseMatrix(1, 1, number(word, start)), true};
            }
            if (word == "zeros" || word == "ones" || word == "eye") {
                pos_ = start;
                return {parseFunction(), false};  // charged through reserveElements
            }
            if (word == "blkdiag") return {parseBlkdiag(start), false};
            if (!isPlainName(word)) fail("bad name " + quotedForMessage(word), start);
            std::string hint;
            const DenseMatrix* found = lookup_ ? lookup_(word, hint) : nullptr;
            if (found == nullptr) fail("unknown workspace entry " + quotedForMessage(word) + hint, start);
            charge(static_cast<std::int64_t>(found->size()), start);
            return {*found, false};
        }
        if (c == ']') fail("unbalanced ']'", pos_);
        fail("unexpected " + quotedForMessage(text_.substr(pos_, 1)), pos_);
    }

    static bool isPlainName(std::string_view word)
    {
        for (char ch : word) {
            if (!(isLetter(ch) || isDigit(ch))) return false;
        }
        return true;
    }

    DenseMatrix parseBlkdiag(std::size_t nameStart)
    {
        skipSpaces(false);
        if (pos_ == text_.size() || text_[pos_] != '(') fail("expected '(' after 'blkdiag'", pos_);
        enter(pos_);
        ++pos_;
        std::vector<DenseMatrix> parts;
        skipGap(Context::Paren);
        if (pos_ < text_.size() && text_[pos_] == ')') {
            ++pos_;
        } else {
            for (;;) {
                parts.push_back(parseSum(Context::Paren).m);
                skipGap(Context::Paren);
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < text_.size() && text_[pos_] == ')') {
                    ++pos_;
                    break;
                }
                if (pos_ == text_.size()) fail("expected ',' or ')'", pos_);
                fail("expected ',' or ')', got " + quotedForMessage(text_.substr(pos_, 1)), pos_);
            }
        }
        leave();
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        for (const DenseMatrix& p : parts) {
            rows += p.rows;
            cols += p.cols;
        }
        checkResult(rows, cols, "blkdiag", nameStart);
        DenseMatrix out(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        std::int32_t r0 = 0;
        std::int32_t c0 = 0;
        for (const DenseMatrix& p : parts) {
            for (std::int32_t c = 0; c < p.cols; ++c) {
                for (std::int32_t r = 0; r < p.rows; ++r) out.at(r0 + r, c0 + c) = p.at(r, c);
            }
            r0 += p.rows;
            c0 += p.cols;
        }
        return out;
    }

    struct Row {
        DenseMatrix m;
        std::size_t elements = 0;
        bool scalarsOnly = true;
        std::size_t at = 0;
    };

    // "[...]" of expressions: elements side by side, rows stacked, 0x0 parts left out.
    DenseMatrix parseConcatenation()
    {
        const std::size_t open = pos_++;
        std::vector<Row> rows;
        std::vector<std::pair<DenseMatrix, std::size_t>> elements;
        bool afterComma = false;
        bool closed = false;

        auto endRow = [&]() {
            if (elements.empty()) return;  // "[1;;2]" and blank lines add no row
            Row row;
            row.elements = elements.size();
            row.at = elements.front().second;
            std::int64_t cols = 0;
            std::int32_t height = -1;
            for (const auto& [e, at] : elements) {
                row.scalarsOnly = row.scalarsOnly && isScalar(e);
                if (e.rows == 0 && e.cols == 0) continue;
                if (height >= 0 && e.rows != height) {
                    fail("dimension mismatch in a row: " + sizeText(e) + " next to " + std::to_string(height) + "x" +
                             std::to_string(cols) + " (row counts differ)",
                         at);
                }
                height = e.rows;
                cols += e.cols;
            }
            if (height < 0) height = 0;
            checkResult(height, cols, "row", row.at);
            row.m = DenseMatrix(height, static_cast<std::int32_t>(cols));
            std::int32_t c0 = 0;
            for (const auto& [e, at] : elements) {
                if (e.rows == 0 && e.cols == 0) continue;
                std::copy(e.data.begin(), e.data.end(), row.m.data.begin() + static_cast<std::ptrdiff_t>(c0) * height);
                c0 += e.cols;
            }
            rows.push_back(std::move(row));
            elements.clear();
            afterComma = false;
        };

        while (pos_ < text_.size() && !closed) {
            const char c = text_[pos_];
            if (isInlineSpace(c)) {
                ++pos_;
            } else if (c == ',') {
                if (elements.empty() || afterComma) fail("unexpected ','", pos_);
                afterComma = true;
                ++pos_;
            } else if (c == ';' || isLineBreak(c)) {
                endRow();
                ++pos_;
            } else if (c == ']') {
                endRow();
                ++pos_;
                closed = true;
            } else {
                if (!elements.empty() && !afterComma && pos_ > 0 && !isInlineSpace(text_[pos_ - 1])) {
                    fail("unexpected " + quotedForMessage(text_.substr(pos_, 1)), pos_);
                }
                const std::size_t at = pos_;
                elements.emplace_back(parseSum(Context::Element).m, at);
                afterComma = false;
            }
        }
        if (!closed) fail("missing ']' for the '['", open);
        return stackRows(rows);
    }

    DenseMatrix stackRows(const std::vector<Row>& rows)
    {
        std::int64_t height = 0;
        std::int32_t width = -1;
        const Row* first = nullptr;
        std::size_t index = 0;
        for (const Row& row : rows) {
            ++index;
            if (row.m.rows == 0 && row.m.cols == 0) continue;
            if (first == nullptr) {
                first = &row;
            } else if (row.m.cols != width) {
                if (row.scalarsOnly && first->scalarsOnly) {
                    throw LiteralError("row " + std::to_string(index) + " has " +
                                           countOf(static_cast<long long>(row.elements), "element", "elements") +
                                           ", row 1 has " + std::to_string(first->elements),
                                       std::string_view::npos);
                }
                fail("dimension mismatch: row " + std::to_string(index) + " is " + sizeText(row.m) +
                         ", the rows above are " + std::to_string(height) + "x" + std::to_string(width) +
                         " (column counts differ)",
                     row.at);
            }
            width = row.m.cols;
            height += row.m.rows;
        }
        if (first == nullptr) return DenseMatrix();
        checkResult(height, width, "matrix", rows.front().at);
        DenseMatrix out(static_cast<std::int32_t>(height), width);
        std::int32_t r0 = 0;
        for (const Row& row : rows) {
            if (row.m.rows == 0 && row.m.cols == 0) continue;
            for (std::int32_t c = 0; c < row.m.cols; ++c) {
                for (std::int32_t r = 0; r < row.m.rows; ++r) out.at(r0 + r, c) = row.m.at(r, c);
            }
            r0 += row.m.rows;
        }
        return out;
    }

    static DenseMatrix transpose(const DenseMatrix& m)
    {
        DenseMatrix t(m.cols, m.rows);
        for (std::int32_t c = 0; c < m.cols; ++c) {
            for (std::int32_t r = 0; r < m.rows; ++r) t.at(c, r) = m.at(r, c);
        }
        return t;
    }

    DenseMatrix addOrSubtract(const DenseMatrix& a, const DenseMatrix& b, char op, std::size_t at)
    {
        const bool minus = op == '-';
        auto apply = [minus](double x, double y) { return minus ? x - y : x + y; };
        if (isScalar(a) || isScalar(b) || (a.rows == b.rows && a.cols == b.cols)) {
            const DenseMatrix& shape = isScalar(a) ? b : a;
            charge(static_cast<std::int64_t>(shape.size()), at);
            DenseMatrix out(shape.rows, shape.cols);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out.data[i] = apply(isScalar(a) ? a.data[0] : a.data[i], isScalar(b) ? b.data[0] : b.data[i]);
            }
            return out;
        }
        fail(std::string("dimension mismatch for '") + op + "': " + sizeText(a) + " and " + sizeText(b), at);
    }

    // A 1x1 factor scales; otherwise element (i,j) is one accumulator, starting from 0.0,
    // adding a(i,k)*b(k,j) for k = 0, 1, ... in that order.
    DenseMatrix multiply(const DenseMatrix& a, const DenseMatrix& b, std::size_t at)
    {
        if (isScalar(a) || isScalar(b)) {
            const DenseMatrix& shape = isScalar(a) ? b : a;
            charge(static_cast<std::int64_t>(shape.size()), at);
            DenseMatrix out(shape.rows, shape.cols);
            for (std::size_t i = 0; i < out.size(); ++i) {
                out.data[i] = (isScalar(a) ? a.data[0] : a.data[i]) * (isScalar(b) ? b.data[0] : b.data[i]);
            }
            return out;
        }
        if (a.cols != b.rows) {
            fail("dimension mismatch for '*': " + sizeText(a) + " times " + sizeText(b) + " (inner sizes " +
                     std::to_string(a.cols) + " and " + std::to_string(b.rows) + " differ)",
                 at);
        }
        checkResult(a.rows, b.cols, "product", at);
        charge(static_cast<std::int64_t>(a.rows) * b.cols * a.cols, at);
        DenseMatrix out(a.rows, b.cols);
        for (std::int32_t j = 0; j < b.cols; ++j) {
            for (std::int32_t i = 0; i < a.rows; ++i) {
                double sum = 0.0;
                for (std::int32_t k = 0; k < a.cols; ++k) sum += a.at(i, k) * b.at(k, j);
                out.at(i, j) = sum;
            }
        }
        return out;
    }

    const WorkspaceLookup& lookup_;
    int depth_ = 0;
    std::int64_t work_ = 0;
};

}  // namespace

DenseMatrix parseMatrixLiteral(std::string_view text)
{
    return Parser(text).parse();
}

DenseMatrix evaluateMatrixExpression(std::string_view text, const WorkspaceLookup& lookup)
{
    return ExpressionParser(text, lookup).parseAll();
}

std::optional<double> parseLiteralNumber(std::string_view token)
{
    const NumberResult r = readNumber(token);
    if (r.status != NumberStatus::Ok) return std::nullopt;
    return r.value;
}

}  // namespace blocksim
