// Attribute quadrics and the seam rules on small hand-made grids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "attributes.h"

using namespace decimora;

namespace {

// A grid of nx by ny quads, two triangles each, vertex (i, j) at index
// j * (nx + 1) + i. Each triangle has a chart; a split vertex takes one wedge
// per chart around it, any other vertex one wedge.
struct Grid {
    int nx, ny;
    std::vector<double> position;  // 3 per vertex
    // The two corner arrays run in step, three entries per triangle, while material holds one
    // entry per triangle.
    std::vector<int32_t> corner_vertex, corner_wedge, material;
    // One entry per wedge, naming the chart of the triangle that first reached it. For an unsplit
    // vertex on a chart border that is just one of the charts around it: in slit() vertex (2, 2)
    // is recorded under chart 0.
    std::vector<int32_t> wedge_chart;

    int vertex(int i, int j) const { return j * (nx + 1) + i; }
    // The result points into this grid's vectors, so the grid has to outlive it and must not grow
    // meanwhile. A null material table is how a caller asks for seams from wedges alone.
    CornerTables tables(bool with_material) const {
        return {corner_vertex.data(), corner_wedge.data(), with_material ? material.data() : nullptr};
    }
    // Scans the whole corner list, so the triangles come out in ascending order. Each appears
    // once, because the three corners of a grid triangle are distinct vertices.
    std::vector<int32_t> fan(int v) const {
        std::vector<int32_t> out;
        for (size_t t = 0; t * 3 < corner_vertex.size(); ++t)
            for (int c = 0; c < 3; ++c)
                if (corner_vertex[3 * t + c] == v) out.push_back(static_cast<int32_t>(t));
        return out;
    }
    // The wedge vertex v has in chart k (a vertex that is not split has one).
    int32_t wedge(int v, int k) const {
        // Tracks the fallback answer: -1 while no corner of v has been seen, a wedge index while
        // just one wedge has been seen, and -2 once two differ.
        int32_t any = -1;
        for (size_t c = 0; c < corner_vertex.size(); ++c) {
            if (corner_vertex[c] != v) continue;
            // An exact chart match wins at once. The fallback matters for a vertex with one wedge,
            // whose recorded chart may not be k.
            if (wedge_chart[corner_wedge[c]] == k) return corner_wedge[c];
            // Once set, -2 sticks, since neither this test nor the next one accepts it. A split
            // vertex without a wedge in chart k therefore gives -2, which matches no real index.
            if (any >= 0 && any != corner_wedge[c]) any = -2;
            if (any == -1) any = corner_wedge[c];
        }
        return any;
    }
};

using ChartOf = std::function<int(double cx, double cy)>;
using SplitAt = std::function<bool(int i, int j)>;
using Height = std::function<double(double x, double y)>;

// Positions are laid down first, then each quad emits two triangles whose corners create wedges on
// first use. Wedge numbers thus follow the order in which the triangles are walked, not the vertex
// order.
Grid make_grid(int nx, int ny, const ChartOf& chart_of, const SplitAt& split, const Height& height) {
    Grid g{nx, ny, {}, {}, {}, {}, {}};
    // Rows outside, columns inside: this order has to match vertex(), which computes the index
    // without looking at the positions.
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) {
            g.position.insert(g.position.end(), {double(i), double(j), height(i, j)});
        }
    std::map<std::pair<int, int>, int32_t> wedges;
    auto corner = [&](int i, int j, int chart) {
        const int v = g.vertex(i, j);
        // A split vertex gets one key per chart, and an unsplit one shares the key -1 among its
        // charts. The chart functions here return 0 or more, so -1 cannot clash with a real chart.
        const std::pair<int, int> key{v, split(i, j) ? chart : -1};
        auto it = wedges.find(key);
        if (it == wedges.end()) {
            // The new index is the current length of wedge_chart, so the push below must follow at
            // once to keep index and entry paired.
            it = wedges.emplace(key, static_cast<int32_t>(g.wedge_chart.size())).first;
            g.wedge_chart.push_back(chart);
        }
        g.corner_vertex.push_back(v);
        g.corner_wedge.push_back(it->second);
    };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // Both triangles run counter-clockwise seen from +z and share the diagonal from (i, j)
            // to (i + 1, j + 1). So (1, 1) and (2, 2) are joined by an edge, while (2, 1) and (1,
            // 2) are not.
            const int tri[2][3][2] = {{{i, j}, {i + 1, j}, {i + 1, j + 1}}, {{i, j}, {i + 1, j + 1}, {i, j + 1}}};
            for (const auto& t : tri) {
                // A centroid sits a third or two thirds of the way into its quad: quad (0, 0)
                // gives (2/3, 1/3) and (1/3, 2/3). It never falls on a grid line, so tests such as
                // cx < 1 have a clear answer.
                const double cx = (t[0][0] + t[1][0] + t[2][0]) / 3.0, cy = (t[0][1] + t[1][1] + t[2][1]) / 3.0;
                const int chart = chart_of(cx, cy);
                for (const auto& c : t) corner(c[0], c[1], chart);
                // The material repeats the chart number, so the same division can be presented as
                // wedges, as materials or as both.
                g.material.push_back(chart);
            }
        }
    return g;
}

