// Pricing one edge: the solved optimum, the fallback candidates and their
// tie-break, and the border rule.
#include <gtest/gtest.h>

#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

Quadric three_axis_planes() {
    Quadric q = quadric_from_plane(1, 0, 0, -1);
    quadric_add(q, quadric_from_plane(0, 1, 0, -2));
    quadric_add(q, quadric_from_plane(0, 0, 1, -3));
    return q;
}

// Two loose vertices a = 0 and b = 1 with the given positions and quadrics.
void load_edge(Vector3 pa, Vector3 pb, const Quadric& qa, const Quadric& qb, int32_t border_a = 0,
               int32_t border_b = 0) {
    load({{{pa.x, pa.y, pa.z}, {pb.x, pb.y, pb.z}}, {}});
    mesh_store.vertices[0].quadric = qa;
    mesh_store.vertices[1].quadric = qb;
    mesh_store.vertices[0].on_border = border_a;
    mesh_store.vertices[1].on_border = border_b;
}

void expect_point(const Vector3& p, double x, double y, double z) {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ(p.z, z);
}

}  // namespace

TEST(EdgeCost, NonSingularQuadricSolvesForTheOptimum) {
    load_edge({9, 9, 9}, {-4, 0, 7}, three_axis_planes(), three_axis_planes());
    Vector3 target{};
    EXPECT_EQ(edge_collapse_cost(mesh_store, 0, 1, target), 0.0);
    expect_point(target, 1, 2, 3);
}

TEST(EdgeCost, OneEndOnTheBorderStillSolves) {
    load_edge({9, 9, 9}, {-4, 0, 7}, three_axis_planes(), three_axis_planes(), 1, 0);
    Vector3 target{};
    edge_collapse_cost(mesh_store, 0, 1, target);
    expect_point(target, 1, 2, 3);
}

TEST(EdgeCost, BothEndsOnTheBorderUseTheCandidatesEvenWhenSolvable) {
    load_edge({0, 2, 3}, {4, 2, 3}, three_axis_planes(), three_axis_planes(), 1, 1);
    Vector3 target{};
    // Errors: a 2 (twice (0-1)^2), b 18, midpoint (2,2,3) 2: the midpoint wins the tie.
    EXPECT_EQ(edge_collapse_cost(mesh_store, 0, 1, target), 2.0);
    expect_point(target, 2, 2, 3);
}

struct FallbackCase {
    const char* name;
    Vector3 a, b;
    Quadric q;  // given to a; b gets the zero quadric
    double error;
    Vector3 target;
};

class EdgeCostFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(EdgeCostFallback, PicksTheCheapestCandidateLaterWinningTies) {
    const FallbackCase& c = GetParam();
    load_edge(c.a, c.b, c.q, quadric_zero());
    Vector3 target{-99, -99, -99};
    EXPECT_EQ(edge_collapse_cost(mesh_store, 0, 1, target), c.error);
    expect_point(target, c.target.x, c.target.y, c.target.z);
}

const Quadric kPlaneZ1 = quadric_from_plane(0, 0, 1, -1);
const Quadric kMinusXSquared = quadric_from_values(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0);  // error -x^2, concave

INSTANTIATE_TEST_SUITE_P(
    Candidates, EdgeCostFallback,
    testing::Values(
        // Singular block, all three candidates on the plane: midpoint.
        FallbackCase{"both_on_plane", {0, 0, 1}, {2, 4, 1}, kPlaneZ1, 0.0, {1, 2, 1}},
        // a on the plane, b above it: a alone is cheapest.
        FallbackCase{"a_on_plane", {0, 0, 1}, {0, 0, 3}, kPlaneZ1, 0.0, {0, 0, 1}},
        // Zero quadrics: every error 0, midpoint.
        FallbackCase{"zero_quadrics", {1, 1, 1}, {3, 5, 7}, quadric_zero(), 0.0, {2, 3, 4}},
        // Ends tie below the midpoint: b, the second argument, wins.
        FallbackCase{"ends_tie", {-1, 0, 0}, {1, 0, 0}, kMinusXSquared, -1.0, {1, 0, 0}},
        FallbackCase{"ends_tie_swapped", {1, 0, 0}, {-1, 0, 0}, kMinusXSquared, -1.0, {-1, 0, 0}}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST(EdgeCost, AllCandidatesNaNLeaveTargetUnwritten) {
    const double nan = std::nan("");
    load_edge({0, 0, 0}, {1, 0, 0}, quadric_from_values(0, 0, 0, 0, 0, 0, 0, 0, 0, nan), quadric_zero());
    Vector3 target{5, 6, 7};
    EXPECT_TRUE(std::isnan(edge_collapse_cost(mesh_store, 0, 1, target)));
    expect_point(target, 5, 6, 7);
}

TEST(EdgeCost, NaNDeterminantTakesTheSolvePath) {
    const double nan = std::nan("");
    load_edge({0, 0, 0}, {1, 0, 0}, quadric_from_values(nan, 0, 0, 0, 0, 0, 0, 0, 0, 0), quadric_zero());
    Vector3 target{5, 6, 7};
    EXPECT_TRUE(std::isnan(edge_collapse_cost(mesh_store, 0, 1, target)));
    EXPECT_TRUE(std::isnan(target.x));  // written by the solve, not kept
}
