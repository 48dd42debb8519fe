// The manifold guard: which collapses the link condition refuses, and runs
// that keep a closed surface closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

// Loads the mesh and builds what a run's first pass reads: references and
// border flags.
void prepare(const Mesh& m) {
    load(m);
    for (MeshTriangle& t : mesh_store.triangles) t.removed = 0;
    refresh_topology(mesh_store, 0);
}

// Two apexes (0 above, 1 below) over the equator triangle 2, 3, 4; closed,
// outward winding.
Mesh bipyramid() {
    return {{{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-0.5, 0.8, 0}, {-0.5, -0.8, 0}},
            {{0, 2, 3}, {0, 3, 4}, {0, 4, 2}, {1, 3, 2}, {1, 4, 3}, {1, 2, 4}}};
}

// Every directed edge of the store used once and its reverse once, and no two
// triangles on the same three vertices: a closed, oriented, edge-manifold
// surface.
bool store_is_closed_manifold() {
    std::map<std::pair<int32_t, int32_t>, int> directed;
    std::set<std::array<int32_t, 3>> corner_sets;
    for (const MeshTriangle& t : mesh_store.triangles) {
        std::array<int32_t, 3> c{t.corners[0], t.corners[1], t.corners[2]};
        for (int k = 0; k < 3; ++k) ++directed[{c[k], c[(k + 1) % 3]}];
        std::sort(c.begin(), c.end());
        if (c[0] == c[1] || c[1] == c[2]) return false;
        if (!corner_sets.insert(c).second) return false;
    }
    for (const auto& [edge, uses] : directed) {
        if (uses != 1) return false;
        auto reverse = directed.find({edge.second, edge.first});
        if (reverse == directed.end() || reverse->second != 1) return false;
    }
    return true;
}

}  // namespace

TEST(LinkCondition, RefusesEveryEdgeOfATetrahedron) {
    prepare(tetrahedron());
    for (auto [a, b] : {std::pair{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}) {
        EXPECT_FALSE(collapse_keeps_manifold(mesh_store, a, b)) << a << "-" << b;
        EXPECT_FALSE(collapse_keeps_manifold(mesh_store, b, a)) << b << "-" << a;
    }
}

TEST(LinkCondition, RefusesAnEdgeWhoseEndsShareANeighbourOffTheEdge) {
    prepare(bipyramid());
    // 2 and 3 both neighbour 4 without a triangle (2, 3, 4): the merge would
    // put four triangles on the edge to 4.
    EXPECT_FALSE(collapse_keeps_manifold(mesh_store, 2, 3));
    EXPECT_FALSE(collapse_keeps_manifold(mesh_store, 3, 2));
    // An apex to the equator shares only the edge's own third corners.
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 0, 2));
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 2, 0));
}

TEST(LinkCondition, OpenBorders) {
    prepare(grid(3, 3));  // vertex (i, j) is j * 4 + i
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 5, 6));    // interior to interior
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 0, 1));    // along the border
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 5, 1));    // interior to border
    // (2, 0) and (3, 1) are border vertices joined by the diagonal of the
    // corner quad, an interior edge: the merge would pinch the sheet into two
    // parts meeting at one point.
    EXPECT_FALSE(collapse_keeps_manifold(mesh_store, 2, 7));
    EXPECT_FALSE(collapse_keeps_manifold(mesh_store, 7, 2));
}

TEST(LinkCondition, IgnoresTrianglesRemovedEarlierInThePass) {
    prepare(bipyramid());
    // With both triangles of edge 2-4 gone, 2 and 3 no longer meet 4 through
    // live triangles other than the edge's: the test reads only live ones.
    mesh_store.triangles[1].removed = 1;  // (0, 3, 4)
    mesh_store.triangles[4].removed = 1;  // (1, 4, 3)
    EXPECT_TRUE(collapse_keeps_manifold(mesh_store, 2, 3));
}

struct ClosedRunCase {
    const char* name;
    Mesh mesh;
    int32_t target;
    bool unguarded_breaks;  // whether the same run without the guard leaves a non-manifold result
};

class ManifoldRun : public testing::TestWithParam<ClosedRunCase> {};

TEST_P(ManifoldRun, KeepsAClosedSurfaceClosedAndManifold) {
    const ClosedRunCase& c = GetParam();
    SimplifyOptions options;
    options.verbose = false;
    options.target_count = c.target;
    options.threads = 1;

    load(c.mesh);
    ASSERT_TRUE(store_is_closed_manifold());
    run_simplification(mesh_store, options);
    EXPECT_EQ(!store_is_closed_manifold(), c.unguarded_breaks);

    load(c.mesh);
    options.keep_manifold = true;
    RunReport report;
    EXPECT_EQ(run_simplification(mesh_store, options, &report), RunStatus::ok);
    EXPECT_TRUE(store_is_packed());
    EXPECT_TRUE(store_is_closed_manifold());
    if (c.mesh.faces.size() > 4) {
        EXPECT_GT(report.collapses, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Meshes, ManifoldRun,
                         testing::Values(ClosedRunCase{"coarse_torus", torus(24, 16, 0.02), 20, true},
                                         ClosedRunCase{"noisy_torus", torus(48, 8, 0.1), 20, true},
                                         ClosedRunCase{"fine_torus", torus(96, 48, 0.01), 200, false},
                                         ClosedRunCase{"tetrahedron", tetrahedron(), 1, false}),
                         [](const testing::TestParamInfo<ClosedRunCase>& info) { return info.param.name; });
