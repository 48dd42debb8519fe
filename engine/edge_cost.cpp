// Price of contracting one edge into a single point under the summed quadric
// of its two ends.
#include "engine.h"

namespace decimora {

// Cheapest of a, b and their midpoint. On equal errors the later candidate
// wins: midpoint over b, b over a. If every error is NaN, target is left as
// the caller had it.
static double cost_at_best_candidate(const Quadric& q, const Vector3& pa, const Vector3& pb, Vector3& target) {
    const Vector3 pm = (pb + pa) * 0.5;
    const double ea = quadric_error(q, pa.x, pa.y, pa.z);
    const double eb = quadric_error(q, pb.x, pb.y, pb.z);
    const double em = quadric_error(q, pm.x, pm.y, pm.z);
    const double error = min_nan_loses(ea, min_nan_loses(eb, em));
    if (ea == error) target = pa;
    if (eb == error) target = pb;
    if (em == error) target = pm;
    return error;
}

double edge_collapse_cost(const MeshStore& store, int32_t a, int32_t b, Vector3& target) {
    const MeshVertex& va = store.vertices[a];
    const MeshVertex& vb = store.vertices[b];
    const Quadric q = quadric_sum(va.quadric, vb.quadric);
    const double det = quadric_determinant(q, 0, 1, 2, 1, 4, 5, 2, 5, 7);

    // Exact zero test, no tolerance: a NaN or merely tiny determinant solves.
    // An edge lying along an open border never moves off its own segment.
    if (det == 0.0 || (va.on_border & vb.on_border) != 0) {
        return cost_at_best_candidate(q, va.position, vb.position, target);
    }

    // Cramer's rule for the stationary point of the error.
    const double r_minus = -1.0 / det;
    const double r_plus = 1.0 / det;
    target.x = quadric_determinant(q, 1, 2, 3, 4, 5, 6, 5, 7, 8) * r_minus;
    target.y = quadric_determinant(q, 0, 2, 3, 1, 5, 6, 2, 7, 8) * r_plus;
    target.z = quadric_determinant(q, 0, 1, 3, 1, 4, 6, 2, 5, 8) * r_minus;
    return quadric_error(q, target.x, target.y, target.z);
}

}  // namespace decimora
