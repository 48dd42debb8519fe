// Reference rebuild, border detection, compaction and the final packing.
#include <gtest/gtest.h>

#include <map>

#include "parallel.h"
#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

// After a rebuild every vertex's references are consecutive and in order,
// start where the lower vertices' end, and point back at the vertex.
void expect_exact_references() {
    const auto& s = mesh_store;
    ASSERT_EQ(s.refs.size(), 3 * s.triangles.size());
    int32_t next = 0;
    for (size_t v = 0; v < s.vertices.size(); ++v) {
        const MeshVertex& vx = s.vertices[v];
        EXPECT_EQ(vx.first_ref, next) << "vertex " << v;
        for (int32_t k = 0; k < vx.ref_count; ++k) {
            const VertexRef r = s.refs[vx.first_ref + k];
            EXPECT_EQ(s.triangles[r.triangle].corners[r.corner], static_cast<int32_t>(v));
            if (k > 0) {
                const VertexRef prev = s.refs[vx.first_ref + k - 1];
                EXPECT_TRUE(prev.triangle < r.triangle || (prev.triangle == r.triangle && prev.corner < r.corner));
            }
        }
        next += vx.ref_count;
    }
}

std::vector<int32_t> borders() {
    std::vector<int32_t> b;
    for (const MeshVertex& v : mesh_store.vertices) b.push_back(v.on_border);
    return b;
}

}  // namespace

struct BorderCase {
    const char* name;
    Mesh mesh;
    std::vector<int32_t> on_border;
};

class BorderDetection : public testing::TestWithParam<BorderCase> {};

TEST_P(BorderDetection, MarksVerticesOfOpenEdgesOnly) {
    load(GetParam().mesh);
    refresh_topology(mesh_store, 0);
    EXPECT_EQ(borders(), GetParam().on_border);
    expect_exact_references();
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, BorderDetection,
    testing::Values(
        BorderCase{"one_triangle", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}, {1, 1, 1}},
        BorderCase{"two_sharing_an_edge", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}},
                   {1, 1, 1, 1}},
        BorderCase{"closed_tetrahedron", tetrahedron(), {0, 0, 0, 0}},
        // Unused vertex 3: no references, not a border.
        BorderCase{"unused_vertex", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}}, {{0, 1, 2}}}, {1, 1, 1, 0}},
        // Interior vertex 4 of a 2x2 grid is the only one off the border.
        BorderCase{"grid_centre", grid(2, 2), {1, 1, 1, 1, 0, 1, 1, 1, 1}},
        // A corner held twice meets itself twice, never once.
        BorderCase{"repeated_corner", {{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}}}, {0, 1}},
        // Hubs of 20 triangles: rings too large to count pairwise.
        BorderCase{"closed_fan_of_20", fan(20, true), [] {
                       std::vector<int32_t> b(21, 1);
                       b[0] = 0;
                       return b;
                   }()},
        BorderCase{"open_fan_of_20", fan(20, false), std::vector<int32_t>(22, 1)}),
    [](const testing::TestParamInfo<BorderCase>& info) { return std::string(info.param.name); });

TEST(RefreshTopology, FirstRefreshSetsPlanesNormalsAndCosts) {
    load({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9}}, {{0, 1, 2}}});
    refresh_topology(mesh_store, 0);
    const MeshTriangle& t = mesh_store.triangles[0];
    EXPECT_EQ(t.normal.z, 1.0);
    // The plane z = 0 lands once on each corner; the unused vertex keeps zero.
    const Quadric plane = quadric_from_plane(t.normal.x, t.normal.y, t.normal.z, -0.0);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(mesh_store.vertices[0].quadric.m[k], plane.m[k]);
        EXPECT_EQ(mesh_store.vertices[3].quadric.m[k], 0.0);
    }
    EXPECT_EQ(cheapest_cost(t), std::fmin(t.cost[0], std::fmin(t.cost[1], t.cost[2])));
    const std::vector<std::pair<int32_t, int32_t>> refs = {{0, 0}, {0, 1}, {0, 2}};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(mesh_store.refs[k].triangle, refs[k].first);
        EXPECT_EQ(mesh_store.refs[k].corner, refs[k].second);
    }
}