double flat(double, double) { return 0.0; }

// Sum of the triangle quadrics of a grid whose positions are mapped by
// place() and whose channel values at a point come from field().
AttributeQuadric grid_quadric(const Grid& g, const AttributeLayout& layout,
                              const std::function<void(const double*, double*)>& place,
                              const std::function<void(const double*, double*)>& field) {
    // Sums into a quadric that starts at zero. The layout must be the one later used to query the
    // result, as its weights and length scale go into each triangle's share.
    AttributeQuadric q = attribute_quadric_zero();
    for (size_t t = 0; t * 3 < g.corner_vertex.size(); ++t) {
        double p[3][3], a[3][kMaxAttributeChannels];
        for (int c = 0; c < 3; ++c) {
            place(&g.position[3 * g.corner_vertex[3 * t + c]], p[c]);
            // The field is sampled at the placed point, not at the grid point, so it has to be
            // written in the coordinates that place() produces.
            field(p[c], a[c]);
        }
        attribute_quadric_add_triangle(q, layout, p[0], p[1], p[2], a[0], a[1], a[2]);
    }
    return q;
}

// A tilted plane through (5, -3, 2), spanned by u and w.
const double kOrigin[3] = {5, -3, 2};
// kU and kW are perpendicular unit vectors (0.36 + 0.64 = 1), so placing the grid changes neither
// lengths nor areas. kPlaneNormal is a unit vector perpendicular to both: 0.8 * 0.6 - 0.6 * 0.8 =
// 0.
const double kU[3] = {0.6, 0.8, 0};
const double kW[3] = {0, 0, 1};
const double kPlaneNormal[3] = {0.8, -0.6, 0};

// Reads only the first two coordinates, so the grid's height is ignored and the result is flat
// whatever the height function.
void on_tilted_plane(const double* grid_xy, double* p) {
    for (int k = 0; k < 3; ++k) p[k] = kOrigin[k] + grid_xy[0] * kU[k] + grid_xy[1] * kW[k];
}

// A linear texture-coordinate field over space.
void linear_uv(const double* p, double* a) {
    // Being linear in space, the field has the same gradient on each triangle of the plane, so the
    // summed quadric can fit it exactly.
    a[0] = 0.25 * p[0] - 0.5 * p[1] + 0.125 * p[2] + 0.3;
    a[1] = -0.1 * p[0] + 0.2 * p[2] - 0.7;
}

}  // namespace

TEST(AttributeQuadric, LinearFieldOnAPlaneHasZeroErrorAndItsOwnValueAsOptimum) {
    const Grid g = make_grid(4, 3, [](double, double) { return 0; }, [](int, int) { return false; }, flat);
    const double weights[2] = {1, 1};
    const double diagonal = 5.0;  // the 4 x 3 grid's diagonal
    const AttributeLayout layout = attribute_layout(2, weights, diagonal);
    const AttributeQuadric q = grid_quadric(g, layout, on_tilted_plane, linear_uv);
    // 4 * 3 unit quads give 12, which also confirms that the placement kept areas.
    EXPECT_NEAR(q.area, 12.0, 1e-12);
    // Errors have units length^4: compare against area * diagonal^2.
    const double scale = q.area * diagonal * diagonal;
    const double samples[4][2] = {{0, 0}, {1.5, 2.25}, {3.7, 0.1}, {-2, 6}};  // inside, and beyond the grid
    for (const auto& s : samples) {
        double p[3], field[2], optimal[2];
        on_tilted_plane(s, p);
        linear_uv(p, field);
        EXPECT_NEAR(attribute_quadric_error(q, layout, p, field), 0.0, 1e-12 * scale);
        ASSERT_TRUE(attribute_quadric_optimal_values(q, layout, p, optimal));
        EXPECT_NEAR(optimal[0], field[0], 1e-12);
        EXPECT_NEAR(optimal[1], field[1], 1e-12);
        // Off the plane by h, with values free, only the plane term is left.
        const double h = 0.5;
        double off[3];
        for (int k = 0; k < 3; ++k) off[k] = p[k] + h * kPlaneNormal[k];
        // With h = 0.5 this is 12 * 0.25 = 3, and the tolerance is 1e-10 * 300 = 3e-8.
        EXPECT_NEAR(attribute_quadric_position_error(q, layout, off), q.area * h * h, 1e-10 * scale);
        // A wrong value costs area * w^2 * delta^2.
        double wrong[2] = {field[0] + 0.01, field[1]};
        // One channel is off by 0.01 at weight 1, so the expected cost is 12 * 25 * 1e-4 = 0.03.
        EXPECT_NEAR(attribute_quadric_error(q, layout, p, wrong), q.area * diagonal * diagonal * 1e-4,
                    1e-10 * scale);
    }
    // Nothing pins a position inside a plane: no joint optimum is offered.
    double p_out[3] = {7, 7, 7};
    // The sentinel 7 shows that a refused query leaves the caller's position as it was.
    EXPECT_FALSE(attribute_quadric_optimal_position(q, layout, p_out));
    EXPECT_EQ(p_out[0], 7);
}

