// The greedy order with corner attributes: values follow the surface, seams
// and material borders stay, the caller's vertices are the topology, and a
// run is the same bits on any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "regions.h"
#include "test_meshes.h"

namespace {

using namespace decimora;
using namespace decimora_test;

// A mesh with its corner tables.
struct Textured {
    std::vector<double> positions;
    std::vector<int32_t> faces;
    std::vector<int32_t> corner_wedges;
    std::vector<double> values;  // channels per wedge
    int32_t channels = 2;
    std::vector<double> weights;
    std::vector<int32_t> material;  // empty: one material
};

RegionStatus run(const Textured& in, int64_t target, RegionOutput& out, int32_t threads = 1,
                 bool preserve_border = true) {
    RegionCorners corners;
    corners.corner_wedges = in.corner_wedges.data();
    corners.wedge_count = static_cast<int64_t>(in.values.size() / std::max(in.channels, 1));
    corners.wedge_values = in.values.data();
    corners.channels = in.channels;
    corners.weights = in.weights.data();
    corners.face_material = in.material.empty() ? nullptr : in.material.data();
    RegionOptions options;
    options.target_triangles = target;
    options.threads = threads;
    options.preserve_border = preserve_border;
    options.corners = &corners;
    RegionReport report;
    return simplify_regions(in.positions.data(), static_cast<int64_t>(in.positions.size() / 3), in.faces.data(),
                            static_cast<int64_t>(in.faces.size() / 3), options, out, report);
}

// Torus of nu by nv quads with texture coordinates (i / nu, j / nv): the
// seams u = 0 and v = 0 carry 0 on one side and 1 on the other, and meet at
// vertex 0. Wedges are the (nu + 1) by (nv + 1) texture grid; corners at
// i = nu or j = nv take the wedge of value 1.
Textured seamed_torus(int nu, int nv) {
    const Mesh m = torus(nu, nv, 0.01);
    Textured t;
    for (const VertexRow& v : m.vertices) t.positions.insert(t.positions.end(), v.begin(), v.end());
    auto wedge = [&](int i, int j) { return static_cast<int32_t>(i * (nv + 1) + j); };
    for (int i = 0; i <= nu; ++i) {
        for (int j = 0; j <= nv; ++j) {
            t.values.push_back(double(i) / nu);
            t.values.push_back(double(j) / nv);
        }
    }
    auto vertex = [&](int i, int j) { return static_cast<int32_t>((i % nu) * nv + (j % nv)); };
    for (int i = 0; i < nu; ++i) {
        for (int j = 0; j < nv; ++j) {
            const int ii[6] = {i, i + 1, i + 1, i, i + 1, i};
            const int jj[6] = {j, j, j + 1, j, j + 1, j + 1};
            for (int k = 0; k < 6; ++k) {
                t.faces.push_back(vertex(ii[k], jj[k]));
                t.corner_wedges.push_back(wedge(ii[k], jj[k]));
            }
        }
    }
    t.weights = {1.0, 1.0};
    return t;
}

// Flat bumpy grid with one wedge per vertex holding (x / nx, y / ny).
Textured linear_grid(int nx, int ny, double noise) {
    const Mesh m = grid(nx, ny, noise);
    Textured t;
    for (const VertexRow& v : m.vertices) {
        t.positions.insert(t.positions.end(), v.begin(), v.end());
        t.values.push_back(v[0] / nx);
        t.values.push_back(v[1] / ny);
    }
    for (const FaceRow& f : m.faces) t.faces.insert(t.faces.end(), f.begin(), f.end());
    t.corner_wedges = t.faces;
    t.weights = {1.0, 1.0};
    return t;
}

const double* wedge_of(const RegionOutput& out, size_t corner, int channels) {
    return out.wedge_values.data() + static_cast<size_t>(channels) * static_cast<size_t>(out.corner_wedges[corner]);
}

uint64_t digest(const RegionOutput& out) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(out.vertices.data(), out.vertices.size() * sizeof(double));
    mix(out.faces.data(), out.faces.size() * sizeof(int32_t));
    mix(out.corner_wedges.data(), out.corner_wedges.size() * sizeof(int32_t));
    mix(out.wedge_values.data(), out.wedge_values.size() * sizeof(double));
    mix(out.face_material.data(), out.face_material.size() * sizeof(int32_t));
    return h;
}

