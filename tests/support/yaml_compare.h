// The two readings of a YAML text compared node by node: type, tag, text, position and
// which nodes are one (aliases). Tests and the fuzz harness share it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/model/yaml_tree.h"

namespace blocksim::test {

inline std::string yamlMarkText(const YamlMark& m)
{
    return std::to_string(m.line) + ":" + std::to_string(m.column) + "@" + std::to_string(m.pos);
}

// Empty when `a` and `b` are the same tree; else where and how they first differ.
inline std::string yamlTreeDifference(YamlNode a, YamlNode b)
{
    std::unordered_map<const void*, const void*> seen;  // a's nodes to b's
    struct Step {
        YamlNode a, b;
        std::string path;
    };
    std::vector<Step> work{{a, b, "root"}};
    while (!work.empty()) {
        const Step s = work.back();
        work.pop_back();
        const auto [at, added] = seen.emplace(s.a.id(), s.b.id());
        if (!added) {
            if (at->second != s.b.id()) return s.path + ": one node in one reading, two in the other";
            continue;
        }
        if (s.a.Type() != s.b.Type())
            return s.path + ": type " + std::to_string(int(s.a.Type())) + " vs " + std::to_string(int(s.b.Type()));
        if (yamlMarkText(s.a.Mark()) != yamlMarkText(s.b.Mark()))
            return s.path + ": at " + yamlMarkText(s.a.Mark()) + " vs " + yamlMarkText(s.b.Mark());
        if (s.a.IsScalar() && (s.a.Tag() != s.b.Tag() || s.a.Scalar() != s.b.Scalar()))
            return s.path + ": scalar " + s.a.Tag() + " '" + s.a.Scalar() + "' vs " + s.b.Tag() + " '" + s.b.Scalar() +
                   "'";
        if (s.a.size() != s.b.size())
            return s.path + ": " + std::to_string(s.a.size()) + " vs " + std::to_string(s.b.size()) + " items";
        if (s.a.IsSequence()) {
            for (std::size_t k = s.a.size(); k-- > 0;)
                work.push_back({s.a[k], s.b[k], s.path + "[" + std::to_string(k) + "]"});
        } else if (s.a.IsMap()) {
            const auto pa = s.a.pairs();
            const auto pb = s.b.pairs();
            for (std::size_t k = pa.size(); k-- > 0;) {
                work.push_back({pa[k].second, pb[k].second, s.path + ".value" + std::to_string(k)});
                work.push_back({pa[k].first, pb[k].first, s.path + ".key" + std::to_string(k)});
            }
        }
    }
    return "";
}

}  // namespace blocksim::test