TEST(AttributeQuadric, ChannelOfWeightZeroHasNoOptimum) {
    const Grid g = make_grid(2, 2, [](double, double) { return 0; }, [](int, int) { return false; }, flat);
    const double weights[2] = {1, 0};
    const AttributeLayout layout = attribute_layout(2, weights, 3.0);
    const AttributeQuadric q = grid_quadric(g, layout, on_tilted_plane, linear_uv);
    const double p[3] = {0, 0, 0};
    double a[2] = {9, 9};
    // One channel without weight is enough to refuse the whole query, even though the other
    // channel has an optimum. The sentinel 9 shows that nothing is written for that other channel
    // either.
    EXPECT_FALSE(attribute_quadric_optimal_values(q, layout, p, a));
    EXPECT_EQ(a[0], 9);
    // A quadric to which no triangle was added has no optimum either.
    EXPECT_FALSE(attribute_quadric_optimal_values(attribute_quadric_zero(), layout, p, a));
}

TEST(AttributeQuadric, SliverKeepsItsMeanValueAndADegenerateTriangleAddsNothing) {
    const double weights[1] = {1};
    const AttributeLayout layout = attribute_layout(1, weights, 1.0);
    const double a0[1] = {0}, a1[1] = {1}, a2[1] = {2};
    // Corners 1e-9 off a line: a gradient solved there would be ~1e9.
    const double p0[3] = {0, 0, 0}, p1[3] = {1, 1e-9, 0}, p2[3] = {2, 0, 0};
    AttributeQuadric q = attribute_quadric_zero();
    attribute_quadric_add_triangle(q, layout, p0, p1, p2, a0, a1, a2);
    EXPECT_GT(q.area, 0);
    for (double g : q.channel[0].g) EXPECT_EQ(g, 0);
    double a[1];
    ASSERT_TRUE(attribute_quadric_optimal_values(q, layout, p1, a));
    EXPECT_NEAR(a[0], 1.0, 1e-12);

    AttributeQuadric flat_q = attribute_quadric_zero();
    const double on_line[3] = {1, 0, 0};
    attribute_quadric_add_triangle(flat_q, layout, p0, on_line, p2, a0, a1, a2);
    EXPECT_EQ(flat_q.area, 0);
    EXPECT_EQ(flat_q.channel[0].alpha, 0);
    EXPECT_FALSE(attribute_quadric_optimal_values(flat_q, layout, p0, a));
}

class AttributeQuadricScale : public ::testing::TestWithParam<double> {};

// A cone-shaped bump with a curved colour-like field: the joint optimum is
// well conditioned, and scaling the mesh scales errors by s^4, positions by s
// and leaves optimal values alone.
TEST_P(AttributeQuadricScale, ErrorsPositionsAndValuesFollowTheScale) {
    const double s = GetParam();
    // The height has creases along x = 2 and y = 2, which makes four planes with different
    // normals. Together they pin a position in all three directions, which the flat grids cannot
    // do.
    const Grid g = make_grid(4, 4, [](double, double) { return 0; }, [](int, int) { return false; },
                             [](double x, double y) { return 2.0 - std::fabs(x - 2) - 0.5 * std::fabs(y - 2); });
    const double weights[3] = {0.5, 1, 2};
    // Coordinates are divided by the scale before use, so corresponding points of the two meshes
    // carry the same values and only the geometry differs.
    auto field = [](double scale) {
        return [scale](const double* p, double* a) {
            const double x = p[0] / scale, y = p[1] / scale, z = p[2] / scale;
            a[0] = x * x * 0.1 + y;
            a[1] = std::sin(x + 0.3 * z);
            a[2] = 0.2 * x * y - z;
        };
    };
    auto placed = [](double scale) {
        return [scale](const double* xy, double* p) {
            for (int k = 0; k < 3; ++k) p[k] = scale * xy[k];
        };
    };
    // 16 + 16 + 4 = 36, so the length is 6. The scaled layout must receive s times this length, or
    // the attribute terms would not grow by s^4 along with the plane terms.
    const double diagonal = std::sqrt(4.0 * 4 + 4 * 4 + 2 * 2);
    const AttributeLayout unit = attribute_layout(3, weights, diagonal);
    const AttributeLayout scaled = attribute_layout(3, weights, s * diagonal);
    const AttributeQuadric q1 = grid_quadric(g, unit, placed(1), field(1));
    const AttributeQuadric qs = grid_quadric(g, scaled, placed(s), field(s));

    double p1[3], ps[3];
    ASSERT_TRUE(attribute_quadric_optimal_position(q1, unit, p1));
    ASSERT_TRUE(attribute_quadric_optimal_position(qs, scaled, ps));
    // The tolerance carries s as well; a fixed one would be meaningless at 1e-4 or far too strict
    // at 1e4.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ps[k], s * p1[k], 1e-9 * s * diagonal);

    const double probe[3] = {1.3, 2.6, 0.4};
    const double probe_s[3] = {s * probe[0], s * probe[1], s * probe[2]};
    double a1[3], as[3];
    ASSERT_TRUE(attribute_quadric_optimal_values(q1, unit, probe, a1));
    ASSERT_TRUE(attribute_quadric_optimal_values(qs, scaled, probe_s, as));
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(as[j], a1[j], 1e-9);
    const double e1 = attribute_quadric_error(q1, unit, probe, a1);
    const double es = attribute_quadric_error(qs, scaled, probe_s, as);
    EXPECT_GT(e1, 0);
    // Dividing by s^4 brings both errors to the same size. At s = 1e-4 the raw error is 1e-16
    // times e1, so comparing it directly would prove nothing.
    EXPECT_NEAR(es / (s * s * s * s), e1, 1e-9 * e1);
    // The position error leaves the values free, so it must equal the full error taken at the
    // optimal values, which is e1.
    EXPECT_NEAR(attribute_quadric_position_error(qs, scaled, probe_s) / (s * s * s * s), e1, 1e-9 * e1);
}

