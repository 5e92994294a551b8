#include <vesk/core/ProcessTree.hpp>

#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::ProcessTree {

std::set<ProcessID> rootsWithGrandchild(const std::unordered_map<ProcessID, ProcessID>& edges,
                                        const std::set<ProcessID>& roots) {
  std::set<ProcessID> answer;
  if (edges.empty() || roots.empty()) return answer;
  // Only two facts are needed: who has children at all, and who the roots' children are.
  // Collecting just those keeps the pass over a whole-system snapshot cheap.
  std::unordered_set<ProcessID> parents;
  parents.reserve(edges.size());
  std::vector<std::pair<ProcessID, ProcessID>> rootChildren;  // (root, child)
  for (const auto& [child, parent] : edges) {
    parents.insert(parent);
    if (roots.contains(parent)) rootChildren.emplace_back(parent, child);
  }
  for (const auto& [root, child] : rootChildren) {
    if (parents.contains(child)) answer.insert(root);
  }
  return answer;
}

}  // namespace vesk::ProcessTree
