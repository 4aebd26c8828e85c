/*
 * Turns YAML text into a tree of nodes owned by a document, and gives callers light handles for
 * walking that tree. Two readers feed the same builder: one takes yaml-cpp's parser events, the
 * other libyaml's, whose marks and nodes are adjusted to agree with yaml-cpp's. The libyaml reader
 * gives up with nullopt on bad text as well as on a construct the two libraries may read
 * differently, and its caller then has to use the yaml-cpp reader. Nodes refer to one another by
 * plain pointers, an aliased node being shared instead of copied, so handles depend on the
 * document that owns the nodes.
 */
#include "engine/model/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace blocksim {

// Stands in as the root of a document in which no node was placed, so root() has data to point at
// even then.
const YamlNodeData YamlDocument::kNull{};

namespace {

// Tag() and Scalar() return references, so their empty answer must be an object that outlives the
// call.
const std::string kNoText;
// The two common tags are shared: a node points at one of these strings, and only other tags take
// up an entry in the document's tags_.
const std::string kPlainTag = "?";
const std::string kQuotedTag = "!";

}  // namespace

YamlType YamlNode::Type() const
{
    return data_ == nullptr ? YamlType::Undefined : data_->type;
}

const std::string& YamlNode::Tag() const
{
    return data_ == nullptr || data_->tag == nullptr ? kNoText : *data_->tag;
}

const std::string& YamlNode::Scalar() const
{
    return data_ == nullptr ? kNoText : data_->scalar;
}

YamlMark YamlNode::Mark() const
{
    return data_ == nullptr ? YamlMark{} : data_->mark;
}

// A map keeps keys and values alternately in items, so six items are three entries. Scalars, nulls
// and undefined nodes have size 0.
std::size_t YamlNode::size() const
{
    if (IsSequence()) return data_->items.size();
    if (IsMap()) return data_->items.size() / 2;
    return 0;
}

// An index past the end, or a node that is not a sequence, gives an undefined node instead of
// failing, so lookups can be chained and tested once at the end.
YamlNode YamlNode::operator[](std::size_t index) const
{
    if (!IsSequence() || index >= data_->items.size()) return YamlNode();
    return YamlNode(data_->items[index]);
}

// Searches the keys in file order, so the first of several duplicates wins and the cost grows with
// the size of the map. Keys that are not scalars are passed over; a plain `null` key has type Null
// and is not found by its text.
YamlNode YamlNode::operator[](std::string_view key) const
{
    if (!IsMap()) return YamlNode();
    // Testing k + 1 keeps a last key without its value from being read past the end.
    for (std::size_t k = 0; k + 1 < data_->items.size(); k += 2) {
        const YamlNodeData* at = data_->items[k];
        if (at->type == YamlType::Scalar && at->scalar == key) return YamlNode(data_->items[k + 1]);
    }
    return YamlNode();
}

// Iteration covers sequences alone. For other nodes begin() and end() are both null, which makes
// an empty range; the entries of a map come from pairs().
YamlNode::Iterator YamlNode::begin() const
{
    return Iterator(IsSequence() ? data_->items.data() : nullptr);
}

YamlNode::Iterator YamlNode::end() const
{
    return Iterator(IsSequence() ? data_->items.data() + data_->items.size() : nullptr);
}

std::vector<std::pair<YamlNode, YamlNode>> YamlNode::pairs() const
{
    std::vector<std::pair<YamlNode, YamlNode>> out;
    if (!IsMap()) return out;
    out.reserve(data_->items.size() / 2);
    for (std::size_t k = 0; k + 1 < data_->items.size(); k += 2)
        out.emplace_back(YamlNode(data_->items[k]), YamlNode(data_->items[k + 1]));
    return out;
}

// A text without a document, such as one of comments alone, sets no root; the caller then gets a
// handle on kNull, not one without data.
YamlNode YamlDocument::root() const
{
    return YamlNode(root_ != nullptr ? root_ : &kNull);
}