TEST(AttributeOrder, SeamsKeepBothSidesAndWhereTheyMeetStays) {
    const Textured in = seamed_torus(60, 40);
    RegionOutput out;
    ASSERT_EQ(run(in, 480, out), RegionStatus::ok);
    EXPECT_LE(out.faces.size() / 3, 480u);
    // The crossing of the two seams (input vertex 0) keeps its position.
    bool crossing = false;
    for (size_t v = 0; v < out.vertices.size(); v += 3) {
        crossing |= same_bits(out.vertices[v], in.positions[0]) && same_bits(out.vertices[v + 1], in.positions[1]) &&
                    same_bits(out.vertices[v + 2], in.positions[2]);
    }
    EXPECT_TRUE(crossing);
    // No triangle spans a seam: merging values across one would stretch a
    // triangle over (nearly) the whole texture.
    for (size_t t = 0; t < out.faces.size(); t += 3) {
        for (int c = 0; c < 2; ++c) {
            double lo = 1.0, hi = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double x = wedge_of(out, t + k, 2)[c];
                lo = std::min(lo, x);
                hi = std::max(hi, x);
                // Least squares on a curved surface may pass the range by
                // a hair, never by a chart.
                EXPECT_GE(x, -0.01);
                EXPECT_LE(x, 1.01);
            }
            EXPECT_LT(hi - lo, 0.5) << "triangle " << t / 3 << " channel " << c;
        }
    }
    // A vertex with values 0 and 1 of u lies on the seam u = 0 (the torus
    // there is the plane y = 0): seam vertices slid only along it.
    std::map<int32_t, std::set<double>> u_values;
    for (size_t i = 0; i < out.faces.size(); ++i) u_values[out.faces[i]].insert(wedge_of(out, i, 2)[0]);
    int seam_vertices = 0;
    for (const auto& entry : u_values) {
        if (*entry.second.rbegin() - *entry.second.begin() < 0.5) continue;  // not on the u seam
        ++seam_vertices;
        EXPECT_EQ(out.vertices[3 * static_cast<size_t>(entry.first) + 1], 0.0);
    }
    EXPECT_GT(seam_vertices, 2);
}

TEST(AttributeOrder, LinearFieldIsKeptAtEveryNewVertex) {
    // On a flat grid the field (x / nx, y / ny) is linear: every kept wedge
    // holds it at its vertex, wherever the collapses put the vertex.
    const Textured in = linear_grid(32, 24, 0.0);
    RegionOutput out;
    ASSERT_EQ(run(in, 150, out), RegionStatus::ok);
    ASSERT_LE(out.faces.size() / 3, 150u);
    for (size_t i = 0; i < out.faces.size(); ++i) {
        const double* p = out.vertices.data() + 3 * static_cast<size_t>(out.faces[i]);
        const double* a = wedge_of(out, i, 2);
        EXPECT_NEAR(a[0], p[0] / 32, 1e-9);
        EXPECT_NEAR(a[1], p[1] / 24, 1e-9);
    }
}

// A colour field of the position with sharp bands in x and a smooth hue
// in y and z, as a scan's vertex colours might be.
void banded_colour(const double* p, double* out) {
    out[0] = std::fmod(std::floor(1.5 * (p[0] + 1.4)), 2.0);
    out[1] = 0.5 + 0.5 * std::sin(3 * p[1]);
    out[2] = 0.5 + 0.5 * std::cos(4 * p[2]);
}

// Torus of nu by nv quads with one wedge per vertex holding banded_colour.
Textured coloured_torus(int nu, int nv) {
    const Mesh m = torus(nu, nv, 0.01);
    Textured t;
    t.channels = 3;
    for (const VertexRow& v : m.vertices) {
        t.positions.insert(t.positions.end(), v.begin(), v.end());
        double c[3];
        banded_colour(v.data(), c);
        t.values.insert(t.values.end(), c, c + 3);
    }
    for (const FaceRow& f : m.faces) t.faces.insert(t.faces.end(), f.begin(), f.end());
    t.corner_wedges = t.faces;
    t.weights = {1.0, 1.0, 1.0};
    return t;
}

