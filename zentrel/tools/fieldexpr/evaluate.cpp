#include "zentrel/tools/fieldexpr/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/field_arith.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"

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

double apply(BinaryOp op, double x, double y) {
    double z;
    apply_binary(op, Src{&x, 0}, Src{&y, 0}, &z, 1);
    return z;
}

// ---- Stepwise: the field arithmetic applied node by node ---------------------------------------

FieldBase stepwise(const FieldExpr& e, const UMeshBase& mesh, Dimension dim) {
    struct Visitor {
        const UMeshBase& mesh;
        Dimension dim;
        FieldBase operator()(const expr::Array& a) const { return constant_field(mesh, a.value, dim); }
        FieldBase operator()(const expr::Field& f) const { return lookup_field(mesh, f.name, dim); }
        FieldBase operator()(const expr::BinarayExpr& b) const {
            FieldBase l = stepwise(*b.left, mesh, dim);
            FieldBase r = stepwise(*b.right, mesh, dim);
            switch (b.op) {
                case BinaryOp::Add: return l + r;
                case BinaryOp::Mul: return l * r;
                case BinaryOp::Sub: return l - r;
                case BinaryOp::Div: return l / r;
                case BinaryOp::Pow: return map_zip(l, r, [](double x, double y) { return std::pow(x, y); });
            }
            not_yet_implemented();
        }
        FieldBase operator()(const expr::UnaryExpr& u) const {
            FieldBase v = stepwise(*u.expr, mesh, dim);
            UnaryOp op = u.op;
            return mapv(v, [op](double x) { return apply(op, x); });
        }
        FieldBase operator()(const expr::Centroids&) const { not_yet_implemented(); }
        FieldBase operator()(const expr::X&) const { not_yet_implemented(); }
        FieldBase operator()(const expr::Y&) const { not_yet_implemented(); }
        FieldBase operator()(const expr::Z&) const { not_yet_implemented(); }
        FieldBase operator()(const expr::Index&) const { not_yet_implemented(); }
    };
    return std::visit(Visitor{mesh, dim}, e.variant());
}

// ---- Fused: shapes first, then one chunked pass per block --------------------------------------

// Per node, per target type: the result shape, and the values for leaves.
struct NodeInfo {
    std::vector<Shape> shapes;
    std::vector<ArrayF64> leaf;  // leaves only
};

// Resolves leaves and shapes in the order the stepwise evaluation visits them, so that the
// first failure, and its message, is the same.
class Analysis {
public:
    Analysis(const UMeshBase& mesh, Dimension dim) : mesh_(mesh), dim_(dim) {}

    const NodeInfo& visit(const FieldExpr& e) {
        if (auto it = info_.find(&e); it != info_.end()) return it->second;
        NodeInfo info = std::visit([&](const auto& v) { return make(v); }, e.variant());
        return info_.emplace(&e, std::move(info)).first->second;
    }
    const NodeInfo& at(const FieldExpr& e) const { return info_.at(&e); }
    const std::vector<ElementType>& types() const { return types_; }

private:
    NodeInfo leaf(FieldBase f) {
        NodeInfo n;
        if (types_.empty())
            for (const auto& [t, a] : f.map()) types_.push_back(t);
        for (auto& [t, a] : f.map()) {
            n.shapes.push_back(a.shape());
            n.leaf.push_back(a);
        }
        return n;
    }
    NodeInfo make(const expr::Array& a) { return leaf(constant_field(mesh_, a.value, dim_)); }
    NodeInfo make(const expr::Field& f) { return leaf(lookup_field(mesh_, f.name, dim_)); }
    NodeInfo make(const expr::BinarayExpr& b) {
        const NodeInfo& l = visit(*b.left);
        const NodeInfo& r = visit(*b.right);
        NodeInfo n;
        for (std::size_t i = 0; i < l.shapes.size(); ++i)
            n.shapes.push_back(broadcast_shapes(l.shapes[i], r.shapes[i]));
        return n;
    }
    NodeInfo make(const expr::UnaryExpr& u) {
        NodeInfo n;
        n.shapes = visit(*u.expr).shapes;
        return n;
    }
    NodeInfo make(const expr::Centroids&) { not_yet_implemented(); }
    NodeInfo make(const expr::X&) { not_yet_implemented(); }
    NodeInfo make(const expr::Y&) { not_yet_implemented(); }
    NodeInfo make(const expr::Z&) { not_yet_implemented(); }
    NodeInfo make(const expr::Index&) { not_yet_implemented(); }

