#pragma once
// A bound on the work a YAML document may cause once it is loaded. An alias names a node that
// was written once, and aliases of aliases multiply: a few hundred bytes of frontmatter can
// stand for billions of nodes, and every walker that turns the document into values of its own
// visits each of them. Frontmatter comes from files others write (plugins, cloned projects,
// downloaded skills), so a document that stands for more nodes than any real one is refused
// before it is walked.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <vector>

namespace tl {

/// Far above any real frontmatter (a few dozen keys), far below what takes a noticeable time.
inline constexpr std::int64_t kYamlNodeBudget = 100000;

/// Whether walking `root`, each alias counted as often as it is reached, visits at most
/// `budget` nodes. Never recursive: the check itself stays cheap on a deep document.
inline bool yamlWithinNodeBudget(const YAML::Node &root, std::int64_t budget = kYamlNodeBudget) {
    std::vector<YAML::Node> pending{root};
    std::int64_t visited = 0;
    while (!pending.empty()) {
        const YAML::Node node = pending.back();
        pending.pop_back();
        if (++visited > budget) return false;
        if (node.IsSequence()) {
            for (const YAML::Node &item : node) pending.push_back(item);
        } else if (node.IsMap()) {
            for (const auto &entry : node) {
                pending.push_back(entry.first);
                pending.push_back(entry.second);
            }
        }
    }
    return true;
}

}  // namespace tl