// Mean distance, over points spread on the output's triangles, between the
// colour the output interpolates there and banded_colour at that point.
double banded_colour_error(const RegionOutput& out) {
    double sum = 0;
    int n = 0;
    for (size_t t = 0; t < out.faces.size() / 3; ++t) {
        for (int i = 0; i <= 6; ++i) {
            for (int j = 0; i + j <= 6; ++j) {
                const double w[3] = {i / 6.0, j / 6.0, 1 - i / 6.0 - j / 6.0};
                double p[3] = {0, 0, 0}, c[3] = {0, 0, 0}, want[3];
                for (int k = 0; k < 3; ++k) {
                    const double* q = out.vertices.data() + 3 * static_cast<size_t>(out.faces[3 * t + k]);
                    const double* a = wedge_of(out, 3 * t + k, 3);
                    for (int d = 0; d < 3; ++d) {
                        p[d] += w[k] * q[d];
                        c[d] += w[k] * a[d];
                    }
                }
                banded_colour(p, want);
                sum += std::sqrt((c[0] - want[0]) * (c[0] - want[0]) + (c[1] - want[1]) * (c[1] - want[1]) +
                                 (c[2] - want[2]) * (c[2] - want[2]));
                ++n;
            }
        }
    }
    return sum / n;
}

TEST(AttributeOrder, ColourWeightBuysColourAtACoarseTarget) {
    // Without seams the merged vertex may leave the plane optimum for the
    // joint one of position and colour, so a larger colour weight places
    // vertices where the colour needs them, down to a few triangles.
    Textured in = coloured_torus(80, 60);
    double error[2];
    const double weight[2] = {0.005, 0.1};
    for (int i = 0; i < 2; ++i) {
        in.weights.assign(3, weight[i]);
        RegionOutput out;
        ASSERT_EQ(run(in, 240, out), RegionStatus::ok);
        error[i] = banded_colour_error(out);
    }
    EXPECT_LT(error[1], 0.9 * error[0]) << error[0] << " at weight " << weight[0] << ", " << error[1] << " at "
                                        << weight[1];
}

TEST(AttributeOrder, MaterialBorderStaysWhereItWas) {
    // Two materials meet along x = 16 of a bumpy grid.
    Textured in = linear_grid(32, 24, 0.05);
    for (size_t t = 0; t < in.faces.size(); t += 3) {
        const double x = (in.positions[3 * static_cast<size_t>(in.faces[t])] +
                          in.positions[3 * static_cast<size_t>(in.faces[t + 1])] +
                          in.positions[3 * static_cast<size_t>(in.faces[t + 2])]) / 3;
        in.material.push_back(x < 16 ? 7 : 9);
    }
    RegionOutput out;
    ASSERT_EQ(run(in, 200, out), RegionStatus::ok);
    ASSERT_EQ(out.face_material.size(), out.faces.size() / 3);
    std::map<int32_t, std::set<int32_t>> materials;
    for (size_t t = 0; t < out.face_material.size(); ++t) {
        const int32_t m = out.face_material[t];
        ASSERT_TRUE(m == 7 || m == 9);
        for (int k = 0; k < 3; ++k) materials[out.faces[3 * t + k]].insert(m);
        // Each triangle lies wholly on its material's side.
        for (int k = 0; k < 3; ++k) {
            const double x = out.vertices[3 * static_cast<size_t>(out.faces[3 * t + k])];
            if (m == 7) {
                EXPECT_LE(x, 16.0);
            } else {
                EXPECT_GE(x, 16.0);
            }
        }
    }
    int on_border = 0;
    for (const auto& entry : materials) {
        if (entry.second.size() < 2) continue;
        ++on_border;
        EXPECT_EQ(out.vertices[3 * static_cast<size_t>(entry.first)], 16.0);
    }
    EXPECT_GE(on_border, 2);
}

TEST(AttributeOrder, SmallPatchesShrinkButNeverVanish) {
    // Patches of one triangle and of one quad, each its own material, in a
    // bumpy grid simplified far down: a patch's border loop keeps at least
    // three vertices, so every patch keeps a triangle.
    Textured in = linear_grid(32, 24, 0.05);
    in.material.assign(in.faces.size() / 3, 0);
    const int cells[] = {3 * 32 + 5, 10 * 32 + 20, 17 * 32 + 9, 20 * 32 + 27};
    int32_t next = 1;
    for (int cell : cells) {
        in.material[static_cast<size_t>(2 * cell)] = next++;      // one triangle
        in.material[static_cast<size_t>(2 * cell + 66)] = next;   // a quad: both triangles
        in.material[static_cast<size_t>(2 * cell + 67)] = next++;  // of the cell beside it
    }
    RegionOutput out;
    ASSERT_EQ(run(in, 60, out), RegionStatus::ok);
    std::set<int32_t> kept(out.face_material.begin(), out.face_material.end());
    for (int32_t m = 0; m < next; ++m) EXPECT_EQ(kept.count(m), 1u) << "material " << m;
}