// Scale 1 is the control; the other two move the errors by factors of 1e-16 and 1e16.
INSTANTIATE_TEST_SUITE_P(Scales, AttributeQuadricScale, ::testing::Values(1.0, 1e-4, 1e4));

// ---------------------------------------------------------------------------
// Seams

namespace {

// Two charts meeting along x = 1 of a 3 x 2 grid, border to border. As
// wedges, or (second form) as one wedge per vertex and two materials.
Grid two_charts(bool as_material) {
    // Column 0 is chart 0, columns 1 and 2 are chart 1. In the material form no vertex is split,
    // so the border shows only if the material table is passed too.
    return make_grid(3, 2, [](double cx, double) { return cx < 1 ? 0 : 1; },
                     [as_material](int i, int) { return !as_material && i == 1; }, flat);
}

// A slit along x = 2 from the border (2, 0) to (2, 2) inside a 4 x 4 grid:
// the seam ends at (2, 2), where the chart is whole again.
Grid slit() {
    // The chart function still changes across x = 2 above the slit, but those vertices keep one
    // wedge each, and wedges are what make the seam here.
    return make_grid(4, 4, [](double cx, double) { return cx < 2 ? 0 : 1; },
                     [](int i, int j) { return i == 2 && j < 2; }, flat);
}

// Three charts: left of x = 2, and the right half cut at y = 2; the seams
// meet at (2, 2).
Grid three_charts() {
    // Splitting (2, 2) gives it three wedges, one for each chart that touches it.
    return make_grid(4, 4, [](double cx, double cy) { return cx < 2 ? 0 : (cy < 2 ? 1 : 2); },
                     [](int i, int j) { return i == 2 || (j == 2 && i >= 2); }, flat);
}

// A fin: a third triangle on the inner diagonal (1, 1)-(2, 2) of a flat
// 3 x 3 grid of one chart.
Grid fin() {
    Grid g = make_grid(3, 3, [](double, double) { return 0; }, [](int, int) { return false; }, flat);
    const int32_t apex = static_cast<int32_t>(g.position.size() / 3);
    g.position.insert(g.position.end(), {1.5, 1.5, 1.0});
    const int32_t apex_wedge = static_cast<int32_t>(g.wedge_chart.size());
    g.wedge_chart.push_back(0);
    for (const int32_t v : {g.vertex(1, 1), g.vertex(2, 2)}) {
        g.corner_vertex.push_back(v);
        g.corner_wedge.push_back(g.wedge(v, 0));
    }
    g.corner_vertex.push_back(apex);
    g.corner_wedge.push_back(apex_wedge);
    g.material.push_back(0);
    return g;
}

VertexKind kind_at(const Grid& g, int i, int j, bool with_material = false) {
    const std::vector<int32_t> fan = g.fan(g.vertex(i, j));
    return classify_vertex(g.vertex(i, j), fan.data(), static_cast<int>(fan.size()), g.tables(with_material));
}

// Moves v = (vi, vj) onto u = (ui, uj). Only the fan of the moving vertex is passed; the target
// contributes its index and its kind. Both kinds are computed with the same material choice as the
// tables.
SeamCollapse collapse(const Grid& g, int vi, int vj, int ui, int uj, bool with_material = false) {
    const int v = g.vertex(vi, vj), u = g.vertex(ui, uj);
    const std::vector<int32_t> fan = g.fan(v);
    return seam_collapse(v, u, fan.data(), static_cast<int>(fan.size()), kind_at(g, vi, vj, with_material),
                         kind_at(g, ui, uj, with_material), g.tables(with_material));
}

}  // namespace

