/*
 * Checks the query that keeps, out of a set of root processes, those with at least one grandchild,
 * given a map from child to parent. A table covers the named cases. Seeded random maps are then
 * compared with a plain reference walk written out in the test.
 */
#include <vesk/core/ProcessTree.hpp>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace vesk {
namespace {

using ProcessTree::ProcessID;
using Edges = std::unordered_map<ProcessID, ProcessID>;

TEST(ProcessTree, RootsWithGrandchild) {
  // A login shell 100 running vim (child 101, no children) beside a shell 200 whose child
  // 201 runs a build (202), and 300 with two children of which only one has children.
  const Edges snapshot = {{100, 1}, {101, 100}, {200, 1},   {201, 200}, {202, 201},
                          {300, 1}, {301, 300}, {302, 300}, {303, 302}, {1, 0}};
  struct Row {
    const char* name;
    Edges edges;
    std::set<ProcessID> roots;
    std::set<ProcessID> expected;
  };
  // Root 1 qualifies through 100 and its child 101. A process that is its own parent is also its
  // own grandchild, and so is each of two that are each other's parent.
  const Row rows[] = {
      {"child with a child", snapshot, {200}, {200}},
      {"children without children", snapshot, {100}, {}},
      {"one of several children has a child", snapshot, {300}, {300}},
      {"several roots at once", snapshot, {100, 200, 300, 1}, {1, 200, 300}},
      {"a root that is nobody's parent", snapshot, {202}, {}},
      {"a root absent from the snapshot", snapshot, {999}, {}},
      {"own parent", {{7, 7}}, {7}, {7}},
      {"two processes each other's parent", {{7, 8}, {8, 7}}, {7, 8}, {7, 8}},
      {"empty snapshot", {}, {1, 2}, {}},
      {"no roots", snapshot, {}, {}},
      {"negative identifiers", {{-5, -1}, {-9, -5}}, {-1}, {-1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ProcessTree::rootsWithGrandchild(row.edges, row.roots), row.expected);
  }
}

// The children-map walk, step for step, on random snapshots with cycles and self-parents.
TEST(ProcessTree, AgreesWithChildrenMapWalk) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Identifiers run from 0 to at most 60, against up to 79 edges, so shared parents, cycles and
    // self-parents turn up often.
    const auto range = static_cast<ProcessID>(2 + random() % 60);
    const auto pid = [&] {
      return static_cast<ProcessID>(random() % static_cast<unsigned>(range));
    };
    Edges edges;
    // A child drawn twice keeps the later parent, so the map may hold fewer edges than were drawn.
    for (auto i = random() % 80; i > 0; --i) edges[pid()] = pid();
    std::set<ProcessID> roots;
    for (auto i = random() % 10; i > 0; --i) roots.insert(pid());

    std::map<ProcessID, std::vector<ProcessID>> children;
    // Inverts the map. A key exists here just for processes with a child, so finding a root's
    // child as a key proves a grandchild.
    for (const auto& [child, parent] : edges) children[parent].push_back(child);
    std::set<ProcessID> expected;
    for (const ProcessID root : roots) {
      const auto own = children.find(root);
      if (own == children.end()) continue;
      for (const ProcessID child : own->second) {
        if (const auto grand = children.find(child);
            grand != children.end() && !grand->second.empty()) {
          expected.insert(root);
        }
      }
    }
    EXPECT_EQ(ProcessTree::rootsWithGrandchild(edges, roots), expected);
  }
}

}  // namespace
}  // namespace vesk
