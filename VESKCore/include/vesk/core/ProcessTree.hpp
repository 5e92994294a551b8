#pragma once

// One question about a snapshot of the process table: which roots have a program running
// below their direct child.

#include <cstdint>
#include <set>
#include <unordered_map>

namespace vesk::ProcessTree {

using ProcessID = std::int32_t;

// `edges` maps each process to its parent; the answer holds the roots that have a child
// which itself has a child. Only two levels below each root are looked at, so cycles in the
// snapshot are harmless (a process recorded as its own parent is its own grandchild).
// Linear in the size of the snapshot.
std::set<ProcessID> rootsWithGrandchild(const std::unordered_map<ProcessID, ProcessID>& edges,
                                        const std::set<ProcessID>& roots);

}  // namespace vesk::ProcessTree
