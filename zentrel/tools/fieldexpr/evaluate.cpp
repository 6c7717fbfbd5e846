#include "zentrel/tools/fieldexpr/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/field_arith.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/dag_walk.hpp"
#include "zentrel/tools/overloaded.hpp"

namespace zentrel {

namespace {

[[noreturn]] void not_yet_implemented() { throw Error("not yet implemented"); }

Dimension resolve_dimension(const UMeshBase& mesh, std::optional<Dimension> dim) {
    if (dim) return *dim;
    auto top = mesh.max_element_type();
    if (!top)
        throw Error(
            "Cannot evaluate a field expression on a mesh without blocks: there is no dimension to evaluate at");
    return dimension_of(*top);
}

FieldBase lookup_field(const UMeshBase& mesh, const std::string& name, Dimension dim) {
    auto f = mesh.field(name, dim);
    if (!f)
        throw Error("The field \"" + name + "\" is not defined on every block of dimension " +
                    std::to_string(to_uint(dim)));
    return std::move(*f);
}

FieldBase constant_field(const UMeshBase& mesh, const ArrayF64& value, Dimension dim) {
    FieldBase::Map map;
    for (const auto& [t, b] : mesh.element_blocks)
        if (dimension_of(t) == dim) map.emplace_hint(map.end(), t, value);
    return FieldBase::new_(std::move(map));
}

double apply(UnaryOp op, double x) {
    switch (op) {
        case UnaryOp::Sin: return std::sin(x);
        case UnaryOp::Sqrt: return std::sqrt(x);
        case UnaryOp::Square: return x * x;
        case UnaryOp::Cos: return std::cos(x);
        case UnaryOp::Exp: return std::exp(x);
        case UnaryOp::Ln: return std::log(x);
        case UnaryOp::Log10: return std::log10(x);
        case UnaryOp::Abs: return std::fabs(x);
        case UnaryOp::Tan: return std::tan(x);
    }
    return x;
}

// One loop per function, so that each is a tight loop over memory.
template <class F>
void unary_loop(const double* x, double* z, std::size_t n, F f) {
    for (std::size_t i = 0; i < n; ++i) z[i] = f(x[i]);
}

void apply_unary(UnaryOp op, const double* x, double* z, std::size_t n) {
    switch (op) {
        case UnaryOp::Sin: return unary_loop(x, z, n, [](double v) { return std::sin(v); });
        case UnaryOp::Sqrt: return unary_loop(x, z, n, [](double v) { return std::sqrt(v); });
        case UnaryOp::Square: return unary_loop(x, z, n, [](double v) { return v * v; });
        case UnaryOp::Cos: return unary_loop(x, z, n, [](double v) { return std::cos(v); });
        case UnaryOp::Exp: return unary_loop(x, z, n, [](double v) { return std::exp(v); });
        case UnaryOp::Ln: return unary_loop(x, z, n, [](double v) { return std::log(v); });
        case UnaryOp::Log10: return unary_loop(x, z, n, [](double v) { return std::log10(v); });
        case UnaryOp::Abs: return unary_loop(x, z, n, [](double v) { return std::fabs(v); });
        case UnaryOp::Tan: return unary_loop(x, z, n, [](double v) { return std::tan(v); });
    }
}

// A chunk operand: `step` 1 walks values, 0 repeats one value.
struct Src {
    const double* p;
    std::size_t step;
};

template <class Op>
void binary_loop(Src a, Src b, double* z, std::size_t n, Op op) {
    if (a.step && b.step) {
        for (std::size_t i = 0; i < n; ++i) z[i] = op(a.p[i], b.p[i]);
    } else if (a.step) {
        const double y = *b.p;
        for (std::size_t i = 0; i < n; ++i) z[i] = op(a.p[i], y);
    } else if (b.step) {
        const double x = *a.p;
        for (std::size_t i = 0; i < n; ++i) z[i] = op(x, b.p[i]);
    } else {
        std::fill_n(z, n, op(*a.p, *b.p));
    }
}

void apply_binary(BinaryOp op, Src a, Src b, double* z, std::size_t n) {
    switch (op) {
        case BinaryOp::Add: return binary_loop(a, b, z, n, [](double x, double y) { return x + y; });
        case BinaryOp::Mul: return binary_loop(a, b, z, n, [](double x, double y) { return x * y; });
        case BinaryOp::Sub: return binary_loop(a, b, z, n, [](double x, double y) { return x - y; });
        case BinaryOp::Div: return binary_loop(a, b, z, n, [](double x, double y) { return x / y; });
        case BinaryOp::Pow: return binary_loop(a, b, z, n, [](double x, double y) { return std::pow(x, y); });
    }
}

[[noreturn]] void reserved() { not_yet_implemented(); }

// Reserved variants fail where a walk reaches them, before their operands.
bool is_reserved(const FieldExpr& e) {
    return std::visit(Overloaded{
                          [](const expr::Centroids&) { return true; },
                          [](const expr::X&) { return true; },
                          [](const expr::Y&) { return true; },
                          [](const expr::Z&) { return true; },
                          [](const expr::Index&) { return true; },
                          [](const auto&) { return false; },
                      },
                      e.variant());
}

FieldExpr::Children children_of(const FieldExpr& e) { return e.children(); }

// ---- Stepwise: the field arithmetic applied node by node ---------------------------------------

FieldBase stepwise(const FieldExpr& root, const UMeshBase& mesh, Dimension dim) {
    // Parents still to read each node's value: a value is dropped after its last reader.
    std::unordered_map<const FieldExpr*, std::size_t> readers;
    walk_post_order(
        root, children_of, [&](const FieldExpr& e) { return readers[&e]++ == 0; }, [](const auto&) {});
    std::unordered_map<const FieldExpr*, FieldBase> values;
    auto take = [&](const FieldExprHandle& h) {
        auto it = values.find(h.get());
        if (--readers[h.get()] > 0) return it->second;
        FieldBase v = std::move(it->second);
        values.erase(it);
        return v;
    };
    std::unordered_set<const FieldExpr*> seen;
    walk_post_order(
        root, children_of,
        [&](const FieldExpr& e) {
            if (!seen.insert(&e).second) return false;
            if (is_reserved(e)) reserved();
            return true;
        },
        [&](const FieldExpr& e) {
            FieldBase v =
                std::visit(Overloaded{
                               [&](const expr::Array& a) { return constant_field(mesh, a.value, dim); },
                               [&](const expr::Field& f) { return lookup_field(mesh, f.name, dim); },
                               [&](const expr::BinarayExpr& b) {
                                   FieldBase l = take(b.left);
                                   FieldBase r = take(b.right);
                                   switch (b.op) {
                                       case BinaryOp::Add: return l + r;
                                       case BinaryOp::Mul: return l * r;
                                       case BinaryOp::Sub: return l - r;
                                       case BinaryOp::Div: return l / r;
                                       case BinaryOp::Pow:
                                           return map_zip(l, r, [](double x, double y) { return std::pow(x, y); });
                                   }
                                   not_yet_implemented();
                               },
                               [&](const expr::UnaryExpr& u) {
                                   UnaryOp op = u.op;
                                   return mapv(take(u.expr), [op](double x) { return apply(op, x); });
                               },
                               [](const auto&) -> FieldBase { reserved(); },
                           },
                           e.variant());
            values.emplace(&e, std::move(v));
        });
    return std::move(values.at(&root));
}

// ---- Fused: shapes first, then one chunked pass per block --------------------------------------

// Per node and target type: the result shape, and the values of leaves. Nodes are numbered in
// the order the walk leaves them (children first, so a node's number is above its children's),
// shapes kept once each; the passes after this one work on numbers, not on the tree.
class Analysis {
public:
    Analysis(const UMeshBase& mesh, Dimension dim) : mesh_(mesh), dim_(dim) {}

