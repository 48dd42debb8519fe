// Attribute-aware quadrics and seam rules (attributes.h).
#include "attributes.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace decimora {

// A triangle whose squared sine of its corner angle at p0 is below this is a
// sliver: its attribute gradient is not solved (the value is unit-free).
static const double kSliverSine2 = 1e-14;

// The reduced position system is solved only when det(M) exceeds this times
// (trace(M)/3)^3, a ratio of like units that is 1 for an isotropic M.
static const double kConditioning = 1e-8;

static double dot3(const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

static void cross3(const double* u, const double* v, double* out) {
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
}

AttributeLayout attribute_layout(int channels, const double* weights, double length_scale) {
    assert(channels >= 0 && channels <= kMaxAttributeChannels);
    assert(length_scale >= 0 && std::isfinite(length_scale));
    AttributeLayout layout{};
    layout.channels = channels;
    for (int j = 0; j < channels; ++j) {
        assert(weights[j] >= 0 && std::isfinite(weights[j]));
        layout.weight[j] = weights[j] * length_scale;
    }
    return layout;
}

AttributeQuadric attribute_quadric_zero() { return AttributeQuadric{}; }

// Adds weight * (n.p + e)^2 to the position part.
static void add_plane_term(AttributeQuadric& q, const double* n, double e, double weight) {
    q.p00 += weight * n[0] * n[0];
    q.p01 += weight * n[0] * n[1];
    q.p02 += weight * n[0] * n[2];
    q.p11 += weight * n[1] * n[1];
    q.p12 += weight * n[1] * n[2];
    q.p22 += weight * n[2] * n[2];
    q.b[0] += weight * e * n[0];
    q.b[1] += weight * e * n[1];
    q.b[2] += weight * e * n[2];
    q.c += weight * e * e;
}

// Adds W * (g.p + d - a_j)^2 for channel j: its terms in p alone are a plane
// term with g for the normal and d for the offset.
static void add_channel_term(AttributeQuadric& q, int j, const double* g, double d, double W) {
    add_plane_term(q, g, d, W);
    q.channel[j].g[0] -= W * g[0];
    q.channel[j].g[1] -= W * g[1];
    q.channel[j].g[2] -= W * g[2];
    q.channel[j].d -= W * d;
    q.channel[j].alpha += W;
}

void attribute_quadric_add_triangle(AttributeQuadric& q, const AttributeLayout& layout, const double* p0,
                                    const double* p1, const double* p2, const double* a0, const double* a1,
                                    const double* a2) {
    const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    double normal[3];
    cross3(e1, e2, normal);
    // |e1 x e2|^2 is the Gram determinant of (e1, e2), free of the
    // cancellation in e11*e22 - e12^2.
    const double gram = dot3(normal, normal);
    if (!(gram > 0)) return;
    const double twice_area = std::sqrt(gram);
    const double area = 0.5 * twice_area;
    const double n[3] = {normal[0] / twice_area, normal[1] / twice_area, normal[2] / twice_area};
    add_plane_term(q, n, -dot3(n, p0), area);
    q.area += area;

    const double e11 = dot3(e1, e1), e12 = dot3(e1, e2), e22 = dot3(e2, e2);
    const bool sliver = gram <= kSliverSine2 * (e11 * e22);
    for (int j = 0; j < layout.channels; ++j) {
        const double W = area * layout.weight[j] * layout.weight[j];
        double g[3] = {0, 0, 0};
        double d = (a0[j] + a1[j] + a2[j]) / 3;
        if (!sliver) {
            // g lies in the plane, g = x e1 + y e2, with g.e1 = a1 - a0 and
            // g.e2 = a2 - a0; then g.p + d takes each corner's value.
            const double r1 = a1[j] - a0[j], r2 = a2[j] - a0[j];
            const double x = (e22 * r1 - e12 * r2) / gram;
            const double y = (e11 * r2 - e12 * r1) / gram;
            for (int k = 0; k < 3; ++k) g[k] = x * e1[k] + y * e2[k];
            d = a0[j] - dot3(g, p0);
        }
        add_channel_term(q, j, g, d, W);
    }
}

void attribute_quadric_add_plane(AttributeQuadric& q, const double* unit_normal, double e, double weight) {
    add_plane_term(q, unit_normal, e, weight);
}

void attribute_quadric_add(AttributeQuadric& q, const AttributeQuadric& r, const AttributeLayout& layout) {
    q.p00 += r.p00;
    q.p01 += r.p01;
    q.p02 += r.p02;
    q.p11 += r.p11;
    q.p12 += r.p12;
    q.p22 += r.p22;
    for (int k = 0; k < 3; ++k) q.b[k] += r.b[k];
    q.c += r.c;
    for (int j = 0; j < layout.channels; ++j) {
        for (int k = 0; k < 3; ++k) q.channel[j].g[k] += r.channel[j].g[k];
        q.channel[j].d += r.channel[j].d;
        q.channel[j].alpha += r.channel[j].alpha;
    }
    q.area += r.area;
}

// q = r + s over the layout's channels; the other channels of q are left
// as they were (unread by every function here).
static void sum_quadrics(AttributeQuadric& q, const AttributeQuadric& r, const AttributeQuadric& s,
                         const AttributeLayout& layout) {
    q.p00 = r.p00 + s.p00;
    q.p01 = r.p01 + s.p01;
    q.p02 = r.p02 + s.p02;
    q.p11 = r.p11 + s.p11;
    q.p12 = r.p12 + s.p12;
    q.p22 = r.p22 + s.p22;
    for (int k = 0; k < 3; ++k) q.b[k] = r.b[k] + s.b[k];
    q.c = r.c + s.c;
    for (int j = 0; j < layout.channels; ++j) {
        for (int k = 0; k < 3; ++k) q.channel[j].g[k] = r.channel[j].g[k] + s.channel[j].g[k];
        q.channel[j].d = r.channel[j].d + s.channel[j].d;
        q.channel[j].alpha = r.channel[j].alpha + s.channel[j].alpha;
    }
    q.area = r.area + s.area;
}

// Packed fields (attribute_quadric_packed_size): the position block p00,
// p01, p02, p11, p12, p22 at 0-5, b at 6-8, c at 9, the area at 10, then
// per channel g at 0-2, d at 3 and alpha at 4 of its five.
static double packed_position_part(const double* q, const double* p) {
    const double x = p[0], y = p[1], z = p[2];
    const double quad = q[0] * x * x + q[3] * y * y + q[5] * z * z + 2 * (q[1] * x * y + q[2] * x * z + q[4] * y * z);
    return quad + 2 * (q[6] * x + q[7] * y + q[8] * z) + q[9];
}

// The position error with each channel at its optimum, on packed fields.
static double packed_position_error(const double* q, int k, const double* p) {
    double error = packed_position_part(q, p);
    for (int j = 0; j < k; ++j) {
        const double* c = q + 11 + 5 * j;
        if (!(c[4] > 0)) continue;
        const double s = (c[0] * p[0] + c[1] * p[1] + c[2] * p[2]) + c[3];
        error -= s * s / c[4];
    }
    return error;
}

// The full form's fields with k channels, copied as packed ones: the same
// fields in the same order (fixed by the static asserts below).
static void packed_fields(const AttributeQuadric& q, int k, double* f) {
    std::memcpy(f, &q, sizeof(double) * static_cast<size_t>(11 + 5 * k));
}

static double position_part(const AttributeQuadric& q, const double* p) {
    double f[11];
    packed_fields(q, 0, f);
    return packed_position_part(f, p);
}

double attribute_quadric_error(const AttributeQuadric& q, const AttributeLayout& layout, const double* p,
                               const double* a) {
    double error = position_part(q, p);
    for (int j = 0; j < layout.channels; ++j)
        error += q.channel[j].alpha * a[j] * a[j] + 2 * a[j] * (dot3(q.channel[j].g, p) + q.channel[j].d);
    return error;
}

bool attribute_quadric_optimal_values(const AttributeQuadric& q, const AttributeLayout& layout, const double* p,
                                      double* a_out) {
    if (!(q.area > 0)) return false;
    for (int j = 0; j < layout.channels; ++j)
        if (!(q.channel[j].alpha > 0)) return false;
    // d/da_j: 2 alpha_j a_j + 2 (g_j.p + d_j) = 0.
    for (int j = 0; j < layout.channels; ++j) a_out[j] = -(dot3(q.channel[j].g, p) + q.channel[j].d) / q.channel[j].alpha;
    return true;
}

double attribute_quadric_position_error(const AttributeQuadric& q, const AttributeLayout& layout, const double* p) {
    double f[11 + 5 * kMaxAttributeChannels];
    packed_fields(q, layout.channels, f);
    return packed_position_error(f, layout.channels, p);
}

// The position that minimises a quadric in packed fields (see
// attribute_quadric_packed_size) with each of its k channels at its own
// optimum: the error is then p^T M p + 2 r.p + const, with
// M = P - sum g g^T / alpha and r = b - sum g d / alpha; M p = -r is solved
// by cofactors. False when M is not positive enough to trust (its
// determinant against the cube of its mean diagonal) or the solution is not
// finite; p_out is then left as it was.
static bool packed_optimum(const double* f, int k, double* p_out) {
    double m00 = f[0], m01 = f[1], m02 = f[2], m11 = f[3], m12 = f[4], m22 = f[5];
    double r[3] = {f[6], f[7], f[8]};
    for (int j = 0; j < k; ++j) {
        const double* c = f + 11 + 5 * j;  // g at 0-2, d at 3, alpha at 4
        if (!(c[4] > 0)) continue;  // a channel of weight 0 adds no term at all
        const double inv = 1 / c[4];
        m00 -= c[0] * c[0] * inv;
        m01 -= c[0] * c[1] * inv;
        m02 -= c[0] * c[2] * inv;
        m11 -= c[1] * c[1] * inv;
        m12 -= c[1] * c[2] * inv;
        m22 -= c[2] * c[2] * inv;
        for (int a = 0; a < 3; ++a) r[a] -= c[a] * c[3] * inv;
    }
    const double c00 = m11 * m22 - m12 * m12;
    const double c01 = m02 * m12 - m01 * m22;
    const double c02 = m01 * m12 - m02 * m11;
    const double c11 = m00 * m22 - m02 * m02;
    const double c12 = m01 * m02 - m00 * m12;
    const double c22 = m00 * m11 - m01 * m01;
    const double det = m00 * c00 + m01 * c01 + m02 * c02;
    const double third = (m00 + m11 + m22) / 3;
    if (!(third > 0) || !(det > kConditioning * third * third * third)) return false;
    double p[3];
    p[0] = -(c00 * r[0] + c01 * r[1] + c02 * r[2]) / det;
    p[1] = -(c01 * r[0] + c11 * r[1] + c12 * r[2]) / det;
    p[2] = -(c02 * r[0] + c12 * r[1] + c22 * r[2]) / det;
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return false;
    for (int a = 0; a < 3; ++a) p_out[a] = p[a];
    return true;
}

bool attribute_quadric_optimal_position(const AttributeQuadric& q, const AttributeLayout& layout, double* p_out) {
    double f[11 + 5 * kMaxAttributeChannels];
    packed_fields(q, layout.channels, f);
    return packed_optimum(f, layout.channels, p_out);
}

// ---------------------------------------------------------------------------
// Seams

// Corner of triangle t that holds vertex v, or -1.
static int corner_of(const CornerTables& m, int32_t t, int32_t v) {
    for (int c = 0; c < 3; ++c)
        if (m.corner_vertex[3 * t + c] == v) return c;
    return -1;
}

static int32_t material_of(const CornerTables& m, int32_t t) {
    return m.triangle_material ? m.triangle_material[t] : 0;
}

// Whether values are discontinuous across edge (v, u) shared by triangles s
// and t: a wedge differs at either end, or the material does.
static bool is_seam_edge(const CornerTables& m, int32_t s, int32_t t, int32_t v, int32_t u) {
    const int sv = corner_of(m, s, v), su = corner_of(m, s, u);
    const int tv = corner_of(m, t, v), tu = corner_of(m, t, u);
    return m.corner_wedge[3 * s + sv] != m.corner_wedge[3 * t + tv] ||
           m.corner_wedge[3 * s + su] != m.corner_wedge[3 * t + tu] || material_of(m, s) != material_of(m, t);
}

// Fans up to this size are classified from a local copy of their corners.
static const int kSmallFan = 32;

// A vertex's kind from its fan's open-border and seam edges and its wedges.
static VertexKind kind_from_edges(int border_edges, int seam_edges, int wedges) {
    if (border_edges > 0)
        return border_edges == 2 && seam_edges == 0 && wedges == 1 ? VertexKind::Border : VertexKind::Locked;
    if (seam_edges == 0) return wedges == 1 ? VertexKind::Interior : VertexKind::Locked;
    if (seam_edges == 2) return VertexKind::Seam;
    return VertexKind::Locked;  // a seam ends here (1) or seams meet (3 or more)
}

// classify_vertex on any fan, reading the corner tables as it goes.
static VertexKind classify_any_fan(int32_t v, const int32_t* fan, int fan_size, const CornerTables& m) {
    if (fan_size <= 0) return VertexKind::Locked;
    int seam_edges = 0, border_edges = 0;
    int32_t wedge_a = -1, wedge_b = -1;  // the first two distinct wedges at v
    for (int i = 0; i < fan_size; ++i) {
        const int32_t t = fan[i];
        const int c = corner_of(m, t, v);
        assert(c >= 0);
        const int32_t w = m.corner_wedge[3 * t + c];
        if (wedge_a < 0 || w == wedge_a) {
            wedge_a = w;
        } else if (wedge_b < 0 || w == wedge_b) {
            wedge_b = w;
        } else {
            return VertexKind::Locked;  // three values at one point: seams meet
        }
        // Each edge (v, u) of t is matched against the rest of the fan; an
        // interior edge is counted once, from the earlier of its triangles.
        for (int side = 1; side <= 2; ++side) {
            const int32_t u = m.corner_vertex[3 * t + (c + side) % 3];
            int partners = 0;
            int32_t partner = -1, partner_index = -1;
            for (int j = 0; j < fan_size; ++j) {
                if (j == i || corner_of(m, fan[j], u) < 0) continue;
                ++partners;
                partner = fan[j];
                partner_index = j;
            }
            if (partners > 1) return VertexKind::Locked;  // an edge of three or more triangles
            if (partners == 0) {
                ++border_edges;
            } else if (i < partner_index && is_seam_edge(m, t, partner, v, u)) {
                ++seam_edges;
            }
        }
    }
    return kind_from_edges(border_edges, seam_edges, wedge_b < 0 ? 1 : 2);
}

// classify_vertex on a fan of 1 to kSmallFan triangles.
static VertexKind classify_small_fan(int32_t v, const int32_t* fan, int fan_size, const CornerTables& m) {
    // Per triangle of the fan: v's wedge, the two other corners (the one
    // after v, then the one before) with their wedges, and the material.
    int32_t wv[kSmallFan], other[kSmallFan][2], wother[kSmallFan][2], material[kSmallFan];
    for (int i = 0; i < fan_size; ++i) {
        const int32_t t = fan[i];
        const int c = corner_of(m, t, v);
        assert(c >= 0);
        wv[i] = m.corner_wedge[3 * t + c];
        for (int side = 1; side <= 2; ++side) {
            other[i][side - 1] = m.corner_vertex[3 * t + (c + side) % 3];
            wother[i][side - 1] = m.corner_wedge[3 * t + (c + side) % 3];
        }
        material[i] = material_of(m, t);
    }
    int32_t wedge_a = -1, wedge_b = -1;  // the first two distinct wedges at v
    for (int i = 0; i < fan_size; ++i) {
        const int32_t w = wv[i];
        if (wedge_a < 0 || w == wedge_a) {
            wedge_a = w;
        } else if (wedge_b < 0 || w == wedge_b) {
            wedge_b = w;
        } else {
            return VertexKind::Locked;  // three values at one point: seams meet
        }
        if (other[i][0] == other[i][1]) return classify_any_fan(v, fan, fan_size, m);  // a repeated corner
    }
    // The fan's ends: each other corner u of each triangle. The triangles
    // of edge (v, u) are the ends that name u, adjacent once sorted by u.
    struct End {
        int32_t u;
        int32_t i, side;
    };
    End ends[2 * kSmallFan];
    int n = 0;
    for (int i = 0; i < fan_size; ++i) {
        for (int side = 0; side < 2; ++side) {
            End e{other[i][side], i, side};
            int k = n++;
            for (; k > 0 && ends[k - 1].u > e.u; --k) ends[k] = ends[k - 1];
            ends[k] = e;
        }
    }
    int seam_edges = 0, border_edges = 0;
    for (int g = 0; g < n;) {
        int h = g + 1;
        while (h < n && ends[h].u == ends[g].u) ++h;
        if (h - g > 2) return VertexKind::Locked;  // an edge of three or more triangles
        if (h - g == 1) {
            ++border_edges;
        } else {
            const End& x = ends[g];
            const End& y = ends[g + 1];
            if (wv[x.i] != wv[y.i] || wother[x.i][x.side] != wother[y.i][y.side] || material[x.i] != material[y.i])
                ++seam_edges;
        }
        g = h;
    }
    return kind_from_edges(border_edges, seam_edges, wedge_b < 0 ? 1 : 2);
}

VertexKind classify_vertex(int32_t v, const int32_t* fan, int fan_size, const CornerTables& m) {
    if (fan_size <= 0 || fan_size > kSmallFan) return classify_any_fan(v, fan, fan_size, m);
    const VertexKind kind = classify_small_fan(v, fan, fan_size, m);
    assert(kind == classify_any_fan(v, fan, fan_size, m));
    return kind;
}

// The triangles of fan that hold both v and x: their count (up to 3), the
// first two in s and t.
static int edge_triangles_in(const int32_t* fan, int fan_size, int32_t x, const CornerTables& m, int32_t& s,
                             int32_t& t) {
    int count = 0;
    for (int i = 0; i < fan_size && count < 3; ++i) {
        if (corner_of(m, fan[i], x) < 0) continue;
        (count == 0 ? s : t) = fan[i];
        ++count;
    }
    return count;
}

bool seam_collapse_closes_loop(int32_t v, int32_t u, const int32_t* fan_v, int fan_v_size, const int32_t* fan_u,
                               int fan_u_size, const CornerTables& m) {
    for (int i = 0; i < fan_v_size; ++i) {
        const int32_t t = fan_v[i];
        const int c = corner_of(m, t, v);
        for (int side = 1; side <= 2; ++side) {
            const int32_t w = m.corner_vertex[3 * t + (c + side) % 3];
            if (w == u) continue;
            int32_t a = -1, b = -1;
            if (edge_triangles_in(fan_v, fan_v_size, w, m, a, b) != 2 || a != t || !is_seam_edge(m, a, b, v, w))
                continue;  // each seam edge (v, w) once, from its first triangle
            if (edge_triangles_in(fan_u, fan_u_size, w, m, a, b) == 2 && is_seam_edge(m, a, b, u, w)) return true;
        }
    }
    return false;
}

SeamCollapse seam_collapse(int32_t v, int32_t u, const int32_t* fan, int fan_size, VertexKind kind_v,
                           VertexKind kind_u, const CornerTables& m) {
    SeamCollapse result{};
    if (kind_v == VertexKind::Locked) return result;
    // The triangles of edge (v, u): one on a border, two inside.
    int32_t edge_triangles[2] = {-1, -1};
    int count = 0;
    for (int i = 0; i < fan_size; ++i) {
        if (corner_of(m, fan[i], u) < 0) continue;
        if (count == 2) return result;
        edge_triangles[count++] = fan[i];
    }
    if (count == 0) return result;
    int32_t wv[2], wu[2];
    for (int k = 0; k < count; ++k) {
        const int32_t t = edge_triangles[k];
        wv[k] = m.corner_wedge[3 * t + corner_of(m, t, v)];
        wu[k] = m.corner_wedge[3 * t + corner_of(m, t, u)];
    }
    const bool along_seam = count == 2 && is_seam_edge(m, edge_triangles[0], edge_triangles[1], v, u);
    if (kind_v == VertexKind::Seam) {
        if (!along_seam) return result;
        if (wv[0] != wv[1]) {
            result.pairs = 2;
            result.from[0] = wv[0], result.to[0] = wu[0];
            result.from[1] = wv[1], result.to[1] = wu[1];
        } else if (wu[0] == wu[1]) {
            result.pairs = 1;  // values continuous at both ends: a material border
            result.from[0] = wv[0], result.to[0] = wu[0];
        } else {
            return result;  // v's one wedge would need two images
        }
        result.allowed = true;
        return result;
    }
    // Interior or Border v has no seam edge, so one wedge at each end.
    assert(!along_seam);
    result.allowed = true;
    result.target_may_move = kind_v == VertexKind::Interior && kind_u == VertexKind::Interior;
    result.pairs = 1;
    result.from[0] = wv[0];
    result.to[0] = wu[0];
    return result;
}

// ---------------------------------------------------------------------------
// Wedge quadrics and collapse cost

// Calls add(cw, q) for each triangle, cw its three corners' wedges and q
// its quadric built from zero. Only the first `prefix`
// doubles of q are cleared: the terms of the layout's channels, all that
// attribute_quadric_add_triangle writes or the caller reads.
template <typename AddToWedge>
static void add_triangle_quadrics(const AttributeLayout& layout, const double* positions, const double* wedge_values,
                                  const CornerTables& m, int32_t triangle_count, int32_t wedge_count, size_t prefix,
                                  const AddToWedge& add) {
    const int k = layout.channels;
    for (int32_t t = 0; t < triangle_count; ++t) {
        const int32_t* cv = m.corner_vertex + 3 * t;
        const int32_t* cw = m.corner_wedge + 3 * t;
        assert(cw[0] >= 0 && cw[0] < wedge_count && cw[1] >= 0 && cw[1] < wedge_count && cw[2] >= 0 &&
               cw[2] < wedge_count);
        (void)wedge_count;
        AttributeQuadric q;
        std::memset(&q, 0, sizeof(double) * prefix);
        attribute_quadric_add_triangle(q, layout, positions + 3 * cv[0], positions + 3 * cv[1], positions + 3 * cv[2],
                                       wedge_values + k * cw[0], wedge_values + k * cw[1], wedge_values + k * cw[2]);
        add(cw, q);
    }
}

void attribute_wedge_quadrics(const AttributeLayout& layout, const double* positions, const double* wedge_values,
                              const CornerTables& m, int32_t triangle_count, int32_t wedge_count,
                              AttributeQuadric* wedge_quadrics) {
    for (int32_t w = 0; w < wedge_count; ++w) wedge_quadrics[w] = attribute_quadric_zero();
    add_triangle_quadrics(layout, positions, wedge_values, m, triangle_count, wedge_count,
                          sizeof(AttributeQuadric) / sizeof(double),
                          [&](const int32_t* cw, const AttributeQuadric& q) {
                              for (int c = 0; c < 3; ++c) attribute_quadric_add(wedge_quadrics[cw[c]], q, layout);
                          });
}

// The packed form is a prefix of AttributeQuadric: doubles only, no padding.
static_assert(sizeof(AttributeChannelTerms) == 5 * sizeof(double), "channel terms are 5 doubles");
static_assert(offsetof(AttributeQuadric, channel) == 11 * sizeof(double), "position part is 11 doubles");
static_assert(sizeof(AttributeQuadric) == (11 + 5 * kMaxAttributeChannels) * sizeof(double), "no padding");

int attribute_quadric_packed_size(const AttributeLayout& layout) { return 11 + 5 * layout.channels; }

void attribute_quadric_pack(const AttributeQuadric& q, const AttributeLayout& layout, double* out) {
    std::memcpy(out, &q, sizeof(double) * static_cast<size_t>(attribute_quadric_packed_size(layout)));
}

// Each packed double is one field of the quadric, so this is
// attribute_quadric_add field by field.
void attribute_quadric_add_packed(double* q, const double* r, const AttributeLayout& layout) {
    const int n = attribute_quadric_packed_size(layout);
    for (int i = 0; i < n; ++i) q[i] += r[i];
}

// The merged quadric of a wedge group for attribute_collapse_error, as
// sum_quadrics and attribute_quadric_add make it (only the layout's
// channels are set): from full quadrics in place, or from packed ones
// summed field by field, to + from (+ also), then copied out once.
struct FullQuadrics {
    const AttributeQuadric* q;
    void merge(AttributeQuadric& out, int32_t to, int32_t from, int32_t also, const AttributeLayout& layout) const {
        sum_quadrics(out, q[to], q[from], layout);
        if (also >= 0) attribute_quadric_add(out, q[also], layout);
    }
};
struct PackedQuadrics {
    const double* q;
    size_t size;
    void merge(AttributeQuadric& out, int32_t to, int32_t from, int32_t also, const AttributeLayout&) const {
        double sum[11 + 5 * kMaxAttributeChannels];
        const double* r = q + size * static_cast<size_t>(to);
        const double* s = q + size * static_cast<size_t>(from);
        for (size_t i = 0; i < size; ++i) sum[i] = r[i] + s[i];
        if (also >= 0) {
            const double* t = q + size * static_cast<size_t>(also);
            for (size_t i = 0; i < size; ++i) sum[i] += t[i];
        }
        std::memcpy(&out, sum, sizeof(double) * size);
    }
};

template <class Quadrics>
static double collapse_error(const AttributeLayout& layout, const Quadrics& wedge_quadrics,
                             const double* wedge_values, const SeamCollapse& collapse, const double* position,
                             double* values_out) {
    assert(collapse.allowed && collapse.pairs >= 1 && collapse.pairs <= 2);
    const int k = layout.channels;
    // Two pairs naming one target (a seam shortening to where it ends)
    // leave one wedge holding all three quadrics: price that one.
    const bool one_target = collapse.pairs == 2 && collapse.to[0] == collapse.to[1];
    const int groups = one_target ? 1 : collapse.pairs;
    double error = 0;
    for (int i = 0; i < groups; ++i) {
        // Only the layout's channels are read: the sum is made of those.
        AttributeQuadric q;
        wedge_quadrics.merge(q, collapse.to[i], collapse.from[i], one_target ? collapse.from[1] : -1, layout);
        double values[kMaxAttributeChannels];
        if (!attribute_quadric_optimal_values(q, layout, position, values))
            for (int j = 0; j < k; ++j) values[j] = wedge_values[k * collapse.to[i] + j];
        error += attribute_quadric_error(q, layout, position, values);
        if (values_out)
            for (int j = 0; j < k; ++j) values_out[k * i + j] = values[j];
    }
    if (one_target && values_out)
        for (int j = 0; j < k; ++j) values_out[k + j] = values_out[j];
    return error;
}

void attribute_wedge_quadrics_packed(const AttributeLayout& layout, const double* positions,
                                     const double* wedge_values, const CornerTables& m, int32_t triangle_count,
                                     int32_t wedge_count, double* packed_quadrics) {
    // As attribute_wedge_quadrics, summed over the packed forms.
    const size_t size = static_cast<size_t>(attribute_quadric_packed_size(layout));
    std::fill(packed_quadrics, packed_quadrics + size * static_cast<size_t>(wedge_count), 0.0);
    double packed[11 + 5 * kMaxAttributeChannels];
    add_triangle_quadrics(layout, positions, wedge_values, m, triangle_count, wedge_count, size,
                          [&](const int32_t* cw, const AttributeQuadric& q) {
                              attribute_quadric_pack(q, layout, packed);
                              for (int c = 0; c < 3; ++c)
                                  attribute_quadric_add_packed(packed_quadrics + size * static_cast<size_t>(cw[c]),
                                                               packed, layout);
                          });
}

void attribute_quadric_add_plane_packed(double* q, const AttributeLayout& layout, const double* unit_normal,
                                        double e, double weight) {
    const size_t size = static_cast<size_t>(attribute_quadric_packed_size(layout));
    AttributeQuadric full;
    std::memcpy(&full, q, sizeof(double) * size);
    add_plane_term(full, unit_normal, e, weight);
    std::memcpy(q, &full, sizeof(double) * size);
}

void attribute_quadric_sum_packed(const double* q, const double* r, const AttributeLayout& layout,
                                  AttributeQuadric& out) {
    const size_t size = static_cast<size_t>(attribute_quadric_packed_size(layout));
    double packed[11 + 5 * kMaxAttributeChannels];
    for (size_t i = 0; i < size; ++i) packed[i] = q[i] + r[i];
    std::memcpy(&out, packed, sizeof(double) * size);
}

bool attribute_joint_placement_packed(const double* q, const double* r, const AttributeLayout& layout,
                                      const double* at, double* p_out, double& at_error, double& joint_error) {
    const int k = layout.channels;
    const size_t size = static_cast<size_t>(attribute_quadric_packed_size(layout));
    double sum[11 + 5 * kMaxAttributeChannels];
    for (size_t i = 0; i < size; ++i) sum[i] = q[i] + r[i];
    if (!(sum[10] > 0)) return false;
    double p[3];
    if (!packed_optimum(sum, k, p)) return false;
    for (int a = 0; a < 3; ++a) p_out[a] = p[a];
    at_error = packed_position_error(sum, k, at);
    joint_error = packed_position_error(sum, k, p);
#ifndef NDEBUG
    {
        AttributeQuadric full;
        attribute_quadric_sum_packed(q, r, layout, full);
        double check[3];
        const bool solved = attribute_quadric_optimal_position(full, layout, check);
        assert(solved && std::memcmp(check, p, sizeof p) == 0);
        const double e_at = attribute_quadric_position_error(full, layout, at);
        const double e_joint = attribute_quadric_position_error(full, layout, p);
        assert(std::memcmp(&e_at, &at_error, sizeof e_at) == 0 || (e_at != e_at && at_error != at_error));
        assert(std::memcmp(&e_joint, &joint_error, sizeof e_joint) == 0 ||
               (e_joint != e_joint && joint_error != joint_error));
    }
#endif
    return true;
}

double attribute_collapse_error(const AttributeLayout& layout, const AttributeQuadric* wedge_quadrics,
                                const double* wedge_values, const SeamCollapse& collapse, const double* position,
                                double* values_out) {
    return collapse_error(layout, FullQuadrics{wedge_quadrics}, wedge_values, collapse, position, values_out);
}

// collapse_error of one wedge group over the packed sum of r, s and, when
// not null, t (11 position doubles, then g, d, alpha per channel; each field
// summed as PackedQuadrics::merge sums it): the same operations in the same
// order as attribute_quadric_optimal_values and attribute_quadric_error
// make on the full quadric, without forming it.
static double packed_group_error(const double* r, const double* s, const double* t, int k, const double* p,
                                 const double* current, double* values) {
    const auto q = [&](int f) { return t ? (r[f] + s[f]) + t[f] : r[f] + s[f]; };
    bool solvable = q(10) > 0;
    for (int j = 0; j < k; ++j) solvable &= q(11 + 5 * j + 4) > 0;
    const double x = p[0], y = p[1], z = p[2];
    const double quad = q(0) * x * x + q(3) * y * y + q(5) * z * z + 2 * (q(1) * x * y + q(2) * x * z + q(4) * y * z);
    double error = quad + 2 * (q(6) * x + q(7) * y + q(8) * z) + q(9);
    for (int j = 0; j < k; ++j) {
        const int c = 11 + 5 * j;
        const double alpha = q(c + 4);
        const double sj = q(c) * x + q(c + 1) * y + q(c + 2) * z + q(c + 3);
        const double a = solvable ? -sj / alpha : current[j];
        values[j] = a;
        error += alpha * a * a + 2 * a * sj;
    }
    return error;
}

double attribute_collapse_error_packed(const AttributeLayout& layout, const double* packed_quadrics,
                                       const double* wedge_values, const SeamCollapse& collapse,
                                       const double* position, double* values_out) {
    assert(collapse.allowed && collapse.pairs >= 1 && collapse.pairs <= 2);
    const int k = layout.channels;
    const size_t size = static_cast<size_t>(attribute_quadric_packed_size(layout));
    // As collapse_error: two pairs naming one target leave one wedge
    // holding all three quadrics.
    const bool one_target = collapse.pairs == 2 && collapse.to[0] == collapse.to[1];
    const int groups = one_target ? 1 : collapse.pairs;
    double error = 0;
    for (int i = 0; i < groups; ++i) {
        const double* r = packed_quadrics + size * static_cast<size_t>(collapse.to[i]);
        const double* s = packed_quadrics + size * static_cast<size_t>(collapse.from[i]);
        const double* t = one_target ? packed_quadrics + size * static_cast<size_t>(collapse.from[1]) : nullptr;
        const double* current = wedge_values + static_cast<size_t>(k) * collapse.to[i];
        double values[kMaxAttributeChannels];
        error += packed_group_error(r, s, t, k, position, current, values);
        if (values_out)
            for (int j = 0; j < k; ++j) values_out[k * i + j] = values[j];
    }
    if (one_target && values_out)
        for (int j = 0; j < k; ++j) values_out[k + j] = values_out[j];
#ifndef NDEBUG
    {
        const PackedQuadrics quadrics{packed_quadrics, size};
        double check[2 * kMaxAttributeChannels];
        const double e = collapse_error(layout, quadrics, wedge_values, collapse, position, check);
        assert(std::memcmp(&e, &error, sizeof e) == 0 || (e != e && error != error));
    }
#endif
    return error;
}

}  // namespace decimora
