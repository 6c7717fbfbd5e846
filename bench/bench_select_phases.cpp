// select(p > c) on the 8M-HEX8 grid of bench_select.py, phase by phase, with 1 and 2 threads:
// where the second thread helps and where it cannot. Beside the whole selection:
//   - the filter alone (the passing ids),
//   - the extraction of those rows into new arrays (what select returns),
//   - the same scattered gather into arrays whose pages are already mapped,
//   - first touch of as many bytes fresh from the system (the kernel's page zeroing, which the
//     block cache spares repeated calls),
//   - a plain copy of as many contiguous bytes as the gather reads and writes.
// Rows alternate within each round; every figure is the median of 7 rounds.
//
//     build/dev/bench_select_phases

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zentrel/mesh/page_hint.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/row_gather.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"
#include "zentrel/tools/selector/selection.hpp"

using namespace zentrel;

namespace {

volatile std::uint64_t sink;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr std::size_t kN = 200;
constexpr double kCut = 0.875;

UMeshBase grid_with_fields() {
    const std::size_t s = kN + 1, cells = kN * kN * kN;
    ArrayF64 coords = ArrayF64::uninit({s * s * s, 3});
    double* c = coords.data_mut();
    for (std::size_t k = 0; k < s; ++k)
        for (std::size_t j = 0; j < s; ++j)
            for (std::size_t i = 0; i < s; ++i, c += 3) {
                c[0] = double(i) / kN;
                c[1] = double(j) / kN;
                c[2] = double(k) / kN;
            }
    ArrayU64 conn = ArrayU64::uninit({cells, 8});
    std::uint64_t* q = conn.data_mut();
    const std::uint64_t local[8] = {0, 1, 1 + s, s, s * s, 1 + s * s, 1 + s + s * s, s + s * s};
    for (std::size_t k = 0; k < kN; ++k)
        for (std::size_t j = 0; j < kN; ++j)
            for (std::size_t i = 0; i < kN; ++i, q += 8)
                for (std::size_t v = 0; v < 8; ++v) q[v] = i + s * (j + s * k) + local[v];
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    ArrayF64 p = ArrayF64::uninit({cells}), u = ArrayF64::uninit({cells, 3});
    for (std::size_t e = 0; e < cells; ++e) p.data_mut()[e] = unit(rng);
    for (std::size_t e = 0; e < 3 * cells; ++e) u.data_mut()[e] = unit(rng);
    UMeshBase m(std::move(coords));
    m.add_block(ElementBlockBase::new_regular(ElementType::HEX8, std::move(conn), std::nullopt,
                                              FieldMap{{"p", std::move(p)}, {"u", std::move(u)}}));
    return m;
}

struct Row {
    std::string name;
    std::function<void()> run;
    std::vector<double> times[2];  // 1 thread, 2 threads
};

}  // namespace

int main(int argc, char** argv) {
    UMeshBase m = grid_with_fields();
    const ElementBlockBase& block = m.element_blocks.at(ElementType::HEX8);
    const Selection s(make_field_selection(CompareOp::Gt, std::make_shared<const FieldExpr>(FieldExpr::named("p")),
                                           std::make_shared<const FieldExpr>(FieldExpr::scalar(kCut))));
    const ElementIds kept = select_ids(m, s);
    const std::vector<std::uint64_t>& ids = kept.ids.at(ElementType::HEX8);
    const ArrayU64& conn = block.connectivity.regular_array();
    const ArrayF64& p = block.fields.at("p");
    const ArrayF64& u = block.fields.at("u");
    const std::size_t n = ids.size();
    const std::size_t out_bytes = n * (8 + 1 + 3) * 8;

    std::vector<std::uint64_t> mapped_conn(n * 8, 1);
    std::vector<double> mapped_p(n, 1), mapped_u(n * 3, 1);
    auto gather_mapped = [&] {
        parallel_for(n, std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
            const std::span<const std::uint64_t> at(ids.data() + b, e - b);
            gather_rows_into(conn.data(), 8, at, mapped_conn.data() + b * 8);
            gather_rows_into(p.data(), 1, at, mapped_p.data() + b);
            gather_rows_into(u.data(), 3, at, mapped_u.data() + b * 3);
        });
        sink = mapped_conn[n / 2];
    };
    // Reads p, then reads and writes the kept rows, all contiguous.
    const std::size_t copy_bytes = p.size() * 8 + out_bytes;
    std::vector<char> src(copy_bytes, 1), dst(copy_bytes, 2);
    auto copy = [&] {
        parallel_for(copy_bytes, std::size_t{1} << 22,
                     [&](std::size_t b, std::size_t e) { std::memcpy(dst.data() + b, src.data() + b, e - b); });
        sink = static_cast<std::uint64_t>(dst[copy_bytes / 2]);
    };
    // Straight from the system, past the block cache, as a first call meets it.
    auto first_touch = [&] {
        std::unique_ptr<std::uint64_t, decltype(&std::free)> fresh(static_cast<std::uint64_t*>(std::malloc(out_bytes)),
                                                                   &std::free);
        advise_huge_pages(fresh.get(), out_bytes);
        std::uint64_t* f = fresh.get();
        parallel_for(out_bytes / 8, std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; i += 512) f[i] = i;
        });
        sink = f[0];
    };

    std::vector<Row> rows = {
        {"select(p > c)", [&] { sink = m.extract(ElementIds(select_all(s, m)), true).num_nodes(); }, {}},
        {"filter: passing ids", [&] { sink = select_ids(m, s).ids.size(); }, {}},
        {"extract into new arrays", [&] { sink = m.extract(kept, true).num_nodes(); }, {}},
        {"gather into mapped arrays", gather_mapped, {}},
        {"first touch of the result's bytes", first_touch, {}},
        {"contiguous copy, as many bytes", copy, {}},
    };
    // A name prefix keeps only the rows it starts (for a profiler).
    if (argc > 1) std::erase_if(rows, [&](const Row& r) { return r.name.rfind(argv[1], 0) != 0; });
    for (int round = 0; round < 8; ++round)
        for (Row& r : rows)
            for (int t = 0; t < 2; ++t) {
                set_num_threads(t + 1);
                const double t0 = now();
                r.run();
                const double t1 = now();
                if (round > 0) r.times[t].push_back(t1 - t0);  // the first round warms up
            }
    std::printf("select(p > c), 8M HEX8, %zu rows kept (%.0f MB of result)\n", n, out_bytes / 1e6);
    std::printf("  %-36s %9s %9s %7s\n", "phase", "1 thread", "2 threads", "2t/1t");
    for (Row& r : rows) {
        double med[2];
        for (int t = 0; t < 2; ++t) {
            std::sort(r.times[t].begin(), r.times[t].end());
            med[t] = r.times[t][r.times[t].size() / 2];
        }
        std::printf("  %-36s %6.1f ms %6.1f ms %7.2f\n", r.name.c_str(), med[0] * 1e3, med[1] * 1e3, med[1] / med[0]);
    }
}