    // Resolves leaves and shapes in the order the stepwise evaluation meets them, so that the
    // first failure, and its message, is the same.
    void run(const FieldExpr& root) {
        std::unordered_map<const FieldExpr*, std::uint32_t> id;
        walk_post_order(
            root, children_of,
            [&](const FieldExpr& e) {
                if (!id.try_emplace(&e, kUnfinished).second) return false;
                if (is_reserved(e)) reserved();
                return true;
            },
            [&](const FieldExpr& e) {
                const auto n = static_cast<std::uint32_t>(node_.size());
                const FieldExpr::Children c = e.children();
                Kids k{{0, 0}, static_cast<std::uint8_t>(c.count)};
                for (int i = 0; i < c.count; ++i) k.at[i] = id.at(c.at[i]);
                kids_.push_back(k);
                node_.push_back(&e);
                finish(e, k);
                id[&e] = n;
            });
    }

    struct Kids {
        std::uint32_t at[2];
        std::uint8_t count;
    };

    std::size_t size() const { return node_.size(); }
    std::uint32_t root() const { return static_cast<std::uint32_t>(node_.size() - 1); }
    std::size_t types() const { return types_.size(); }
    ElementType type(std::size_t k) const { return types_[k]; }
    const FieldExpr& node(std::uint32_t n) const { return *node_[n]; }
    const Kids& kids(std::uint32_t n) const { return kids_[n]; }
    bool is_leaf(std::uint32_t n) const { return leaf_of_[n] >= 0; }
    const ArrayF64& leaf(std::uint32_t n, std::size_t k) const {
        return leaves_[static_cast<std::size_t>(leaf_of_[n]) * types_.size() + k];
    }
    std::uint32_t shape_id(std::uint32_t n, std::size_t k) const { return shape_of_[n * types_.size() + k]; }
    const Shape& shape(std::uint32_t n, std::size_t k) const { return shapes_[shape_id(n, k)]; }

private:
    static constexpr std::uint32_t kUnfinished = UINT32_MAX;

