// libFuzzer target for the engine alone: arbitrary vertex rows, face rows with
// corners forced into range (the binding guarantees valid corners, and
// load_mesh requires them), and every option of the option table at any
// value the faces let through, including ones they refuse (update_rate 0).
//
// The rows are loaded twice, once as plain row vectors and once as a strided
// table laid out in a byte buffer the way a NumPy view may present them
// (C or Fortran order, padding, negative strides, no alignment); both loads
// must give the same store bit for bit. The drawn `order` then picks the
// run. The exact order runs run_simplification twice from the same rows and
// once more on the packed result, and checks what a run must always leave:
//   - a packed store: every corner names a vertex, every vertex is used,
//     no triangle is flagged removed, never more triangles than loaded;
//   - a run that makes no pass keeps every loaded triangle, in order, with
//     its corner positions bit for bit;
//   - the same rows and parameters give the same store bit for bit (nothing
//     depends on what an earlier run left in the reference array);
//   - the write_* routines put out exactly what the collect_* routines return.
// The greedy order runs simplify_regions with the options the tool's call
// passes it, and checks:
//   - rows with a non-finite position are refused, and only those;
//   - a packed output: every corner names a vertex, every vertex is used, no
//     triangle repeats a corner, every position is finite, never more
//     triangles than loaded; the report's target_reached and dropped count
//     agree with it, and a run without collapses keeps every triangle;
//   - the same bits at another thread count;
//   - a second run on its own output gives a packed output too.
//
// Build: CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDECIMORA_PYTHON=OFF -DDECIMORA_FUZZ=ON
// Run:   build-fuzz/engine_fuzz -max_total_time=60 corpus_dir
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "options.h"
#include "regions.h"

using namespace decimora;

namespace {

// Bounds that keep each input well under a millisecond or so.
constexpr int kMaxFuzzVertices = 400;
constexpr int kMaxFuzzFaces = 800;
constexpr int32_t kMaxFuzzIterations = 48;

using RunParams = SimplifyOptions;

// The store every input is loaded into.
MeshStore mesh_store;

struct Snapshot {
    std::vector<FaceRow> faces;
    std::vector<VertexRow> vertices;
    std::vector<VertexRow> normals;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "engine_fuzz invariant broken: %s\n", what);
    std::abort();
}

// An int32 that is an edge value often enough for the fuzzer to find the
// paths behind it, and any value otherwise.
int32_t pick_int32(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return INT_MIN;
        case 1: return INT_MAX;
        case 2: return 0;
        case 3: return -1;
        case 4: return INT_MAX - in.ConsumeIntegralInRange<int32_t>(0, 64);
        case 5: return in.ConsumeIntegralInRange<int32_t>(-8, 64);
        default: return in.ConsumeIntegral<int32_t>();
    }
}

double bits_to_double(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Any double, with the non-finite and signed-zero cases reachable directly.
double pick_double(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return -0.0;
        case 4: return std::numeric_limits<double>::denorm_min();
        case 5: return std::numeric_limits<double>::max();
        case 6: return in.ConsumeIntegralInRange<int>(-16, 16) / 4.0;
        default: return bits_to_double(in.ConsumeIntegral<uint64_t>());
    }
}

// Coordinates are mostly small lattice values so that many edges are cheap
// enough to collapse; the rest are arbitrary doubles, NaN and inf included.
double pick_coordinate(FuzzedDataProvider& in, int free_bits_every) {
    if (in.ConsumeIntegralInRange<int>(0, free_bits_every) == 0) return pick_double(in);
    return in.ConsumeIntegralInRange<int>(-64, 64) / 16.0;
}

int32_t pick_max_iterations(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return INT_MIN;
        case 1: return in.ConsumeIntegralInRange<int32_t>(-4, 0);
        default: return in.ConsumeIntegralInRange<int32_t>(1, kMaxFuzzIterations);
    }
}

// Thread counts from one to a few, and the "use the default" values.
int32_t pick_threads(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int32_t>(-1, 4); }

// Every option of the table, each drawn by its type; the few whose range
// bounds the work of an input have pickers of their own.
RunParams pick_params(FuzzedDataProvider& in) {
    RunParams p;
    for (const OptionRow& row : kOptionRows) {
        const std::string name = row.name;
        switch (row.type) {
            case OptionType::integer:
                p.*row.integer = name == "max_iterations" ? pick_max_iterations(in)
                                 : name == "threads"      ? pick_threads(in)
                                                          : pick_int32(in);
                break;
            case OptionType::real:
                p.*row.real = in.ConsumeBool() ? pick_double(in) : in.ConsumeIntegralInRange<int>(0, 16) / 16.0;
                break;
            case OptionType::truth:
                p.*row.truth = in.ConsumeBool();
                break;
            case OptionType::choice: {
                int32_t names = 0;
                while (row.choices[names] != nullptr) ++names;
                p.*row.integer = in.ConsumeIntegralInRange<int32_t>(0, names - 1);
                break;
            }
        }
    }
    p.verbose = false;  // progress lines only slow the fuzzer down
    if (in.ConsumeBool()) p.alpha = 1e-9;
    return p;
}

