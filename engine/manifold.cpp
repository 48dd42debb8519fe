// The link condition that keeps a manifold surface manifold through a collapse.
//
// Collapsing edge (a, b) merges the two ends. On an edge-manifold surface the
// result stays manifold exactly when the vertices adjacent to both a and b are
// the third corners of the triangles that hold the edge (those disappear with
// it). A further common neighbour c would leave two triangles on the merged
// edge (a, c) besides the ones already there: a fin, or a pair of opposite
// triangles on the same three corners.
//
// Two more cases complete the condition:
// - An open border counts as one extra vertex adjacent to every border vertex.
//   Two border vertices joined by an interior edge share it, the edge does
//   not, so that collapse would pinch the surface into two sheets meeting at a
//   point; a collapse along a border edge is fine.
// - A tetrahedron passes the vertex test but collapses into two opposite
//   triangles; an interior edge whose ends would keep fewer than three
//   neighbours between them is refused.
#include <algorithm>

#include "engine.h"

namespace decimora {

namespace {

// Scratch lists reused across calls; one set per thread, so that parallel
// passes may ask concurrently.
// Rings hold a dozen ids or so: a linear scan beats sorting them.
bool contains(const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Calls visit(a, b) with the other two corners, in winding order, of every
// live triangle of v, until visit returns false; returns false then.
template <typename Visit>
bool for_each_live_triangle(const MeshStore& store, const MeshVertex& v, Visit visit) {
    const MeshTriangle* triangles = store.triangles.data();
    const VertexRef* refs = store.refs.data() + v.first_ref;
    for (int32_t k = 0; k < v.ref_count; ++k) {
        const MeshTriangle& t = triangles[refs[k].triangle];
        if (t.removed) continue;
        const int32_t s = refs[k].corner;
        if (!visit(t.corners[kNextCorner[s]], t.corners[kNextCorner[kNextCorner[s]]])) return false;
    }
    return true;
}

}  // namespace

bool collapse_keeps_manifold(MeshStore& store, int32_t i0, int32_t i1) {
    const MeshVertex& v0 = store.vertices[i0];
    const MeshVertex& v1 = store.vertices[i1];
    std::vector<int32_t>& ring0 = store.link.ring0;
    std::vector<int32_t>& opposite = store.link.opposite;
    ring0.clear();
    opposite.clear();

    for_each_live_triangle(store, v0, [&](int32_t a, int32_t b) {
        if (a == i1 || b == i1) {
            opposite.push_back(a == i1 ? b : a);
        } else {
            if (a != i0) ring0.push_back(a);
            if (b != i0) ring0.push_back(b);
        }
        return true;
    });

    // An edge-manifold edge has one triangle (open border) or two.
    const size_t edge_triangles = opposite.size();
    if (edge_triangles == 0 || edge_triangles > 2) return false;
    if (v0.on_border != 0 && v1.on_border != 0 && edge_triangles != 1) return false;

    std::vector<int32_t>& extra = store.link.extra;
    extra.clear();

    // A common neighbour off the edge ends the walk: the collapse is refused.
    const bool link_holds = for_each_live_triangle(store, v1, [&](int32_t a, int32_t b) {
        if (a == i0 || b == i0) return true;  // holds the edge
        for (int32_t c : {a, b}) {
            if (c == i1 || contains(opposite, c)) continue;
            if (contains(ring0, c)) return false;
            extra.push_back(c);
        }
        return true;
    });
    if (!link_holds) return false;

    if (edge_triangles == 1) return true;
    // An interior merged vertex must keep three distinct neighbours, found
    // among the three lists (ids may repeat within and across them).
    int32_t seen[3];
    int32_t distinct = 0;
    for (const std::vector<int32_t>* ids : {&opposite, &ring0, &extra}) {
        for (int32_t c : *ids) {
            if ((distinct > 0 && seen[0] == c) || (distinct > 1 && seen[1] == c)) continue;
            seen[distinct++] = c;
            if (distinct == 3) return true;
        }
    }
    return false;
}

}  // namespace decimora