// Creates a node without linking it to a parent; TreeBuilder does the linking. The pointer
// returned is kept in parents' items and in anchor tables while further nodes are added, so nodes_
// must not move its elements as it grows. The same holds for tags_, whose strings the nodes point
// at.
YamlNodeData* YamlDocument::add(YamlType type, YamlMark mark, std::string_view tag)
{
    YamlNodeData& node = nodes_.emplace_back();
    node.type = type;
    node.mark = mark;
    if (tag == kPlainTag) {
        node.tag = &kPlainTag;
    } else if (tag == kQuotedTag) {
        node.tag = &kQuotedTag;
    } else if (!tag.empty()) {
        node.tag = &tags_.emplace_back(tag);
    }
    return &node;
}

namespace {

// Places each finished or opened node: the first is the root, the others go into the
// innermost open list or map.
class TreeBuilder {
public:
    explicit TreeBuilder(YamlDocument& document) : document_(document) {}

    // The node is linked to its parent at once, before its content is known. A list or map
    // therefore needs a following open() to receive its children, and a scalar's text is filled in
    // through the returned pointer.
    YamlNodeData* add(YamlType type, YamlMark mark, std::string_view tag)
    {
        YamlNodeData* node = document_.add(type, mark, tag);
        place(node);
        return node;
    }

    // Also called directly for an alias, with a node that already has a place: the same pointer
    // then stands in several items lists.
    void place(const YamlNodeData* node)
    {
        if (open_.empty()) {
            // Once a root is set, further nodes at depth 0 are dropped, so the first one stays the
            // root.
            if (!rooted_) document_.setRoot(node);
            rooted_ = true;
        } else {
            open_.back()->items.push_back(node);
        }
    }

    // Must come after add() for the same node: opened first, the node would be placed into itself.
    void open(YamlNodeData* node) { open_.push_back(node); }
    void close()
    {
        if (!open_.empty()) open_.pop_back();
    }
    std::size_t depth() const { return open_.size(); }
    // In an open map an odd count of items means that a key is waiting for its value: after `a` in
    // `{a: 1}` there is one item, after `1` there are two.
    bool atValue() const
    {
        return !open_.empty() && open_.back()->type == YamlType::Map && open_.back()->items.size() % 2 == 1;
    }
    // Meaningful only while atValue() holds; otherwise the last item may be a value, or there may
    // be no open node at all.
    const YamlNodeData* lastKey() const { return open_.back()->items.back(); }
    const YamlNodeData* parent() const { return open_.empty() ? nullptr : open_.back(); }
    bool atKey() const
    {
        return !open_.empty() && open_.back()->type == YamlType::Map && open_.back()->items.size() % 2 == 0;
    }

private:
    YamlDocument& document_;
    std::vector<YamlNodeData*> open_;
    bool rooted_ = false;
};

YamlMark fromYamlCpp(const YAML::Mark& mark)
{
    return {mark.line, mark.column, mark.pos};
}

// What YAML::Load's node builder makes of the parser's events.
class YamlCppEvents : public YAML::EventHandler {
public:
    explicit YamlCppEvents(YamlDocument& document) : builder_(document) {}

