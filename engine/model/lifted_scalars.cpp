#include "engine/model/lifted_scalars.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <optional>

namespace blocksim {
namespace {

// Inside double quotes these stand for themselves: no escape, no line break, no quote.
bool literalInQuotes(char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\');
}

// After the closing quote: blanks, then the end of the line or a comment. A carriage
// return ends a line for yaml-cpp only before a line feed; alone, what follows it stays on
// the scalar's line, where the placeholder's inserted line breaks would move it.
bool onlyCommentFollows(const std::string& text, std::size_t from)
{
    std::size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] == '\n') return true;
    if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n';
    return text[i] == '#' && i > from;
}

// True when the scalar opened at `open` stands where only a value can: after
// "key: " or "- " on its own line, or after "[", "{" or "," of a flow. Where
// it begins a line, yaml-cpp may read a scalar of several lines as a key, and
// a placeholder of one line differently.
bool afterValueIndicator(const std::string& text, std::size_t open)
{
    std::size_t k = open;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    if (k == 0) return false;
    const char c = text[k - 1];
    if (c == '[' || c == '{' || c == ',') return true;
    return (c == ':' || c == '-') && k < open;
}

std::string freshToken(const std::string& text)
{
    std::string token(kLiftedTokenBase);
    while (text.find(token) != std::string::npos) token += '~';
    return token;
}

// The piece a scalar's value stands for: its index, or -1 when it is no placeholder.
long placeholderIndex(const std::string& value, const std::string& token, std::size_t count)
{
    if (value.size() <= token.size() || value.compare(0, token.size(), token) != 0) return -1;
    const char* first = value.data() + token.size();
    const char* last = value.data() + value.size();
    if (*first == '0' && last - first > 1) return -1;
    std::size_t k = 0;
    const auto [end, ec] = std::from_chars(first, last, k);
    if (ec != std::errc() || end != last || k >= count) return -1;
    return static_cast<long>(k);
}

// Checks every scalar under `node`; given the pieces, also puts them back.
bool restore(YAML::Node node, const std::string& token, std::vector<std::string>* pieces, std::vector<bool>& found,
             int depth)
{
    if (depth > 10000) return false;
    switch (node.Type()) {
        case YAML::NodeType::Scalar: {
            const std::string& value = node.Scalar();
            if (value.find(token) == std::string::npos) return true;
            const long k = placeholderIndex(value, token, found.size());
            if (k < 0) return false;  // seen twice only through an alias: one node
            found[static_cast<std::size_t>(k)] = true;
            if (pieces != nullptr) {
                std::string& piece = (*pieces)[static_cast<std::size_t>(k)];
                node = piece;  // keeps mark and tag
                std::string().swap(piece);
            }
            return true;
        }
        case YAML::NodeType::Sequence:
            for (YAML::Node item : node) {
                if (!restore(item, token, pieces, found, depth + 1)) return false;
            }
            return true;
        case YAML::NodeType::Map:
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (!restore(it->first, token, pieces, found, depth + 1) ||
                    !restore(it->second, token, pieces, found, depth + 1))
                    return false;
            }
            return true;
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            break;
    }
    return true;
}

