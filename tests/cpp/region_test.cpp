// The region order: manifold and borders kept, the target reached, units
// irrelevant, the same bits on any thread count, a stop that leaves a mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "parallel.h"
#include "region_internal.h"
#include "regions.h"
#include "test_meshes.h"

namespace {

using namespace decimora;
using namespace decimora_test;

// A mesh as simplify_regions takes it: x, y, z per vertex and three corners per triangle, in plain
// arrays whose length over three is the count.
struct Flat {
    std::vector<double> positions;
    std::vector<int32_t> faces;
};

// A scale that is a power of two changes only the exponents, so the coordinates stay exact; any
// other scale rounds each of them once.
Flat flatten(const Mesh& m, double scale = 1.0) {
    Flat f;
    for (const VertexRow& v : m.vertices) {
        for (double c : v) f.positions.push_back(c * scale);
    }
    for (const FaceRow& t : m.faces) f.faces.insert(f.faces.end(), t.begin(), t.end());
    return f;
}

RegionStatus run(const Flat& in, int64_t target, RegionOutput& out, RegionReport& report, int32_t threads = 0,
                 bool preserve_border = true, bool keep_manifold = true, bool slide_border = false) {
    RegionOptions options;
    options.target_triangles = target;
    options.threads = threads;
    options.preserve_border = preserve_border;
    options.keep_manifold = keep_manifold;
    options.slide_border = slide_border;
    return simplify_regions(in.positions.data(), static_cast<int64_t>(in.positions.size() / 3), in.faces.data(),
                            static_cast<int64_t>(in.faces.size() / 3), options, out, report);
}

int64_t triangles(const RegionOutput& out) { return static_cast<int64_t>(out.faces.size() / 3); }

// Every corner names a vertex, every vertex is used, no triangle repeats a corner.
bool is_packed(const RegionOutput& out) {
    const size_t nv = out.vertices.size() / 3;
    std::vector<char> used(nv, 0);
    for (size_t i = 0; i < out.faces.size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            const int32_t c = out.faces[i + k];
            // The range test has to come before the index is used to mark the vertex.
            if (c < 0 || static_cast<size_t>(c) >= nv) return false;
            used[static_cast<size_t>(c)] = 1;
        }
        if (out.faces[i] == out.faces[i + 1] || out.faces[i + 1] == out.faces[i + 2] ||
            out.faces[i] == out.faces[i + 2]) {
            return false;
        }
    }
    // An output with no vertices passes, as all_of holds on an empty range.
    return std::all_of(used.begin(), used.end(), [](char u) { return u != 0; });
}

// Edge-manifold (no edge on three triangles, none used twice in one
// direction) and vertex-manifold (each vertex's triangles form one fan).
bool is_manifold(const RegionOutput& out) {
    // Counts each edge in the direction its triangle walks it. Neighbours with the same
    // orientation walk a shared edge in opposite directions: (0, 1, 2) and (0, 3, 1) pass, while
    // (0, 1, 2) and (0, 1, 3) both walk 0 to 1 and fail.
    std::map<std::pair<int32_t, int32_t>, int> directed;
    std::map<std::pair<int32_t, int32_t>, int> undirected;
    const size_t nf = out.faces.size() / 3;
    std::vector<std::vector<int32_t>> around(out.vertices.size() / 3);
    for (size_t f = 0; f < nf; ++f) {
        for (int k = 0; k < 3; ++k) {
            const int32_t a = out.faces[3 * f + k], b = out.faces[3 * f + (k + 1) % 3];
            if (++directed[{a, b}] > 1) return false;
            if (++undirected[{std::min(a, b), std::max(a, b)}] > 2) return false;
            around[static_cast<size_t>(a)].push_back(static_cast<int32_t>(f));
        }
    }
    for (size_t v = 0; v < around.size(); ++v) {
        const std::vector<int32_t>& fs = around[v];
        // A small union-find over the triangles around v, indexed by their place in fs and not by
        // triangle number. Two triangles are joined when they share a second vertex, that is, an
        // edge at v.
        std::vector<int32_t> parent(fs.size());
        std::iota(parent.begin(), parent.end(), 0);
        auto find = [&](int32_t x) {
            while (parent[static_cast<size_t>(x)] != x) x = parent[static_cast<size_t>(x)];
            return x;
        };
        // The corners of triangle f other than v.
        auto others = [&](int32_t f) {
            std::set<int32_t> s;
            for (int k = 0; k < 3; ++k) {
                if (out.faces[3 * static_cast<size_t>(f) + k] != static_cast<int32_t>(v)) s.insert(out.faces[3 * static_cast<size_t>(f) + k]);
            }
            return s;
        };
        for (size_t i = 0; i < fs.size(); ++i) {
            for (size_t j = i + 1; j < fs.size(); ++j) {
                const std::set<int32_t> a = others(fs[i]), b = others(fs[j]);
                const bool share = std::any_of(a.begin(), a.end(), [&](int32_t x) { return b.count(x) > 0; });
                // Roots are joined, not the entries themselves, so earlier unions hold; if both
                // already have the same root, this changes nothing.
                if (share) parent[static_cast<size_t>(find(static_cast<int32_t>(i)))] = find(static_cast<int32_t>(j));
            }
        }
        int roots = 0;
        for (size_t i = 0; i < fs.size(); ++i) roots += find(static_cast<int32_t>(i)) == static_cast<int32_t>(i);
        // One root is one fan. Two cones touching at their tips leave two roots there, and a
        // vertex without triangles leaves none, so both fail.
        if (roots != 1) return false;
    }
    return true;
}