// A jittered n x m height field: realistic connectivity with an open border,
// where collapses actually happen. Some cells are dropped or flipped.
void build_grid(FuzzedDataProvider& in, std::vector<VertexRow>& vertex_rows, std::vector<FaceRow>& face_rows) {
    const int n = in.ConsumeIntegralInRange<int>(2, 16);
    const int m = in.ConsumeIntegralInRange<int>(2, 16);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j)
            vertex_rows.push_back({double(i), double(j), pick_coordinate(in, 40)});
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < m; ++j) {
            const int32_t a = i * m + j, b = (i + 1) * m + j, c = (i + 1) * m + j + 1, d = i * m + j + 1;
            switch (in.ConsumeIntegralInRange<int>(0, 15)) {
                case 0: break;                                                   // hole
                case 1: face_rows.push_back({a, c, b}); face_rows.push_back({a, d, c}); break;  // flipped
                default: face_rows.push_back({a, b, c}); face_rows.push_back({a, c, d}); break;
            }
        }
    }
}

// Free-form rows: any vertex soup, any corner triples (repeats included).
void build_soup(FuzzedDataProvider& in, std::vector<VertexRow>& vertex_rows, std::vector<FaceRow>& face_rows) {
    const int vertex_count = in.ConsumeIntegralInRange<int>(0, kMaxFuzzVertices);
    for (int i = 0; i < vertex_count; ++i)
        vertex_rows.push_back({pick_coordinate(in, 6), pick_coordinate(in, 6), pick_coordinate(in, 6)});
    if (vertex_count == 0) return;
    const int face_count = in.ConsumeIntegralInRange<int>(0, kMaxFuzzFaces);
    for (int f = 0; f < face_count && in.remaining_bytes() > 0; ++f) {
        FaceRow row;
        for (int32_t& corner : row) {
            // Neighbouring corners share vertices often, like a real mesh.
            corner = in.ConsumeBool() ? static_cast<int32_t>(in.ConsumeIntegral<uint32_t>() % uint32_t(vertex_count))
                                      : static_cast<int32_t>((f + in.ConsumeIntegralInRange<int>(0, 3)) % vertex_count);
        }
        face_rows.push_back(row);
    }
}

Snapshot take_snapshot() { return {collect_faces(mesh_store), collect_vertices(mesh_store), collect_normals(mesh_store)}; }

// The rows laid out in `buffer` with strides of either sign and any padding,
// in C order (columns close together) or Fortran order (rows close together).
template <typename T>
RowTable<T> lay_out(FuzzedDataProvider& in, const std::vector<std::array<T, 3>>& rows, std::vector<char>& buffer) {
    const int64_t n = static_cast<int64_t>(rows.size());
    const int64_t item = sizeof(T);
    const int64_t near = item + in.ConsumeIntegralInRange<int64_t>(0, 3) * (in.ConsumeBool() ? 1 : item);
    const bool fortran = in.ConsumeBool();
    int64_t row_stride = fortran ? near : 3 * near + in.ConsumeIntegralInRange<int64_t>(0, 5);
    int64_t column_stride = fortran ? std::max<int64_t>(n, 1) * near + in.ConsumeIntegralInRange<int64_t>(0, 5) : near;
    if (in.ConsumeBool()) row_stride = -row_stride;
    if (in.ConsumeBool()) column_stride = -column_stride;
    const int64_t last_row = std::max<int64_t>(n - 1, 0);
    const int64_t low = std::min<int64_t>(0, last_row * row_stride) + std::min<int64_t>(0, 2 * column_stride);
    const int64_t high = std::max<int64_t>(0, last_row * row_stride) + std::max<int64_t>(0, 2 * column_stride);
    buffer.assign(static_cast<size_t>(high - low + item), '\x5a');
    char* base = buffer.data() - low;
    for (int64_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) std::memcpy(base + i * row_stride + j * column_stride, &rows[size_t(i)][j], item);
    return RowTable<T>{base, n, row_stride, column_stride};
}



bool same_bits(const Snapshot& a, const Snapshot& b) {
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
    };
    return same(a.faces, b.faces) && same(a.vertices, b.vertices) && same(a.normals, b.normals);
}

// write_* against collect_*: the same values, laid out three to a row. Each
// output has one row more than needed, holding a canary that must survive
// (and no pointer passed is null: the binding's empty arrays have a buffer).
template <typename Row>
bool pop_canary(std::vector<Row>& rows, const Row& canary) {
    const bool intact = std::memcmp(&rows.back(), &canary, sizeof canary) == 0;
    rows.pop_back();
    return intact;
}