// Flat grid whose face f lies in chart chart(i, j, f % 2) of its cell
// (i, j); a corner's wedge is its vertex's in that chart, holding
// (x / nx + 2 * chart, y / ny), so each chart's field is linear and charts
// never share a value.
template <typename ChartOf>
Textured charted_grid(int nx, int ny, int charts, const ChartOf& chart) {
    const Mesh m = grid(nx, ny);
    Textured in;
    const int32_t vertices = static_cast<int32_t>(m.vertices.size());
    for (const VertexRow& v : m.vertices) in.positions.insert(in.positions.end(), v.begin(), v.end());
    for (int c = 0; c < charts; ++c) {
        for (const VertexRow& v : m.vertices) {
            in.values.push_back(v[0] / nx + 2 * c);
            in.values.push_back(v[1] / ny);
        }
    }
    for (size_t f = 0; f < m.faces.size(); ++f) {
        const int i = static_cast<int>(f / 2) % nx, j = static_cast<int>(f / 2) / nx;
        const int32_t c = chart(i, j, static_cast<int>(f % 2));
        for (int32_t v : m.faces[f]) {
            in.faces.push_back(v);
            in.corner_wedges.push_back(c * vertices + v);
        }
    }
    in.weights = {1.0, 1.0};
    return in;
}

// The charts (values' u div 2) the output's triangles lie in, after
// checking that each corner holds its chart's linear field at its position.
std::set<int> charts_kept(const RegionOutput& out, int nx, int ny) {
    std::set<int> charts;
    for (size_t k = 0; k < out.faces.size(); ++k) {
        const double* p = out.vertices.data() + 3 * static_cast<size_t>(out.faces[k]);
        const double* a = wedge_of(out, k, 2);
        const int chart = static_cast<int>(std::floor(a[0] / 2 + 0.25));
        EXPECT_NEAR(a[0], p[0] / nx + 2 * chart, 1e-9) << "corner " << k;
        EXPECT_NEAR(a[1], p[1] / ny, 1e-9) << "corner " << k;
        if (k % 3 == 0) charts.insert(chart);
    }
    return charts;
}

TEST(AttributeOrder, AChartOfOneTriangleInsideAnotherMayVanish) {
    // One triangle of cell (5, 4) is a chart of its own inside chart 0: its
    // corners are seam vertices of two wedges, none where seams meet, so the
    // collapse that removes it leaves chart 0's field continuous over its
    // place. Run as far down as the locked border allows.
    const Textured in = charted_grid(12, 8, 2, [](int i, int j, int half) { return i == 5 && j == 4 && half == 0; });
    RegionOutput out;
    ASSERT_EQ(run(in, 1, out), RegionStatus::ok);
    EXPECT_EQ(charts_kept(out, 12, 8), std::set<int>({0}));
    RegionOutput plain;
    ASSERT_EQ(run(charted_grid(12, 8, 1, [](int, int, int) { return 0; }), 1, plain), RegionStatus::ok);
    EXPECT_EQ(out.faces.size(), plain.faces.size());
}

TEST(AttributeOrder, AChartOfOneTriangleAtASeamJunctionStays) {
    // Charts 0 and 1 meet along x = 6; a triangle of cell (6, 4) is chart 2,
    // its corner (6, 4) on that seam holding three values. Removing it would
    // change where seams meet, so it stays, its field intact.
    const Textured in =
        charted_grid(12, 8, 3, [](int i, int j, int half) { return i == 6 && j == 4 && half == 0 ? 2 : i >= 6; });
    RegionOutput out;
    ASSERT_EQ(run(in, 1, out), RegionStatus::ok);
    EXPECT_EQ(charts_kept(out, 12, 8), std::set<int>({0, 1, 2}));
}