    std::uint32_t intern(Shape shape) {
        auto [it, fresh] = shape_ids_.try_emplace(std::move(shape), static_cast<std::uint32_t>(shapes_.size()));
        if (fresh) shapes_.push_back(it->first);
        return it->second;
    }

    void add_leaf(FieldBase f) {
        // Every leaf resolves to the blocks of the one dimension: the first fixes the types.
        if (types_.empty())
            for (const auto& [t, a] : f.map()) types_.push_back(t);
        leaf_of_.push_back(static_cast<std::int64_t>(leaves_.size() / types_.size()));
        for (auto& [t, a] : f.map()) {
            shape_of_.push_back(intern(a.shape()));
            leaves_.push_back(a);
        }
    }

    // The broadcast of two interned shapes; equal shapes and a shape without axes need no new one.
    std::uint32_t broadcast(std::uint32_t a, std::uint32_t b) {
        if (a == b || shapes_[b].empty()) return a;
        if (shapes_[a].empty()) return b;
        return intern(broadcast_shapes(shapes_[a], shapes_[b]));
    }

    void finish(const FieldExpr& e, const Kids& k) {
        std::visit(Overloaded{
                       [&](const expr::Array& a) { add_leaf(constant_field(mesh_, a.value, dim_)); },
                       [&](const expr::Field& f) { add_leaf(lookup_field(mesh_, f.name, dim_)); },
                       [&](const expr::BinarayExpr&) {
                           leaf_of_.push_back(-1);
                           for (std::size_t t = 0; t < types_.size(); ++t)
                               shape_of_.push_back(broadcast(shape_id(k.at[0], t), shape_id(k.at[1], t)));
                       },
                       [&](const expr::UnaryExpr&) {
                           leaf_of_.push_back(-1);
                           for (std::size_t t = 0; t < types_.size(); ++t) shape_of_.push_back(shape_id(k.at[0], t));
                       },
                       [](const auto&) { reserved(); },
                   },
                   e.variant());
    }