// Positions as raw bits, so that membership means bit-for-bit equality, with 0.0 and -0.0 kept
// apart. Being a set, it ignores vertex order and merges coincident vertices.
std::set<std::vector<uint64_t>> position_bits(const std::vector<double>& xyz) {
    std::set<std::vector<uint64_t>> s;
    for (size_t i = 0; i < xyz.size(); i += 3) {
        std::vector<uint64_t> bits(3);
        std::memcpy(bits.data(), &xyz[i], 24);
        s.insert(bits);
    }
    return s;
}

uint64_t digest(const RegionOutput& out) {
    Digest h;
    h.mix(out.vertices.data(), out.vertices.size() * sizeof(double));
    h.mix(out.faces.data(), out.faces.size() * sizeof(int32_t));
    return h.value;
}

Mesh noisy_torus() { return torus(80, 60, 0.01); }
Mesh bumpy_grid() { return grid(64, 48, 0.05); }
// Large enough for several regions, so that the workers share them.
Mesh large_torus() { return torus(240, 160, 0.01); }
// Open and large enough for two regions: its setup runs on the workers at
// more than one thread, with the border quadrics of a free border.
Mesh large_grid() { return grid(128, 100, 0.05); }

TEST(RegionOrder, ClosedManifoldStaysManifoldAndReachesTarget) {
    // From 9600 triangles down to a tenth, a hundredth and a four-hundredth.
    for (int64_t target : {960, 96, 24}) {
        RegionOutput out;
        RegionReport report;
        ASSERT_EQ(run(flatten(noisy_torus()), target, out, report), RegionStatus::ok);
        EXPECT_TRUE(report.target_reached) << target;
        EXPECT_LE(triangles(out), target);
        // Collapsing an edge of a closed mesh takes away two triangles, so an even target can be
        // met from an even count; this bound catches a run that goes on past it.
        EXPECT_GE(triangles(out), target - 1);
        EXPECT_TRUE(is_packed(out));
        EXPECT_TRUE(is_manifold(out)) << target;
        EXPECT_GT(report.collapses, 0);
        EXPECT_GT(report.max_quadric_error, 0.0);
    }
}

TEST(RegionOrder, KeptOpenBorderStaysInPlace) {
    const Mesh m = bumpy_grid();
    RegionOutput out;
    RegionReport report;
    // The 64 by 48 outline has 2 * (64 + 48) = 224 vertices. A disc that keeps them all needs at
    // least 222 triangles, so 600 is within reach.
    ASSERT_EQ(run(flatten(m), 600, out, report), RegionStatus::ok);
    EXPECT_TRUE(report.target_reached);
    EXPECT_TRUE(is_manifold(out));
    // Every input border vertex is still there, bit for bit.
    std::vector<double> border;
    for (const VertexRow& v : m.vertices) {
        // The comparisons are exact: a border vertex even slightly off 0, 64 or 48 would drop out
        // of the check unnoticed.
        if (v[0] == 0 || v[1] == 0 || v[0] == 64 || v[1] == 48) border.insert(border.end(), v.begin(), v.end());
    }
    const auto kept = position_bits(out.vertices);
    for (const auto& b : position_bits(border)) EXPECT_TRUE(kept.count(b) > 0);
}