TEST(AttributeOrder, SeamSlidesThatMoveChartAreaComeLast) {
    // A flat grid of two charts split by a staircase seam (cells left of
    // x = 12 in even rows, of x = 13 in odd rows), each chart's field linear
    // in position. Down to a count the charts' interiors reach alone, every
    // slide of a stair corner along the seam, which hands area from one chart
    // to the other, is priced above those free collapses, so each chart keeps
    // its area.
    const int nx = 24, ny = 16;
    const Mesh m = grid(nx, ny);
    Textured in;
    const int32_t right = static_cast<int32_t>(m.vertices.size());  // a vertex's wedge in the right chart
    for (const VertexRow& v : m.vertices) in.positions.insert(in.positions.end(), v.begin(), v.end());
    for (int side = 0; side < 2; ++side) {
        for (const VertexRow& v : m.vertices) {
            in.values.push_back(v[0] / nx + 2 * side);
            in.values.push_back(v[1] / ny);
        }
    }
    for (size_t f = 0; f < m.faces.size(); ++f) {
        const int i = static_cast<int>(f / 2) % nx, j = static_cast<int>(f / 2) / nx;
        const bool left = i < 12 + j % 2;
        for (int32_t v : m.faces[f]) {
            in.faces.push_back(v);
            in.corner_wedges.push_back(left ? v : right + v);
        }
    }
    in.weights = {1.0, 1.0};
    for (int64_t target : {400, 250, 140}) {
        RegionOutput out;
        ASSERT_EQ(run(in, target, out), RegionStatus::ok);
        ASSERT_EQ(static_cast<int64_t>(out.faces.size() / 3), target);
        double left_area = 0, area = 0;
        for (size_t t = 0; t < out.faces.size() / 3; ++t) {
            const double* p[3];
            for (int c = 0; c < 3; ++c) p[c] = out.vertices.data() + 3 * static_cast<size_t>(out.faces[3 * t + c]);
            const double a =
                0.5 * ((p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]));
            area += a;
            if (wedge_of(out, 3 * t, 2)[0] < 1.5) left_area += a;
        }
        EXPECT_NEAR(area, nx * ny, 1e-9) << "target " << target;
        EXPECT_NEAR(left_area, 8 * 12 + 8 * 13, 1e-9) << "target " << target;
    }
}