    const UMeshBase& mesh_;
    Dimension dim_;
    std::vector<ElementType> types_;
    std::vector<const FieldExpr*> node_;
    std::vector<Kids> kids_;
    std::vector<std::int64_t> leaf_of_;    // per node: leaf number, -1 for inner nodes
    std::vector<ArrayF64> leaves_;         // per leaf and type
    std::vector<std::uint32_t> shape_of_;  // per node and type
    std::vector<Shape> shapes_;
    std::map<Shape, std::uint32_t> shape_ids_;
};

constexpr std::size_t kChunk = 1024;

// Value source of the chunked pass for a node that is not computed chunk by chunk.
struct Input {
    // Direct: the block result's shape. Repeat: one value. Periodic: a trailing part of the
    // result's shape, so value i is values[i % period]: `buffer` holds the pattern repeated past
    // one chunk, and a chunk reads it from start % period. Gather: any other broadcast.
    enum Kind { Direct, Repeat, Periodic, Gather } kind;
    ArrayF64 values;
    Shape shape;                       // Gather: the block result shape
    std::vector<std::size_t> strides;  // Gather: per result axis, 0 where stretched
    std::vector<double> buffer;        // Periodic: the pattern
    std::size_t period = 0;

    // The values [start, start + n) of a Gather input, into out; `index` is scratch.
    void gather(std::size_t start, std::size_t n, double* out, std::vector<std::size_t>& index) const {
        const std::size_t nd = shape.size();
        std::size_t rest = start, offset = 0;
        for (std::size_t a = nd; a-- > 0;) {
            index[a] = rest % shape[a];
            rest /= shape[a];
            offset += index[a] * strides[a];
        }
        const double* v = values.data();
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = v[offset];
            for (std::size_t a = nd; a-- > 0;) {
                offset += strides[a];
                if (++index[a] < shape[a]) break;
                offset -= strides[a] * shape[a];
                index[a] = 0;
            }
        }
    }
};

// Number of values of `leaf` when, leading length-1 axes aside, it is the trailing part of
// `shape`; 0 otherwise.
std::size_t trailing_period(const Shape& leaf, const Shape& shape) {
    std::size_t first = 0;
    while (first < leaf.size() && leaf[first] == 1) ++first;
    const std::size_t n = leaf.size() - first;
    if (n > shape.size() || !std::equal(leaf.begin() + static_cast<std::ptrdiff_t>(first), leaf.end(),
                                        shape.end() - static_cast<std::ptrdiff_t>(n)))
        return 0;
    std::size_t period = 1;
    for (std::size_t i = first; i < leaf.size(); ++i) period *= leaf[i];
    return period;
}

Input make_input(ArrayF64 values, const Shape& shape) {
    Input in;
    in.values = std::move(values);
    if (in.values.shape() == shape) {
        in.kind = Input::Direct;
    } else if (in.values.size() == 1) {
        in.kind = Input::Repeat;
    } else if (std::size_t period = trailing_period(in.values.shape(), shape); period && period <= 4 * kChunk) {
        in.kind = Input::Periodic;
        in.period = period;
        in.buffer.resize(period + kChunk);
        for (std::size_t i = 0; i < in.buffer.size(); ++i) in.buffer[i] = in.values[i % period];
    } else {
        in.kind = Input::Gather;
        in.shape = shape;
        in.strides = broadcast_strides(in.values.shape(), shape);
    }
    return in;
}

// The steps of one region: the inner nodes of one shape under its root, in post-order. Other
// nodes are inputs. A step's value lives in a register (a chunk buffer) until its last reader has
// run, then the register is reused: a chain a million deep needs two.
struct Program {
    struct Step {
        bool unary;
        std::uint8_t op;
        int a, b;  // operands: >= 0 a register, < 0 input -(i + 1)
        int out;   // a register, or -1: the result
    };
    std::vector<Step> steps;
    std::vector<Input> inputs;
    std::size_t registers = 0;
};

// Per-node scratch of the regions of one type, reused from region to region: a node's entries
// are valid when its stamp is the current region's.
struct Scratch {
    explicit Scratch(std::size_t nodes) : stamp(nodes, 0), readers(nodes), operand(nodes) {}
    std::vector<std::uint32_t> stamp;
    std::vector<std::uint32_t> readers;
    std::vector<int> operand;
    std::uint32_t region = 0;
    std::vector<std::pair<std::uint32_t, int>> stack;  // node, next child
};

// `done` holds the values of the region roots below this one (computed first).
Program compile(std::uint32_t root, std::size_t k, const Analysis& an,
                const std::unordered_map<std::uint32_t, ArrayF64>& done, Scratch& x) {
    const std::uint32_t shape = an.shape_id(root, k);
    const Shape& target = an.shape(root, k);
    auto in_region = [&](std::uint32_t n) { return !an.is_leaf(n) && an.shape_id(n, k) == shape; };

    // The region's nodes in post-order, each once, and how many parents read each.
    const std::uint32_t stamp = ++x.region;
    std::vector<std::uint32_t> order;
    x.stamp[root] = stamp;
    x.readers[root] = 1;
    x.stack.assign(1, {root, 0});
    while (!x.stack.empty()) {
        auto& [n, next] = x.stack.back();
        const Analysis::Kids& kids = an.kids(n);
        if (in_region(n) && next < kids.count) {
            const std::uint32_t c = kids.at[next++];
            if (x.stamp[c] == stamp) {
                ++x.readers[c];
            } else {
                x.stamp[c] = stamp;
                x.readers[c] = 1;
                x.stack.emplace_back(c, 0);
            }
            continue;
        }
        order.push_back(n);
        x.stack.pop_back();
    }

    Program p;
    std::vector<int> free_registers;
    auto read = [&](std::uint32_t n) {
        const int code = x.operand[n];
        if (--x.readers[n] == 0 && code >= 0) free_registers.push_back(code);
        return code;
    };
    for (std::uint32_t n : order) {
        if (n != root && !in_region(n)) {
            p.inputs.push_back(make_input(an.is_leaf(n) ? an.leaf(n, k) : done.at(n), target));
            x.operand[n] = -static_cast<int>(p.inputs.size());
            continue;
        }
        Program::Step s{};
        const FieldExpr& e = an.node(n);
        if (auto* b = std::get_if<expr::BinarayExpr>(&e.variant())) {
            s.unary = false;
            s.op = static_cast<std::uint8_t>(b->op);
        } else {
            s.unary = true;
            s.op = static_cast<std::uint8_t>(std::get<expr::UnaryExpr>(e.variant()).op);
        }
        // The output register is taken before the operands' are given back, so that no step
        // writes where it reads.
        if (n == root) {
            s.out = -1;
        } else if (!free_registers.empty()) {
            s.out = free_registers.back();
            free_registers.pop_back();
        } else {
            s.out = static_cast<int>(p.registers++);
        }
        const Analysis::Kids& kids = an.kids(n);
        s.a = read(kids.at[0]);
        s.b = kids.count > 1 ? read(kids.at[1]) : 0;
        x.operand[n] = s.out;
        p.steps.push_back(s);
    }
    return p;
}

// Value chunks per parallel chunk: 64k values, tens of microseconds of the cheapest program.
constexpr std::size_t kChunksPerTask = 64;

ArrayF64 run(const Program& p, const Shape& shape) {
    ArrayF64 out = ArrayF64::uninit(shape);
    const std::size_t total = out.size();
    double* result = out.data_mut();
    // Every value is computed alone, so how the values are shared among threads changes no bit;
    // each task has its own scratch buffers.
    const std::size_t chunks = (total + kChunk - 1) / kChunk;
    parallel_for(chunks, kChunksPerTask, [&](std::size_t first_chunk, std::size_t end_chunk) {
        std::vector<double> buffers(p.registers * kChunk);
        std::vector<std::vector<double>> gathered(p.inputs.size());
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < p.inputs.size(); ++i)
            if (p.inputs[i].kind == Input::Gather) gathered[i].resize(kChunk);
        for (std::size_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
            const std::size_t start = chunk * kChunk;
            const std::size_t n = std::min(kChunk, total - start);
            for (std::size_t i = 0; i < p.inputs.size(); ++i)
                if (p.inputs[i].kind == Input::Gather) {
                    index.resize(p.inputs[i].shape.size());
                    p.inputs[i].gather(start, n, gathered[i].data(), index);
                }
            auto src = [&](int operand) -> Src {
                if (operand >= 0) return {buffers.data() + static_cast<std::size_t>(operand) * kChunk, 1};
                const std::size_t k = static_cast<std::size_t>(-operand - 1);
                const Input& in = p.inputs[k];
                switch (in.kind) {
                    case Input::Direct: return {in.values.data() + start, 1};
                    case Input::Repeat: return {in.values.data(), 0};
                    case Input::Periodic: return {in.buffer.data() + start % in.period, 1};
                    case Input::Gather: break;
                }
                return {gathered[k].data(), 1};
            };
            for (const Program::Step& s : p.steps) {
                double* z = s.out < 0 ? result + start : buffers.data() + static_cast<std::size_t>(s.out) * kChunk;
                Src a = src(s.a);
                if (s.unary) {
                    if (a.step) {
                        apply_unary(static_cast<UnaryOp>(s.op), a.p, z, n);
                    } else {
                        std::fill_n(z, n, apply(static_cast<UnaryOp>(s.op), *a.p));
                    }
                } else {
                    apply_binary(static_cast<BinaryOp>(s.op), a, src(s.b), z, n);
                }
            }
        }
    });
    return out;
}