void check_writers(const Snapshot& now) {
    const FaceRow face_canary = {INT_MIN + 7, 0x5a5a5a5a, -3};
    const VertexRow vertex_canary = {-1.25e301, 3.5, -0.0};
    const size_t f = now.faces.size(), v = now.vertices.size();
    std::vector<FaceRow> faces(f + 1, face_canary), faces_too(f + 1, face_canary);
    std::vector<VertexRow> vertices(v + 1, vertex_canary), normals(f + 1, vertex_canary),
        normals_too(f + 1, vertex_canary);
    write_faces(mesh_store, faces[0].data());
    write_vertices(mesh_store, vertices[0].data());
    write_normals(mesh_store, normals[0].data());
    write_faces_and_normals(mesh_store, faces_too[0].data(), normals_too[0].data());
    const bool intact[] = {pop_canary(faces, face_canary), pop_canary(faces_too, face_canary),
                           pop_canary(vertices, vertex_canary), pop_canary(normals, vertex_canary),
                           pop_canary(normals_too, vertex_canary)};
    for (bool ok : intact)
        if (!ok) fail("a write_* routine wrote past the rows of the store");
    if (!same_bits(now, Snapshot{faces, vertices, normals}) || !same_bits(now, Snapshot{faces_too, vertices, normals_too}))
        fail("write_* and collect_* disagree");
}

void check_packed(size_t loaded_triangles) {
    const auto& triangles = mesh_store.triangles;
    const auto& vertices = mesh_store.vertices;
    if (triangles.size() > loaded_triangles) fail("more triangles after the run than loaded");
    std::vector<char> used(vertices.size(), 0);
    for (const MeshTriangle& t : triangles) {
        if (t.removed) fail("removed triangle left in the packed store");
        for (int32_t c : t.corners) {
            if (c < 0 || size_t(c) >= vertices.size()) fail("corner out of range after the run");
            used[size_t(c)] = 1;
        }
    }
    for (char u : used)
        if (!u) fail("unused vertex left in the packed store");
}

// With no pass made, packing may only drop unused vertices and renumber.
void check_unchanged(const std::vector<VertexRow>& vertex_rows, const std::vector<FaceRow>& face_rows) {
    const auto& triangles = mesh_store.triangles;
    if (triangles.size() != face_rows.size()) fail("a run without passes changed the triangle count");
    for (size_t i = 0; i < face_rows.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const Vector3& now = mesh_store.vertices[size_t(triangles[i].corners[k])].position;
            const VertexRow& was = vertex_rows[size_t(face_rows[i][k])];
            const double now_xyz[3] = {now.x, now.y, now.z};
            if (std::memcmp(now_xyz, was.data(), sizeof now_xyz) != 0) fail("a run without passes moved a corner");
        }
    }
}

RunStatus run(const RunParams& p) { return run_simplification(mesh_store, p); }

// The greedy order's options as the tool's call sets them from a run's.
RegionOptions region_options(const RunParams& p) {
    RegionOptions options;
    options.target_triangles = p.target_count < 0 ? 0 : p.target_count;
    // The modes the call lets the greedy order run: 'auto' and 'slide' slide
    // a kept border, 'lock' locks it, 'free' frees it (the call refuses
    // 'lock' or 'slide' with preserve_border false).
    const auto border = static_cast<BorderMode>(p.border);
    options.preserve_border = p.preserve_border && border != BorderMode::free;
    options.slide_border = options.preserve_border && border != BorderMode::lock;
    options.keep_manifold = p.keep_manifold;
    options.threads = p.threads;
    return options;
}

struct GreedyRun {
    RegionStatus status;
    RegionOutput out;
    RegionReport report;
};

GreedyRun run_greedy(const std::vector<double>& positions, const std::vector<int32_t>& faces,
                     const RegionOptions& options) {
    GreedyRun r;
    r.status = simplify_regions(positions.data(), static_cast<int64_t>(positions.size() / 3), faces.data(),
                                static_cast<int64_t>(faces.size() / 3), options, r.out, r.report);
    return r;
}

void check_greedy_packed(const RegionOutput& out, size_t loaded_triangles) {
    if (out.vertices.size() % 3 != 0 || out.faces.size() % 3 != 0) fail("greedy output rows are not whole");
    const size_t nv = out.vertices.size() / 3;
    if (out.faces.size() / 3 > loaded_triangles) fail("more triangles after the greedy run than loaded");
    for (double c : out.vertices)
        if (!std::isfinite(c)) fail("a non-finite position in the greedy output");
    std::vector<char> used(nv, 0);
    for (size_t i = 0; i < out.faces.size(); i += 3) {
        const int32_t* c = &out.faces[i];
        for (int k = 0; k < 3; ++k) {
            if (c[k] < 0 || size_t(c[k]) >= nv) fail("corner out of range after the greedy run");
            used[size_t(c[k])] = 1;
        }
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) fail("a greedy output triangle repeats a corner");
    }
    for (char u : used)
        if (!u) fail("unused vertex left in the greedy output");
}

