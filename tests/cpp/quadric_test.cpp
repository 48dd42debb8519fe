// The quadric algebra and the records as the loader leaves them.
#include <gtest/gtest.h>

#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

// EXPECT_EQ takes -0.0 and 0.0 as equal, so this holds the zero quadric to its value and not to
// its sign bits.
TEST(Quadric, ZeroPlaneGivesZeroQuadricAndZeroErrorEverywhere) {
    const Quadric q = quadric_from_plane(0, 0, 0, 0);
    for (double m : q.m) EXPECT_EQ(m, 0.0);
    EXPECT_EQ(quadric_error(quadric_zero(), 3.5, -2.0, 1e6), 0.0);
}

TEST(Quadric, PlaneErrorIsSquaredDistance) {
    // The plane z = 1. The point (5, 7, 1) lies on it, and (0, 0, 3) is 2 away, hence 4. Small
    // integers keep each step exact, so plain equality will do.
    const Quadric z1 = quadric_from_plane(0, 0, 1, -1);
    EXPECT_EQ(quadric_error(z1, 5, 7, 1), 0.0);
    EXPECT_EQ(quadric_error(z1, 0, 0, 3), 4.0);
}

TEST(Quadric, CoefficientsFollowTheUpperTriangleRowByRow) {
    const Quadric q = quadric_from_plane(2, 3, 5, 7);
    // The products of (a, b, c, d) = (2, 3, 5, 7): aa 4, ab 6, ac 10, ad 14, then bb 9, bc 15, bd
    // 21, cc 25, cd 35 and dd 49. Four different primes give ten different products, so a swapped
    // pair of coefficients shows.
    const double expected[10] = {4, 6, 10, 14, 9, 15, 21, 25, 35, 49};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(q.m[k], expected[k]) << "m" << k;
}

TEST(Quadric, SumIsCoefficientWiseAndZeroIsNeutral) {
    const Quadric p = quadric_from_values(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0);
    const Quadric q = quadric_from_plane(1, -2, 3, -4);
    // No coefficient of p is zero, so adding zero must give back its very bits. The two operand
    // orders and the in-place form must also agree to the bit.
    const Quadric pz = quadric_sum(p, quadric_zero());
    const Quadric pq = quadric_sum(p, q);
    const Quadric qp = quadric_sum(q, p);
    Quadric in_place = p;
    quadric_add(in_place, q);
    for (int k = 0; k < 10; ++k) {
        EXPECT_TRUE(same_bits(pz.m[k], p.m[k]));
        EXPECT_EQ(pq.m[k], p.m[k] + q.m[k]);
        EXPECT_TRUE(same_bits(qp.m[k], pq.m[k]));
        EXPECT_TRUE(same_bits(in_place.m[k], pq.m[k]));
    }
}

TEST(Quadric, DeterminantUsesTheNamedCoefficients) {
    // Block (m0 m1 m2 / m1 m4 m5 / m2 m5 m7) of 1..10 is
    // (1 2 3 / 2 5 6 / 3 6 8): determinant -1.
    const Quadric q = quadric_from_values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    // With m[k] = k + 1 the expansion reads 1*(40-36) - 2*(16-18) + 3*(12-15) = 4 + 4 - 9 = -1.
    EXPECT_EQ(quadric_determinant(q, 0, 1, 2, 1, 4, 5, 2, 5, 7), -1.0);
    // (2 3 4 / 5 6 7 / 6 8 9): 2*(54-56) - 3*(45-42) + 4*(40-36) = 3.
    EXPECT_EQ(quadric_determinant(q, 1, 2, 3, 4, 5, 6, 5, 7, 8), 3.0);
}

TEST(Quadric, EvaluationOrderIsLeftToRight) {
    // Values where regrouping the products or the sums changes the rounding.
    const Quadric q = quadric_from_values(0.1, 0.7, 1.3, 0.3, 0.9, 1.1, 0.5, 1.7, 0.2, 0.6);
    // None of these fractions has an exact double, so nearly every product below rounds.
    const double x = 1.0 / 3.0, y = 2.0 / 7.0, z = 5.0 / 11.0;
    const double* m = q.m;
    // The brackets are the expected value itself: each cross term is doubled first, then
    // multiplied by one coordinate after the other. Regrouping here or in quadric_error can move
    // the last bit and fail the comparison.
    const double left_to_right = (m[0] * x) * x + ((2 * m[1]) * x) * y + ((2 * m[2]) * x) * z + (2 * m[3]) * x +
                                 (m[4] * y) * y + ((2 * m[5]) * y) * z + (2 * m[6]) * y + (m[7] * z) * z +
                                 (2 * m[8]) * z + m[9];
    EXPECT_TRUE(same_bits(quadric_error(q, x, y, z), left_to_right));

    // The three added products come first, then the three subtracted ones, each multiplied from
    // the left.
    const double det_left_to_right = (m[0] * m[4]) * m[7] + (m[2] * m[1]) * m[5] + (m[1] * m[5]) * m[2] -
                                     (m[2] * m[4]) * m[2] - (m[0] * m[5]) * m[5] - (m[1] * m[1]) * m[7];
    EXPECT_TRUE(same_bits(quadric_determinant(q, 0, 1, 2, 1, 4, 5, 2, 5, 7), det_left_to_right));
}

TEST(LoadedRecords, HoldOnlyTheInputAndDefaults) {
    // Put in before the load, so that the check at the end can tell references left alone from
    // references cleared or rebuilt.
    const ReferenceArray refs_before = {{7, 1}, {8, 2}};
    mesh_store.refs = refs_before;
    load({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{0, 1, 2}}});

    ASSERT_EQ(mesh_store.vertices.size(), 3u);
    const MeshVertex& v = mesh_store.vertices[1];
    EXPECT_EQ(v.position.x, 4.0);
    EXPECT_EQ(v.position.y, 5.0);
    EXPECT_EQ(v.position.z, 6.0);
    // Vertex 1 is a corner of the triangle and still counts no references: loading does not fill
    // these fields, refresh_topology does.
    EXPECT_EQ(v.first_ref, 0);
    EXPECT_EQ(v.ref_count, 0);
    EXPECT_EQ(v.on_border, 0);
    for (double m : v.quadric.m) EXPECT_EQ(m, 0.0);

    ASSERT_EQ(mesh_store.triangles.size(), 1u);
    const MeshTriangle& t = mesh_store.triangles[0];
    EXPECT_EQ(t.corners[0], 0);
    EXPECT_EQ(t.corners[1], 1);
    EXPECT_EQ(t.corners[2], 2);
    EXPECT_EQ(t.removed, 0);
    EXPECT_EQ(t.touched, 0);
    EXPECT_EQ(t.normal.x, 0.0);
    EXPECT_EQ(t.normal.y, 0.0);
    EXPECT_EQ(t.normal.z, 0.0);
    for (double c : t.cost) EXPECT_EQ(c, 0.0);

    ASSERT_EQ(mesh_store.refs.size(), 2u);  // loading leaves references alone
    EXPECT_EQ(mesh_store.refs[1].triangle, 8);
}
