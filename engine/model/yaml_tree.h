// A YAML document as the model reader walks it: scalars with their tags, lists, maps with
// their keys in file order (duplicates kept), and the position where each node starts.
//
// Two readers fill it. readYamlCpp is yaml-cpp's reading, event for event what YAML::Load
// builds, and the only one whose errors are reported. readYamlEvents goes through libyaml,
// whose scanner takes a long literal in one pass where yaml-cpp's steps through it one
// character at a time; it gives up (nullopt) on anything yaml-cpp might read or report
// differently, and the caller then asks readYamlCpp.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace blocksim {

// Zero-based, columns and pos in bytes, as yaml-cpp counts them; -1 when unknown.
struct YamlMark {
    int line = -1;
    int column = -1;
    long long pos = -1;
};

enum class YamlType { Undefined, Null, Scalar, Sequence, Map };

struct YamlNodeData;

// A handle on a node of a YamlDocument, valid while the document lives. A default handle is
// Undefined (a key a map lacks).
class YamlNode {
public:
    YamlNode() = default;
    explicit YamlNode(const YamlNodeData* data) : data_(data) {}

    YamlType Type() const;
    bool IsDefined() const { return data_ != nullptr; }
    bool IsNull() const { return Type() == YamlType::Null; }
    bool IsScalar() const { return Type() == YamlType::Scalar; }
    bool IsSequence() const { return Type() == YamlType::Sequence; }
    bool IsMap() const { return Type() == YamlType::Map; }

    // "?" for a plain scalar without tag, "!" for a quoted or block one, else its tag.
    const std::string& Tag() const;
    const std::string& Scalar() const;  // empty unless a scalar
    YamlMark Mark() const;

    // Items of a list, pairs of a map; 0 otherwise.
    std::size_t size() const;
    YamlNode operator[](std::size_t index) const;     // a list's item, Undefined past its end
    YamlNode operator[](std::string_view key) const;  // a map's first value under that scalar key

    class Iterator;
    Iterator begin() const;  // a list's items; nothing for other nodes
    Iterator end() const;

    std::vector<std::pair<YamlNode, YamlNode>> pairs() const;  // a map's keys and values in file order

    bool is(const YamlNode& other) const { return data_ == other.data_; }
    const void* id() const { return data_; }  // one per node: an alias has its anchor's

private:
    const YamlNodeData* data_ = nullptr;
    friend class YamlDocument;
};

struct YamlNodeData {
    YamlType type = YamlType::Null;
    const std::string* tag = nullptr;  // owned by the document
    std::string scalar;
    YamlMark mark;
    std::vector<const YamlNodeData*> items;  // a map's keys and values alternate
};

class YamlNode::Iterator {
public:
    explicit Iterator(const YamlNodeData* const* at) : at_(at) {}
    YamlNode operator*() const { return YamlNode(*at_); }
    Iterator& operator++()
    {
        ++at_;
        return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

private:
    const YamlNodeData* const* at_;
};

// Owns every node; an alias is the node it names, not a copy, so a document cannot
// grow by aliases beyond its own size.
class YamlDocument {
public:
    YamlDocument() = default;
    YamlDocument(YamlDocument&&) = default;
    YamlDocument& operator=(YamlDocument&&) = default;
    YamlDocument(const YamlDocument&) = delete;
    YamlDocument& operator=(const YamlDocument&) = delete;

    // Null for a stream without a document, as YAML::Load gives.
    YamlNode root() const;

    YamlNodeData* add(YamlType type, YamlMark mark, std::string_view tag);
    void setRoot(const YamlNodeData* root) { root_ = root; }
    // For a tree assembled in code: `child` may belong to another document, which must
    // then outlive this one.
    static void append(YamlNodeData* parent, const YamlNode& child) { parent->items.push_back(child.data_); }

private:
    std::deque<YamlNodeData> nodes_;
    std::deque<std::string> tags_;  // other than "?", "!" and none
    const YamlNodeData* root_ = nullptr;
    static const YamlNodeData kNull;
    friend class YamlNode;
};

// yaml-cpp's reading of the first document of `text`. Throws YAML::Exception as YAML::Load
// does. `secondDocument` gets where a second document starts, if the text holds one.
YamlDocument readYamlCpp(const std::string& text, std::optional<YamlMark>& secondDocument);
// The first document alone, as YAML::Load reads it: what follows it is not read.
YamlDocument readYamlCpp(const std::string& text);

// The same reading through libyaml, for one document whose nodes carry no tags, in UTF-8
// without line breaks other than "\n" and "\r\n", nested at most kYamlEventsMaxDepth deep;
// nullopt for anything else and for text libyaml rejects.
constexpr int kYamlEventsMaxDepth = 100;
std::optional<YamlDocument> readYamlEvents(const std::string& text);

}  // namespace blocksim
