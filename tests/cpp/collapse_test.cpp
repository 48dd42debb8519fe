// The fold veto and the rewrite of a collapsing vertex's triangles.
#include <gtest/gtest.h>

#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

// grid(2, 2): centre vertex 4 at (1, 1) lies in triangles 0, 1, 3, 4, 6, 7
// (references in that order); the edge 4-5 is shared by triangles 3 and 6.
class CentreFan : public testing::Test {
protected:
    void SetUp() override {
        load(grid(2, 2));
        refresh_topology(mesh_store, 0);
        marks.assign(6, 7);
    }
    const MeshVertex& centre() const { return mesh_store.vertices[4]; }
    std::vector<int32_t> marks;
};

}  // namespace

TEST_F(CentreFan, HarmlessMoveMarksExactlyTheTrianglesOfTheEdge) {
    EXPECT_FALSE(would_flip(mesh_store, {1.5, 1, 0}, 5, centre(), marks));
    EXPECT_EQ(marks, (std::vector<int32_t>{0, 0, 1, 0, 1, 0}));
}

TEST_F(CentreFan, FoldStopsAtTheFirstFlippedTriangleLeavingLaterMarks) {
    // Below the edge 0-1 triangle 0 turns over; it is the first reference.
    EXPECT_TRUE(would_flip(mesh_store, {1, -1, 0}, 5, centre(), marks));
    EXPECT_EQ(marks, (std::vector<int32_t>{0, 7, 7, 7, 7, 7}));
}

TEST_F(CentreFan, CollinearCornersAreAFoldDecidedBeforeTheMark) {
    // Target on the line through vertices 0 and 1.
    EXPECT_TRUE(would_flip(mesh_store, {2, 0, 0}, 5, centre(), marks));
    EXPECT_EQ(marks[0], 7);
}

TEST_F(CentreFan, RemovedTrianglesAreNeitherTestedNorMarked) {
    for (MeshTriangle& t : mesh_store.triangles) t.removed = 1;
    EXPECT_FALSE(would_flip(mesh_store, {1, -1, 0}, 5, centre(), marks));
    EXPECT_EQ(marks, std::vector<int32_t>(6, 7));
}

struct NormalLimitCase {
    double stored_x, stored_z;
    bool flips;
};

class NormalLimit : public testing::TestWithParam<NormalLimitCase> {};