TEST(RefreshTopology, FirstCostsUseTheBorderFlagsFromBeforeTheRefresh) {
    // Two end vertices left on the border by an earlier run: the first costs
    // still see them, so edge 0-1 takes the candidate path.
    Mesh m = tetrahedron();
    load(m);
    mesh_store.vertices[0].on_border = 1;
    mesh_store.vertices[1].on_border = 1;
    refresh_topology(mesh_store, 0);
    EXPECT_EQ(borders(), (std::vector<int32_t>{0, 0, 0, 0}));
    mesh_store.vertices[0].on_border = 1;
    mesh_store.vertices[1].on_border = 1;
    Vector3 scratch{};
    const MeshTriangle& t = mesh_store.triangles[1];  // (0, 1, 3): edge 0 is 0-1
    EXPECT_TRUE(same_bits(t.cost[0], edge_collapse_cost(mesh_store, 0, 1, scratch)));
    mesh_store.vertices[0].on_border = 0;
    EXPECT_FALSE(same_bits(t.cost[0], edge_collapse_cost(mesh_store, 0, 1, scratch)));  // the flags do matter here
}

TEST(RefreshTopology, RepeatedCornerGetsTwoReferencesAndNaNPlanes) {
    load({{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}}});
    refresh_topology(mesh_store, 0);
    EXPECT_TRUE(std::isnan(mesh_store.triangles[0].normal.x));
    EXPECT_EQ(mesh_store.vertices[0].ref_count, 2);
    EXPECT_TRUE(std::isnan(mesh_store.vertices[0].quadric.m[0]));
    EXPECT_TRUE(std::isnan(cheapest_cost(mesh_store.triangles[0])));
    expect_exact_references();
}

TEST(RefreshTopology, LaterRefreshCompactsInOrderAndKeepsEverythingElse) {
    load(grid(2, 2));
    refresh_topology(mesh_store, 0);
    const std::vector<MeshTriangle> before = mesh_store.triangles;
    const std::vector<MeshVertex> vertices_before = mesh_store.vertices;
    mesh_store.triangles[3].removed = 1;
    mesh_store.triangles[4].removed = 1;
    refresh_topology(mesh_store, 3);

    ASSERT_EQ(mesh_store.triangles.size(), 6u);
    const int32_t kept[] = {0, 1, 2, 5, 6, 7};
    for (size_t i = 0; i < 6; ++i) {
        const MeshTriangle& a = mesh_store.triangles[i];
        const MeshTriangle& b = before[kept[i]];
        // Every field of the record, order kept.
        EXPECT_EQ(std::memcmp(a.corners, b.corners, sizeof a.corners), 0) << i;
        EXPECT_EQ(std::memcmp(a.cost, b.cost, sizeof a.cost), 0) << i;
        EXPECT_EQ(std::memcmp(&a.normal, &b.normal, sizeof a.normal), 0) << i;
        EXPECT_EQ(a.removed, b.removed) << i;
        EXPECT_EQ(a.touched, b.touched) << i;
    }
    for (size_t v = 0; v < vertices_before.size(); ++v) {
        EXPECT_EQ(std::memcmp(&mesh_store.vertices[v].quadric, &vertices_before[v].quadric, sizeof(Quadric)), 0);
        EXPECT_EQ(mesh_store.vertices[v].on_border, vertices_before[v].on_border);
    }
    expect_exact_references();
}

