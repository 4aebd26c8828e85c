/*
 * Turns YAML nodes into numbers and matrices and keeps their total size within budget_. evaluate
 * picks the route by node type: a scalar may be a special float, a workspace name or a matrix
 * expression, while a list becomes a row or a matrix. Names are looked up in model_.workspace, so
 * the workspace has to be filled in file order for an entry to see those above it. checkSize,
 * charge and chargeReferences are the shared gates through which values and reference lists draw
 * on the budget.
 */
#include <cmath>
#include <limits>
#include <optional>

#include "engine/base/message_text.h"
#include "engine/base/names.h"
#include "engine/base/whole_number.h"
#include "engine/model/matrix_literal.h"
#include "engine/model/model_parser.h"

namespace blocksim::model_detail {
namespace {

constexpr const char* kValueForms = "expected a number, a list, a matrix literal or a workspace name, got ";
// Entries are read in file order, so an entry naming itself or a later one (a cycle) is unknown.
constexpr const char* kOnlyAbove = " (an entry may only use entries above it)";

// YAML's own spellings of the non-finite numbers, which the literal syntax lacks.
std::optional<double> yamlSpecialFloat(std::string_view s)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Tested before the sign is stripped, so a signed .nan is not matched here, while +.inf and
    // -.inf are.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF") return negative ? -kInf : kInf;
    return std::nullopt;
}

// A scalar read as one number, whether YAML or literal spelling.
std::optional<double> scalarNumber(const YamlNode& node)
{
    const std::string& s = node.Scalar();
    // A quoted ".inf" is a string, so it skips the YAML spellings and has to parse as a literal
    // number.
    if (isPlain(node)) {
        if (auto special = yamlSpecialFloat(s)) return special;
    }
    return parseLiteralNumber(s);
}

}  // namespace

// A quoted number is refused, unlike in a list. The double serves to tell text that is no number,
// and non-finite numbers, from the rest, so each gets its own message; the returned value comes
// from parseWholeNumber.
std::int64_t ModelParser::readTime(const Entry& e) const
{
    const std::string& field = e.key;
    if (!e.value.IsScalar() || !isPlain(e.value)) {
        fail(e.valueAt, field, "expected a whole number, got " + describe(e.value));
    }
    const std::optional<double> v = scalarNumber(e.value);
    const std::string shown = quotedForMessage(e.value.Scalar());
    if (!v) fail(e.valueAt, field, "expected a whole number, got " + shown);
    if (!std::isfinite(*v)) fail(e.valueAt, field, "must be finite, got " + shown);
    // Exactly from the text: as a double 2^53 + 1 would pass as 2^53.
    const WholeNumber whole = parseWholeNumber(e.value.Scalar(), kMaxWholeTime);
    if (whole.kind == WholeNumber::Kind::NotWhole) fail(e.valueAt, field, "must be a whole number, got " + shown);
    if (whole.kind != WholeNumber::Kind::Whole) {
        fail(e.valueAt, field, shown + " is out of range (at most 2^53 in magnitude)");
    }
    return whole.value;
}

ModelValue ModelParser::evaluate(const YamlNode& node, SourceLocation at, const std::string& field) const
{
    switch (node.Type()) {
        case YamlType::Scalar:
            return evaluateScalar(node, at, field);
        case YamlType::Sequence:
            return evaluateList(node, at, field);
        case YamlType::Map:
        case YamlType::Null:
        case YamlType::Undefined:
            break;
    }
    // fail does not return, so this path needs no return value.
    fail(at, field, std::string(kValueForms) + describe(node));
}

ModelValue ModelParser::evaluateScalar(const YamlNode& node, SourceLocation at, const std::string& field) const
{
    const std::string& s = node.Scalar();
    if (isPlain(node)) {
        // Tested before names, since a plain true is also spelled like an identifier and would be
        // reported as an unknown workspace entry.
        if (isYamlBool(s)) {
            fail(at, field, std::string(kValueForms) + "a boolean");
        }
        if (auto special = yamlSpecialFloat(s)) {
            charge(1, 1, at, field);
            return DenseMatrix(1, 1, *special);
        }
    }
    // A lone name returns the stored ModelValue itself, so both share one matrix and nothing is
    // charged again. An expression such as "2*x" takes the route below and yields a new matrix,
    // which is charged.
    if (isIdentifier(s) && !isNumberName(s)) {
        const auto found = model_.workspace.find(s);
        if (found != model_.workspace.end()) return found->second;
        const bool later = laterWorkspaceNames_.count(s) != 0;
        fail(at, field, "unknown workspace entry " + quotedForMessage(s) + (later ? kOnlyAbove : ""));
    }
    DenseMatrix value;
    try {
        value = evaluateMatrixExpression(
            s,
            [this](std::string_view name, std::string& hint) -> const DenseMatrix* {
                // The pointer handed out refers to the matrix held by the workspace. It stays
                // valid during the evaluation because no entry is added until the result is
                // complete.
                const auto found = model_.workspace.find(std::string(name));
                if (found != model_.workspace.end()) return &*found->second;
                if (laterWorkspaceNames_.count(std::string(name)) != 0) hint = kOnlyAbove;
                return nullptr;
            },
            &budget_);
    } catch (const LiteralError& e) {
        fail(at, field, e.what() + std::string(isPlain(node) && splitByComma(s) ? kQuoteCommas : ""));
    }
    // Charges the finished matrix, which the returned value holds.
    charge(static_cast<std::size_t>(value.rows), static_cast<std::size_t>(value.cols), at, field);
    return value;
}