TEST_P(NormalLimit, AgreementBelowTheLimitIsAFold) {
    // One triangle and a loose fourth vertex as the other end; moving vertex
    // 0 onto itself gives the normal (0, 0, 1) exactly.
    load({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}}});
    refresh_topology(mesh_store, 0);
    mesh_store.triangles[0].normal = {GetParam().stored_x, 0, GetParam().stored_z};
    std::vector<int32_t> marks(1, 7);
    EXPECT_EQ(would_flip(mesh_store, {0, 0, 0}, 3, mesh_store.vertices[0], marks), GetParam().flips);
    EXPECT_EQ(marks[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, NormalLimit,
                         testing::Values(NormalLimitCase{0.0, 1.0, false},
                                         NormalLimitCase{0.9797958971132712, 0.2, false},  // exactly at the limit
                                         NormalLimitCase{0.9797958971132712, 0.19999999999999998, true},
                                         NormalLimitCase{1.0, 0.0, true}));  // perpendicular

TEST_F(CentreFan, RetargetRemovesTheEdgeTrianglesAndRewritesTheRest) {
    std::vector<int32_t> marks5(3, 7);
    ASSERT_FALSE(would_flip(mesh_store, {1.5, 1, 0}, 5, centre(), marks));
    ASSERT_FALSE(would_flip(mesh_store, {1.5, 1, 0}, 4, mesh_store.vertices[5], marks5));

    MeshVertex& v4 = mesh_store.vertices[4];
    v4.position = {1.5, 1, 0};
    v4.quadric = quadric_sum(v4.quadric, mesh_store.vertices[5].quadric);
    const size_t start = mesh_store.refs.size();
    mesh_store.refs.reserve(start + 9);
    int32_t removed = 0;
    retarget_triangles(mesh_store, 4, v4, marks, removed, false);
    EXPECT_EQ(removed, 2);  // triangles 3 and 6
    retarget_triangles(mesh_store, 4, mesh_store.vertices[5], marks5, removed, false);
    EXPECT_EQ(removed, 2);  // already gone when vertex 5 is walked

    const auto& tris = mesh_store.triangles;
    EXPECT_TRUE(tris[3].removed && tris[6].removed);
    for (int32_t i : {0, 1, 2, 4, 7}) {
        EXPECT_EQ(tris[i].touched, 1) << i;
        EXPECT_TRUE(same_bits(cheapest_cost(tris[i]), std::fmin(tris[i].cost[0], std::fmin(tris[i].cost[1], tris[i].cost[2]))));
    }
    for (const MeshTriangle& t : tris) {
        if (t.removed) continue;
        for (int32_t c : t.corners) EXPECT_NE(c, 5);
    }
    // Survivors of vertex 4 in reference order, then those of vertex 5.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 2}, {1, 1}, {4, 1}, {7, 0}, {2, 2}};
    ASSERT_EQ(mesh_store.refs.size() - start, expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        const VertexRef r = mesh_store.refs[start + k];
        EXPECT_EQ(r.triangle, expected[k].first);
        EXPECT_EQ(r.corner, expected[k].second);
        EXPECT_EQ(tris[r.triangle].corners[r.corner], 4);
    }
    // Costs use the survivor's new position: re-pricing edge 0 of triangle 0 agrees.
    Vector3 scratch{};
    EXPECT_TRUE(same_bits(tris[0].cost[0], edge_collapse_cost(mesh_store, tris[0].corners[0], tris[0].corners[1], scratch)));
}

class RetargetPricing : public testing::TestWithParam<bool> {};

TEST_P(RetargetPricing, RetargetedTrianglesHoldFreshCostsOnEveryEdge) {
    // Tilted centre, so edges are solved rather than taking the candidates;
    // a fresh load has no border flags yet, so the first refresh changes the
    // ring's flags after pricing the ring edges with the old ones.
    load(grid(2, 2, 0.3));
    mesh_store.vertices[4].position.z = 0.3;
    const bool flags_settled = GetParam();
    if (flags_settled) {
        for (int32_t v : {0, 1, 2, 3, 5, 6, 7, 8}) mesh_store.vertices[v].on_border = 1;
    }
    refresh_topology(mesh_store, 0);
    const double ring_edge_before = mesh_store.triangles[0].cost[0];  // edge 0-1, opposite the centre

    std::vector<int32_t> marks4(6, 0), marks5(3, 0);
    Vector3 target{};
    edge_collapse_cost(mesh_store, 4, 5, target);
    would_flip(mesh_store, target, 5, mesh_store.vertices[4], marks4);
    would_flip(mesh_store, target, 4, mesh_store.vertices[5], marks5);
    MeshVertex& v4 = mesh_store.vertices[4];
    v4.position = target;
    v4.quadric = quadric_sum(v4.quadric, mesh_store.vertices[5].quadric);
    mesh_store.refs.reserve(mesh_store.refs.size() + 9);
    int32_t removed = 0;
    retarget_triangles(mesh_store, 4, v4, marks4, removed, false);
    retarget_triangles(mesh_store, 4, mesh_store.vertices[5], marks5, removed, false);

    Vector3 scratch{};
    for (const MeshTriangle& t : mesh_store.triangles) {
        if (t.removed || !t.touched) continue;
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(same_bits(t.cost[k], edge_collapse_cost(mesh_store, t.corners[k], t.corners[(k + 1) % 3], scratch)));
        }
    }
    // With unsettled flags the ring edge really was priced differently at first.
    EXPECT_EQ(same_bits(ring_edge_before, mesh_store.triangles[0].cost[0]), flags_settled);
}

INSTANTIATE_TEST_SUITE_P(BorderFlags, RetargetPricing, testing::Bool());