    const UMeshBase& mesh_;
    Dimension dim_;
    std::vector<ElementType> types_;
    std::unordered_map<const FieldExpr*, NodeInfo> info_;
};

// The whole array of one node for one type, node by node (for sub-trees whose shape is not the
// block result's, which the chunked pass cannot address value by value).
ArrayF64 materialise(const FieldExpr& e, std::size_t k, const Analysis& an) {
    const NodeInfo& n = an.at(e);
    if (!n.leaf.empty()) return n.leaf[k];
    if (auto* b = std::get_if<expr::BinarayExpr>(&e.variant())) {
        ArrayF64 l = materialise(*b->left, k, an);
        ArrayF64 r = materialise(*b->right, k, an);
        BinaryOp op = b->op;
        return broadcast_zip(l, r, [op](double x, double y) { return apply(op, x, y); });
    }
    const auto& u = std::get<expr::UnaryExpr>(e.variant());
    ArrayF64 v = materialise(*u.expr, k, an);
    ArrayF64 out = ArrayF64::uninit(v.shape());
    apply_unary(u.op, v.data(), out.data_mut(), v.size());
    return out;
}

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

// Post-order program of the nodes of the block result's shape; other nodes are inputs.
struct Program {
    struct Step {
        bool unary;
        std::uint8_t op;
        int a, b;  // operands: >= 0 a step's buffer, < 0 input -(i + 1)
    };
    std::vector<Step> steps;
    std::vector<Input> inputs;
};

int compile(const FieldExpr& e, std::size_t k, const Shape& shape, const Analysis& an, Program& p) {
    const NodeInfo& n = an.at(e);
    const bool chunked = n.leaf.empty() && n.shapes[k] == shape;
    if (!chunked) {
        Input in;
        in.values = materialise(e, k, an);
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
        p.inputs.push_back(std::move(in));
        return -static_cast<int>(p.inputs.size());
    }
    Program::Step s{};
    if (auto* b = std::get_if<expr::BinarayExpr>(&e.variant())) {
        s.unary = false;
        s.op = static_cast<std::uint8_t>(b->op);
        s.a = compile(*b->left, k, shape, an, p);
        s.b = compile(*b->right, k, shape, an, p);
    } else {
        const auto& u = std::get<expr::UnaryExpr>(e.variant());
        s.unary = true;
        s.op = static_cast<std::uint8_t>(u.op);
        s.a = compile(*u.expr, k, shape, an, p);
    }
    p.steps.push_back(s);
    return static_cast<int>(p.steps.size()) - 1;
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
        std::vector<double> buffers((p.steps.size() - 1) * kChunk);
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
            for (std::size_t i = 0; i < p.steps.size(); ++i) {
                const Program::Step& s = p.steps[i];
                double* z = i + 1 == p.steps.size() ? result + start : buffers.data() + i * kChunk;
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

}  // namespace

FieldBase evaluate_stepwise(const FieldExpr& expr, const UMeshBase& mesh, std::optional<Dimension> dim) {
    return stepwise(expr, mesh, resolve_dimension(mesh, dim));
}

FieldBase FieldExpr::evaluate(const UMeshBase& mesh, std::optional<Dimension> dim) const {
    Analysis an(mesh, resolve_dimension(mesh, dim));
    const NodeInfo& root = an.visit(*this);
    FieldBase::Map out;
    for (std::size_t k = 0; k < an.types().size(); ++k) {
        if (!root.leaf.empty()) {
            out.emplace_hint(out.end(), an.types()[k], root.leaf[k]);
            continue;
        }
        Program p;
        compile(*this, k, root.shapes[k], an, p);
        out.emplace_hint(out.end(), an.types()[k], run(p, root.shapes[k]));
    }
    return FieldBase::new_(std::move(out));
}

}  // namespace zentrel