// A double-quoted scalar opened at `open`: its value as YAML folds it (each line break
// and the blanks around it read as one space), when every line holds plain characters,
// continuation lines are indented by spaces and none is blank; else nullopt. `end` is
// where the reading stopped: the closing quote, or the character that ruled it out.
std::optional<std::string> quotedValue(const std::string& text, std::size_t open, std::size_t& end, std::size_t& breaks)
{
    std::string value;
    breaks = 0;
    std::size_t from = open + 1;
    std::size_t j = from;
    for (;;) {
        while (j < text.size() && literalInQuotes(text[j])) ++j;
        end = j;
        if (j == text.size()) return std::nullopt;
        if (text[j] == '"') {
            value.append(text, from, j - from);
            return value;
        }
        if (text[j] != '\n') return std::nullopt;
        std::size_t last = j;
        while (last > from && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
        value.append(text, from, last - from);
        value += ' ';
        ++breaks;
        std::size_t k = j + 1;
        while (k < text.size() && text[k] == ' ') ++k;
        if (k == j + 1 || k == text.size() || text[k] == '\t' || text[k] == '"' || !literalInQuotes(text[k])) {
            end = k;
            return std::nullopt;
        }
        from = k;
        j = k;
    }
}

// Double-quoted scalars of `text` lifted into out.pieces behind out.token
// (made when first needed), the rest copied into out.text.
void liftQuoted(const std::string& text, std::size_t minLength, LiftedText& out)
{
    std::size_t copied = 0;
    std::size_t i = text.find('"');
    while (i != std::string::npos) {
        std::size_t end = i;
        std::size_t breaks = 0;
        std::optional<std::string> value = quotedValue(text, i, end, breaks);
        if (end >= text.size()) break;
        if (!value || end - i - 1 < minLength || !onlyCommentFollows(text, end + 1) || !afterValueIndicator(text, i)) {
            // The closing quote may open the next scalar; otherwise look on from where reading stopped.
            i = text[end] == '"' ? end : text.find('"', end);
            continue;
        }
        if (out.token.empty()) out.token = freshToken(text);
        if (out.text.empty()) out.text.reserve(text.size() / 16);
        out.text.append(text, copied, i + 1 - copied);
        out.text += out.token;
        out.text += std::to_string(out.pieces.size());
        out.text += '"';
        out.text.append(breaks, '\n');  // every later line keeps its number
        out.pieces.push_back(std::move(*value));
        copied = end + 1;
        i = text.find('"', end + 1);
    }
    if (copied != 0) out.text.append(text, copied, std::string::npos);
}

std::size_t indentation(const std::string& text, std::size_t lineStart)
{
    std::size_t k = lineStart;
    while (k < text.size() && text[k] == ' ') ++k;
    return k - lineStart;
}

// A literal block scalar in its plainest form, whose `|` is at `bar`: a mapping
// value or a sequence item ("key: |", "- |"), no indicator or comment after
// the bar, then lines of printable characters (no tab), none blank, each
// ending in a line break and indented at least as far as the first, which is
// indented more than the bar's line; ended by a line indented less than the
// first or by the end of the file. Its value, as YAML
// reads it (each line without the indentation, line break kept), with `end`
// the first character after it and `lines` how many lines it spans; else nullopt.
std::optional<std::string> blockValue(const std::string& text, std::size_t bar, std::size_t& end, std::size_t& lines)
{
    if (bar + 1 >= text.size() || text[bar + 1] != '\n' || bar < 2 || text[bar - 1] != ' ') return std::nullopt;
    std::size_t lineStart = text.rfind('\n', bar);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::size_t before = bar - 1;
    while (before > lineStart && text[before - 1] == ' ') --before;
    if (before == lineStart || (text[before - 1] != ':' && text[before - 1] != '-')) return std::nullopt;
    const std::size_t parent = indentation(text, lineStart);
    std::size_t at = bar + 2;
    const std::size_t indent = indentation(text, at);
    if (indent <= parent) return std::nullopt;
    std::string value;
    lines = 0;
    while (at < text.size() && indentation(text, at) >= indent) {
        const std::size_t from = at + indent;
        std::size_t k = from;
        while (k < text.size() && text[k] >= 0x20 && text[k] <= 0x7e) ++k;
        // A line of blanks alone would be an empty line to YAML, not text.
        if (k == text.size() || text[k] != '\n' || text.find_first_not_of(' ', from) >= k) return std::nullopt;
        value.append(text, from, k + 1 - from);
        ++lines;
        at = k + 1;
    }
    if (at < text.size() && (text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) return std::nullopt;
    end = at;
    return value;
}

}  // namespace

LiftedText liftLongScalars(const std::string& text, std::size_t minLength)
{
    // Block scalars first, each left as a placeholder and blank lines; then
    // the quoted scalars of what remains, behind the same token.
    LiftedText blocks;
    std::size_t copied = 0;
    for (std::size_t i = text.find("|\n"); i != std::string::npos; i = text.find("|\n", i + 1)) {
        if (i < copied) continue;
        std::size_t end = i;
        std::size_t lines = 0;
        std::optional<std::string> value = blockValue(text, i, end, lines);
        if (!value || value->size() < minLength) continue;
        if (blocks.token.empty()) {
            blocks.token = freshToken(text);
            blocks.text.reserve(text.size() / 16);
        }
        blocks.text.append(text, copied, i - copied);
        blocks.text += '"';
        blocks.text += blocks.token;
        blocks.text += std::to_string(blocks.pieces.size());
        blocks.text += "\"\n";
        blocks.text.append(lines, '\n');
        blocks.pieces.push_back(std::move(*value));
        copied = end;
    }
    if (copied != 0) blocks.text.append(text, copied, std::string::npos);
    const std::string& rest = copied != 0 ? blocks.text : text;

    LiftedText out;
    out.token = blocks.token;
    out.pieces = std::move(blocks.pieces);
    liftQuoted(rest, minLength, out);
    if (out.text.empty() && !out.pieces.empty()) out.text = std::move(blocks.text);
    if (out.pieces.empty()) out.token.clear();
    return out;
}

bool liftedScalarsStandAlone(const YAML::Node& root, const LiftedText& lifted)
{
    std::vector<bool> found(lifted.pieces.size(), false);
    if (!restore(root, lifted.token, nullptr, found, 0)) return false;
    for (bool f : found) {
        if (!f) return false;
    }
    return true;
}

void restoreLiftedScalars(YAML::Node& root, LiftedText& lifted)
{
    std::vector<bool> found(lifted.pieces.size(), false);
    restore(root, lifted.token, &lifted.pieces, found, 0);
}

}  // namespace blocksim