bool same_output(const RegionOutput& a, const RegionOutput& b) {
    auto same = [](const auto& x, const auto& y) {
        return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
    };
    return same(a.vertices, b.vertices) && same(a.faces, b.faces);
}

void fuzz_greedy(const RunParams& params, const std::vector<VertexRow>& vertex_rows,
                 const std::vector<FaceRow>& face_rows) {
    std::vector<double> positions;
    bool finite = true;
    for (const VertexRow& v : vertex_rows) {
        for (double c : v) {
            positions.push_back(c);
            finite = finite && std::isfinite(c);
        }
    }
    std::vector<int32_t> faces;
    for (const FaceRow& f : face_rows) faces.insert(faces.end(), f.begin(), f.end());
    RegionOptions options = region_options(params);
    const GreedyRun first = run_greedy(positions, faces, options);
    if (first.status == RegionStatus::out_of_memory) return;
    if (first.status == RegionStatus::invalid_input) {
        if (finite) fail("the greedy order refused finite rows");
        return;
    }
    if (first.status != RegionStatus::ok) fail("the greedy order stopped without a stop hook");
    if (!finite) fail("the greedy order took a non-finite position");
    check_greedy_packed(first.out, face_rows.size());
    const int64_t kept = static_cast<int64_t>(first.out.faces.size() / 3);
    const RegionReport& report = first.report;
    if (report.target_reached != (kept <= options.target_triangles))
        fail("the greedy report's target_reached disagrees with its output");
    if (kept + report.degenerate_dropped > static_cast<int64_t>(face_rows.size()))
        fail("the greedy order dropped more triangles than it counts");
    if (report.collapses == 0 && kept + report.degenerate_dropped != static_cast<int64_t>(face_rows.size()))
        fail("a greedy run without collapses lost triangles");

    options.threads = params.threads == 1 ? 3 : 1;
    const GreedyRun other = run_greedy(positions, faces, options);
    if (other.status != RegionStatus::ok) return;  // out of memory
    if (!same_output(first.out, other.out) || other.report.collapses != report.collapses ||
        other.report.rounds != report.rounds)
        fail("the greedy order gave other bits at another thread count");

    options.threads = params.threads;
    const GreedyRun again = run_greedy(first.out.vertices, first.out.faces, options);
    if (again.status != RegionStatus::ok) {
        if (again.status == RegionStatus::out_of_memory) return;
        fail("the greedy order refused its own output");
    }
    check_greedy_packed(again.out, static_cast<size_t>(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const RunParams params = pick_params(in);

    std::vector<VertexRow> vertex_rows;
    std::vector<FaceRow> face_rows;
    if (in.ConsumeBool())
        build_grid(in, vertex_rows, face_rows);
    else
        build_soup(in, vertex_rows, face_rows);

    std::vector<char> vertex_buffer, face_buffer;
    const RowTable<double> vertex_table = lay_out(in, vertex_rows, vertex_buffer);
    const RowTable<int32_t> face_table = lay_out(in, face_rows, face_buffer);
    load_mesh(mesh_store, vertex_table, face_table);
    const Snapshot from_table = take_snapshot();
    load_mesh(mesh_store, vertex_rows, face_rows);
    if (mesh_store.vertices.size() != vertex_rows.size() || mesh_store.triangles.size() != face_rows.size())
        fail("load_mesh did not load every row");
    if (!same_bits(from_table, take_snapshot())) fail("a strided table and plain rows loaded differently");

    if (params.order == static_cast<int32_t>(CollapseOrder::greedy)) {
        fuzz_greedy(params, vertex_rows, face_rows);
        return 0;
    }
    const bool makes_no_pass = params.max_iterations <= 0 || int64_t(face_rows.size()) <= params.target_count;
    if (run(params) != RunStatus::ok) return 0;  // out of memory: nothing more to compare
    check_packed(face_rows.size());
    if (makes_no_pass) check_unchanged(vertex_rows, face_rows);
    const Snapshot first = take_snapshot();
    check_writers(first);

    // Same rows again, after a run has left its references behind.
    load_mesh(mesh_store, vertex_rows, face_rows);
    if (run(params) != RunStatus::ok) return 0;
    if (!same_bits(first, take_snapshot())) fail("the same input gave a different result on a second run");

    // A second run continues from the packed result.
    const size_t packed_triangles = mesh_store.triangles.size();
    if (run(params) != RunStatus::ok) return 0;
    check_packed(packed_triangles);
    return 0;
}