    // Kept so that readYamlCpp has a position to report when a second document turns up without a
    // start event of its own.
    void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override
    {
        remember(anchor, builder_.add(YamlType::Null, fromYamlCpp(mark), ""));
    }
    // An anchor number that was not remembered adds nothing to the tree.
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override
    {
        if (anchor < anchors_.size() && anchors_[anchor] != nullptr) builder_.place(anchors_[anchor]);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override
    {
        YamlNodeData* node = builder_.add(YamlType::Scalar, fromYamlCpp(mark), tag);
        node->scalar = value;
        remember(anchor, node);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override
    {
        openNode(YamlType::Sequence, mark, tag, anchor);
    }
    void OnSequenceEnd() override { builder_.close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override
    {
        openNode(YamlType::Map, mark, tag, anchor);
    }
    void OnMapEnd() override { builder_.close(); }

    YAML::Mark start;

private:
    void openNode(YamlType type, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor)
    {
        // The order matters: the node joins its parent, then its anchor is recorded, and only then
        // does it start to take children.
        YamlNodeData* node = builder_.add(type, fromYamlCpp(mark), tag);
        remember(anchor, node);
        builder_.open(node);
    }

    // yaml-cpp numbers anchors, so the number serves as the index: anchor 3 in an empty table
    // makes it four slots long, with null in those not yet filled. NullAnchor marks a node without
    // an anchor.
    void remember(YAML::anchor_t anchor, const YamlNodeData* node)
    {
        if (anchor == YAML::NullAnchor) return;
        if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
        anchors_[anchor] = node;
    }

    TreeBuilder builder_;
    std::vector<const YamlNodeData*> anchors_;
};

// Parses a document for the position of its start alone and builds nothing from its content.
struct DocumentStarts : YAML::EventHandler {
    std::vector<YAML::Mark> marks;
    void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Ors the text together eight bytes at a time and tests the top bits once at the end. A byte of
// 0x80 or more, such as the 0xC3 that begins an é, leaves its top bit set in `high`, whichever of
// the eight positions it falls in.
bool allAscii(const std::string& text)
{
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    // The last bytes, seven at most, are gathered in the lowest byte, which the mask covers too.
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// Line breaks libyaml reads where yaml-cpp does not (a lone CR, NEL, LS, PS), a byte
// order mark or another encoding: left to yaml-cpp.
bool eventReadable(const std::string& text, bool ascii)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n >= 1 && (s[0] == 0x00 || s[0] == 0xEF || s[0] == 0xFE || s[0] == 0xFF)) return false;
    for (const void* cr = std::memchr(s, '\r', n); cr != nullptr;) {
        const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - s);
        // A CR is accepted only directly before an LF; one that ends the text counts as a lone CR.
        if (i + 1 == n || s[i + 1] != '\n') return false;
        cr = std::memchr(s + i + 1, '\r', n - i - 1);
    }
    // The breaks looked for below are multi-byte sequences in UTF-8, so ASCII text cannot hold
    // them and the second pass is spared.
    if (ascii) return true;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (s[i] == 0xC2 && s[i + 1] == 0x85) return false;
        if (s[i] == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return false;
    }
    return true;
}

// libyaml counts characters; yaml-cpp's marks count bytes. Marks arrive mostly in file
// order, so the walk goes on from the last one.
class ByteMarks {
public:
    ByteMarks(const std::string& text, bool ascii) : text_(text), ascii_(ascii) {}

    std::size_t byteOf(std::size_t charIndex)
    {
        // In ASCII text a character is a byte, so the index needs no walk, only the clamp to the
        // end.
        if (ascii_) return std::min(charIndex, text_.size());
        // The walk goes forward only, so an earlier index starts again from the beginning of the
        // text.
        if (charIndex < chars_) chars_ = bytes_ = 0;
        while (chars_ < charIndex && bytes_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[bytes_]);
            // The lead byte gives the length of the character. In `é: x` character 1, the colon,
            // is thus at byte 2.
            bytes_ += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            ++chars_;
        }
        // A sequence cut off at the end of the text would carry the count past it.
        bytes_ = std::min(bytes_, text_.size());
        return bytes_;
    }

    YamlMark at(std::size_t byte)
    {
        if (byte < lineFrom_) {  // a step back costs its own length, not the text's
            line_ -= static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(byte),
                                                 text_.begin() + static_cast<std::ptrdiff_t>(lineFrom_), '\n'));
            // Searching from byte - 1 leaves out a line break at `byte` itself, which still
            // belongs to the line it ends.
            const std::size_t nl = byte == 0 ? std::string::npos : text_.rfind('\n', byte - 1);
            lineStart_ = nl == std::string::npos ? 0 : nl + 1;
            lineFrom_ = byte;
        }
        const char* base = text_.data();
        for (const char* p = base + lineFrom_;;) {
            const void* nl = std::memchr(p, '\n', byte - static_cast<std::size_t>(p - base));
            if (nl == nullptr) break;
            ++line_;
            p = static_cast<const char*>(nl) + 1;
            lineStart_ = static_cast<std::size_t>(p - base);
        }
        lineFrom_ = byte;
        return {line_, static_cast<int>(byte - lineStart_), static_cast<long long>(byte)};
    }