TEST(PackMesh, DropsRemovedTrianglesAndUnusedVerticesRenumberingInOrder) {
    load({{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 1, 0}}, {{0, 1, 2}, {2, 3, 4}}});
    mesh_store.triangles[0].removed = 1;
    pack_mesh(mesh_store);
    ASSERT_EQ(mesh_store.vertices.size(), 3u);
    EXPECT_EQ(mesh_store.vertices[0].position.x, 2.0);
    EXPECT_EQ(mesh_store.vertices[1].position.x, 3.0);
    EXPECT_EQ(mesh_store.vertices[2].position.y, 1.0);
    ASSERT_EQ(mesh_store.triangles.size(), 1u);
    const MeshTriangle& t = mesh_store.triangles[0];
    EXPECT_EQ(t.corners[0], 0);
    EXPECT_EQ(t.corners[1], 1);
    EXPECT_EQ(t.corners[2], 2);
}

TEST(PackMesh, LeavesAFullyUsedMeshInPlaceAndEmptiesAFullyRemovedOne) {
    const Mesh m = grid(3, 2);
    load(m);
    pack_mesh(mesh_store);
    ASSERT_EQ(mesh_store.vertices.size(), m.vertices.size());
    for (size_t v = 0; v < m.vertices.size(); ++v) EXPECT_EQ(mesh_store.vertices[v].position.x, m.vertices[v][0]);
    for (size_t i = 0; i < m.faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(mesh_store.triangles[i].corners[k], m.faces[i][k]);
    }

    for (MeshTriangle& t : mesh_store.triangles) t.removed = 1;
    pack_mesh(mesh_store);
    EXPECT_TRUE(mesh_store.triangles.empty());
    EXPECT_TRUE(mesh_store.vertices.empty());
}

TEST(PackMesh, GivesEveryTriangleTheNormalOfItsFinalShape) {
    load({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}, {0, 0, 1}}});
    refresh_topology(mesh_store, 0);
    mesh_store.vertices[2].position = {0, 0, 1};  // triangle 0 now stands in the x-z plane
    pack_mesh(mesh_store);
    const MeshTriangle& t = mesh_store.triangles[0];
    EXPECT_EQ(t.normal.x, 0.0);
    EXPECT_EQ(t.normal.y, -1.0);
    EXPECT_EQ(t.normal.z, 0.0);
    EXPECT_TRUE(std::isnan(mesh_store.triangles[2].normal.x));  // zero area: NaN, no guard
}

TEST(RefreshTopology, FirstRefreshPricesEveryEdgeAsADirectPricingWould) {
    // A second refresh(0) on an open mesh sees settled border flags, so
    // every stored cost must equal pricing its edge now, in its direction.
    for (const Mesh& m : {torus(12, 9, 0.05), grid(7, 5, 0.3)}) {
        load(m);
        refresh_topology(mesh_store, 0);
        refresh_topology(mesh_store, 0);
        Vector3 scratch{};
        for (const MeshTriangle& t : mesh_store.triangles) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(same_bits(t.cost[k], edge_collapse_cost(mesh_store, t.corners[k], t.corners[(k + 1) % 3], scratch)));
            }
        }
    }
}

namespace {

// The border rule read literally: every corner of every triangle around a
// vertex is counted, and each corner met once there is on the border.
std::vector<int32_t> borders_by_counting_neighbours(const Mesh& m) {
    std::vector<std::vector<int32_t>> around(m.vertices.size());
    for (const FaceRow& f : m.faces) {
        for (int32_t c : f) around[c].insert(around[c].end(), f.begin(), f.end());
    }
    std::vector<int32_t> flags(m.vertices.size(), 0);
    for (const std::vector<int32_t>& ring : around) {
        std::map<int32_t, int> met;
        for (int32_t id : ring) ++met[id];
        for (const auto& entry : met) {
            if (entry.second == 1) flags[entry.first] = 1;
        }
    }
    return flags;
}

// A closed fan with a second apex below: every edge has two triangles.
Mesh bipyramid(int32_t n) {
    Mesh m = fan(n, true);
    const int32_t apex = static_cast<int32_t>(m.vertices.size());
    m.vertices.push_back({0, 0, -1});
    for (int32_t i = 0; i < n; ++i) m.faces.push_back({apex, 1 + (i + 1) % n, 1 + i});
    return m;
}

// A tetrahedron with a repeated triangle, a triangle with a repeated corner,
// a third triangle on edge 0-1 and an unused vertex.
Mesh irregular() {
    Mesh m = tetrahedron();
    m.vertices.push_back({2, 2, 2});
    m.vertices.push_back({5, 5, 5});
    m.faces.push_back({0, 2, 1});
    m.faces.push_back({3, 3, 4});
    m.faces.push_back({0, 1, 4});
    return m;
}

Mesh big_open_fan() { return fan(40000, false); }
Mesh small_open_fan() { return fan(7, false); }
Mesh small_closed_fan() { return fan(9, true); }
Mesh big_bipyramid() { return bipyramid(30000); }
Mesh noisy_grid() { return grid(9, 7, 0.2); }
Mesh torus_with_hole() {
    Mesh m = torus(12, 8);
    m.faces.erase(m.faces.begin() + 20, m.faces.begin() + 23);
    return m;
}

}  // namespace

