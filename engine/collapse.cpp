// The two steps of one edge collapse around a vertex: the fold veto and the
// rewrite of its triangles.
#include "engine.h"

namespace decimora {

// Limits of the fold veto; both are strict.
constexpr double kCollinearLimit = 0.999;
constexpr double kMinNormalAgreement = 0.2;

// The fold veto on one triangle, as the rule is written: the edges from the
// target to the other two corners, normalised, must not be collinear, and the
// normal they span must agree with the stored one. Sets mark to 0 once the
// collinearity test has passed.
static bool triangle_folds(const Vector3& e1, const Vector3& e2, const Vector3& stored_normal, int32_t& mark) {
    const Vector3 d1 = normalise(e1);
    const Vector3 d2 = normalise(e2);
    if (std::fabs(dot(d1, d2)) > kCollinearLimit) return true;
    const Vector3 n = normalise(cross(d1, d2));
    mark = 0;
    return dot(n, stored_normal) < kMinNormalAgreement;
}

// The same two tests without a square root or a division, from the raw edges:
// |cos| against the collinear limit as g^2 against limit^2 * a * b, and the
// normal agreement as s against 0.2 |C| with C = e1 x e2 and s = C . N.
// Rounding moves each compared value by well under 1e-13 of its scale (the
// cross product loses at most a factor 1/sin >= 1/0.045 to cancellation once
// the corners are not collinear), so a value farther than kDecisionMargin
// from a limit decides exactly as triangle_folds does. Closer values, and
// lengths or stored normals outside the ranges where no product overflows or
// underflows, return kUndecided for the exact routine.
enum FoldDecision { kKeeps, kFolds, kFoldsAfterMark, kUndecided };

constexpr double kDecisionMargin = 1e-9;
constexpr double kCollinearAbove = (kCollinearLimit + kDecisionMargin) * (kCollinearLimit + kDecisionMargin);
constexpr double kCollinearBelow = (kCollinearLimit - kDecisionMargin) * (kCollinearLimit - kDecisionMargin);
constexpr double kAgreementAbove = (kMinNormalAgreement + kDecisionMargin) * (kMinNormalAgreement + kDecisionMargin);
constexpr double kAgreementBelow = (kMinNormalAgreement - kDecisionMargin) * (kMinNormalAgreement - kDecisionMargin);
constexpr double kSmallestSquare = 1e-140;
constexpr double kLargestSquare = 1e140;

static FoldDecision quick_fold_decision(const Vector3& e1, const Vector3& e2, const Vector3& stored_normal) {
    const double a = dot(e1, e1);
    const double b = dot(e2, e2);
    const double nn = dot(stored_normal, stored_normal);
    // Also false for NaN, which the exact routine handles its own way.
    const bool in_range = a >= kSmallestSquare && a <= kLargestSquare && b >= kSmallestSquare &&
                          b <= kLargestSquare && nn > 0.999999 && nn < 1.000001;
    if (!in_range) return kUndecided;

    const double g = dot(e1, e2);
    const double ab = a * b;
    const double g2 = g * g;
    if (g2 > kCollinearAbove * ab) return kFolds;
    if (!(g2 < kCollinearBelow * ab)) return kUndecided;

    const Vector3 c = cross(e1, e2);
    const double s = dot(c, stored_normal);
    if (s <= 0.0) return kFoldsAfterMark;  // agreement at most ~1e-13: below the limit
    const double s2 = s * s;
    const double cc = dot(c, c);
    if (s2 < kAgreementBelow * cc) return kFoldsAfterMark;
    if (s2 > kAgreementAbove * cc) return kKeeps;
    return kUndecided;
}

bool would_flip(const MeshStore& store, Vector3 target, int32_t other, const MeshVertex& vertex,
                std::vector<int32_t>& marks) {
    const MeshTriangle* triangles = store.triangles.data();
    const MeshVertex* vertices = store.vertices.data();
    const VertexRef* refs = store.refs.data() + vertex.first_ref;
    int32_t* mark = marks.data();
    // The neighbours' positions are scattered: ask for all of them before
    // the first is needed. Only a cache hint.
    for (int32_t k = 0; k < vertex.ref_count; ++k) {
        const MeshTriangle& t = triangles[refs[k].triangle];
        const int32_t s = refs[k].corner;
        __builtin_prefetch(&vertices[t.corners[kNextCorner[s]]].position);
        __builtin_prefetch(&vertices[t.corners[kNextCorner[kNextCorner[s]]]].position);
    }
    for (int32_t k = 0; k < vertex.ref_count; ++k) {
        const VertexRef r = refs[k];
        const MeshTriangle& t = triangles[r.triangle];
        if (t.removed) continue;

        // The other two corners, keeping the triangle's cyclic order.
        const int32_t s = r.corner;
        const int32_t id1 = t.corners[kNextCorner[s]];
        const int32_t id2 = t.corners[kNextCorner[kNextCorner[s]]];
        if (id1 == other || id2 == other) {
            mark[k] = 1;  // holds the edge: disappears with it
            continue;
        }

        const Vector3 e1 = vertices[id1].position - target;
        const Vector3 e2 = vertices[id2].position - target;
        switch (quick_fold_decision(e1, e2, t.normal)) {
            case kKeeps:
                mark[k] = 0;
                break;
            case kFolds:
                return true;
            case kFoldsAfterMark:
                mark[k] = 0;
                return true;
            case kUndecided:
                if (triangle_folds(e1, e2, t.normal, mark[k])) return true;
                break;
        }
    }
    return false;
}

// Whether the stored cost of edge k of t still equals a new pricing.
//
// Invariant: for every live triangle, an edge whose two ends both have
// border_changed == 0 holds exactly the cost the current vertex records give.
// The first refresh prices every edge from the final quadrics and positions,
// and only the border flags change after it. A vertex's position and quadric
// change only as the survivor of a collapse, and every live triangle holding
// the survivor is then re-priced on all edges that touch it. So an edge away
// from the survivor, between two vertices with settled flags, is unchanged.
static bool stored_cost_is_current(const MeshStore& store, const MeshTriangle& t, int32_t k, int32_t survivor) {
    const MeshVertex* vertices = store.vertices.data();
    const int32_t a = t.corners[k];
    const int32_t b = t.corners[kNextCorner[k]];
    return a != survivor && b != survivor && vertices[a].border_changed == 0 && vertices[b].border_changed == 0;
}

// Costs of the survivor's edges priced so far in one rewrite, by far end.
// Neighbouring triangles of a fan share these edges, and an edge's cost does
// not depend on its direction: the summed quadric is the same either way and
// the candidates' minimum is taken over the same three values (errors are
// never -0, since the constant coefficient is a sum of squares, so no signed
// zero tie can pick differently).
struct SurvivorEdgeCosts {
    static constexpr int32_t kCapacity = 32;
    int32_t far_end[kCapacity];
    double cost[kCapacity];
    int32_t count = 0;
};

static double price_edge(const MeshStore& store, int32_t a, int32_t b, int32_t survivor,
                         SurvivorEdgeCosts& known) {
    Vector3 scratch{0.0, 0.0, 0.0};
    if ((a == survivor) == (b == survivor)) return edge_collapse_cost(store, a, b, scratch);
    const int32_t far_end = a == survivor ? b : a;
    for (int32_t i = 0; i < known.count; ++i) {
        if (known.far_end[i] == far_end) return known.cost[i];
    }
    const double cost = edge_collapse_cost(store, a, b, scratch);
    // A NaN is not shared: its payload may depend on the direction.
    if (cost == cost && known.count < SurvivorEdgeCosts::kCapacity) {
        known.far_end[known.count] = far_end;
        known.cost[known.count] = cost;
        ++known.count;
    }
    return cost;
}

// cost[k] prices the edge corners[k] -> corners[(k+1)%3]. The edge opposite
// corner `moved` is priced again only when its stored cost may be out of
// date.
static void price_triangle_edges(const MeshStore& store, MeshTriangle& t, int32_t moved, int32_t survivor,
                                 SurvivorEdgeCosts& known) {
    const int32_t opposite = kNextCorner[moved];
    for (int32_t k = 0; k < 3; ++k) {
        if (k == opposite && stored_cost_is_current(store, t, k, survivor)) continue;
        t.cost[k] = price_edge(store, t.corners[k], t.corners[(k + 1) % 3], survivor, known);
    }
}

void retarget_triangles(MeshStore& store, int32_t survivor, const MeshVertex& vertex,
                        const std::vector<int32_t>& marks, int32_t& removed_count, bool defer_repricing) {
    ReferenceArray& refs = store.refs;
    MeshTriangle* triangles = store.triangles.data();
    const int32_t first = vertex.first_ref;
    SurvivorEdgeCosts known;  // no vertex record changes during the rewrite
    for (int32_t k = 0; k < vertex.ref_count; ++k) {
        // Read by index each time: the append below extends the same array.
        const VertexRef r = refs[static_cast<size_t>(first) + k];
        MeshTriangle& t = triangles[r.triangle];
        if (t.removed) continue;
        if (marks[k] != 0) {
            t.removed = 1;
            ++removed_count;
            continue;
        }
        t.corners[r.corner] = survivor;
        if (!t.touched) {
            t.touched = 1;
            store.touched_triangles.push_back(r.triangle);  // room reserved by the driver
        }
        if (!defer_repricing) price_triangle_edges(store, t, r.corner, survivor, known);
        refs.push_back(r);  // capacity reserved by the caller: never reallocates
    }
}

}  // namespace decimora