// On a flat square patch a sliding border loses the vertices of its
// straight sides but no kept border vertex leaves its input position, and
// the four corners, where the border turns, survive.
TEST(RegionOrder, SlidingBorderLosesStraightRunsButNoVertexMovesAndCornersStay) {
    const Mesh m = grid(24, 24);
    std::vector<double> border;
    for (const VertexRow& v : m.vertices) {
        if (v[0] == 0 || v[1] == 0 || v[0] == 24 || v[1] == 24) border.insert(border.end(), v.begin(), v.end());
    }
    const auto input_border = position_bits(border);
    for (int32_t threads : {1, 4}) {
        RegionOutput out;
        RegionReport report;
        ASSERT_EQ(run(flatten(m), 24, out, report, threads, true, true, true), RegionStatus::ok);
        EXPECT_TRUE(report.target_reached);
        EXPECT_TRUE(is_manifold(out));
        int64_t on_border = 0;
        int corners = 0;
        for (size_t i = 0; i < out.vertices.size(); i += 3) {
            const double x = out.vertices[i], y = out.vertices[i + 1];
            EXPECT_EQ(out.vertices[i + 2], 0.0);
            if (x != 0 && y != 0 && x != 24 && y != 24) continue;
            ++on_border;
            corners += (x == 0 || x == 24) && (y == 0 || y == 24);
            std::vector<uint64_t> bits(3);
            std::memcpy(bits.data(), &out.vertices[i], 24);
            EXPECT_TRUE(input_border.count(bits) > 0) << x << " " << y;
        }
        EXPECT_EQ(corners, 4);
        EXPECT_LT(on_border, static_cast<int64_t>(input_border.size()) / 3) << threads;
    }
}

// The same patch with the border locked keeps every border vertex, and so
// stops far above a target the sliding border reaches.
TEST(RegionOrder, LockedBorderKeepsEveryBorderVertex) {
    RegionOutput out;
    RegionReport report;
    ASSERT_EQ(run(flatten(grid(24, 24)), 24, out, report), RegionStatus::ok);
    EXPECT_FALSE(report.target_reached);
    int64_t on_border = 0;
    for (size_t i = 0; i < out.vertices.size(); i += 3) {
        const double x = out.vertices[i], y = out.vertices[i + 1];
        on_border += x == 0 || y == 0 || x == 24 || y == 24;
    }
    EXPECT_EQ(on_border, 4 * 24);
}

TEST(RegionOrder, FreedBorderMovesOnlyAlongItself) {
    RegionOutput out;
    RegionReport report;
    // The 0 leaves the thread count at its default, and false frees the border.
    ASSERT_EQ(run(flatten(bumpy_grid()), 600, out, report, 0, false), RegionStatus::ok);
    EXPECT_TRUE(report.target_reached);
    EXPECT_TRUE(is_manifold(out));
    // The outline is still the rectangle: every vertex lies in it and its
    // four corners are still there (as far as the noise lets a quadric tell).
    const double slack = 0.05;  // the interior noise
    int corners = 0;
    for (size_t i = 0; i < out.vertices.size(); i += 3) {
        const double x = out.vertices[i], y = out.vertices[i + 1];
        EXPECT_TRUE(x > -slack && x < 64 + slack && y > -slack && y < 48 + slack) << x << " " << y;
        const bool at_x = std::fabs(x) < slack || std::fabs(x - 64) < slack;
        const bool at_y = std::fabs(y) < slack || std::fabs(y - 48) < slack;
        // Adds one when the vertex is near a side in x and near a side in y. The total must be
        // exactly 4, so a lost corner fails, and so do two vertices crowded at one corner.
        corners += at_x && at_y;
    }
    EXPECT_EQ(corners, 4);
}

TEST(RegionOrder, ScalingByAPowerOfTwoScalesTheResultExactly) {
    const Mesh m = noisy_torus();
    RegionOutput base, scaled;
    RegionReport report;
    ASSERT_EQ(run(flatten(m), 480, base, report), RegionStatus::ok);
    // 2^1022 and 2^1023: extents past 2^1023 and past the largest double.
    for (int k : {-60, -1, 7, 80, 1022, 1023}) {
        ASSERT_EQ(run(flatten(m, std::ldexp(1.0, k)), 480, scaled, report), RegionStatus::ok);
        ASSERT_EQ(scaled.faces, base.faces) << k;
        ASSERT_EQ(scaled.vertices.size(), base.vertices.size());
        for (size_t i = 0; i < base.vertices.size(); ++i) {
            ASSERT_TRUE(same_bits(scaled.vertices[i], std::ldexp(base.vertices[i], k))) << k;
        }
    }
}