namespace {

// The fold veto of one triangle as written in the rule: normalise both edges,
// test collinearity, then the agreement of the spanned normal.
bool folds_by_the_rule(const Vector3& target, const Vector3& p1, const Vector3& p2, const Vector3& stored) {
    const Vector3 d1 = normalise(p1 - target);
    const Vector3 d2 = normalise(p2 - target);
    if (std::fabs(dot(d1, d2)) > 0.999) return true;
    return dot(normalise(cross(d1, d2)), stored) < 0.2;
}

Vector3 rotated(const Vector3& v, double angle) {  // about the axis (1, 1, 1) / sqrt 3
    const double c = std::cos(angle), s = std::sin(angle), k = (1 - c) / 3, r = s / std::sqrt(3.0);
    return {v.x * (c + k) + v.y * (k - r) + v.z * (k + r), v.x * (k + r) + v.y * (c + k) + v.z * (k - r),
            v.x * (k - r) + v.y * (k + r) + v.z * (c + k)};
}

}  // namespace

// The veto skips the square roots and divisions when the answer is clear;
// it must agree with the rule everywhere, most of all right at its limits,
// at extreme scales and with a degenerate stored normal.
TEST(FoldVeto, AgreesWithTheNormalisedRuleAtAndAwayFromItsLimits) {
    load({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}}});
    refresh_topology(mesh_store, 0);
    const double collinear = std::acos(0.999);
    const double agreement = std::acos(0.2);
    const double nan = std::nan("");
    int folds = 0, keeps = 0;
    for (uint64_t i = 0; i < 20000; ++i) {
        const double u = hashed_unit(i, 1), w = hashed_unit(i, 2);
        // Opening angle at the target: anywhere, or within 1e-15..1e-6 of the collinear limit.
        double angle = 3.1 * std::fabs(u);
        if (i % 4 == 1) angle = collinear + w * std::pow(10.0, -6 - 9 * std::fabs(hashed_unit(i, 3)));
        if (i % 4 == 2) angle = 3.14159265358979 - collinear + w * 1e-9;
        // Stored normal: tilted from the spanned one anywhere, or near the agreement limit.
        double tilt = 3.1 * hashed_unit(i, 4);
        if (i % 4 == 3) tilt = agreement + w * std::pow(10.0, -6 - 9 * std::fabs(hashed_unit(i, 5)));
        const double scales[] = {1.0, 1e-3, 1e3, 1e-75, 1e75, 1e-160, 1e160};
        const double scale = scales[i % 7];
        const double len1 = scale * (0.5 + std::fabs(hashed_unit(i, 6)));
        const double len2 = scale * (0.5 + std::fabs(hashed_unit(i, 7)));
        const double spin = 6.0 * hashed_unit(i, 8);
        const Vector3 target = {scale * hashed_unit(i, 9), scale * hashed_unit(i, 10), scale * hashed_unit(i, 11)};
        const Vector3 p1 = target + rotated({len1, 0, 0}, spin);
        const Vector3 p2 = target + rotated({len2 * std::cos(angle), len2 * std::sin(angle), 0}, spin);
        Vector3 stored = rotated({0, std::sin(tilt), std::cos(tilt)}, spin);
        if (i % 97 == 0) stored = {nan, nan, nan};
        if (i % 89 == 0) stored = stored * 1.5;  // not unit: the veto may not assume it

        mesh_store.vertices[1].position = p1;
        mesh_store.vertices[2].position = p2;
        mesh_store.triangles[0].normal = stored;
        std::vector<int32_t> marks(1, 7);
        const bool expected = folds_by_the_rule(target, p1, p2, stored);
        ASSERT_EQ(would_flip(mesh_store, target, 3, mesh_store.vertices[0], marks), expected)
            << "case " << i << " angle " << angle << " tilt " << tilt << " scale " << scale;
        (expected ? folds : keeps) += 1;
        if (!expected) {
            ASSERT_EQ(marks[0], 0) << "case " << i;
        }
    }
    EXPECT_GT(folds, 2000);  // both answers are well represented
    EXPECT_GT(keeps, 2000);
}