struct KindCase {
    const char* name;
    // A plain function without arguments, so each case builds its grid inside its own test.
    Grid (*fixture)();
    int i, j;
    VertexKind kind;
};

class SeamKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(SeamKinds, VertexIsClassifiedByTheSeamsThroughIt) {
    const KindCase& k = GetParam();
    EXPECT_EQ(kind_at(k.fixture(), k.i, k.j), k.kind) << k.name;
}

// Fixes the argument of two_charts(), which cannot itself be stored in KindCase::fixture.
Grid two_charts_wedges() { return two_charts(false); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SeamKinds,
    ::testing::Values(KindCase{"on the seam", two_charts_wedges, 1, 1, VertexKind::Seam},
                      KindCase{"seam meets the border", two_charts_wedges, 1, 0, VertexKind::Locked},
                      KindCase{"beside the seam", two_charts_wedges, 2, 1, VertexKind::Interior},
                      KindCase{"plain border", two_charts_wedges, 0, 1, VertexKind::Border},
                      KindCase{"inside the slit", slit, 2, 1, VertexKind::Seam},
                      KindCase{"where the slit ends", slit, 2, 2, VertexKind::Locked},
                      KindCase{"past the slit's end", slit, 2, 3, VertexKind::Interior},
                      KindCase{"where three charts meet", three_charts, 2, 2, VertexKind::Locked},
                      KindCase{"on one of the three seams", three_charts, 3, 2, VertexKind::Seam},
                      KindCase{"on an edge of three triangles", fin, 1, 1, VertexKind::Locked}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ' || c == '\'') c = '_';
        return name;
    });

TEST(SeamRules, MaterialBorderActsAsASeam) {
    const Grid g = two_charts(true);
    EXPECT_EQ(kind_at(g, 1, 1, true), VertexKind::Seam);
    EXPECT_EQ(kind_at(g, 1, 0, true), VertexKind::Locked);
    EXPECT_EQ(kind_at(g, 1, 1, false), VertexKind::Interior);  // without materials, no border at all
    const SeamCollapse along = collapse(g, 1, 1, 1, 0, true);
    ASSERT_TRUE(along.allowed);
    // Each vertex has a single wedge in this form, so moving along the seam needs one pair instead
    // of two.
    EXPECT_EQ(along.pairs, 1);
    EXPECT_FALSE(collapse(g, 1, 1, 2, 1, true).allowed);
}

TEST(SeamRules, SeamVertexMovesOnlyAlongTheSeamEachSideOntoItsOwnWedge) {
    const Grid g = two_charts(false);
    const int v = g.vertex(1, 1), u = g.vertex(1, 0);
    const SeamCollapse along = collapse(g, 1, 1, 1, 0);
    ASSERT_TRUE(along.allowed);
    EXPECT_FALSE(along.target_may_move);
    ASSERT_EQ(along.pairs, 2);
    for (int k = 0; k < 2; ++k) {
        // The chart is read back from the wedge, so the test does not depend on which side comes
        // first in the pairs.
        const int chart = g.wedge_chart[along.from[k]];
        EXPECT_EQ(along.from[k], g.wedge(v, chart));
        EXPECT_EQ(along.to[k], g.wedge(u, chart)) << "values crossed the seam";
    }
    // Without this, two copies of the same side's pair would pass the loop above.
    EXPECT_NE(along.from[0], along.from[1]);
    EXPECT_FALSE(collapse(g, 1, 1, 2, 1).allowed) << "across the seam";
    EXPECT_FALSE(collapse(g, 1, 1, 0, 1).allowed) << "across the seam";
    EXPECT_FALSE(collapse(g, 1, 0, 1, 1).allowed) << "a locked vertex moved";
}

TEST(SeamRules, InteriorVertexTakesTheWedgeOfItsOwnSide) {
    const Grid g = two_charts(false);
    const SeamCollapse onto_seam = collapse(g, 2, 1, 1, 1);
    ASSERT_TRUE(onto_seam.allowed);
    // The target lies on the seam; shifting it would bend the border between the charts.
    EXPECT_FALSE(onto_seam.target_may_move);
    ASSERT_EQ(onto_seam.pairs, 1);
    EXPECT_EQ(onto_seam.from[0], g.wedge(g.vertex(2, 1), 1));
    // Vertex (1, 1) has a wedge on either side, and the one in chart 1 must be chosen because (2,
    // 1) lies wholly in chart 1.
    EXPECT_EQ(onto_seam.to[0], g.wedge(g.vertex(1, 1), 1));

    // With one chart, (1, 1) and (2, 2) are both interior and joined by a quad's diagonal, so
    // neither end restricts the collapse.
    const Grid plain = make_grid(3, 3, [](double, double) { return 0; }, [](int, int) { return false; }, flat);
    const SeamCollapse free_edge = collapse(plain, 1, 1, 2, 2);
    ASSERT_TRUE(free_edge.allowed);
    EXPECT_TRUE(free_edge.target_may_move);
    EXPECT_FALSE(collapse(plain, 1, 1, 3, 3).allowed) << "not an edge";
}