TEST(AttributeOrder, CoincidentVerticesOfTwoPartsStayApart) {
    // Two grids side by side whose touching columns are distinct vertices at
    // the same positions: the caller's vertices are the topology.
    const Textured left = linear_grid(8, 8, 0.05);
    Textured both = left;
    const int32_t offset = static_cast<int32_t>(left.positions.size() / 3);
    for (size_t i = 0; i < left.positions.size(); i += 3) {
        both.positions.push_back(left.positions[i] + 8);
        both.positions.push_back(left.positions[i + 1]);
        both.positions.push_back(-left.positions[i + 2]);
        both.values.push_back(left.values[2 * (i / 3)]);
        both.values.push_back(left.values[2 * (i / 3) + 1]);
    }
    for (int32_t f : left.faces) both.faces.push_back(f + offset);
    for (int32_t w : left.corner_wedges) both.corner_wedges.push_back(w + offset);
    RegionOutput out;
    ASSERT_EQ(run(both, 40, out), RegionStatus::ok);
    // Every triangle is wholly in one part: the left ends at x = 8, the
    // right starts there.
    int at_joint = 0;
    for (size_t v = 0; v < out.vertices.size(); v += 3) at_joint += out.vertices[v] == 8.0;
    for (size_t t = 0; t < out.faces.size(); t += 3) {
        double lo = 1e9, hi = -1e9;
        for (int k = 0; k < 3; ++k) {
            const double x = out.vertices[3 * static_cast<size_t>(out.faces[t + k])];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        EXPECT_TRUE(hi <= 8.0 || lo >= 8.0);
    }
    // Both columns at the joint are kept borders: 9 vertices each.
    EXPECT_EQ(at_joint, 18);
}

TEST(AttributeOrder, ScalingByAPowerOfTwoScalesOnlyThePositions) {
    // The attribute weight is per channel times the mesh's own length, so
    // the run does not depend on the unit.
    // One queue over the whole mesh, and a mesh large enough for regions.
    for (const std::pair<int, int64_t>& size : {std::pair<int, int64_t>{40, 300}, {200, 3200}}) {
        const Textured in = seamed_torus(size.first, size.first * 3 / 4);
        Textured scaled = in;
        for (double& x : scaled.positions) x *= 1024.0;
        RegionOutput a, b;
        ASSERT_EQ(run(in, size.second, a), RegionStatus::ok);
        ASSERT_EQ(run(scaled, size.second, b), RegionStatus::ok);
        ASSERT_EQ(a.vertices.size(), b.vertices.size());
        for (size_t i = 0; i < a.vertices.size(); ++i) EXPECT_TRUE(same_bits(a.vertices[i] * 1024.0, b.vertices[i]));
        EXPECT_EQ(a.faces, b.faces);
        EXPECT_EQ(a.corner_wedges, b.corner_wedges);
        EXPECT_EQ(a.wedge_values, b.wedge_values);
    }
}

TEST(AttributeOrder, BadCornerTablesAreRefused) {
    const Textured good = linear_grid(4, 4, 0.0);
    RegionOutput out;
    Textured t = good;
    t.corner_wedges[5] = static_cast<int32_t>(t.values.size() / 2);
    EXPECT_EQ(run(t, 4, out), RegionStatus::invalid_input);
    t = good;
    t.values[3] = std::nan("");
    EXPECT_EQ(run(t, 4, out), RegionStatus::invalid_input);
    t = good;
    t.weights[1] = -1;
    EXPECT_EQ(run(t, 4, out), RegionStatus::invalid_input);
    EXPECT_EQ(run(good, 4, out), RegionStatus::ok);
}

struct GoldenAttributeCase {
    const char* name;
    Textured (*make)();
    int64_t target;
    bool preserve_border;
    uint64_t digest;
};

void PrintTo(const GoldenAttributeCase& c, std::ostream* os) { *os << c.name; }

Textured torus_case() { return seamed_torus(80, 60); }
// 64000 triangles: simplified in regions before the whole-mesh queue.
Textured large_torus_case() { return seamed_torus(200, 160); }
Textured large_grid_case() {
    Textured t = linear_grid(200, 160, 0.05);
    for (size_t f = 0; f < t.faces.size() / 3; ++f) t.material.push_back(f % 997 < 400 ? 1 : 2);
    return t;
}
// No seams: the joint placement's run.
Textured coloured_torus_case() { return coloured_torus(80, 60); }
// No seams, in regions before the whole-mesh queue, and far from the
// origin: the quadrics' terms are far larger than the errors they price.
Textured far_coloured_torus_case() {
    Textured t = coloured_torus(200, 160);
    for (size_t i = 0; i < t.positions.size(); i += 3) t.positions[i] += 1000.0;
    return t;
}
Textured grid_case() {
    Textured t = linear_grid(64, 48, 0.05);
    for (size_t f = 0; f < t.faces.size() / 3; ++f) t.material.push_back(f % 97 < 40 ? 1 : 2);
    return t;
}

using ThreadedAttributeCase = std::tuple<GoldenAttributeCase, int32_t>;
class AttributeGolden : public testing::TestWithParam<ThreadedAttributeCase> {};

TEST_P(AttributeGolden, RunGivesTheRecordedBits) {
    const GoldenAttributeCase& c = std::get<0>(GetParam());
    const int32_t threads = golden_threads(std::get<1>(GetParam()));
    const Textured in = c.make();
    RegionOutput first, second;
    ASSERT_EQ(run(in, c.target, first, threads, c.preserve_border), RegionStatus::ok);
    ASSERT_EQ(run(in, c.target, second, threads, c.preserve_border), RegionStatus::ok);
    EXPECT_EQ(digest(first), digest(second));
    EXPECT_EQ(digest(first), c.digest) << std::hex << "digest 0x" << digest(first);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AttributeGolden,
    testing::Combine(testing::Values(GoldenAttributeCase{"SeamedTorus", torus_case, 960, true, 0x7b3c97722dd7067bull},
                                     GoldenAttributeCase{"GridOfTwoMaterials", grid_case, 600, true, 0x403cc521f2e4247full},
                                     GoldenAttributeCase{"GridFreeBorder", grid_case, 600, false, 0x9130eefa10e8bd60ull},
                                     GoldenAttributeCase{"LargeSeamedTorus", large_torus_case, 3200, true, 0x14dd8822273abdf5ull},
                                     GoldenAttributeCase{"LargeGridFreeBorder", large_grid_case, 3200, false, 0x4d409f18da1a4d6full},
                                     GoldenAttributeCase{"ColouredTorus", coloured_torus_case, 480, true, 0x65bc0d5d6545f4ecull},
                                     GoldenAttributeCase{"FarColouredTorus", far_coloured_torus_case, 3200, true, 0x3881c78b3c17454aull}),
                     testing::Values(1, 2, 4, 0)),
    threaded_case_name<GoldenAttributeCase>);

}  // namespace
