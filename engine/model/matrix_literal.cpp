/*
 * Reads matrix text into a column-major DenseMatrix, as a plain literal or as an expression over
 * workspace values. parseMatrixLiteral runs Parser, which knows numbers, brackets and three
 * filling functions. evaluateMatrixExpression first tries plainNumberLiteral and, when that
 * declines, runs ExpressionParser, a recursive descent built on the same cursor. That cursor,
 * pos_, moves on as text is consumed and is put back when the expected operator does not follow.
 * Computed results are charged against work and element limits before they are allocated, and a
 * fault leaves as a LiteralError, mostly with its offset in the text.
 */
#include "engine/model/matrix_literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/base/message_text.h"
#include "engine/base/number_text.h"
#include "runtime/lu_inverse.h"

namespace blocksim {
namespace {

// OutOfRange is kept apart from Bad so that Parser::number can word it differently;
// parseLiteralNumber and size treat both as a refusal.
enum class NumberStatus { Ok, Bad, OutOfRange };

// The default status is Bad, so a plain `return {}` in readNumber means refusal.
struct NumberResult {
    NumberStatus status = NumberStatus::Bad;
    double value = 0.0;
};

// Reads the whole token or refuses it. One sign is taken off by hand, since from_chars does not
// accept '+', and is put back at the end: "-2.5e3" is read as 2.5e3 and returned as -2500.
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
    // A sign before NaN is accepted and dropped, so "-NaN" and "NaN" give the same value.
    if (rest == "NaN" || rest == "nan") return {NumberStatus::Ok, std::numeric_limits<double>::quiet_NaN()};
    // from_chars alone would also take "infinity", "nan(...)" and a second sign.
    const char first = rest.empty() ? '\0' : rest.front();
    if (!((first >= '0' && first <= '9') || first == '.')) return {};
    double value = 0.0;
    const char* end = rest.data() + rest.size();
    const auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
    // Tested before the range error, so a huge number with trailing junk, "1e999x", is Bad and not
    // OutOfRange. It also refuses "0x10", where reading stops at the 'x'.
    if (ptr != end) return {};
    if (ec == std::errc::result_out_of_range) return {NumberStatus::OutOfRange, 0.0};
    if (ec != std::errc()) return {};
    // Negating after the conversion keeps the sign of zero: "-0" gives -0.0.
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
// Operators and parentheses are not in this set, so "1+2" stays one token that readNumber refuses.
// That is also how plainNumberLiteral notices an expression.
bool endsElement(char c)
{
    return isAnySpace(c) || c == ',' || c == ';' || c == '[' || c == ']';
}

std::string positionInText(std::string_view text, std::size_t offset)
{
    bool multiLine = false;
    // The whole text is scanned, not just the part before the offset, so a fault on the first line
    // of a multi-line value still names its line.
    for (char c : text) multiLine = multiLine || isLineBreak(c);
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const char c = text[i];
        // A CR followed by LF is left for the LF to count, so CRLF is one line break; a CR alone
        // counts by itself.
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

// The plain literal grammar, and the base that lends ExpressionParser its cursor, number reading
// and parseFunction. The text is held as a view and must outlive the parser. One object reads one
// value, since pos_ is not reset.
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
            // "Inf" and "NaN" begin with a letter too and arrive here, because startsFunction
            // accepts just the three function names.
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
    // Receives the shape as well as the count, so that an override can name it in a refusal. The
    // caller has already bounded rows * cols.
    virtual void reserveMatrix(std::int64_t rows, std::int64_t cols, std::size_t offset)
    {
        reserveElements(rows * cols, offset);
    }

    // The offset goes into the exception and, as line and column, into its text. Faults of the
    // value as a whole are thrown directly with npos instead, without a position.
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

    // Returns an empty token when the cursor already stands on an ending character.
    // parseBareNumber tests for that; parseBrackets handles each of those characters itself before
    // it calls.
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
        // A ']' is let through so that parse reports it as unbalanced instead of asking for
        // brackets.
        if (pos_ != text_.size() && text_[pos_] != ']') {
            fail("more than one number needs brackets, e.g. [1 2]; unexpected " +
                     quotedForMessage(text_.substr(pos_, 1)),
                 pos_);
        }
        return DenseMatrix(1, 1, value);
    }