TEST(SeamRules, SlitShortensTowardsItsEndAndTheEndStays) {
    const Grid g = slit();
    const int end = g.vertex(2, 2);
    const SeamCollapse shorten = collapse(g, 2, 1, 2, 2);
    ASSERT_TRUE(shorten.allowed);
    ASSERT_EQ(shorten.pairs, 2);
    // Two distinct wedges merge into one here, unlike a move along an open seam, where the two
    // sides stay apart.
    EXPECT_NE(shorten.from[0], shorten.from[1]);
    // The end has one value, which both sides already share there.
    EXPECT_EQ(shorten.to[0], g.wedge(end, 0));
    EXPECT_EQ(shorten.to[1], g.wedge(end, 0));
    // The end of the slit is locked, so it may move neither back along the slit nor on into the
    // whole part.
    EXPECT_FALSE(collapse(g, 2, 2, 2, 1).allowed);
    EXPECT_FALSE(collapse(g, 2, 2, 2, 3).allowed);
}

// ---------------------------------------------------------------------------
// Wedge quadrics and collapse cost

namespace {

// Texture coordinates per wedge: chart k's field is the plane's (x, y)
// shifted by 0.5 k in u, so the charts disagree along their seam.
std::vector<double> chart_uv(const Grid& g) {
    std::vector<double> uv(2 * g.wedge_chart.size());
    std::vector<int32_t> vertex_of(g.wedge_chart.size());
    // Corners that share a wedge also share its vertex, so repeated writes store the same index.
    for (size_t c = 0; c < g.corner_vertex.size(); ++c) vertex_of[g.corner_wedge[c]] = g.corner_vertex[c];
    for (size_t w = 0; w < vertex_of.size(); ++w) {
        const double* p = &g.position[3 * vertex_of[w]];
        // At x = 1 this gives 0.1 in chart 0 and 0.6 in chart 1. An unsplit vertex takes the value
        // of its recorded chart.
        uv[2 * w] = 0.1 * p[0] + 0.5 * g.wedge_chart[w];
        uv[2 * w + 1] = 0.2 * p[1] - 0.05 * p[0];
    }
    return uv;
}

std::vector<AttributeQuadric> wedge_quadrics(const Grid& g, const AttributeLayout& layout,
                                             const std::vector<double>& values) {
    std::vector<AttributeQuadric> q(g.wedge_chart.size());
    // Values and quadrics are both indexed by wedge, so q needs exactly one entry per wedge before
    // the call fills it.
    attribute_wedge_quadrics(layout, g.position.data(), values.data(), g.tables(false),
                             static_cast<int32_t>(g.corner_vertex.size() / 3), static_cast<int32_t>(q.size()),
                             q.data());
    return q;
}

}  // namespace

TEST(AttributeCollapse, AlongASeamEachSideKeepsItsFieldAndCostsNothing) {
    const Grid g = two_charts(false);
    const double weights[2] = {1, 1};
    const AttributeLayout layout = attribute_layout(2, weights, 4.0);
    const std::vector<double> uv = chart_uv(g);
    const std::vector<AttributeQuadric> q = wedge_quadrics(g, layout, uv);
    const SeamCollapse along = collapse(g, 1, 1, 1, 0);
    ASSERT_TRUE(along.allowed);
    const double* target = &g.position[3 * g.vertex(1, 0)];
    double values[4];
    const double scale = 6.0 * 16.0;  // area * length scale^2
    // Each side's field is linear and the grid is flat, so merging a side's two wedges loses
    // nothing beyond rounding.
    EXPECT_NEAR(attribute_collapse_error(layout, q.data(), uv.data(), along, target, values), 0.0, 1e-12 * scale);
    for (int i = 0; i < 2; ++i) {
        // The output holds two channels per pair, in pair order, and should reproduce what the
        // target's wedge on that side already had.
        EXPECT_NEAR(values[2 * i], uv[2 * along.to[i]], 1e-12);
        EXPECT_NEAR(values[2 * i + 1], uv[2 * along.to[i] + 1], 1e-12);
    }
    // The same collapse with the sides' wedges crossed would merge the two
    // charts' values: the cost sees it.
    SeamCollapse crossed = along;
    std::swap(crossed.to[0], crossed.to[1]);
    // Each merged pair now mixes fields that differ by 0.5 in u, so the cost must exceed 1e-3 * 96
    // = 0.096. Null is passed because only the cost is wanted.
    EXPECT_GT(attribute_collapse_error(layout, q.data(), uv.data(), crossed, target, nullptr), 1e-3 * scale);
}