TEST(RegionOrder, AnyUnitGivesTheSameCount) {
    const Mesh m = bumpy_grid();
    RegionOutput base, scaled;
    RegionReport report;
    ASSERT_EQ(run(flatten(m), 500, base, report), RegionStatus::ok);
    for (double s : {1e-100, 1e-6, 1e6, 1e100, 1e-320, 1e306}) {  // 1e-320: every coordinate subnormal
        ASSERT_EQ(run(flatten(m, s), 500, scaled, report), RegionStatus::ok);
        EXPECT_EQ(triangles(scaled), triangles(base)) << s;
        EXPECT_TRUE(is_manifold(scaled)) << s;
    }
}

// The torus cut open along one ring, the ring's vertices doubled at the
// same positions, as an attribute seam leaves them.
Mesh seamed_torus() {
    Mesh m = noisy_torus();
    // nv is the number of vertices in one ring. Rings are numbered one after the other, so ring 0
    // is vertices 0 to 59, and copy j gets the number first_copy + j.
    const int32_t nv = 60, first_copy = static_cast<int32_t>(m.vertices.size());
    // Pushing back an element of the same vector is allowed even when the vector has to grow.
    for (int32_t j = 0; j < nv; ++j) m.vertices.push_back(m.vertices[static_cast<size_t>(j)]);
    // The last column of quads closes on ring 0: point it at the copies.
    for (size_t f = m.faces.size() - 2 * nv; f < m.faces.size(); ++f) {
        // The last 2 * 60 triangles are the closing column. Only their corners on ring 0 have
        // numbers below 60; those on the last ring stay as they are.
        for (int32_t& c : m.faces[f]) {
            if (c < nv) c += first_copy;
        }
    }
    return m;
}

TEST(RegionOrder, SeamOfCoincidentVerticesIsWelded) {
    const Flat in = flatten(seamed_torus());
    RegionOutput out;
    RegionReport report;
    ASSERT_EQ(run(in, 96, out, report), RegionStatus::ok);
    // One for each doubled vertex of the ring.
    EXPECT_EQ(report.welded, 60);
    EXPECT_TRUE(report.target_reached);
    EXPECT_TRUE(is_manifold(out));
    // Not welded, the seam is an open border and stays in place.
    RegionOptions options;
    // The target is not expected to be reached in this run: with both rings of 60 kept, the open
    // tube cannot have fewer than 120 triangles, which is above 96.
    options.target_triangles = 96;
    options.weld = false;
    ASSERT_EQ(simplify_regions(in.positions.data(), static_cast<int64_t>(in.positions.size() / 3), in.faces.data(),
                               static_cast<int64_t>(in.faces.size() / 3), options, out, report),
              RegionStatus::ok);
    EXPECT_EQ(report.welded, 0);
    const auto kept = position_bits(out.vertices);
    // The first 60 vertices are ring 0. Their copies have the same bits, so these positions stand
    // for both sides of the cut.
    std::vector<double> seam(in.positions.begin(), in.positions.begin() + 3 * 60);
    for (const auto& b : position_bits(seam)) EXPECT_TRUE(kept.count(b) > 0);
}

TEST(RegionOrder, StopHookLeavesAValidMesh) {
    // With 0 the very first poll stops the run, and even then the output must be a whole, packed
    // mesh.
    for (int polls_before_stop : {0, 1, 2}) {
        int polls = 0;
        // The hook is a lambda without captures, so its state travels through stop_context; the
        // context must outlive the run.
        struct Context {
            int* polls;
            int limit;
        } context{&polls, polls_before_stop};
        RegionOptions options;
        options.target_triangles = 100;
        options.should_stop = [](void* c) {
            Context* ctx = static_cast<Context*>(c);
            // Compares before counting: with a limit of 1 the first poll goes on and the second
            // stops. Later polls also say stop, since the count only grows. It is a plain int, so
            // the polls must not come from two threads at once.
            return (*ctx->polls)++ >= ctx->limit ? 1 : 0;
        };
        options.stop_context = &context;
        const Flat in = flatten(large_torus());  // several regions, several rounds
        RegionOutput out;
        RegionReport report;
        ASSERT_EQ(simplify_regions(in.positions.data(), static_cast<int64_t>(in.positions.size() / 3),
                                   in.faces.data(), static_cast<int64_t>(in.faces.size() / 3), options, out, report),
                  RegionStatus::stopped)
            << polls_before_stop;
        EXPECT_FALSE(report.target_reached);
        EXPECT_TRUE(is_packed(out));
        EXPECT_TRUE(is_manifold(out));
        // Stopped short of the target, so more triangles than asked for must be left.
        EXPECT_GT(triangles(out), 100);
    }
}

