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

// After the closing quote: blanks, then the end of the line or a comment.
bool onlyCommentFollows(const std::string& text, std::size_t from)
{
    std::size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') return true;
    return text[i] == '#' && i > from;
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

}  // namespace

LiftedText liftLongScalars(const std::string& text, std::size_t minLength)
{
    LiftedText out;
    std::size_t copied = 0;
    std::size_t i = text.find('"');
    while (i != std::string::npos) {
        std::size_t end = i;
        std::size_t breaks = 0;
        std::optional<std::string> value = quotedValue(text, i, end, breaks);
        if (end >= text.size()) break;
        if (!value || end - i - 1 < minLength || !onlyCommentFollows(text, end + 1)) {
            // The closing quote may open the next scalar; otherwise look on from where reading stopped.
            i = text[end] == '"' ? end : text.find('"', end);
            continue;
        }
        if (out.token.empty()) {
            out.token = freshToken(text);
            out.text.reserve(text.size() / 16);
        }
        out.text.append(text, copied, i + 1 - copied);
        out.text += out.token;
        out.text += std::to_string(out.pieces.size());
        out.text += '"';
        out.text.append(breaks, '\n');  // every later line keeps its number
        out.pieces.push_back(std::move(*value));
        copied = end + 1;
        i = text.find('"', end + 1);
    }
    if (!out.pieces.empty()) out.text.append(text, copied, std::string::npos);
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
