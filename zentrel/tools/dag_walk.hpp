#pragma once

#include <cstddef>
#include <vector>

namespace zentrel {

// Every node under `root` once, children before their parents and left before right, from an
// explicit stack: trees a million levels deep are walked without recursing once per level.
// `children(node)` gives an object with `at[]` (node pointers) and `count`. `enter(node)` is
// called for the root and for every edge reached, and says whether the node is new; it may throw,
// which stops the walk before that node's children are reached. `leave(node)` runs once per new
// node, after all its children have left.
template <class Node, class Children, class Enter, class Leave>
void walk_post_order(const Node& root, Children&& children, Enter&& enter, Leave&& leave) {
    if (!enter(root)) return;
    struct Frame {
        const Node* node;
        int next;
    };
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto kids = children(*top.node);
        if (top.next < kids.count) {
            const Node* child = kids.at[top.next++];
            if (enter(*child)) stack.push_back({child, 0});
            continue;
        }
        const Node* done = top.node;
        stack.pop_back();
        leave(*done);
    }
}

}  // namespace zentrel