// The binding frees its copies of the input in the hook: nothing may read
// them afterwards, so the hook spoils them before freeing them.
TEST(RegionOrder, InputSpentHookComesOnceAndTheInputIsNotReadAfterIt) {
    const Flat in = flatten(large_torus());  // several regions, several rounds
    for (const bool weld : {true, false}) {
        for (const int32_t threads : {1, 4}) {
            RegionOptions options;
            options.target_triangles = 2000;
            options.weld = weld;
            options.threads = threads;
            RegionOutput expected;
            RegionReport report;
            ASSERT_EQ(simplify_regions(in.positions.data(), static_cast<int64_t>(in.positions.size() / 3),
                                       in.faces.data(), static_cast<int64_t>(in.faces.size() / 3), options, expected,
                                       report),
                      RegionStatus::ok);
            struct Copies {
                std::vector<double> positions;
                std::vector<int32_t> faces;
                int calls = 0;
            } copies{in.positions, in.faces};
            options.input_spent = [](void* context) {
                Copies& c = *static_cast<Copies*>(context);
                ++c.calls;
                std::fill(c.positions.begin(), c.positions.end(), std::nan(""));
                std::fill(c.faces.begin(), c.faces.end(), -1);
                std::vector<double>().swap(c.positions);
                std::vector<int32_t>().swap(c.faces);
            };
            options.input_context = &copies;
            const int64_t vertex_count = static_cast<int64_t>(copies.positions.size() / 3);
            const int64_t face_count = static_cast<int64_t>(copies.faces.size() / 3);
            RegionOutput out;
            ASSERT_EQ(simplify_regions(copies.positions.data(), vertex_count, copies.faces.data(), face_count, options,
                                       out, report),
                      RegionStatus::ok);
            EXPECT_EQ(copies.calls, 1) << weld << threads;
            EXPECT_EQ(digest(out), digest(expected)) << weld << threads;
        }
    }
}

TEST(RegionOrder, IllConditionedCollapseSlidesAlongTheCrease) {
    // Two planes, x = 0 and z = 0, meet along the y axis: the quadric leaves
    // y free. An edge from the crease out into the plane z = 0 lands on the
    // crease beside the edge's midpoint, not at its crease end.
    const Quadric q = quadric_sum(quadric_from_plane(1, 0, 0, 0), quadric_from_plane(0, 0, 1, 0));
    Vector3 target;
    const double cost = regions::collapse_price(Vector3{0, 0, 0}, 0, Vector3{1, 2, 0}, 0, q, target);
    EXPECT_NEAR(target.x, 0.0, 1e-3);
    EXPECT_NEAR(target.y, 1.0, 1e-12);
    EXPECT_EQ(target.z, 0.0);
    EXPECT_LT(cost, 1e-6);
    // A locked end stays put whatever the quadric.
    regions::collapse_price(Vector3{0, 0, 0}, regions::kLocked, Vector3{1, 2, 0}, 0, q, target);
    EXPECT_EQ(target.y, 0.0);
}

TEST(RegionOrder, BadInputIsRefused) {
    Flat in = flatten(tetrahedron());
    RegionOutput out;
    RegionReport report;
    // The middle corner of the second triangle.
    in.faces[4] = 4;  // one past the last vertex
    EXPECT_EQ(run(in, 2, out, report), RegionStatus::invalid_input);
    in.faces[4] = -1;
    EXPECT_EQ(run(in, 2, out, report), RegionStatus::invalid_input);
    in = flatten(tetrahedron());
    // The z of vertex 1. The mesh was flattened again first, so the bad corner from above cannot
    // be what gets refused here.
    in.positions[5] = std::nan("");
    EXPECT_EQ(run(in, 2, out, report), RegionStatus::invalid_input);
    // None of the three refused runs may have written triangles to the output they share.
    EXPECT_TRUE(out.faces.empty());
}