double ModelParser::listNumber(const YamlNode& node, const std::string& field) const
{
    const SourceLocation at = locationOf(node);
    // A plain boolean is kept from the number parser so that it ends in the error below; a quoted
    // number is accepted.
    if (node.IsScalar() && !(isPlain(node) && isYamlBool(node.Scalar()))) {
        if (auto v = scalarNumber(node)) return *v;
    }
    if (node.IsSequence()) fail(at, field, "a value nests at most two lists deep (a list of rows)");
    fail(at, field, "expected a number in the list, got " + describe(node));
}

// The first item decides the shape: a number means one row, a list means a list of rows, and later
// items of the other sort are errors. [1, 2, 3] gives 1x3 and [[1, 2], [3, 4]] gives 2x2. An empty
// list is the 0x0 matrix and costs no budget.
DenseMatrix ModelParser::evaluateList(const YamlNode& list, SourceLocation at, const std::string& field) const
{
    const std::size_t n = list.size();
    if (n == 0) return DenseMatrix();
    if (!list[0].IsSequence()) {
        // Comes before the matrix is made, so an oversized list allocates nothing and n is within
        // limits when it is narrowed to int32.
        checkSize(1, n, at, field);
        DenseMatrix row(1, static_cast<std::int32_t>(n));
        std::size_t c = 0;
        for (const YamlNode& item : list) {
            if (item.IsSequence()) fail(locationOf(item), field, "mixes numbers and rows");
            row.data[c++] = listNumber(item, field);
        }
        return row;
    }
    const std::size_t cols = list[0].size();
    checkSize(n, cols, at, field);
    if (cols == 0) {
        // "[[], []]" is empty as "[;]" is, but "[[], [1]]" is ragged.
        for (const YamlNode& item : list) {
            if (!item.IsSequence()) fail(locationOf(item), field, "mixes numbers and rows");
            if (item.size() != 0) fail(locationOf(item), field, "mixes empty and non-empty rows");
        }
        return DenseMatrix();
    }
    DenseMatrix m(static_cast<std::int32_t>(n), static_cast<std::int32_t>(cols));
    std::size_t r = 0;
    for (const YamlNode& row : list) {
        if (!row.IsSequence()) fail(locationOf(row), field, "mixes numbers and rows");
        if (row.size() != cols) {
            fail(locationOf(row), field,
                 "row " + std::to_string(r + 1) + " has " +
                     countOf(static_cast<long long>(row.size()), "element", "elements") + ", row 1 has " +
                     std::to_string(cols));
        }
        std::size_t c = 0;
        for (const YamlNode& item : row) {
            // Elements are stored column by column. In [[1, 2, 3], [4, 5, 6]] n is 2, so the 6 at
            // r = 1, c = 2 goes to index 1 + 2 * 2 = 5.
            m.data[r + n * c] = listNumber(item, field);
            ++c;
        }
        ++r;
    }
    return m;
}

void ModelParser::checkSize(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const
{
    const auto maxDim = static_cast<std::size_t>(kMaxMatrixDimension);
    // The dimensions are tested first, so the product is formed only from counts already within
    // kMaxMatrixDimension.
    if (rows > maxDim || cols > maxDim || rows * cols > static_cast<std::size_t>(kMaxMatrixElements)) {
        fail(at, field,
             "value of " + std::to_string(rows) + "x" + std::to_string(cols) + " elements is too large (at most " +
                 std::to_string(kMaxMatrixElements) + " elements)");
    }
    // A successful check also takes the size from the budget, so callers must not charge the same
    // value again.
    charge(rows, cols, at, field);
}

// A const method that still changes state: take draws on budget_, which is shared by the values of
// the whole parse.
void ModelParser::charge(std::size_t rows, std::size_t cols, SourceLocation at, const std::string& field) const
{
    if (!budget_.take(rows, cols)) {
        fail(at, field, budget_.over("a value of " + std::to_string(rows) + "x" + std::to_string(cols) + " elements"));
    }
}

// Counts a list of references as kElementsPerReference x count elements, so long lists use up the
// same budget as matrices.
void ModelParser::chargeReferences(std::size_t count, SourceLocation at, const std::string& field) const
{
    if (!budget_.take(kElementsPerReference, count)) {
        fail(at, field, budget_.over("a list of " + std::to_string(count) + " references"));
    }
}

}  // namespace blocksim::model_detail