    // Collects the numbers in reading order and moves them to column-major storage at the end. The
    // first row that has elements sets the width: "[1 2; 3 4]" is collected as 1 2 3 4 and stored
    // as 1 3 2 4.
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
                // The message names both rows, so no offset is passed and no position is appended.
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
                // A comma needs an element before it in the same row, so "[,1]" and "[1,,2]" are
                // refused. A trailing one, as in "[1,]", passes, because endRow just clears the
                // flag.
                if (inRow == 0 || afterComma) fail("unexpected ','", pos_);
                afterComma = true;
                ++pos_;
            } else if (c == ';' || isLineBreak(c)) {
                endRow();
                ++pos_;
            } else if (c == ']') {
                // The closing bracket ends the last row, which has no ';' of its own.
                endRow();
                ++pos_;
                closed = true;
            } else if (c == '[') {
                fail("nested '[' is not supported", pos_);
            } else {
                const std::size_t start = pos_;
                const std::string_view token = takeToken();
                rowMajor.push_back(number(token, start));
                // Tested after each push, so the vector never grows more than one element past the
                // limit, however long the text is.
                if (rowMajor.size() > static_cast<std::size_t>(kMaxMatrixElements)) {
                    fail("too many elements (more than " + std::to_string(kMaxMatrixElements) + ")", start);
                }
                ++inRow;
                afterComma = false;
            }
        }
        // The cursor is at the end of the text here, so the message points at the opening bracket
        // instead.
        if (!closed) fail("missing ']' for the '['", open);

        DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        for (std::size_t r = 0; r < rows; ++r) {
            // For "[1 2 3; 4 5 6]" the 6 is at r = 1, c = 2: it is read from 1*3+2 = 5 and stored
            // at 1+2*2 = 5, while the 4 goes from 3 to 1.
            for (std::size_t c = 0; c < cols; ++c) m.data[r + rows * c] = rowMajor[r * cols + c];
        }
        return m;
    }

    // Looks ahead without moving the cursor. Digits are read as part of the name, so "ones2" is
    // not mistaken for "ones".
    bool startsFunction() const
    {
        std::size_t end = pos_;
        while (end < text_.size() && (isLetter(text_[end]) || isDigit(text_[end]))) ++end;
        const std::string_view name = text_.substr(pos_, end - pos_);
        return name == "zeros" || name == "ones" || name == "eye";
    }

    // Reads a size as a number token and nothing more, also when ExpressionParser calls
    // parseFunction: "zeros(1e3)" works, while a workspace name or "2+1" is a bad size. '-' does
    // not end the token, so "-3" reaches the message about negative sizes.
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
        // Infinity is refused here as too large. This bound and the NaN test above must stay
        // before the cast to int32.
        if (r.value > static_cast<double>(kMaxMatrixDimension)) {
            fail("size " + shown + " is too large (at most " + std::to_string(kMaxMatrixDimension) + ")", start);
        }
        if (r.value != std::floor(r.value)) fail("size " + shown + " is not a whole number", start);
        return static_cast<std::int32_t>(r.value);
    }

    // Reads zeros, ones or eye with one or two sizes; one size means square, so "zeros(3)" is 3x3
    // and "zeros(2, 3)" is 2x3. The caller has checked the name, and the cursor must be at its
    // first letter.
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
            // Tested at the top of the loop, so in "ones(1, 2, 3)" the error points at the third
            // size.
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
        // Widened before multiplying, since the product of two int32 sizes may not fit an int32.
        const std::int64_t total = static_cast<std::int64_t>(rows) * cols;
        if (total > kMaxMatrixElements) {
            fail(name + " of " + std::to_string(total) + " elements is too large (at most " +
                     std::to_string(kMaxMatrixElements) + ")",
                 nameStart);
        }
        // Must come before the allocation: the override in ExpressionParser throws here when a
        // limit is passed.
        reserveMatrix(rows, cols, nameStart);
        DenseMatrix m(rows, cols, name == "ones" ? 1.0 : 0.0);
        if (name == "eye") {
            // Stops at the shorter side, so "eye(2, 3)" has ones at (0,0) and (1,1) and zeros in
            // its third column.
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

// Holds a computed matrix in `m` or points at a workspace value through `ref`. Code that stores a
// new `m` must also clear `ref`, or value() goes on returning the old matrix.
struct Operand {
    DenseMatrix m;
    bool bareNumber = false;  // one number token, perhaps signed: "1 2" then asks for brackets
    // A workspace value read in place until an operation makes a new one (then `m`), so
    // "Z + Z" holds Z and the sum, not two copies of Z besides.
    const DenseMatrix* ref = nullptr;
    const DenseMatrix& value() const { return ref != nullptr ? *ref : m; }
    // Copies a workspace value, which must stay unchanged, but moves `m` out, so the operand is
    // not to be read again afterwards.
    DenseMatrix take() { return ref != nullptr ? *ref : std::move(m); }
};

// Each level calls the next tighter one: parseRange, parseSum, parseProduct, parseUnary,
// parsePostfix, parsePrimary. So "-a'" negates the transpose, and "1:n+1" ends at n+1. The lookup
// is held by reference and the budget by pointer, so both must outlive the parser. A null budget
// turns off the element count, while the work limit still holds.
class ExpressionParser : Parser {
public:
    ExpressionParser(std::string_view text, const WorkspaceLookup& lookup, const ElementBudget* budget)
        : Parser(text), lookup_(lookup), budget_(budget)
    {
    }

    DenseMatrix parseAll()
    {
        skipSpaces(true);
        if (pos_ == text_.size()) fail("empty matrix literal", pos_);
        Operand v = parseRange(Context::Top);
        skipSpaces(true);
        if (pos_ != text_.size() && text_[pos_] == ']') fail("unbalanced ']'", pos_);
        if (pos_ != text_.size()) {
            const std::string shown = quotedForMessage(text_.substr(pos_, 1));
            // "1 2" gets the hint about brackets; "(1) 2" does not, because parentheses clear
            // bareNumber.
            if (v.bareNumber && startsOperand(text_[pos_])) {
                fail("more than one number needs brackets, e.g. [1 2]; unexpected " + shown, pos_);
            }
            fail("unexpected " + shown, pos_);
        }
        return v.take();
    }

private:
    static bool startsOperand(char c)
    {
        return isDigit(c) || isLetter(c) || c == '.' || c == '(' || c == '[' || c == '+' || c == '-';
    }

    // These characters end a word in takeWord, apart from exponent signs and decimal points inside
    // a number. Other characters stay in the word, so the message shows it whole as a bad name or
    // number.
    static bool isDelimiter(char c)
    {
        return isAnySpace(c) || c == ',' || c == ';' || c == '[' || c == ']' || c == '(' || c == ')' || c == '+' ||
               c == '-' || c == '*' || c == '\'' || c == ':' || c == '/' || c == '.';
    }

    // ".*" or "./" at `at`.
    bool dotOperatorAt(std::size_t at) const
    {
        // Makes "2.*x" the number 2 and the operator ".*", not "2." and "*". The end of the text
        // is tested here, so callers may pass a position there.
        return at + 1 < text_.size() && text_[at] == '.' && (text_[at + 1] == '*' || text_[at + 1] == '/');
    }

    // Returns true if anything was skipped.
    bool skipGap(Context ctx)
    {
        const std::size_t start = pos_;
        // Inside brackets a line break ends the row, so an element must not skip over it;
        // elsewhere it is plain whitespace.
        skipSpaces(ctx != Context::Element);
        return pos_ != start;
    }

    // Bounds the recursion, and so the stack, for parentheses, brackets, argument lists and
    // indexes. Each call is paired with leave() when parsing goes well; after a throw the count no
    // longer matters, because the parser is given up.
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
        // The total runs over the whole value and is never reduced, so many small operations reach
        // the limit just as one large one does.
        work_ += work;
        if (work < 0 || work_ > kMaxExpressionWork) {
            fail("needs more than " + std::to_string(kMaxExpressionWork) + " element operations", at);
        }
    }

    void reserveElements(std::int64_t count, std::size_t offset) override
    {
        charge(count, offset);
        countResult(static_cast<std::uint64_t>(count), std::to_string(count) + " elements");
    }
    // Brings zeros, ones and eye under both limits, although parseFunction belongs to the base
    // class.
    void reserveMatrix(std::int64_t rows, std::int64_t cols, std::size_t offset) override
    {
        charge(rows * cols, offset);
        countResult(rows, cols);
    }

    // Every computed result is counted before it is allocated, against what the model may
    // still hold: the results of one value together may not pass it, so no expression takes
    // the memory first and is refused after. (Workspace values are not counted again.)
    void countResult(std::uint64_t count, const std::string& size)
    {
        if (budget_ == nullptr) return;
        // Intermediate results stay counted after they are freed: a + b + c with 100 elements each
        // adds 200, one hundred per addition.
        results_ += count;
        // The whole value's fault, worded as the budget's refusal of a value always is.
        if (results_ > budget_->remaining()) {
            // If this result alone exceeds what remains, the message gives its size; otherwise it
            // gives the sum of the parts.
            const std::string what = count > budget_->remaining()
                                         ? "a value of " + size
                                         : "a value whose parts take " + std::to_string(results_) + " elements";
            throw LiteralError(budget_->over(what), std::string_view::npos);
        }
    }
    void countResult(std::int64_t rows, std::int64_t cols)
    {
        countResult(static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols),
                    std::to_string(rows) + "x" + std::to_string(cols) + " elements");
    }

    // Call this before allocating a result and before narrowing its size to int32. The sides are
    // compared before their product is formed. The fixed limits come first, then the work, then
    // the element budget.
    void checkResult(std::int64_t rows, std::int64_t cols, const std::string& what, std::size_t at)
    {
        if (rows > kMaxMatrixDimension || cols > kMaxMatrixDimension || rows * cols > kMaxMatrixElements) {
            fail(what + " of " + std::to_string(rows) + "x" + std::to_string(cols) + " is too large (at most " +
                     std::to_string(kMaxMatrixElements) + " elements)",
                 at);
        }
        charge(rows * cols, at);
        countResult(rows, cols);
    }

    // "a:b" and "a:s:b", below + and -: "1:n+1" is 1:(n+1).
    Operand parseRange(Context ctx)
    {
        Operand first = parseSum(ctx);
        std::vector<std::pair<Operand, std::size_t>> parts;
        for (;;) {
            const std::size_t save = pos_;
            skipGap(ctx);
            // After two colons a third is left unread, so "1:2:3:4" is refused by the caller as an
            // unexpected ':'.
            if (pos_ == text_.size() || text_[pos_] != ':' || parts.size() == 2) {
                pos_ = save;
                break;
            }
            const std::size_t colonAt = pos_++;
            parts.emplace_back(parseSum(ctx), colonAt);
        }
        if (parts.empty()) return first;
        const std::size_t at = parts.front().second;
        const DenseMatrix& from = first.value();
        // With two parts the middle one is the step. With one, the step is a temporary 1x1 holding
        // 1.0, which lives as long as this reference.
        const DenseMatrix& step = parts.size() == 2 ? parts[0].first.value() : DenseMatrix(1, 1, 1.0);
        const DenseMatrix& to = parts.back().first.value();
        for (const DenseMatrix* bound : {&from, &step, &to}) {
            // Must precede the read of data[0], which an empty matrix does not have.
            if (!isScalar(*bound)) fail("a range's start, step and end must be 1x1, got " + sizeText(*bound), at);
            if (!std::isfinite(bound->data[0])) fail("a range's start, step and end must be finite", at);
        }
        return {range(from.data[0], step.data[0], to.data[0], at), false};
    }

    // Element k is a + k*s (one product, one sum); there are floor((b - a)/s) + 1 of them,
    // the quotient taken as the nearest whole number when it is within 4 eps of it, so
    // 0:0.1:0.3 has 4 elements. A step of 0 or one away from b gives 1x0.
    DenseMatrix range(double a, double s, double b, std::size_t at)
    {
        // A zero step is mapped to -1, which yields an empty range without dividing by zero. "5:1"
        // gives -4 and is empty in the same way.
        double q = s == 0.0 ? -1.0 : (b - a) / s;
        const double nearest = std::round(q);
        // For 0:0.1:0.3 the quotient comes out just below 3, about 4e-16 short. The tolerance
        // there is near 2.7e-15, so q becomes 3 and the range keeps its fourth element; a bare
        // floor would give 2 and lose it.
        if (std::fabs(q - nearest) <= 4 * std::numeric_limits<double>::epsilon() * std::fmax(1.0, std::fabs(q))) {
            q = nearest;
        }
        // Compared as a double before the cast, which must never see a NaN or a huge value.
        if (!(q < static_cast<double>(kMaxMatrixElements))) {
            fail("range of more than " + std::to_string(kMaxMatrixElements) + " elements is too large", at);
        }
        // Rounds down to the last element that does not pass the end: 0:2:5 has q = 2.5, hence 3
        // elements, 0, 2 and 4.
        const std::int64_t count = q < 0 ? 0 : static_cast<std::int64_t>(std::floor(q)) + 1;
        checkResult(1, count, "range", at);
        DenseMatrix out(1, static_cast<std::int32_t>(count));
        for (std::int64_t k = 0; k < count; ++k) out.data[static_cast<std::size_t>(k)] = a + static_cast<double>(k) * s;
        return out;
    }

    // Folds from the left, so "a - b - c" is (a - b) - c. Each pass replaces `left` with a new
    // result.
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
                // Going back to before the gap ends this element. The concatenation loop then
                // skips the space and reads "-b" as the next element, with parseUnary taking the
                // sign.
                pos_ = save;
                return left;
            }
            const char op = text_[pos_];
            const std::size_t opAt = pos_++;
            Operand right = parseProduct(ctx);
            left.m = addOrSubtract(left.value(), right.value(), op, opAt);
            // The new matrix is in `m` now; with `ref` still set, the next operator would read the
            // workspace value again.
            left.ref = nullptr;
            left.bareNumber = false;
        }
    }

    // '*' and '/' and their dotted forms share one precedence and fold from the left: "a/b*c" is
    // (a/b)*c. The right side is a unary, so "a*-b" needs no parentheses.
    Operand parseProduct(Context ctx)
    {
        Operand left = parseUnary(ctx);
        for (;;) {
            const std::size_t save = pos_;
            skipGap(ctx);
            const bool dotted = dotOperatorAt(pos_);
            if (pos_ == text_.size() || (text_[pos_] != '*' && text_[pos_] != '/' && !dotted)) {
                // The gap must be given back. parseSum looks for it next, and with the space
                // already consumed "[a -b]" would be read as a subtraction.
                pos_ = save;
                return left;
            }
            const std::size_t opAt = pos_;
            const char op = dotted ? text_[pos_ + 1] : text_[pos_];
            pos_ += dotted ? 2 : 1;
            Operand right = parseUnary(ctx);
            // Undotted '*' is the matrix product. Undotted '/' needs a 1x1 divisor and then works
            // per element, so it joins the dotted operators in the last branch.
            if (op == '*' && !dotted) {
                left.m = multiply(left.value(), right.value(), opAt);
            } else if (op == '/' && !dotted && !isScalar(right.value())) {
                fail("'/' divides by a 1x1 only, got " + sizeText(right.value()) + "; use inv(...) or './'", opAt);
            } else {
                left.m = elementwise(left.value(), right.value(), op,
                                     dotted ? std::string(".") + op : std::string(1, op), opAt);
            }
            left.ref = nullptr;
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
            // Flips at each '-' and ignores '+', so "- - 1" is 1 and "-+1" is -1.
            negate = negate != (text_[pos_] == '-');
            ++pos_;
            skipGap(ctx);
        }
        Operand v = parsePostfix();
        if (negate) {
            charge(static_cast<std::int64_t>(v.value().size()), signAt);
            if (v.ref != nullptr) {
                // Negating a workspace value needs a copy, which counts as a new result. A
                // computed matrix is negated in place and costs work alone.
                countResult(v.ref->rows, v.ref->cols);
                v.m = v.take();
                v.ref = nullptr;
            }
            // NaN is passed through unchanged, so its sign bit does not flip.
            for (double& x : v.m.data) x = std::isnan(x) ? x : -x;
        }
        return v;
    }

    // The quote must touch its operand, since no gap is skipped here. The loop lets "a''"
    // transpose twice.
    Operand parsePostfix()
    {
        Operand v = parsePrimary();
        while (pos_ < text_.size() && text_[pos_] == '\'') {
            charge(static_cast<std::int64_t>(v.value().size()), pos_);
            // Columns and rows are swapped on purpose: this is the shape of the transposed result.
            countResult(v.value().cols, v.value().rows);
            v.m = transpose(v.value());
            v.ref = nullptr;
            v.bareNumber = false;
            ++pos_;
        }
        return v;
    }

    // Takes a number or a name up to the next delimiter. "1e-3" is one word, because the '-'
    // follows an 'e' in a word that began as a number, while "1-3" stops after the 1. "1.2.3" is
    // also taken whole, and number() then refuses it.
    std::string_view takeWord()
    {
        const std::size_t start = pos_;
        const bool numeric = isDigit(text_[pos_]) || text_[pos_] == '.';
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const bool exponentSign =
                numeric && (c == '+' || c == '-') && pos_ > start && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
            const bool decimalPoint = numeric && c == '.' && !dotOperatorAt(pos_);
            if (isDelimiter(c) && !exponentSign && !decimalPoint) break;
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Decides by the first character. For words the order matters: Inf, NaN, zeros, ones, eye and
    // blkdiag are tested before the lookup, so a workspace entry of such a name cannot be reached.
    // diag, kron, inv and repmat are functions just when a '(' follows, and otherwise count as
    // names.
    Operand parsePrimary()
    {
        if (pos_ == text_.size()) fail("expected a value", pos_);
        const std::size_t start = pos_;
        const char c = text_[pos_];
        if (c == '(') {
            enter(start);
            ++pos_;
            Operand v = parseRange(Context::Paren);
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
                // parseFunction reads the name itself, so the cursor goes back to its first
                // letter.
                pos_ = start;
                return {parseFunction(), false};  // charged through reserveElements
            }
            if (word == "blkdiag") return {parseBlkdiag(start), false};
            if (isCallable(word) && followedByParen()) return {parseCall(std::string(word), start), false};
            // Outside an index ends_ is empty, and "end" is looked up as an ordinary name.
            if (word == "end" && !ends_.empty()) {
                charge(1, start);
                return {DenseMatrix(1, 1, static_cast<double>(ends_.back())), false};
            }
            if (!isPlainName(word)) fail("bad name " + quotedForMessage(word), start);
            std::string hint;
            // With no lookup set, each name is unknown. The lookup may fill `hint`, which is
            // appended to the message.
            const DenseMatrix* found = lookup_ ? lookup_(word, hint) : nullptr;
            if (found == nullptr) fail("unknown workspace entry " + quotedForMessage(word) + hint, start);
            // The '(' must touch the name: "[a(1)]" is an index, "[a (1)]" is two elements.
            // Indexing reads the entry in place, so the picked elements are charged and not the
            // whole entry.
            if (pos_ < text_.size() && text_[pos_] == '(') return {parseIndex(*found, word, start), false};
            charge(static_cast<std::int64_t>(found->size()), start);
            // The pointer is kept until an operation uses the operand, and other names may be
            // looked up meanwhile. The matrix must stay where it is for the whole parse.
            return {DenseMatrix(), false, found};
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

    // Places each argument below and to the right of the one before: a 2x2 and a 1x1 give a 3x3
    // with the second at (2,2). A 0x2 argument adds two columns and no row. The sums are 64-bit
    // and are checked before they are narrowed.
    DenseMatrix parseBlkdiag(std::size_t nameStart)
    {
        skipSpaces(false);
        if (pos_ == text_.size() || text_[pos_] != '(') fail("expected '(' after 'blkdiag'", pos_);
        std::vector<DenseMatrix> parts;
        for (auto& [part, at] : parseArguments()) parts.push_back(std::move(part));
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

    // One finished row of a bracket. `elements` counts what was written, 0x0 parts included, and
    // `scalarsOnly` selects the simpler wording for uneven rows. `at` is the offset of the first
    // element, for messages.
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
                // Just 0x0 is left out. A 0x3 part still sets the row's height to 0, so placing it
                // beside a 1x1 is a mismatch.
                if (e.rows == 0 && e.cols == 0) continue;
                if (height >= 0 && e.rows != height) {
                    fail("dimension mismatch in a row: " + sizeText(e) + " next to " + std::to_string(height) + "x" +
                             std::to_string(cols) + " (row counts differ)",
                         at);
                }
                height = e.rows;
                cols += e.cols;
            }
            // Reached with -1 when each part was 0x0; the row then becomes 0x0 and stackRows
            // passes over it.
            if (height < 0) height = 0;
            checkResult(height, cols, "row", row.at);
            row.m = DenseMatrix(height, static_cast<std::int32_t>(cols));
            std::int32_t c0 = 0;
            for (const auto& [e, at] : elements) {
                if (e.rows == 0 && e.cols == 0) continue;
                // Storage is by column, so setting parts side by side is one block copy each. In a
                // row of height 2, a part that follows 3 columns starts at element 6.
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
                // Two elements need a blank or a comma between them, so "[(1)(2)]" is refused. A
                // line break cannot be the separator here, because it has already ended the row.
                if (!elements.empty() && !afterComma && pos_ > 0 && !isInlineSpace(text_[pos_ - 1])) {
                    fail("unexpected " + quotedForMessage(text_.substr(pos_, 1)), pos_);
                }
                const std::size_t at = pos_;
                elements.emplace_back(parseRange(Context::Element).take(), at);
                afterComma = false;
            }
        }
        if (!closed) fail("missing ']' for the '['", open);
        return stackRows(rows);
    }

    // Joins the finished rows from top to bottom. `index` also counts the 0x0 rows that are passed
    // over, so row numbers in messages follow the text. With no other rows, as for "[]", the
    // result is 0x0.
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
                // When both rows consist of 1x1 elements, the message is worded like the one
                // parseBrackets gives.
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
        // The elements were charged once per row already and are charged again here, so a bracket
        // costs twice its size. plainNumberLiteral repeats this sum and has to follow a change
        // made here.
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

    static bool isCallable(std::string_view word)
    {
        return word == "diag" || word == "kron" || word == "inv" || word == "repmat";
    }

    // Allows blanks before the '(' and leaves the cursor alone. So "[inv (a)]" is a call, unlike a
    // workspace name followed by a space.
    bool followedByParen() const
    {
        std::size_t at = pos_;
        while (at < text_.size() && isInlineSpace(text_[at])) ++at;
        return at < text_.size() && text_[at] == '(';
    }

    // "(a, b, ...)" of expressions after a function's name; "()" is none.
    std::vector<std::pair<DenseMatrix, std::size_t>> parseArguments()
    {
        // The caller must have made sure that a '(' comes next after blanks, as the character is
        // stepped over untested. Each argument is returned with its offset, so that a later
        // complaint can point at it.
        skipSpaces(false);
        enter(pos_);
        ++pos_;
        std::vector<std::pair<DenseMatrix, std::size_t>> args;
        skipGap(Context::Paren);
        // Just "()" is handled here. In "(a,)" the loop goes on to read a value and fails at the
        // ')'.
        if (pos_ < text_.size() && text_[pos_] == ')') {
            ++pos_;
            leave();
            return args;
        }
        for (;;) {
            skipGap(Context::Paren);
            const std::size_t at = pos_;
            args.emplace_back(parseRange(Context::Paren).take(), at);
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
        leave();
        return args;
    }

    DenseMatrix parseCall(const std::string& name, std::size_t nameStart)
    {
        const auto args = parseArguments();
        const std::size_t count = args.size();
        const bool fits = name == "kron" ? count == 2 : name == "repmat" ? (count == 2 || count == 3) : count == 1;
        if (!fits) {
            const char* wanted = name == "kron"     ? "two arguments"
                                 : name == "repmat" ? "two or three arguments"
                                                    : "one argument";
            fail(name + " takes " + wanted + ", got " + std::to_string(count), nameStart);
        }
        if (name == "diag") return diag(args[0].first, nameStart);
        if (name == "kron") return kron(args[0].first, args[1].first, nameStart);
        if (name == "inv") return inverse(args[0].first, nameStart);
        std::vector<std::int64_t> times;
        for (std::size_t k = 1; k < count; ++k) {
            // Gathers the counts from the remaining arguments, so "repmat(a, 2, 3)" and "repmat(a,
            // [2 3])" both give 2, 3. A single count is doubled below: "repmat(a, 2)" means 2 by 2
            // copies.
            for (double v : args[k].first.data) times.push_back(wholeCount(v, "repmat", args[k].second));
        }
        if (count == 2 && times.size() == 1) times.push_back(times[0]);
        if (times.size() != 2) fail("repmat takes the copies as m, n or [m n]", args[1].second);
        return repmat(args[0].first, times[0], times[1], nameStart);
    }

    std::int64_t wholeCount(double v, const char* what, std::size_t at) const
    {
        // Written as a negated range test so that NaN fails it too; the cast below then sees a
        // whole number within bounds.
        if (!(v >= 0 && v <= static_cast<double>(kMaxMatrixDimension)) || v != std::floor(v)) {
            fail(std::string(what) + " needs whole numbers from 0 to " + std::to_string(kMaxMatrixDimension) +
                     ", got " + quotedForMessage(numberWord(v)),
                 at);
        }
        return static_cast<std::int64_t>(v);
    }

    static std::string numberWord(double v) { return numberText(v, NumberDigits::Shortest); }

    // A vector becomes the diagonal of a square matrix; any other matrix gives its
    // diagonal as a column.
    DenseMatrix diag(const DenseMatrix& a, std::size_t at)
    {
        if (a.rows == 0 && a.cols == 0) return DenseMatrix();
        // A 1x1 takes this branch and gives a 1x1. Reading data[i] works for a row and a column
        // alike, as both are stored in one run.
        if (a.rows == 1 || a.cols == 1) {
            const std::int64_t n = static_cast<std::int64_t>(a.size());
            checkResult(n, n, "diag", at);
            DenseMatrix out(static_cast<std::int32_t>(n), static_cast<std::int32_t>(n));
            for (std::int32_t i = 0; i < out.rows; ++i) out.at(i, i) = a.data[static_cast<std::size_t>(i)];
            return out;
        }
        // The diagonal ends at the shorter side, so a 2x3 matrix gives a 2x1.
        const std::int32_t n = std::min(a.rows, a.cols);
        checkResult(n, 1, "diag", at);
        DenseMatrix out(n, 1);
        for (std::int32_t i = 0; i < n; ++i) out.data[static_cast<std::size_t>(i)] = a.at(i, i);
        return out;
    }

    // Block (i, j) is a(i,j) * b, one product per element.
    DenseMatrix kron(const DenseMatrix& a, const DenseMatrix& b, std::size_t at)
    {
        const std::int64_t rows = static_cast<std::int64_t>(a.rows) * b.rows;
        const std::int64_t cols = static_cast<std::int64_t>(a.cols) * b.cols;
        checkResult(rows, cols, "kron", at);
        DenseMatrix out(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        for (std::int32_t j = 0; j < a.cols; ++j) {
            for (std::int32_t i = 0; i < a.rows; ++i) {
                for (std::int32_t l = 0; l < b.cols; ++l) {
                    for (std::int32_t k = 0; k < b.rows; ++k) {
                        // With a 3x3 `b`, the product a(1,0) * b(2,1) lands at row 1*3+2 = 5,
                        // column 0*3+1 = 1.
                        out.at(i * b.rows + k, j * b.cols + l) = a.at(i, j) * b.at(k, l);
                    }
                }
            }
        }
        return out;
    }

    DenseMatrix inverse(const DenseMatrix& a, std::size_t at)
    {
        if (a.rows != a.cols) fail("inv needs a square matrix, got " + sizeText(a), at);
        const std::int64_t n = a.rows;
        // The LU work grows as n^3; counted before any of it is done.
        if (n > 1000) fail("needs more than " + std::to_string(kMaxExpressionWork) + " element operations", at);
        // n is at most 1000 here, so the cube fits easily: n = 1000 charges 1e9. The n * n
        // elements of the result are charged on top of that.
        charge(n * n * n, at);
        checkResult(n, n, "inv", at);
        DenseMatrix out(a.rows, a.cols);
        // On false the contents of `out` are not used; the error points at the "inv" in the text.
        if (!invertLu(static_cast<std::size_t>(n), a.data.data(), out.data.data())) {
            fail("inv: the matrix is singular to working precision", at);
        }
        return out;
    }

    DenseMatrix repmat(const DenseMatrix& a, std::int64_t m, std::int64_t n, std::size_t at)
    {
        const std::int64_t rows = a.rows * m;
        const std::int64_t cols = a.cols * n;
        checkResult(rows, cols, "repmat", at);
        DenseMatrix out(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        for (std::int64_t c = 0; c < cols; ++c) {
            for (std::int64_t r = 0; r < rows; ++r) {
                // The remainders wrap around the source: with 2 rows, output row 5 copies row 1. A
                // source without rows or columns makes the matching output side 0, so the body
                // does not run and nothing is divided by zero.
                out.at(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c)) =
                    a.at(static_cast<std::int32_t>(r % a.rows), static_cast<std::int32_t>(c % a.cols));
            }
        }
        return out;
    }

    // One subscript of an index: every position (":") or the listed ones, 0-based.
    struct Subscript {
        // When set, `picks` and the shape below stay empty, and users must test this first.
        bool all = false;
        std::vector<std::int32_t> picks;
        std::int32_t rows = 0, cols = 0;  // the shape the subscript was written in
    };

    // How many subscripts the "(...)" at pos_ holds: `end` means a different extent for one or two.
    std::size_t subscriptCount() const
    {
        // Looks ahead without moving the cursor, since the extent for the first subscript has to
        // be known before the second is read. Commas count at the outermost level alone, so "([1,
        // 2], 3)" has two subscripts.
        int depth = 0;
        std::size_t commas = 0;
        for (std::size_t at = pos_; at < text_.size(); ++at) {
            const char c = text_[at];
            if (c == '(' || c == '[') ++depth;
            if (c == ')' || c == ']') {
                if (--depth == 0) break;
            }
            if (c == ',' && depth == 1) ++commas;
        }
        return commas + 1;
    }

    Subscript parseSubscript(std::int64_t extent, const std::string& of)
    {
        skipGap(Context::Paren);
        Subscript sub;
        if (pos_ < text_.size() && text_[pos_] == ':') {
            std::size_t after = pos_ + 1;
            while (after < text_.size() && isAnySpace(text_[after])) ++after;
            // A ':' means everything just when a ',' or ')' follows. Otherwise the cursor stays
            // put and parseRange refuses it, as no value starts with ':'.
            if (after < text_.size() && (text_[after] == ',' || text_[after] == ')')) {
                pos_ = after;
                sub.all = true;
                return sub;
            }
        }
        const std::size_t at = pos_;
        // Pushed for the length of this subscript, so in "a(b(end))" the `end` is the last element
        // of b, and the extent of a is back in force after the inner ')'.
        ends_.push_back(extent);
        const DenseMatrix v = parseRange(Context::Paren).take();
        ends_.pop_back();
        sub.rows = v.rows;
        sub.cols = v.cols;
        sub.picks.reserve(v.size());
        for (double x : v.data) {
            // The negated comparison catches NaN as well. With the upper bound below, the value is
            // known to be whole and within the extent before it is cast.
            if (!(x >= 1) || x != std::floor(x)) {
                fail("an index must be a whole number >= 1, got " + quotedForMessage(numberWord(x)), at);
            }
            if (x > static_cast<double>(extent)) {
                fail("index " + numberWord(x) + " is past the end: " + of, at);
            }
            sub.picks.push_back(static_cast<std::int32_t>(x) - 1);
        }
        return sub;
    }

    // a(i, j) picks rows and columns, a(k) elements in column-major order; ":" is all of
    // them and `end` the last. Copies only.
    DenseMatrix parseIndex(const DenseMatrix& a, std::string_view name, std::size_t nameStart)
    {
        // Reads the subscripts against the workspace matrix and copies the picked elements.
        // Positions may repeat or go backwards: "a([2 1 1], :)" takes row 2 once and then row 1
        // twice.
        const std::size_t count = subscriptCount();
        if (count > 2) fail("an index takes one or two subscripts, got " + std::to_string(count), pos_);
        enter(pos_);
        const std::size_t open = pos_++;
        const std::string shown = quotedForMessage(name) + " is " + sizeText(a);
        std::vector<Subscript> subs;
        for (std::size_t k = 0; k < count; ++k) {
            // This is what `end` stands for and what positions are checked against. For a 3x4
            // matrix it is 12 in "a(end)", 3 in "a(end, 1)" and 4 in "a(1, end)".
            const std::int64_t extent = count == 1 ? static_cast<std::int64_t>(a.size()) : k == 0 ? a.rows : a.cols;
            subs.push_back(parseSubscript(extent, shown));
            skipGap(Context::Paren);
            const char want = k + 1 < count ? ',' : ')';
            if (pos_ == text_.size()) fail("missing ')' for the '('", open);
            if (text_[pos_] != want)
                fail(std::string("expected '") + want + "', got " + quotedForMessage(text_.substr(pos_, 1)), pos_);
            ++pos_;
        }
        leave();
        if (count == 2) {
            const std::int64_t rows = subs[0].all ? a.rows : static_cast<std::int64_t>(subs[0].picks.size());
            const std::int64_t cols = subs[1].all ? a.cols : static_cast<std::int64_t>(subs[1].picks.size());
            checkResult(rows, cols, "index", nameStart);
            DenseMatrix out(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
            for (std::int32_t j = 0; j < out.cols; ++j) {
                const std::int32_t c = subs[1].all ? j : subs[1].picks[static_cast<std::size_t>(j)];
                for (std::int32_t i = 0; i < out.rows; ++i) {
                    out.at(i, j) = a.at(subs[0].all ? i : subs[0].picks[static_cast<std::size_t>(i)], c);
                }
            }
            return out;
        }
        const Subscript& k = subs[0];
        const std::int64_t n = k.all ? static_cast<std::int64_t>(a.size()) : static_cast<std::int64_t>(k.picks.size());
        // a(:) is a column, a vector keeps its orientation, anything else takes the subscript's shape.
        std::int64_t rows = n;
        std::int64_t cols = 1;
        // A 1x5 with "[1; 3]" gives 1x2, and a 5x1 with "[1 3]" keeps the n x 1 set above, here
        // 2x1. A matrix, or a 1x1, takes the subscript's own shape: "[1 1 1]" on a 1x1 gives 1x3.
        if (!k.all) {
            const bool subscriptVector = k.rows == 1 || k.cols == 1;
            if (a.rows == 1 && a.cols != 1 && subscriptVector) {
                rows = 1;
                cols = n;
            } else if (!(a.cols == 1 && a.rows != 1 && subscriptVector)) {
                rows = k.rows;
                cols = k.cols;
            }
        }
        checkResult(rows, cols, "index", nameStart);
        DenseMatrix out(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
        for (std::size_t e = 0; e < out.data.size(); ++e) {
            // A single subscript counts down the columns, which is the storage order, so it
            // indexes the data directly.
            out.data[e] = a.data[k.all ? e : static_cast<std::size_t>(k.picks[e])];
        }
        return out;
    }

    // ".*", "./" and "/" by a 1x1: one rounding per element; a 1x1 side applies to every element.
    DenseMatrix elementwise(const DenseMatrix& a, const DenseMatrix& b, char op, const std::string& shown,
                            std::size_t at)
    {
        if (!(isScalar(a) || isScalar(b) || (a.rows == b.rows && a.cols == b.cols))) {
            fail("dimension mismatch for '" + shown + "': " + sizeText(a) + " and " + sizeText(b), at);
        }
        // A 1x1 side stretches to the other's shape, an empty one included: a 0x0 times 2 is 0x0,
        // and the loop does not run.
        const DenseMatrix& shape = isScalar(a) ? b : a;
        checkResult(shape.rows, shape.cols, "result of '" + shown + "'", at);
        DenseMatrix out(shape.rows, shape.cols);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double x = isScalar(a) ? a.data[0] : a.data[i];
            const double y = isScalar(b) ? b.data[0] : b.data[i];
            out.data[i] = op == '*' ? x * y : x / y;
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
            // The result has the shape of one operand, so it cannot be larger than a matrix that
            // already exists. It is therefore charged and counted without the size limits of
            // checkResult.
            charge(static_cast<std::int64_t>(shape.size()), at);
            countResult(shape.rows, shape.cols);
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
        // Comes before the check of inner sizes, so a 1x1 scales a matrix of whatever shape.
        if (isScalar(a) || isScalar(b)) {
            const DenseMatrix& shape = isScalar(a) ? b : a;
            charge(static_cast<std::int64_t>(shape.size()), at);
            countResult(shape.rows, shape.cols);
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
        // The multiply-adds are charged besides the result's elements: a 2x3 times a 3x4 costs 8 +
        // 24 = 32.
        charge(static_cast<std::int64_t>(a.rows) * b.cols * a.cols, at);
        DenseMatrix out(a.rows, b.cols);
        for (std::int32_t j = 0; j < b.cols; ++j) {
            for (std::int32_t i = 0; i < a.rows; ++i) {
                // With an inner size of 0 the sum stays 0.0, so a 2x0 times a 0x3 is a 2x3 of
                // zeros. Regrouping the additions would change the rounding of the last bits.
                double sum = 0.0;
                for (std::int32_t k = 0; k < a.cols; ++k) sum += a.at(i, k) * b.at(k, j);
                out.at(i, j) = sum;
            }
        }
        return out;
    }

    const WorkspaceLookup& lookup_;
    std::vector<std::int64_t> ends_;  // what `end` stands for in the index being read, innermost last
    const ElementBudget* budget_;
    std::uint64_t results_ = 0;  // elements of every result so far, counted by countResult
    int depth_ = 0;
    std::int64_t work_ = 0;
};

// "[...]" of number tokens alone, the form a large matrix takes, read in one pass without
// a value per element. nullopt for anything else and for what the expression parser would
// refuse (a ragged row, the work or element budget: it charges a row and then the whole
// matrix, and a sign's negation), so that parser reads it and words the fault; otherwise
// its result bit for bit.
std::optional<DenseMatrix> plainNumberLiteral(std::string_view text, const ElementBudget* budget)
{
    std::size_t pos = 0;
    while (pos < text.size() && isAnySpace(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != '[') return std::nullopt;
    ++pos;
    std::vector<double> rowMajor;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t inRow = 0;
    // ExpressionParser charges one unit of work for negating each number written with '-', so they
    // are counted here to reach the same total.
    std::int64_t negations = 0;
    bool afterComma = false;
    bool closed = false;
    while (pos < text.size() && !closed) {
        const char c = text[pos];
        if (isInlineSpace(c)) {
            ++pos;
        } else if (c == ',') {
            if (inRow == 0 || afterComma) return std::nullopt;
            afterComma = true;
            ++pos;
        } else if (c == ';' || isLineBreak(c) || c == ']') {
            if (inRow != 0) {  // "[1;;2]" and blank lines add no row
                if (rows != 0 && inRow != cols) return std::nullopt;
                cols = inRow;
                ++rows;
                inRow = 0;
                afterComma = false;
            }
            // A ']' shares the branch with ';' and line breaks, because it also has to finish the
            // current row.
            closed = c == ']';
            ++pos;
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && !endsElement(text[pos])) ++pos;
            const std::string_view token = text.substr(start, pos - start);
            const NumberResult r = readNumber(token);
            // "1+2", a name, or a sign standing apart from its number, as in "- 3", ends the quick
            // pass here.
            if (r.status != NumberStatus::Ok) return std::nullopt;
            if (token.front() == '-') ++negations;
            rowMajor.push_back(r.value);
            if (rowMajor.size() > static_cast<std::size_t>(kMaxMatrixElements)) return std::nullopt;
            ++inRow;
            afterComma = false;
        }
    }
    while (pos < text.size() && isAnySpace(text[pos])) ++pos;
    // Something after the bracket, as in "[1 2]'" or "[1 2]*3", makes this an expression.
    if (!closed || pos != text.size()) return std::nullopt;
    const auto elements = static_cast<std::int64_t>(rowMajor.size());
    // Each element is charged once in its row and once in the matrix. "[1 -2; 3 4]" costs 2*4 + 1
    // = 9, the same as in ExpressionParser. The budget test below leaves out the negations, which
    // are done in place and add no result.
    if (2 * elements + negations > kMaxExpressionWork) return std::nullopt;
    if (budget != nullptr && 2 * static_cast<std::uint64_t>(elements) > budget->remaining()) return std::nullopt;
    DenseMatrix m(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols));
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) m.data[r + rows * c] = rowMajor[r * cols + c];
    }
    return m;
}

}  // namespace

// Accepts a number, a bracket of numbers, or one of zeros, ones and eye. There are no operators or
// names, and the work and element budgets do not apply.
DenseMatrix parseMatrixLiteral(std::string_view text)
{
    return Parser(text).parse();
}

DenseMatrix evaluateMatrixExpression(std::string_view text, const WorkspaceLookup& lookup, const ElementBudget* budget)
{
    // The quick pass reports no faults; when it declines, the text is read again from the start by
    // the parser that words them.
    if (std::optional<DenseMatrix> plain = plainNumberLiteral(text, budget)) return std::move(*plain);
    return ExpressionParser(text, lookup, budget).parseAll();
}

// Blanks are not trimmed, so " 1" gives nullopt, and so does an empty token. Inf and NaN are
// accepted as numbers.
std::optional<double> parseLiteralNumber(std::string_view token)
{
    const NumberResult r = readNumber(token);
    if (r.status != NumberStatus::Ok) return std::nullopt;
    return r.value;
}

}  // namespace blocksim