using BorderShape = std::tuple<Mesh (*)(), int32_t>;

class BorderRule : public testing::TestWithParam<BorderShape> {};

// Whatever the valence and the thread count, the flags are those of the rule,
// border_changed tells which flags the refresh changed, and the references
// come out in order.
TEST_P(BorderRule, FlagsAreThoseOfCountingNeighbours) {
    const Mesh m = std::get<0>(GetParam())();
    const Workers loading = mesh_store.workers;
    mesh_store.workers = Workers{std::get<1>(GetParam()), 16};
    load(m);
    for (size_t v = 0; v < m.vertices.size(); ++v) mesh_store.vertices[v].on_border = v % 3 == 0;
    refresh_topology(mesh_store, 0);
    mesh_store.workers = loading;

    const std::vector<int32_t> expected = borders_by_counting_neighbours(m);
    EXPECT_EQ(borders(), expected);
    for (size_t v = 0; v < m.vertices.size(); ++v) {
        ASSERT_EQ(mesh_store.vertices[v].border_changed, int32_t(v % 3 == 0) != expected[v] ? 1 : 0) << v;
    }
    expect_exact_references();
}

INSTANTIATE_TEST_SUITE_P(Shapes, BorderRule,
                         testing::Combine(testing::Values(big_open_fan, small_open_fan, small_closed_fan,
                                                          big_bipyramid, noisy_grid, torus_with_hole, irregular),
                                          testing::Values(1, 4)));

TEST(RebuildReferences, ListsEachVertexsLiveTrianglesInOrderWithoutCompacting) {
    load(grid(3, 3));
    refresh_topology(mesh_store, 0);
    mesh_store.triangles[3].removed = 1;
    mesh_store.triangles[10].removed = 1;
    mesh_store.refs.push_back(VertexRef{0, 0});  // a range a collapse left behind
    const size_t capacity = mesh_store.refs.capacity();
    rebuild_references(mesh_store);

    ASSERT_EQ(mesh_store.triangles.size(), 18u);
    EXPECT_EQ(mesh_store.refs.size(), 3u * 16u);
    EXPECT_EQ(mesh_store.refs.capacity(), capacity);
    std::vector<std::vector<VertexRef>> expected(mesh_store.vertices.size());
    for (int32_t i = 0; i < 18; ++i) {
        if (mesh_store.triangles[i].removed) continue;
        for (int32_t k = 0; k < 3; ++k) expected[mesh_store.triangles[i].corners[k]].push_back({i, k});
    }
    for (size_t v = 0; v < expected.size(); ++v) {
        const MeshVertex& vx = mesh_store.vertices[v];
        ASSERT_EQ(vx.ref_count, static_cast<int32_t>(expected[v].size())) << "vertex " << v;
        for (int32_t k = 0; k < vx.ref_count; ++k) {
            EXPECT_EQ(mesh_store.refs[vx.first_ref + k].triangle, expected[v][k].triangle);
            EXPECT_EQ(mesh_store.refs[vx.first_ref + k].corner, expected[v][k].corner);
        }
    }
}