// The values of the root for type k. An inner node whose shape differs from a parent's is the
// root of a region of its own, computed (children first) before the regions that read it.
ArrayF64 evaluate_type(std::size_t k, const Analysis& an) {
    std::vector<bool> region_root(an.size(), false);
    region_root[an.root()] = true;
    for (std::uint32_t n = 0; n < an.size(); ++n) {
        if (an.is_leaf(n)) continue;
        const Analysis::Kids& kids = an.kids(n);
        for (int i = 0; i < kids.count; ++i)
            if (!an.is_leaf(kids.at[i]) && an.shape_id(kids.at[i], k) != an.shape_id(n, k))
                region_root[kids.at[i]] = true;
    }
    Scratch scratch(an.size());
    std::unordered_map<std::uint32_t, ArrayF64> done;
    for (std::uint32_t n = 0; n < an.size(); ++n)
        if (region_root[n] && !an.is_leaf(n)) done.emplace(n, run(compile(n, k, an, done, scratch), an.shape(n, k)));
    return std::move(done.at(an.root()));
}

}  // namespace

FieldBase evaluate_stepwise(const FieldExpr& expr, const UMeshBase& mesh, std::optional<Dimension> dim) {
    return stepwise(expr, mesh, resolve_dimension(mesh, dim));
}

FieldBase FieldExpr::evaluate(const UMeshBase& mesh, std::optional<Dimension> dim) const {
    Analysis an(mesh, resolve_dimension(mesh, dim));
    an.run(*this);
    FieldBase::Map out;
    for (std::size_t k = 0; k < an.types(); ++k)
        out.emplace_hint(out.end(), an.type(k), an.is_leaf(an.root()) ? an.leaf(an.root(), k) : evaluate_type(k, an));
    return FieldBase::new_(std::move(out));
}

}  // namespace zentrel
