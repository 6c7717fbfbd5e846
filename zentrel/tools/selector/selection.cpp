/*
 * Evaluates boolean selection trees over a mesh's element blocks, giving a sorted index set per
 * element type, and writes those trees in an indented textual form. Leaves (types, dimensions,
 * listed ids, groups, families, fields, centroids, nodes) either filter a given input set or, when
 * the input is absent, scan every element without first listing them. `evaluate` walks a tree with
 * an explicit stack of frames: an "and" feeds the result of its cheaper operand into the other as
 * that operand's input, an "or" may run its left operand on a worker thread with part of the
 * thread budget, and a node with several parents has its result kept per input by SharedResults.
 * The destructor of Selection detaches sole-owned children into a vector instead of releasing them
 * through nested calls, and the text writer queues children and closing parts with TextSteps.
 */
#include "zentrel/tools/selector/selection.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/dag_walk.hpp"
#include "zentrel/tools/overloaded.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

namespace {

// The enum's value is the index into the four names, so it must be 0 to 3.
std::string_view dimension_name(Dimension d) {
    static constexpr std::string_view names[] = {"D0", "D1", "D2", "D3"};
    return names[static_cast<std::size_t>(d)];
}

// ---- element and group leaves ----------------------------------------------------------------

// The input of an evaluation: a set of ids, or (absent) every element of the mesh, which the
// leaves that can do so never list.
using Input = std::optional<ElementIdsSet>;

// iota yields 0..n-1 in ascending order, which is what from_sorted takes; for example, n = 3 gives
// {0, 1, 2} and n = 0 gives an empty set.
IndexSet every_index(std::size_t n) {
    std::vector<std::uint64_t> all(n);
    std::iota(all.begin(), all.end(), std::uint64_t{0});
    return IndexSet::from_sorted(std::move(all));
}

// With no input, every block whose type passes gets all of its indices, and an empty block still
// gets an empty entry. With an input, failing types are erased in place and the kept sets are
// returned unchanged, so their indices are not checked against the block length here.
template <class Keep>
ElementIdsSet keep_types(const UMeshBase& mesh, Input ids, Keep keep) {
    if (!ids) {
        ElementIdsSet out;
        for (const auto& [t, block] : mesh.element_blocks)
            if (keep(t)) out.sets.emplace(t, every_index(block.len()));
        return out;
    }
    // erase returns the following iterator, so the loop advances on both branches.
    for (auto it = ids->sets.begin(); it != ids->sets.end();)
        it = keep(it->first) ? std::next(it) : ids->sets.erase(it);
    return std::move(*ids);
}

// The listed ids that the mesh has: absent types and indices beyond a block are dropped, and so
// is a type left without ids (as intersecting with every element would).
ElementIdsSet listed_in_mesh(const UMeshBase& mesh, const ElementIds& listed) {
    ElementIdsSet out;
    for (const auto& [t, list] : listed.ids) {
        const ElementBlockBase* block = mesh.find_block(t);
        if (!block || list.empty()) continue;
        IndexSet set = IndexSet::from_values(list);
        auto v = set.values();
        auto end = std::lower_bound(v.begin(), v.end(), static_cast<std::uint64_t>(block->len()));
        // The set is rebuilt only when at least one value is at or past the block length.
        if (end != v.end()) set = IndexSet::from_sorted(std::vector<std::uint64_t>(v.begin(), end));
        if (!set.empty()) out.sets.emplace(t, std::move(set));
    }
    return out;
}

// Types and Dimensions keep or drop whole types, while InIds keeps single indices.
ElementIdsSet select_element(const ElementSelection& s, const UMeshBase& mesh, Input ids) {
    return std::visit(Overloaded{
                          [&](const element_selection::Types& t) {
                              return keep_types(mesh, std::move(ids), [&](ElementType e) {
                                  return std::find(t.types.begin(), t.types.end(), e) != t.types.end();
                              });
                          },
                          [&](const element_selection::InIds& in) {
                              // With no input, every element intersected with the listed ids is
                              // just the listed ids that the mesh has.
                              if (!ids) return listed_in_mesh(mesh, in.ids);
                              // The listed ids are turned into a set and intersected with the
                              // input in place, and the input is then returned.
                              ids->intersection(ElementIdsSet(in.ids));
                              return std::move(*ids);
                          },
                          [&](const element_selection::Dimensions& d) {
                              return keep_types(mesh, std::move(ids), [&](ElementType e) {
                                  return std::find(d.dimensions.begin(), d.dimensions.end(), dimension_of(e)) !=
                                         d.dimensions.end();
                              });
                          },
                      },
                      s);
}

// Passes(family number) of one block; the group leaves reduce to a test on the family.
template <class Passes>
ElementIdsSet filter_by_family(const UMeshBase& mesh, const Input& ids, Passes passes_for_block) {
    // passes_for_block is called once per block and returns a predicate on family numbers, so a
    // group's family list is looked up once per block rather than once per element. Ids are
    // visited in the order the set holds them, which keeps `kept` ascending for from_sorted. A
    // type with no passing id gets no entry.
    ElementIdsSet out;
    auto filter = [&](ElementType t, const ElementBlockBase& block, auto&& for_each_id) {
        auto passes = passes_for_block(block);
        const std::size_t n = block.len();
        const std::span<const std::uint64_t> families = block.families.values();
        std::vector<std::uint64_t> kept;
        for_each_id([&](std::uint64_t i) {
            // An index must fit both the block length and its families list; with no input i is
            // always below n, but a shorter families list still throws here.
            if (i >= n || i >= families.size())
                throw Error("element index " + std::to_string(i) + " is out of bounds for the " +
                            std::string(name_of(t)) + " block of " + std::to_string(n) + " elements");
            if (passes(families[i])) kept.push_back(i);
        });
        if (!kept.empty()) out.sets.emplace(t, IndexSet::from_sorted(std::move(kept)));
    };
    // With no input, the callback counts from 0 to n-1 directly, so no index set is built for the
    // whole block.
    if (!ids) {
        for (const auto& [t, block] : mesh.element_blocks)
            filter(t, block, [n = block.len()](auto&& f) {
                for (std::uint64_t i = 0; i < n; ++i) f(i);
            });
        return out;
    }
    for (const auto& [t, set] : ids->sets) {
        const ElementBlockBase* block = mesh.find_block(t);
        // Unlike keep_types, an input type that the mesh lacks is an error here rather than being
        // dropped.
        if (!block) throw Error("the mesh has no " + std::string(name_of(t)) + " block");
        filter(t, *block, [&set](auto&& f) {
            for (std::uint64_t i : set.values()) f(i);
        });
    }
    return out;
}

// The families a block puts in a group (none when the block lacks the group), as a sorted list.
std::vector<std::uint64_t> group_families(const ElementBlockBase& block, const std::string& name) {
    auto it = block.groups.find(name);
    if (it == block.groups.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// `ids` is only read here, never consumed, because filter_by_family builds a new set.
ElementIdsSet select_group(const GroupSelection& s, const UMeshBase& mesh, const Input& ids) {
    return std::visit(Overloaded{
                          [&](const group_selection::IncludeGroup& g) {
                              return filter_by_family(mesh, ids, [&](const ElementBlockBase& b) {
                                  // The init-capture moves the block's family list into the
                                  // predicate, so the list lives as long as the predicate does.
                                  return [f = group_families(b, g.name)](std::uint64_t fam) {
                                      return std::binary_search(f.begin(), f.end(), fam);
                                  };
                              });
                          },
                          [&](const group_selection::ExcludeGroup& g) {
                              return filter_by_family(mesh, ids, [&](const ElementBlockBase& b) {
                                  return [f = group_families(b, g.name)](std::uint64_t fam) {
                                      return !std::binary_search(f.begin(), f.end(), fam);
                                  };
                              });
                          },
                          [&](const group_selection::IncludeFamily& g) {
                              // The family variants ignore the block and compare each element's
                              // family number with the given one.
                              return filter_by_family(mesh, ids, [&](const ElementBlockBase&) {
                                  return [f = g.family](std::uint64_t fam) { return fam == f; };
                              });
                          },
                          [&](const group_selection::ExcludeFamily& g) {
                              return filter_by_family(mesh, ids, [&](const ElementBlockBase&) {
                                  return [f = g.family](std::uint64_t fam) { return fam != f; };
                              });
                          },
                      },
                      s);
}

// ---- set algebra on sorted index lists ----------------------------------------------------

IndexSet united(const IndexSet& a, const IndexSet& b) {
    // The output is sized for the worst case and then trimmed to what set_union wrote; for
    // example, {1, 3} and {3, 4} give {1, 3, 4}, and the size becomes 3.
    std::vector<std::uint64_t> out(a.size() + b.size());
    auto end = std::set_union(a.values().begin(), a.values().end(), b.values().begin(), b.values().end(), out.begin());
    out.resize(static_cast<std::size_t>(end - out.begin()));
    return IndexSet::from_sorted(std::move(out));
}

// For example, {1, 3} and {3, 4} give {1, 4}, and two equal sets give an empty set.
IndexSet symmetric_difference(const IndexSet& a, const IndexSet& b) {
    std::vector<std::uint64_t> out(a.size() + b.size());
    auto end = std::set_symmetric_difference(a.values().begin(), a.values().end(), b.values().begin(), b.values().end(),
                                             out.begin());
    out.resize(static_cast<std::size_t>(end - out.begin()));
    return IndexSet::from_sorted(std::move(out));
}

// Right's sets folded into left's type by type: a type only one side has keeps its set, the
// others get combine(left's, right's).
ElementIdsSet merged(ElementIdsSet left, ElementIdsSet right, IndexSet (*combine)(const IndexSet&, const IndexSet&)) {
    // Left's entries are moved in, so a type that only left has stays as it was, and right's lone
    // sets are moved across rather than combined.
    for (auto& [t, set] : right.sets) {
        auto it = left.sets.find(t);
        if (it == left.sets.end())
            left.sets.emplace(t, std::move(set));
        else
            it->second = combine(it->second, set);
    }
    return left;
}

// ---- node and centroid leaves ----------------------------------------------------------------

template <class Leaf>
ElementIdsSet select_leaf(const Leaf& leaf, const UMeshBase& mesh, Input ids) {
    // Overload resolution picks the CentroidSelection or NodeSelection versions declared for these
    // leaves; an input goes to the filtering form, and its absence goes to the whole-mesh form.
    if (ids) return select(leaf, mesh, std::move(*ids));
    return select_all(leaf, mesh);
}

// ---- combinators ---------------------------------------------------------------------------

ElementIdsSet xor_of(ElementIdsSet left, ElementIdsSet right) {
    // A type whose two sets are equal keeps an empty entry.
    return merged(std::move(left), std::move(right), symmetric_difference);
}

// `ids` minus the inner selection's result, which saw the whole mesh, not only the input ids.
ElementIdsSet not_of(const UMeshBase& mesh, Input ids, const ElementIdsSet& inner) {
    // With an input, the inner result is subtracted from it in place.
    if (ids) {
        ids->difference(inner);
        return std::move(*ids);
    }
    // With no input, the complement is built block by block. For example, with n = 5 and inner {1,
    // 3}, i = 1 pushes 0 and sets next to 2, i = 3 pushes 2 and sets next to 4, and the tail
    // pushes 4, giving {0, 2, 4}.
    ElementIdsSet out;
    for (const auto& [t, block] : mesh.element_blocks) {
        const std::size_t n = block.len();
        auto it = inner.sets.find(t);
        if (it == inner.sets.end()) {
            // A type the inner result lacks gets every index of its block, even when the block is
            // empty.
            out.sets.emplace(t, every_index(n));
            continue;
        }
        std::vector<std::uint64_t> rest;
        // n - min(n, size) stays at zero instead of wrapping around when the inner set holds more
        // indices than the block has.
        rest.reserve(n - std::min(n, it->second.size()));
        std::uint64_t next = 0;
        for (std::uint64_t i : it->second.values()) {
            // The `next < n` bound means that inner indices at or past the block length add
            // nothing.
            for (; next < i && next < n; ++next) rest.push_back(next);
            next = i + 1;
        }
        for (; next < n; ++next) rest.push_back(next);
        // A type whose complement is empty gets no entry.
        if (!rest.empty()) out.sets.emplace(t, IndexSet::from_sorted(std::move(rest)));
    }
    return out;
}

// evaluate handles combinators before reaching this function, so only leaves arrive here; the last
// branch throws for anything else.
ElementIdsSet select_leaf_node(const Selection& selection, const UMeshBase& mesh, Input ids) {
    return std::visit(
        Overloaded{
            [&](const ElementSelection& s) { return select_element(s, mesh, std::move(ids)); },
            [&](const GroupSelection& s) { return select_group(s, mesh, ids); },
            [&](const FieldSelection& s) { return ids ? select(s, mesh, std::move(*ids)) : select_all(s, mesh); },
            [&](const CentroidSelection& s) { return select_leaf(s, mesh, std::move(ids)); },
            [&](const NodeSelection& s) { return select_leaf(s, mesh, std::move(ids)); },
            [](const auto&) -> ElementIdsSet { throw Error("a combinator is not a leaf"); },
        },
        selection.variant());
}

// An input shared by the operands that read it, instead of one copy per operand held while the
// other runs: null stands for every element of the mesh.
using SharedInput = std::shared_ptr<ElementIdsSet>;

// An absent input becomes null, which evaluate reads as every element of the mesh.
SharedInput share(Input ids) { return ids ? std::make_shared<ElementIdsSet>(std::move(*ids)) : nullptr; }

// The set for a reader that consumes it: moved out when nobody else holds it, else copied.
Input take(SharedInput& ids) {
    // A null pointer stays absent, meaning the whole mesh.
    if (!ids) return std::nullopt;
    Input out;
    // use_count is read without ordering, so the acquire fence makes sure that writes by holders
    // that have since let go, possibly on a worker thread, are seen before the set is moved.
    if (ids.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        out.emplace(std::move(*ids));
    } else {
        out.emplace(*ids);
    }
    // Dropping this frame's hold lets a later reader find itself the last holder and move the set
    // instead of copying it.
    ids.reset();
    return out;
}

// Declared ahead of its definition because OrWorker runs it on its own thread.
ElementIdsSet evaluate(const Selection& root, const UMeshBase& mesh, SharedInput ids, int budget);

// The left operand of an "or" on a thread of its own.
struct OrWorker {
    // result and error are written by the thread and read only after join. The jthread member
    // joins when the worker is destroyed, so a Frame that is dropped during unwinding still waits
    // for its thread.
    std::optional<ElementIdsSet> result;
    std::exception_ptr error;
    std::jthread thread;

    // The lambda captures `this`, so the worker must keep its address while the thread runs, which
    // is why Frame holds it through a unique_ptr. If no thread can be made, the jthread
    // constructor throws system_error, and evaluate catches it.
    void start(const Selection& s, const UMeshBase& mesh, SharedInput input, int budget) {
        thread = std::jthread([this, &s, &mesh, input = std::move(input), budget]() mutable {
            try {
                // Each exception is caught and stored so that it can be rethrown on the evaluating
                // thread after join.
                result.emplace(evaluate(s, mesh, std::move(input), budget));
            } catch (...) {
                error = std::current_exception();
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

// One node being evaluated: its input, the threads it may use, how far it got, and what it
// keeps between its operands.
struct Frame {
    // The evaluation stack holds frames by value, so pushing a frame can move every frame already
    // on it.
    Frame(const Selection& n, SharedInput input, int b) : node(&n), ids(std::move(input)), budget(b) {}
    const Selection* node;
    SharedInput ids;
    int budget;
    // For "and", 0 pushes the first operand and 1 moves on to the second. For the other binary
    // operators, 0 pushes left, 1 stores left and pushes right, 2 combines, and 3 or more means
    // the "or" ran in parallel. For "not", 0 pushes the inner node and 1 complements.
    int phase = 0;
    // The left operand's result is held here while the right operand runs.
    std::optional<ElementIdsSet> left;
    // Set only for an "or" whose left operand runs on a thread.
    std::unique_ptr<OrWorker> worker;
    // A node reached from several parents keeps its result for the next request on the same input.
    const Selection* memo = nullptr;
    // Held so that the input's address, which is part of the cache key, stays valid until the
    // result is kept.
    SharedInput memo_input;
};

// Results of the nodes several parents share, per input (the same shared set, or every element):
// `s = s | s` sixty times is sixty evaluations, not 2^60. An entry goes once as many requests as
// the node has parents have had it, or with the evaluation.
class SharedResults {
public:
    // The visit lambda counts each arrival at a node and returns true only on the first arrival,
    // so a node reached from two parents ends with a count of 2. The root arrives once, and any
    // node counted below 2 is dropped from the map.
    explicit SharedResults(const Selection& root) {
        walk_post_order(
            root, [](const Selection& s) { return s.children(); },
            [&](const Selection& s) { return parents_[&s]++ == 0; }, [](const Selection&) {});
        std::erase_if(parents_, [](const auto& p) { return p.second < 2; });
    }
    bool shared(const Selection& s) const { return parents_.contains(&s); }
    // The kept result of `s` on `input`, if any, into `out`.
    bool find(const Selection& s, const SharedInput& input, ElementIdsSet& out) {
        // The input is keyed by its pointer, and null (every element) is a valid key. The last
        // expected request moves the result out and erases the entry, which also releases the
        // input it held.
        auto it = kept_.find(Key{&s, input.get()});
        if (it == kept_.end()) return false;
        if (--it->second.requests == 0) {
            out = std::move(it->second.result);
            kept_.erase(it);
        } else {
            out = it->second.result;
        }
        return true;
    }
    void keep(const Selection& s, SharedInput input, const ElementIdsSet& result) {
        const Key key{&s, input.get()};
        // The request that caused the evaluation has already used the result, so the count is one
        // less than the number of parents; a node with two parents is kept for one more request.
        // parents_.at throws for a node that is not shared, but only memo frames call this
        // function.
        kept_.insert_or_assign(key, Kept{std::move(input), result, parents_.at(&s) - 1});
    }

private:
    // The input is held by the entry, so its address names it for as long as the entry lives.
    using Key = std::pair<const Selection*, const ElementIdsSet*>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            // The two pointer hashes are mixed by a multiply and an add, so swapping the node and
            // the input gives a different hash.
            return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
        }
    };
    struct Kept {
        SharedInput input;
        ElementIdsSet result;
        std::size_t requests;
    };
    std::unordered_map<const Selection*, std::size_t> parents_;
    std::unordered_map<Key, Kept, KeyHash> kept_;
};

// The tree from an explicit stack: a node pushes the operand to evaluate next and reads its
// result from `result` when it is back on top. Every failure leaves the loop; the "or" nodes
// still on the stack then join their left threads, innermost first, and a left operand's failure
// is the one reported, as when both operands of an "or" fail.
ElementIdsSet evaluate(const Selection& root, const UMeshBase& mesh, SharedInput ids, int budget) {
    // The stack is a vector, so a push can reallocate it and leave `f` dangling; every path that
    // pushes therefore continues at once and takes stack.back() again.
    std::vector<Frame> stack;
    stack.emplace_back(root, std::move(ids), budget);
    ElementIdsSet result;
    SharedResults shared(root);
    // Evaluates `node` next, or gives its kept result at once.
    auto push = [&](const Selection& node, SharedInput input, int b) {
        if (!shared.shared(node)) {
            stack.emplace_back(node, std::move(input), b);
        } else if (!shared.find(node, input, result)) {
            stack.emplace_back(node, input, b);
            stack.back().memo = &node;
            stack.back().memo_input = std::move(input);
        }
    };
    // The frame is read before pop_back, because the memo and the key input live in the frame.
    auto pop = [&] {
        if (const Frame& f = stack.back(); f.memo) shared.keep(*f.memo, f.memo_input, result);
        stack.pop_back();
    };
    try {
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (const auto* e = std::get_if<BinarayExpr>(&f.node->variant())) {
                if (e->op == BooleanOp::And) {
                    // The cheaper operand filters first; on a tie the right one does. The second
                    // then takes this frame's place.
                    const bool left_first = e->left->cost_class() < e->right->cost_class();
                    const Selection& first = left_first ? *e->left : *e->right;
                    const Selection& second = left_first ? *e->right : *e->left;
                    if (f.phase++ == 0) {
                        // The first operand takes over the "and" node's input.
                        push(first, std::move(f.ids), f.budget);
                    } else {
                        // The frame's memo, if any, still names the "and" node and its original
                        // input, so what gets kept is the result of the second operand, which is
                        // the "and" node's own result.
                        f.node = &second;
                        // The first operand's result becomes the input of the second, so the
                        // second only tests what the first let through, and no combining step is
                        // needed.
                        f.ids = std::make_shared<ElementIdsSet>(std::move(result));
                        f.phase = 0;
                    }
                    continue;
                }
                // Only an "or" splits, and only with at least two threads to spend; xor and diff
                // always run their operands one after the other.
                if (e->op == BooleanOp::Or && f.phase == 0 && f.budget > 1) {
                    // Both at once, each on its own copy of the input; the cores are shared out
                    // between the two sides.
                    f.phase = 3;
                    auto worker = std::make_unique<OrWorker>();
                    try {
                        // The left side gets the larger half: a budget of 5 gives 3 to the left
                        // and 2 to the right, and a budget of 2 gives 1 each. The worker's
                        // evaluate has its own stack and SharedResults, so no kept result crosses
                        // between the two sides.
                        worker->start(*e->left, mesh, f.ids, (f.budget + 1) / 2);
                        f.worker = std::move(worker);
                        const int right_budget = f.budget / 2;
                        push(*e->right, std::move(f.ids), right_budget);
                        continue;
                    } catch (const std::system_error&) {
                        // No thread to be had: the operands run one after the other.
                        f.phase = 0;
                        // With a budget of 1, the operands below this node never try to start
                        // threads either.
                        f.budget = 1;
                    }
                }
                switch (f.phase++) {
                    // The input is copied into the left operand's frame, because the right operand
                    // still needs it.
                    case 0: push(*e->left, f.ids, f.budget); continue;
                    case 1:
                        f.left = std::move(result);
                        push(*e->right, std::move(f.ids), f.budget);
                        continue;
                    case 2: break;  // one after the other: both done, the right one's result in `result`
                    default:
                        // The right operand ran here while the left one ran on the worker.
                        f.worker->join();
                        // The rethrown error goes to the handler below, where this worker's thread
                        // is no longer joinable and join is skipped.
                        if (f.worker->error) std::rethrow_exception(f.worker->error);
                        f.left = std::move(f.worker->result);
                        break;
                }
                ElementIdsSet left = std::move(*f.left);
                switch (e->op) {
                    case BooleanOp::Or: result = merged(std::move(left), std::move(result), united); break;
                    case BooleanOp::Xor: result = xor_of(std::move(left), std::move(result)); break;
                    case BooleanOp::Diff:
                        // Diff keeps the left operand's ids that the right operand did not select.
                        left.difference(result);
                        result = std::move(left);
                        break;
                    case BooleanOp::And: break;
                }
                pop();
                continue;
            }
            // The inner node always sees the whole mesh through a null input, whatever the input
            // of this node is, and not_of then applies this node's own input.
            if (const auto* n = std::get_if<NotExpr>(&f.node->variant())) {
                if (f.phase++ == 0) {
                    push(*n->inner, nullptr, f.budget);
                    continue;
                }
                result = not_of(mesh, take(f.ids), result);
                pop();
                continue;
            }
            {
                // The limit lives only while the leaf is being evaluated, so this frame's budget
                // applies to that leaf alone.
                ThreadLimit limit(f.budget);
                result = select_leaf_node(*f.node, mesh, take(f.ids));
            }
            pop();
        }
    } catch (...) {
        // Joining every worker that is still running collects their errors before anything is
        // rethrown. The stack is walked innermost first and each worker error overwrites the
        // current one, so the outermost failing worker's error is the one that wins.
        std::exception_ptr error = std::current_exception();
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (it->worker) {
                it->worker->join();
                if (it->worker->error) error = it->worker->error;
            }
        std::rethrow_exception(error);
    }
    return result;
}

ElementIdsSet eval(const Selection& selection, const UMeshBase& mesh, Input ids) {
    // thread_budget() supplies the starting number of threads, which "or" nodes split between
    // their two sides.
    return evaluate(selection, mesh, share(std::move(ids)), thread_budget());
}

// ---- textual form ----------------------------------------------------------------------------

void write_element_ids(TreeText& out, const ElementIds& ids) {
    // Writes ElementIds as a tuple holding a map from type name to a list of indices; every member
    // and list item is closed with end_member.
    out.begin_tuple("ElementIds");
    out.tuple_member();
    out.begin_map();
    for (const auto& [t, list] : ids.ids) {
        out.member(name_of(t));
        out.begin_list();
        for (std::uint64_t i : list) {
            out.list_item();
            out.number(i);
            out.end_member();
        }
        out.end_list();
        out.end_member();
    }
    out.end_map();
    out.end_member();
    out.end_tuple();
}

// Name( <one unnamed member written by `member`> )
template <class F>
void write_tuple1(TreeText& out, std::string_view name, F&& member) {
    // Every member opened with tuple_member is closed with end_member before the tuple ends, so
    // TreeText's nesting stays balanced.
    out.begin_tuple(name);
    out.tuple_member();
    member();
    out.end_member();
    out.end_tuple();
}

template <class T, class F>
void write_list(TreeText& out, const std::vector<T>& items, F&& item) {
    out.begin_list();
    for (const T& x : items) {
        out.list_item();
        item(x);
        out.end_member();
    }
    out.end_list();
}

// Writes the alternative's name as a tuple around its payload: type names, an ElementIds map, or
// dimension names.
void write_payload(TreeText& out, const ElementSelection& s) {
    std::visit(Overloaded{
                   [&](const element_selection::Types& t) {
                       write_tuple1(out, "Types",
                                    [&] { write_list(out, t.types, [&](ElementType e) { out.text(name_of(e)); }); });
                   },
                   [&](const element_selection::InIds& in) {
                       write_tuple1(out, "InIds", [&] { write_element_ids(out, in.ids); });
                   },
                   [&](const element_selection::Dimensions& d) {
                       write_tuple1(out, "Dimensions", [&] {
                           write_list(out, d.dimensions, [&](Dimension x) { out.text(dimension_name(x)); });
                       });
                   },
               },
               s);
}

// Group names are written quoted, and family numbers are written as plain numbers.
void write_payload(TreeText& out, const GroupSelection& s) {
    std::visit(Overloaded{
                   [&](const group_selection::IncludeGroup& g) {
                       write_tuple1(out, "IncludeGroup", [&] { out.quoted(g.name); });
                   },
                   [&](const group_selection::ExcludeGroup& g) {
                       write_tuple1(out, "ExcludeGroup", [&] { out.quoted(g.name); });
                   },
                   [&](const group_selection::IncludeFamily& g) {
                       write_tuple1(out, "IncludeFamily", [&] { out.number(g.family); });
                   },
                   [&](const group_selection::ExcludeFamily& g) {
                       write_tuple1(out, "ExcludeFamily", [&] { out.number(g.family); });
                   },
               },
               s);
}

}  // namespace

std::string_view name_of(BooleanOp op) {
    switch (op) {
        case BooleanOp::And: return "And";
        case BooleanOp::Or: return "Or";
        case BooleanOp::Xor: return "Xor";
        case BooleanOp::Diff: return "Diff";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// The operands are held through shared pointers to const, so one node can be the child of several
// parents; SharedResults and the destructor both allow for this.
Selection Selection::binary(BooleanOp op, Selection left, Selection right) {
    return Selection(BinarayExpr{op, std::make_shared<const Selection>(std::move(left)),
                                 std::make_shared<const Selection>(std::move(right))});
}

Selection Selection::listed(ElementIds ids) {
    // Index 1 is the alternative of ElementSelection that takes InIds.
    return Selection(ElementSelection(std::in_place_index<1>, element_selection::InIds{std::move(ids)}));
}

Selection Selection::negation(Selection inner) {
    return Selection(NotExpr{std::make_shared<const Selection>(std::move(inner))});
}

// The operators build tree nodes, so (a | b) - c becomes Diff(Or(a, b), c), and ~a becomes a
// negation.
Selection operator&(Selection a, Selection b) { return Selection::binary(BooleanOp::And, std::move(a), std::move(b)); }
Selection operator|(Selection a, Selection b) { return Selection::binary(BooleanOp::Or, std::move(a), std::move(b)); }
Selection operator^(Selection a, Selection b) { return Selection::binary(BooleanOp::Xor, std::move(a), std::move(b)); }
Selection operator-(Selection a, Selection b) { return Selection::binary(BooleanOp::Diff, std::move(a), std::move(b)); }
Selection operator~(Selection a) { return Selection::negation(std::move(a)); }

// The class depends only on the variant index. It is used only to order the operands of "and",
// where the cheaper kind runs first.
int Selection::cost_class() const {
    switch (v_.index()) {
        case 0:
        case 1: return 0;  // element, group
        case 2:
        case 3:
        case 4: return 1;   // field, centroid, node
        default: return 2;  // combinators
    }
}

// Children holds up to two pointers and a count; leaves return a count of 0.
Selection::Children Selection::children() const {
    if (const auto* e = std::get_if<BinarayExpr>(&v_)) return Children{{e->left.get(), e->right.get()}, 2};
    if (const auto* n = std::get_if<NotExpr>(&v_)) return Children{{n->inner.get(), nullptr}, 1};
    return Children{};
}

// Only children whose handle has a use_count of 1 are moved out, and shared children are left to
// their other holders.
Selection::~Selection() {
    auto take_sole = [](Variant& v, std::vector<SelectionHandle>& out) {
        auto take = [&out](SelectionHandle& h) {
            if (h && h.use_count() == 1) out.push_back(std::move(h));
        };
        if (auto* e = std::get_if<BinarayExpr>(&v)) {
            take(e->left);
            take(e->right);
        } else if (auto* n = std::get_if<NotExpr>(&v)) {
            take(n->inner);
        }
    };
    std::vector<SelectionHandle> pending;
    take_sole(v_, pending);
    // Each handle taken from the vector has its own sole-owned children moved into the vector
    // first, and is then destroyed at the end of the pass. That nested destructor finds no
    // children left, so a deep chain such as many nested negations is freed one level at a time.
    while (!pending.empty()) {
        SelectionHandle h = std::move(pending.back());
        pending.pop_back();
        // The last holder: its sub-selections are moved out before it goes, so no release recurses.
        std::atomic_thread_fence(std::memory_order_acquire);
        take_sole(h->v_, pending);
    }
}

// Leaves are written at once. Combinators write only their opening now and hand the left operand,
// the separator, the right operand and the closing to steps.then, and each child's own text_steps
// runs when its step does.
void Selection::text_steps(TreeText& out, TextSteps& steps) const {
    auto sub = [&out](const SelectionHandle& s) {
        // The step holds a raw node pointer, so the tree must outlive the run of the steps.
        return [&out, node = s.get()](TextSteps& t) { node->text_steps(out, t); };
    };
    std::visit(
        Overloaded{
            [&](const ElementSelection& s) { write_tuple1(out, "ElementSelection", [&] { write_payload(out, s); }); },
            [&](const GroupSelection& s) { write_tuple1(out, "GroupSelection", [&] { write_payload(out, s); }); },
            [&](const FieldSelection& s) { write_tuple1(out, "FieldSelection", [&] { zentrel::write_text(out, s); }); },
            [&](const CentroidSelection& s) {
                write_tuple1(out, "CentroidSelection", [&] { zentrel::write_text(out, s); });
            },
            [&](const NodeSelection& s) { write_tuple1(out, "NodeSelection", [&] { zentrel::write_text(out, s); }); },
            [&](const BinarayExpr& e) {
                // A binary node is written as a tuple wrapping a struct named the same, with the
                // members operator, left and right.
                out.begin_tuple("BinarayExpr");
                out.tuple_member();
                out.begin_struct("BinarayExpr");
                out.member("operator");
                out.text(name_of(e.op));
                out.end_member();
                out.member("left");
                steps.then(sub(e.left));
                steps.then([&out](TextSteps&) {
                    out.end_member();
                    out.member("right");
                });
                steps.then(sub(e.right));
                steps.then([&out](TextSteps&) {
                    out.end_member();
                    out.end_struct();
                    out.end_member();
                    out.end_tuple();
                });
            },
            [&](const NotExpr& e) {
                out.begin_tuple("NotExpr");
                out.tuple_member();
                // A negation is written as a tuple inside a tuple, both named NotExpr.
                out.begin_tuple("NotExpr");
                out.tuple_member();
                steps.then(sub(e.inner));
                steps.then([&out](TextSteps&) {
                    out.end_member();
                    out.end_tuple();
                    out.end_member();
                    out.end_tuple();
                });
            },
        },
        v_);
}

void Selection::write_text(TreeText& out) const {
    // Drives the steps that text_steps queues, starting from this node.
    TextSteps::run([this, &out](TextSteps& s) { text_steps(out, s); });
}

// A post-order pass, in which try_emplace succeeds only on the first arrival, so each node's
// extent is computed once even when several parents share it, and every parent still adds it.
// `expressions` memoizes field expression trees in the same way.
TreeExtent tree_extent(const Selection& root) {
    std::unordered_map<const Selection*, TreeExtent> extent;
    std::unordered_map<const FieldExpr*, TreeExtent> expressions;
    walk_post_order(
        root, [](const Selection& s) { return s.children(); },
        [&](const Selection& s) { return extent.try_emplace(&s).second; },
        [&](const Selection& s) {
            TreeExtent x;
            // Each field selection alternative has the expression trees `first` and `second`, and
            // both count toward the node's extent.
            if (const auto* f = std::get_if<FieldSelection>(&s.variant()))
                std::visit(
                    [&](const auto& c) {
                        x.add_child(tree_extent(*c.first, expressions));
                        x.add_child(tree_extent(*c.second, expressions));
                    },
                    *f);
            const Selection::Children kids = s.children();
            for (int i = 0; i < kids.count; ++i) x.add_child(extent.at(kids.at[i]));
            x.close();
            // Overwrites the empty placeholder that try_emplace inserted when the node was first
            // reached.
            extent[&s] = x;
        });
    return extent.at(&root);
}

std::string Selection::to_string() const {
    // The depth and node count are checked before any text is built.
    const TreeExtent x = tree_extent(*this);
    TreeText::check_extent(x.depth, x.nodes);
    TreeText t;
    write_text(t);
    return std::move(t).take();
}

ElementIdsSet select(const BinarayExpr& e, const UMeshBase& mesh, ElementIdsSet ids) {
    // Wraps a copy of the expression in a Selection; the copy holds the same operand handles.
    return eval(Selection(e), mesh, std::move(ids));
}

ElementIdsSet select(const Selection& selection, const UMeshBase& mesh, ElementIdsSet ids) {
    return eval(selection, mesh, std::move(ids));
}

ElementIdsSet select_all(const Selection& selection, const UMeshBase& mesh) {
    return eval(selection, mesh, std::nullopt);
}

// Every index of every block, with an empty set for an empty block.
ElementIdsSet all_element_ids(const UMeshBase& mesh) {
    ElementIdsSet out;
    for (const auto& [t, block] : mesh.element_blocks) out.sets.emplace(t, every_index(block.len()));
    return out;
}

// Evaluates on the whole mesh and turns the per-type sets into an ElementIds.
ElementIds select_ids(const UMeshBase& mesh, Selection selection) { return ElementIds(select_all(selection, mesh)); }

}  // namespace zentrel