TEST(RegionOrder, EdgeCasesKeepTheMesh) {
    RegionOutput out;
    RegionReport report;
    // Already at the target: nothing changes but the order.
    ASSERT_EQ(run(flatten(tetrahedron()), 4, out, report), RegionStatus::ok);
    EXPECT_EQ(triangles(out), 4);
    EXPECT_TRUE(report.target_reached);
    // A tetrahedron cannot lose a triangle and stay manifold.
    ASSERT_EQ(run(flatten(tetrahedron()), 2, out, report), RegionStatus::ok);
    EXPECT_EQ(triangles(out), 4);
    EXPECT_FALSE(report.target_reached);
    // The reason tells a run held back by its guards from one that ended short for another cause.
    EXPECT_EQ(report.shortfall, ShortfallReason::guards);
    // Triangles with a repeated corner are dropped and counted; unused vertices go.
    Flat in = flatten(noisy_torus());
    // One degenerate triangle and one vertex that no triangle names. The target of 9600 is the
    // count of proper triangles, so dropping the degenerate one is enough and the rest must all
    // survive.
    in.faces.insert(in.faces.end(), {0, 0, 1});
    in.positions.insert(in.positions.end(), {9.0, 9.0, 9.0});
    ASSERT_EQ(run(in, 9600, out, report), RegionStatus::ok);
    EXPECT_EQ(report.degenerate_dropped, 1);
    EXPECT_EQ(triangles(out), 9600);
    EXPECT_TRUE(is_packed(out));
    // No triangles at all.
    ASSERT_EQ(simplify_regions(nullptr, 0, nullptr, 0, RegionOptions{}, out, report), RegionStatus::ok);
    // The output still held the torus of the run before, so this also shows that an empty input
    // clears it. Null arrays are accepted with counts of zero.
    EXPECT_TRUE(out.vertices.empty());
}

struct GoldenRegionCase {
    const char* name;
    Mesh (*make)();
    int64_t target;
    bool preserve_border;
    uint64_t digest;
    bool slide_border = false;
};

// Lets a failure show the case by name. GoogleTest finds it through the type's namespace, so the
// two must stay together.
void PrintTo(const GoldenRegionCase& c, std::ostream* os) { *os << c.name; }

using ThreadedRegionCase = std::tuple<GoldenRegionCase, int32_t>;
class RegionGolden : public testing::TestWithParam<ThreadedRegionCase> {};


TEST_P(RegionGolden, RunGivesTheRecordedBits) {
    const GoldenRegionCase& c = std::get<0>(GetParam());
    const int32_t threads = golden_threads(std::get<1>(GetParam()));
    const Flat in = flatten(c.make());
    RegionOutput first, second;
    RegionReport report;
    ASSERT_EQ(run(in, c.target, first, report, threads, c.preserve_border, true, c.slide_border), RegionStatus::ok);
    ASSERT_EQ(run(in, c.target, second, report, threads, c.preserve_border, true, c.slide_border), RegionStatus::ok);
    EXPECT_EQ(digest(first), digest(second));
    EXPECT_EQ(digest(first), c.digest) << std::hex << "digest 0x" << digest(first);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RegionGolden,
    testing::Combine(testing::Values(GoldenRegionCase{"TorusToTenPercent", noisy_torus, 960, true, 0x87630f2cc9b2b1e4ull},
                                     GoldenRegionCase{"TorusToOnePercent", noisy_torus, 96, true, 0x6102e9da9a8aedb1ull},
                                     GoldenRegionCase{"LargeTorus", large_torus, 7680, true, 0xd774886cb4ae8ccaull},
                                     GoldenRegionCase{"GridKeepingBorder", bumpy_grid, 600, true, 0x8adbff9e2af945f4ull},
                                     GoldenRegionCase{"GridFreeBorder", bumpy_grid, 600, false, 0x1f425d190711d45bull},
                                     GoldenRegionCase{"GridSlidingBorder", bumpy_grid, 600, true, 0xd8304dfabb1e0331ull, true},
                                     GoldenRegionCase{"LargeGridSlidingBorder", large_grid, 2560, true, 0x3d1ed18a201d929cull, true},
                                     GoldenRegionCase{"LargeGridFreeBorder", large_grid, 2560, false, 0x0cf9e6d3c93d49b8ull}),
                     testing::Values(1, 2, 4, 0)),
    threaded_case_name<GoldenRegionCase>);

}  // namespace
