// Attribute-aware quadrics and seam rules for the tool's collapse order.
//
// Plain C++17, no interpreter headers, no global state.
//
// Quadric. Over a point x = (p, a) of position p (3) and k attribute channels
// a (texture coordinates, normals, colours, any floats), a triangle
// contributes, weighted by its area A:
//
//   A * ( (n.p + e)^2  +  sum_j w_j^2 * (g_j.p + d_j - a_j)^2 )
//
// where n.p + e = 0 is its plane and g_j.p + d_j is the linear field that
// takes each corner's value of channel j (g_j lies in the plane). Channels are
// not coupled to each other, so the (3+k)^2 matrix is stored sparsely: a 3x3
// position block, per channel a 3-vector coupling it to position, a diagonal
// entry and a linear term.
//
// Units. w_j is a per-channel weight times a length scale of the mesh (say its
// bounding-box diagonal), so it has units length/attribute: every term then has
// units length^4 and scaling the mesh by s scales every error by s^4, keeping
// the order of collapses and the optimal attribute values unchanged. Tests of
// conditioning compare quantities of the same units; there are no absolute
// epsilons.
//
// Seams. Attributes are stored per corner through wedges: corner c of
// triangle t (index 3t+c) names a vertex (welded position, for topology) and a
// wedge (its attribute values). A vertex with one value has one wedge; a seam
// vertex has one wedge per side. An edge is a seam edge when the wedge at
// either end differs between its two triangles, or their materials differ.
#pragma once

#include <cstdint>