// Packed wedge quadrics, built packed or packed from full ones, give the
// full ones' cost and values bit for bit, and so do their sums: along a seam (two pairs) and shortening a seam to
// its end (three quadrics merged into one wedge).
TEST(AttributeCollapse, PackedQuadricsPriceAndSumTheSameBits) {
    struct Case {
        Grid g;
        SeamCollapse s;
        int32_t target;  // vertex the collapse keeps
    };
    const Grid charts = two_charts(false), slit_grid = slit();
    const Case cases[] = {{charts, collapse(charts, 1, 1, 1, 0), charts.vertex(1, 0)},
                          {slit_grid, collapse(slit_grid, 2, 1, 2, 2), slit_grid.vertex(2, 2)}};
    // A channel of weight 0 has no optimum: both forms price it at the target wedge's values.
    for (const double second_weight : {2.0, 0.0}) {
        const double weights[2] = {1, second_weight};
        const AttributeLayout layout = attribute_layout(2, weights, 5.0);
        for (const Case& c : cases) {
            ASSERT_TRUE(c.s.allowed);
            std::vector<double> values = chart_uv(c.g);
            for (size_t i = 0; i < values.size(); ++i) values[i] += 0.01 * std::sin(3.0 * i);
            std::vector<AttributeQuadric> q = wedge_quadrics(c.g, layout, values);
            const size_t n = static_cast<size_t>(attribute_quadric_packed_size(layout));
            std::vector<double> packed(n * q.size());
            for (size_t w = 0; w < q.size(); ++w) attribute_quadric_pack(q[w], layout, packed.data() + n * w);
            std::vector<double> built(packed.size());
            attribute_wedge_quadrics_packed(layout, c.g.position.data(), values.data(), c.g.tables(false),
                                            static_cast<int32_t>(c.g.corner_vertex.size() / 3),
                                            static_cast<int32_t>(q.size()), built.data());
            EXPECT_EQ(std::memcmp(built.data(), packed.data(), packed.size() * sizeof(double)), 0);
            const double* target = &c.g.position[3 * static_cast<size_t>(c.target)];
            double full_values[4], packed_values[4];
            const double full = attribute_collapse_error(layout, q.data(), values.data(), c.s, target, full_values);
            const double from_packed =
                attribute_collapse_error_packed(layout, packed.data(), values.data(), c.s, target, packed_values);
            EXPECT_EQ(std::memcmp(&full, &from_packed, sizeof full), 0);
            EXPECT_EQ(std::memcmp(full_values, packed_values, sizeof full_values), 0);
            // The merge a collapse makes, then the price of the merged wedge.
            attribute_quadric_add(q[c.s.to[0]], q[c.s.from[0]], layout);
            attribute_quadric_add_packed(packed.data() + n * c.s.to[0], packed.data() + n * c.s.from[0], layout);
            std::vector<double> repacked(n);
            attribute_quadric_pack(q[c.s.to[0]], layout, repacked.data());
            EXPECT_EQ(std::memcmp(repacked.data(), packed.data() + n * c.s.to[0], n * sizeof(double)), 0);
        }
    }
}