    // Where yaml-cpp puts an empty value: at the next token, past blanks and comments.
    std::size_t nextToken(std::size_t byte) const
    {
        std::size_t k = byte;
        while (k < text_.size()) {
            const char c = text_[k];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                // A '#' opens a comment only at the start of the text or after a blank or line
                // break; in `a#b` it is part of the scalar. Skipping a comment stops at its line
                // break, which the next round takes as white space.
                ++k;
            } else if (c == '#' && (k == 0 || text_[k - 1] == ' ' || text_[k - 1] == '\t' || text_[k - 1] == '\n')) {
                while (k < text_.size() && text_[k] != '\n') ++k;
            } else {
                break;
            }
        }
        return k;
    }

private:
    // Held by reference, so the text must outlive this object.
    const std::string& text_;
    bool ascii_ = true;
    std::size_t chars_ = 0;
    std::size_t bytes_ = 0;
    int line_ = 0;
    // The line cursor: line_ is the number of line breaks before lineFrom_, and lineStart_ is
    // where the line holding lineFrom_ begins. at() must update the three together, or later marks
    // drift.
    std::size_t lineFrom_ = 0;
    std::size_t lineStart_ = 0;
};

// Asked of plain scalars alone, since a quoted "null" stays text. The spellings match exactly:
// `nULL` is an ordinary scalar.
bool isNullText(const char* s, std::size_t n)
{
    const std::string_view v(s, n);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Builds the tree from libyaml's events for a single run(), which moves the document out. A check
// that fails anywhere abandons the whole text, so when in doubt a check should refuse: that costs
// a slower reading, while a wrong acceptance changes what the file means.
class EventParser {
public:
    EventParser(const std::string& text, bool ascii) : text_(text), marks_(text, ascii), builder_(document_)
    {
        // libyaml reads from the given buffer without copying it, so the text must stay unchanged
        // until the parser is deleted.
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (ok_)
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~EventParser() { yaml_parser_delete(&parser_); }
    // A copy would share libyaml's buffers and delete them a second time.
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;

    std::optional<YamlDocument> run()
    {
        if (!ok_) return std::nullopt;
        struct Event {
            yaml_event_t event{};
            ~Event() { yaml_event_delete(&event); }  // also when the tree runs out of memory
        };
        for (;;) {
            Event e;
            // A syntax error is not reported from here: the caller reads the text again with
            // yaml-cpp, whose message is the one shown.
            if (yaml_parser_parse(&parser_, &e.event) == 0) return std::nullopt;
            if (!take(e.event)) return std::nullopt;
            if (e.event.type == YAML_STREAM_END_EVENT) return std::move(document_);
        }
    }

private:
    // Uses libyaml's character index alone; its own column counts characters and would differ from
    // yaml-cpp's after a non-ASCII character on the line.
    YamlMark markOf(const yaml_event_t& event) { return marks_.at(marks_.byteOf(event.start_mark.index)); }

    // Returns false to abandon the reading, not to skip the event.
    bool take(yaml_event_t& event)
    {
        switch (event.type) {
            case YAML_STREAM_START_EVENT:
                return event.data.stream_start.encoding == YAML_UTF8_ENCODING ||
                       event.data.stream_start.encoding == YAML_ANY_ENCODING;
            case YAML_DOCUMENT_START_EVENT:
                // A second document makes the count 2 and ends the reading, even when the caller
                // wants just the first. %YAML and %TAG directives are left to yaml-cpp too.
                return ++documents_ == 1 && event.data.document_start.version_directive == nullptr &&
                       event.data.document_start.tag_directives.start == event.data.document_start.tag_directives.end;
            case YAML_ALIAS_EVENT: {
                if (!nameEnds(event.start_mark.index, event.data.alias.anchor)) return false;
                const auto found = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
                // An alias to an unknown name is left for yaml-cpp to judge.
                if (found == anchors_.end()) return false;
                builder_.place(found->second);
                return true;
            }
            case YAML_SCALAR_EVENT:
                return scalar(event);
            case YAML_SEQUENCE_START_EVENT:
                return open(YamlType::Sequence, event, event.data.sequence_start.tag, event.data.sequence_start.anchor);
            case YAML_MAPPING_START_EVENT:
                return open(YamlType::Map, event, event.data.mapping_start.tag, event.data.mapping_start.anchor);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder_.close();
                return true;
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT:
            case YAML_NO_EVENT:
                return true;
        }
        return false;
    }

    // The refusals come before the node is added; what remains is to choose between a null at a
    // computed place, a null spelled out, and a scalar with text.
    bool scalar(const yaml_event_t& event)
    {
        const auto& s = event.data.scalar;
        // The tag is tested first because a tag written before the anchor would hold the event's
        // start mark, while nameEnds() expects the '&' there.
        if (s.tag != nullptr || !nameEnds(event.start_mark.index, s.anchor)) return false;
        const char* value = reinterpret_cast<const char*>(s.value);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        // A scalar as the whole document: yaml-cpp ends a plain one at a line not indented.
        if (builder_.depth() == 0 && s.length != 0) return false;
        if ((s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) &&
            blankLinesBeforeQuote(marks_.byteOf(event.end_mark.index)))
            return false;
        // Where the text ends without a line break, yaml-cpp ends a block scalar otherwise.
        const bool block = s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
        if (block && text_.back() != '\n') return false;
        // Nor does it keep (`|+`) the empty lines that end it, or read lines of blanks
        // alone, as libyaml does.
        if (block) {
            const std::size_t from = marks_.byteOf(event.start_mark.index);
            const std::size_t to = marks_.byteOf(event.end_mark.index);
            if (keepsEmptyLines(from) || blankLineWithin(from, to)) return false;
        }
        YamlNodeData* node = nullptr;
        if (plain && s.length == 0) {
            // yaml-cpp reads a key left out as a map of its own.
            if (builder_.atKey()) return false;
            const std::size_t at = marks_.byteOf(event.start_mark.index);
            // yaml-cpp's place for an empty node on a last line without a line break varies.
            if (marks_.nextToken(at) == text_.size() && text_.back() != '\n') return false;
            const std::optional<YamlMark> mark = emptyMark(at, s.anchor != nullptr);
            if (!mark) return false;
            // The inItem() test is not applied to an empty node, whose position is worked out and
            // may lie on a later line.
            node = builder_.add(YamlType::Null, *mark, "");
        } else if (!inItem(markOf(event))) {
            return false;
        } else if (plain && isNullText(value, s.length)) {
            node = builder_.add(YamlType::Null, markOf(event), "");
        } else {
            // "?" and "!" are the tags yaml-cpp gives to untagged plain and non-plain scalars, and
            // isPlain() relies on them. Block scalars count as non-plain.
            node = builder_.add(YamlType::Scalar, markOf(event), plain ? "?" : "!");
            node->scalar.assign(value, s.length);
        }
        // Empty nodes are remembered as well, since `&a` with nothing after it can still be
        // aliased.
        remember(s.anchor, node);
        return true;
    }

    // Looks for a line of blanks alone after the header line. In "|\n  a\n   \n  b" the third
    // line, three spaces, is found; a line with no characters at all is not.
    bool blankLineWithin(std::size_t from, std::size_t to) const
    {
        to = std::min(to, text_.size());
        for (std::size_t k = text_.find('\n', from); k < to; k = text_.find('\n', k + 1)) {
            std::size_t j = k + 1;
            while (j < to && (text_[j] == ' ' || text_[j] == '\t')) ++j;
            if (j > k + 1 && (j == to || text_[j] == '\n' || text_[j] == '\r')) return true;
        }
        return false;
    }

    // Takes a '+' anywhere on the header line for the indicator, so `| # a+b` is refused as well.
    // That errs towards yaml-cpp.
    bool keepsEmptyLines(std::size_t start) const
    {
        const std::size_t header = std::min(text_.find('\n', start), text_.size());
        return text_.find('+', start) < header;
    }

    // yaml-cpp folds empty lines right before a closing quote into one line break.
    bool blankLinesBeforeQuote(std::size_t end) const
    {
        // `end` is just past the closing quote, so the loop below starts at the character before
        // the quote. For a quoted a followed by two line breaks it counts 2 and stops at the a.
        if (end < 2 || end > text_.size()) return false;
        int breaks = 0;
        for (std::size_t k = end - 1; k-- > 0;) {
            const char c = text_[k];
            if (c == '\n') {
                ++breaks;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
        }
        return breaks >= 2;
    }

    // Whether a ':' stands before `byte` (past blanks): libyaml places an empty value
    // of a block map right after it, of a flow map at the next token; nullopt when a
    // comment may stand in the way.
    std::optional<bool> afterColon(std::size_t byte) const
    {
        // Steps back over blanks and line breaks to the last character before the value. For the
        // empty value in "a:\nb: 1" that is the colon after a.
        std::size_t k = std::min(byte, text_.size());
        while (k > 0 && (text_[k - 1] == ' ' || text_[k - 1] == '\t' || text_[k - 1] == '\n' || text_[k - 1] == '\r'))
            --k;
        if (k == 0) return false;
        const std::size_t nl = text_.rfind('\n', k - 1);
        // A '#' earlier on that line counts even inside quotes, since telling the cases apart
        // would take a real scan.
        if (text_.find('#', nl == std::string::npos ? 0 : nl + 1) < k) return std::nullopt;
        return text_[k - 1] == ':';
    }

    // An item of a block list that yaml-cpp would read as one: indented past the '-'.
    bool inItem(const YamlMark& mark) const
    {
        // The node being checked is not in the tree yet, so parent() is the list it would join. A
        // list whose mark is not on a '-', such as a flow list at its '[', has no indentation to
        // check.
        const YamlNodeData* list = builder_.parent();
        if (list == nullptr || list->type != YamlType::Sequence ||
            text_[static_cast<std::size_t>(list->mark.pos)] != '-')
            return true;
        // In `- a` the list is at column 0 and the item at column 2. An item on a later line at
        // the dash's column or before it fails.
        return mark.column > list->mark.column;
    }

    // yaml-cpp places an empty node at its anchor, the value of a key given with '?' and
    // no ':' at the '?', any other at the next token; nullopt where that '?' may sit in a
    // comment.
    std::optional<YamlMark> emptyMark(std::size_t byte, bool anchored)
    {
        if (anchored) return marks_.at(byte);
        // After a key that is a list or map, a ':' before the value may be one inside the key.
        if (builder_.atValue() &&
            (builder_.lastKey()->type == YamlType::Map || builder_.lastKey()->type == YamlType::Sequence))
            return std::nullopt;
        // The question of a ':' arises only for a map's value; an empty list item goes straight to
        // the next token.
        const std::optional<bool> colon = builder_.atValue() ? afterColon(byte) : std::optional<bool>(true);
        if (!colon) return std::nullopt;
        if (!*colon) {
            // Walks back from the key to what introduces it. For `? a` the key is at byte 2, the
            // walk stops behind the '?', and the mark becomes byte 0.
            std::size_t k = static_cast<std::size_t>(builder_.lastKey()->mark.pos);
            while (k > 0 &&
                   (text_[k - 1] == ' ' || text_[k - 1] == '\t' || text_[k - 1] == '\n' || text_[k - 1] == '\r'))
                --k;
            if (k > 0 && text_[k - 1] == '?') {
                const std::size_t lineStart = text_.rfind('\n', k - 1);
                const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
                if (text_.find('#', from) < k - 1) return std::nullopt;
                return marks_.at(k - 1);
            }
            // Else a key of a flow map, after its '{' or ','; anything else (a comment
            // between the '?' and its key) is left to yaml-cpp.
            if (k == 0 || (text_[k - 1] != '{' && text_[k - 1] != ',')) return std::nullopt;
        }
        // In `{a, b: 1}` the value missing after a lands on the comma.
        return marks_.at(marks_.nextToken(byte));
    }

    bool open(YamlType type, const yaml_event_t& event, const yaml_char_t* tag, const yaml_char_t* anchor)
    {
        // Deeper nesting is handed to yaml-cpp, so its own limit and error decide. The depth is
        // taken before this node opens, so at most kYamlEventsMaxDepth lists and maps are open at
        // once.
        if (tag != nullptr || builder_.depth() >= static_cast<std::size_t>(kYamlEventsMaxDepth) ||
            !nameEnds(event.start_mark.index, anchor) || !inItem(markOf(event)))
            return false;
        YamlNodeData* node = builder_.add(type, markOf(event), "?");
        remember(anchor, node);
        builder_.open(node);
        return true;
    }

    // An anchor or alias name, written right after its '&' or '*' at `start`, ends where
    // yaml-cpp's does only at a blank, a line break, a comma or a closing bracket.
    bool nameEnds(std::size_t start, const yaml_char_t* name)
    {
        if (name == nullptr) return true;
        const std::size_t end = marks_.byteOf(start) + 1 + std::strlen(reinterpret_cast<const char*>(name));
        if (end >= text_.size()) return true;
        const char c = text_[end];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}';
    }

    void remember(const yaml_char_t* anchor, const YamlNodeData* node)
    {
        // An anchor defined again replaces the earlier node for the aliases that follow; those
        // already placed keep the old one.
        if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = node;
    }

    const std::string& text_;
    ByteMarks marks_;
    // Must be declared before builder_, which is constructed with a reference to it.
    YamlDocument document_;
    TreeBuilder builder_;
    yaml_parser_t parser_{};
    bool ok_ = false;
    int documents_ = 0;
    std::unordered_map<std::string, const YamlNodeData*> anchors_;
};

}  // namespace

// Builds the first document and parses on just far enough to learn whether a second one follows.
// An error in that second document is thrown from here as well, although nothing of it is kept.
YamlDocument readYamlCpp(const std::string& text, std::optional<YamlMark>& secondDocument)
{
    std::istringstream in(text);
    YAML::Parser parser(in);
    YamlDocument document;
    YamlCppEvents events(document);
    secondDocument.reset();
    if (!parser.HandleNextDocument(events)) return document;
    DocumentStarts starts;
    // Without a start event for the second document, the first one's start is given as the
    // position.
    if (parser.HandleNextDocument(starts))
        secondDocument = fromYamlCpp(starts.marks.empty() ? events.start : starts.marks.back());
    return document;
}

// Parses no further than the first document, so what follows it is neither checked nor reported.
YamlDocument readYamlCpp(const std::string& text)
{
    std::istringstream in(text);
    YAML::Parser parser(in);
    YamlDocument document;
    YamlCppEvents events(document);
    parser.HandleNextDocument(events);
    return document;
}

// Returns nullopt both for bad YAML and for text the two libraries may read differently; the
// caller cannot tell which and must read again with readYamlCpp(). The ASCII test is made once and
// shared by the byte check and the marks.
std::optional<YamlDocument> readYamlEvents(const std::string& text)
{
    const bool ascii = allAscii(text);
    if (!eventReadable(text, ascii)) return std::nullopt;
    return EventParser(text, ascii).run();
}

}  // namespace blocksim