namespace decimora {

constexpr int kMaxAttributeChannels = 16;

// Effective weights w_j (length/attribute) for one run; channels fixed.
struct AttributeLayout {
    int channels;
    double weight[kMaxAttributeChannels];
};

// One channel's terms of the quadric below.
struct AttributeChannelTerms {
    double g[3];   // position-channel coupling
    double d;      // linear channel term
    double alpha;  // channel diagonal: sum of A * w_j^2
};

// Sparse symmetric form of the quadric described above. Error is
//   p^T P p + 2 b.p + c + sum_j ( alpha_j a_j^2 + 2 a_j (g_j.p) + 2 d_j a_j ).
// Each channel's terms lie together after the position part, so a run of k
// channels reads only the first k entries of `channel`.
struct AttributeQuadric {
    double p00, p01, p02, p11, p12, p22;  // position block P
    double b[3];                          // linear position term
    double c;                             // constant
    double area;                          // sum of A: zero for an empty quadric
    AttributeChannelTerms channel[kMaxAttributeChannels];
};

// Layout with weight[j] * length_scale per channel. channels in [0, kMax];
// weights and length_scale finite and non-negative.
AttributeLayout attribute_layout(int channels, const double* weights, double length_scale);

AttributeQuadric attribute_quadric_zero();

// Adds the area-weighted quadric of triangle (p0, p1, p2) with corner values
// a0, a1, a2 (layout.channels each). A triangle of zero area adds nothing; a
// sliver whose attribute gradient cannot be solved stably (relative to its
// edge lengths) adds its plane and treats its channels as constant at the
// corner mean.
void attribute_quadric_add_triangle(AttributeQuadric& q, const AttributeLayout& layout, const double* p0,
                                    const double* p1, const double* p2, const double* a0, const double* a1,
                                    const double* a2);

// Adds weight * (n.p + e)^2 for a unit normal n (a border or feature plane);
// it constrains position only.
void attribute_quadric_add_plane(AttributeQuadric& q, const double* unit_normal, double e, double weight);

// q += r over the layout's channels.
void attribute_quadric_add(AttributeQuadric& q, const AttributeQuadric& r, const AttributeLayout& layout);

// Error at position p with channel values a; >= 0 up to rounding.
double attribute_quadric_error(const AttributeQuadric& q, const AttributeLayout& layout, const double* p,
                               const double* a);

// Values minimising the error at fixed p, written to a_out. Returns false
// (a_out untouched) when the quadric has no area, or a channel has weight 0.
bool attribute_quadric_optimal_values(const AttributeQuadric& q, const AttributeLayout& layout, const double* p,
                                      double* a_out);

// Error at p with every channel at its optimal value (the position's error
// once attributes are free); equals error(p, optimal_values(p)).
double attribute_quadric_position_error(const AttributeQuadric& q, const AttributeLayout& layout, const double* p);

// Joint minimiser's position (the attributes then follow from
// optimal_values). Returns false (p_out untouched) unless the reduced 3x3
// system is well conditioned relative to its own scale: a flat region or a
// crease leaves it singular and the caller keeps an endpoint instead. The
// caller still bounds how far the result may lie from the collapsed edge.
bool attribute_quadric_optimal_position(const AttributeQuadric& q, const AttributeLayout& layout, double* p_out);

// ---------------------------------------------------------------------------
// Seams

// The corner arrays a collapse order keeps (3 entries per triangle, corner
// 3t+c). triangle_material may be null (one material).
struct CornerTables {
    const int32_t* corner_vertex;
    const int32_t* corner_wedge;
    const int32_t* triangle_material;
};

enum class VertexKind : uint8_t {
    Interior,  // one wedge, no seam edge, not on an open border: free
    Border,    // on an open border, no seam edge: the order's border rules apply
    Seam,      // exactly two seam edges, not on an open border: slides along the seam
    Locked,    // a seam ends here, seams meet, a seam meets a border, or the fan is not manifold
};

// Kind of vertex v from the triangles around it (fan, any order, each
// holding v once). No allocation; quadratic in the fan size.
VertexKind classify_vertex(int32_t v, const int32_t* fan, int fan_size, const CornerTables& m);

// What a half-edge collapse v -> u (v removed, its corners moved onto u)
// does to the wedges. After it, every surviving corner of v with wedge
// from[i] takes wedge to[i]; the triangles holding both v and u go.
struct SeamCollapse {
    bool allowed;
    bool target_may_move;  // u may take a new position (both endpoints Interior)
    int pairs;             // entries in from/to: 1, or 2 for a collapse along a seam
    int32_t from[2];
    int32_t to[2];
};

// Seam rules for collapsing v onto u, given v's fan and both kinds
// (classify_vertex):
//   - a Locked v never moves;
//   - an Interior or Border v moves onto u's wedge in the triangles of edge
//     (v, u) (a non-seam edge holds one wedge at u on both sides);
//   - a Seam v moves only along one of its seam edges, each side's wedge onto
//     u's wedge on the same side, so no values merge across the seam;
//     refused when v has one wedge there but u two (no single map exists).
// Not allowed either when (v, u) is not an edge of the fan.
SeamCollapse seam_collapse(int32_t v, int32_t u, const int32_t* fan, int fan_size, VertexKind kind_v,
                           VertexKind kind_u, const CornerTables& m);

// Whether collapsing the Seam vertex v along its seam onto u would close a
// seam loop: v's other seam neighbour w is joined to u by a seam edge too,
// so the loop (v, u, w) would shrink to an edge and the chart or material
// patch inside it would vanish. fan_v and fan_u are the fans of v and u.
bool seam_collapse_closes_loop(int32_t v, int32_t u, const int32_t* fan_v, int fan_v_size, const int32_t* fan_u,
                               int fan_u_size, const CornerTables& m);

// ---------------------------------------------------------------------------
// Wedge quadrics and collapse cost

// Sets wedge_quadrics[0, wedge_count) to the sum of the quadrics of the
// triangles whose corners use each wedge: a triangle adds its quadric to
// each of its three corners' wedges. positions: 3 doubles per vertex;
// wedge_values: layout.channels doubles per wedge. A vertex's geometric
// quadric is the sum over its wedges' (each triangle counted three times
// overall, once per corner, as with per-vertex quadrics).
void attribute_wedge_quadrics(const AttributeLayout& layout, const double* positions, const double* wedge_values,
                              const CornerTables& m, int32_t triangle_count, int32_t wedge_count,
                              AttributeQuadric* wedge_quadrics);

// Packed form of a quadric for a run of layout.channels channels: its first
// attribute_quadric_packed_size doubles (the position part, the area and the
// run's channels' terms, as AttributeQuadric lays them out). Sums and errors
// of packed forms are the same bits as those of the full quadrics.
int attribute_quadric_packed_size(const AttributeLayout& layout);
void attribute_quadric_pack(const AttributeQuadric& q, const AttributeLayout& layout, double* out);
// q += r over packed forms.
void attribute_quadric_add_packed(double* q, const double* r, const AttributeLayout& layout);

// attribute_wedge_quadrics into packed forms (attribute_quadric_packed_size
// doubles per wedge): the packed forms of the same quadrics.
void attribute_wedge_quadrics_packed(const AttributeLayout& layout, const double* positions,
                                     const double* wedge_values, const CornerTables& m, int32_t triangle_count,
                                     int32_t wedge_count, double* packed_quadrics);

// The full quadric of the sum of packed forms q and r (a collapse's merged
// wedge quadric), over the layout's channels: the same bits as summing the
// full quadrics.
void attribute_quadric_sum_packed(const double* q, const double* r, const AttributeLayout& layout,
                                  AttributeQuadric& out);

// The joint placement of a collapse of one wedge pair whose target may
// move, over the packed sum of q and r: false unless the sum has area and
// attribute_quadric_optimal_position solves it (the position then in
// p_out). Otherwise p_out holds that optimum, and the position errors of
// the sum there and at `at` go to joint_error and at_error. The same bits
// as attribute_quadric_sum_packed followed by optimal_position and
// position_error, without forming the full quadric.
bool attribute_joint_placement_packed(const double* q, const double* r, const AttributeLayout& layout,
                                      const double* at, double* p_out, double& at_error, double& joint_error);

// attribute_quadric_add_plane on a packed form.
void attribute_quadric_add_plane_packed(double* q, const AttributeLayout& layout, const double* unit_normal,
                                        double e, double weight);

// Cost of a collapse that seam_collapse allowed, with the target vertex at
// `position`: the sum, over its wedge pairs, of the error of the pair's
// merged quadric at that position and its optimal values (those written to
// values_out, pairs * channels doubles, when not null). A pair whose merged
// quadric has no optimum (no area, or a weight of 0) is priced at the
// target wedge's current values, taken from wedge_values. Wedges of u not in
// a pair keep their values and, u staying put when it has more than one,
// their error.
double attribute_collapse_error(const AttributeLayout& layout, const AttributeQuadric* wedge_quadrics,
                                const double* wedge_values, const SeamCollapse& collapse, const double* position,
                                double* values_out);

// attribute_collapse_error over packed wedge quadrics
// (attribute_quadric_packed_size doubles each): the same value and values.
double attribute_collapse_error_packed(const AttributeLayout& layout, const double* packed_quadrics,
                                       const double* wedge_values, const SeamCollapse& collapse,
                                       const double* position, double* values_out);

}  // namespace decimora