// The joint placement over two packed quadrics is the full quadrics' sum,
// optimum and position errors bit for bit; a sum with no area, or one whose
// reduced system is singular (a flat fan with a linear field), has none.
TEST(AttributeCollapse, PackedJointPlacementMatchesTheFullQuadric) {
    // Two fans of a bumpy apex, four channels (one of them constant, as an
    // opaque alpha is), summed as the wedges of a collapse's two ends.
    const double apex[2][3] = {{0.1, -0.2, 0.7}, {0.9, 0.15, 0.4}};
    const double rim[5][3] = {{-1, -1, 0}, {1.5, -1, 0.2}, {1.8, 1, -0.1}, {-0.5, 1.2, 0.1}, {-1.2, 0.1, 0.3}};
    const auto value = [](const double* p, double* a) {
        a[0] = 0.3 + 0.2 * p[0] - 0.1 * p[1] * p[1];
        a[1] = 0.5 * p[2] + 0.05 * p[0] * p[1];
        a[2] = 0.8 - 0.3 * p[0] * p[2];
        a[3] = 1.0;
    };
    const double weights[4] = {1.0, 0.5, 2.0, 1.0};
    const AttributeLayout layout = attribute_layout(4, weights, 3.0);
    const size_t n = static_cast<size_t>(attribute_quadric_packed_size(layout));
    for (const double height : {1.0, 0.0}) {  // 0: every corner in the plane z = 0, fields linear in it
        AttributeQuadric q[2] = {attribute_quadric_zero(), attribute_quadric_zero()};
        for (int e = 0; e < 2; ++e) {
            double a0[4], a1[4], a2[4], c[3] = {apex[e][0], apex[e][1], apex[e][2] * height};
            for (int i = 0; i < 5; ++i) {
                double p1[3], p2[3];
                for (int k = 0; k < 3; ++k) {
                    p1[k] = rim[i][k] * (k == 2 ? height : 1.0);
                    p2[k] = rim[(i + 1) % 5][k] * (k == 2 ? height : 1.0);
                }
                if (height > 0) {
                    value(c, a0);
                    value(p1, a1);
                    value(p2, a2);
                } else {
                    const double* corners[3] = {c, p1, p2};
                    double* out[3] = {a0, a1, a2};
                    for (int k = 0; k < 3; ++k) {
                        out[k][0] = 0.2 * corners[k][0] - 0.1 * corners[k][1];
                        out[k][1] = 0.5 + 0.3 * corners[k][1];
                        out[k][2] = 0.1 * corners[k][0];
                        out[k][3] = 1.0;
                    }
                }
                attribute_quadric_add_triangle(q[e], layout, c, p1, p2, a0, a1, a2);
            }
        }
        std::vector<double> packed(2 * n);
        for (int e = 0; e < 2; ++e) attribute_quadric_pack(q[e], layout, packed.data() + n * e);
        AttributeQuadric sum;
        attribute_quadric_sum_packed(packed.data(), packed.data() + n, layout, sum);
        double full_p[3] = {0, 0, 0}, p[3] = {0, 0, 0}, at_error = 0, joint_error = 0;
        const double at[3] = {0.45, -0.05, 0.3 * height};
        const bool full = attribute_quadric_optimal_position(sum, layout, full_p);
        const bool solved =
            attribute_joint_placement_packed(packed.data(), packed.data() + n, layout, at, p, at_error, joint_error);
        EXPECT_EQ(solved, height > 0);
        ASSERT_EQ(solved, full);
        if (!solved) continue;
        EXPECT_EQ(std::memcmp(p, full_p, sizeof p), 0);
        const double e_at = attribute_quadric_position_error(sum, layout, at);
        const double e_joint = attribute_quadric_position_error(sum, layout, full_p);
        EXPECT_EQ(std::memcmp(&at_error, &e_at, sizeof e_at), 0);
        EXPECT_EQ(std::memcmp(&joint_error, &e_joint, sizeof e_joint), 0);
        EXPECT_LE(joint_error, at_error);  // the joint optimum is the cheaper position
    }
    // No area: nothing to place.
    const std::vector<double> empty(2 * n, 0.0);
    double p[3], at_error = 0, joint_error = 0;
    const double at[3] = {0, 0, 0};
    EXPECT_FALSE(attribute_joint_placement_packed(empty.data(), empty.data() + n, layout, at, p, at_error, joint_error));
}

TEST(AttributeCollapse, SeamShorteningToItsEndPricesTheOneMergedWedge) {
    const Grid g = slit();
    const double weights[2] = {1, 2};
    const AttributeLayout layout = attribute_layout(2, weights, 5.0);
    std::vector<double> values = chart_uv(g);
    // The uneven offsets stop the fields from fitting exactly, so the expected cost is above zero
    // and the relative tolerance below has something to measure.
    for (size_t i = 0; i < values.size(); ++i) values[i] += 0.01 * std::sin(3.0 * i);  // no longer linear
    const std::vector<AttributeQuadric> q = wedge_quadrics(g, layout, values);
    const SeamCollapse shorten = collapse(g, 2, 1, 2, 2);
    ASSERT_TRUE(shorten.allowed);
    ASSERT_EQ(shorten.to[0], shorten.to[1]);
    // A copy, so q stays intact for the call under test. The end's own quadric goes in once,
    // although both pairs name it as their target; counting it per pair would price it twice.
    AttributeQuadric merged = q[shorten.to[0]];
    attribute_quadric_add(merged, q[shorten.from[0]], layout);
    attribute_quadric_add(merged, q[shorten.from[1]], layout);
    const double* target = &g.position[3 * g.vertex(2, 2)];
    double expected_values[2], values_out[4];
    ASSERT_TRUE(attribute_quadric_optimal_values(merged, layout, target, expected_values));
    const double expected = attribute_quadric_error(merged, layout, target, expected_values);
    EXPECT_GT(expected, 0);
    EXPECT_NEAR(attribute_collapse_error(layout, q.data(), values.data(), shorten, target, values_out), expected,
                1e-12 * expected);
    for (int j = 0; j < 2; ++j) {
        EXPECT_NEAR(values_out[j], expected_values[j], 1e-12);
        // Both pairs share one target wedge, so their values must be identical, not just close.
        EXPECT_EQ(values_out[2 + j], values_out[j]);
    }
}
