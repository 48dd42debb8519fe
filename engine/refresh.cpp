// Rebuilding the store's topology between passes, and the final packing.
#include <algorithm>
#include <new>

#include "engine.h"

namespace decimora {

// Unit normal of the triangle through p0, p1, p2, in winding order. No guard:
// zero area gives NaN.
static Vector3 triangle_normal(const Vector3& p0, const Vector3& p1, const Vector3& p2) {
    return normalise(cross(p1 - p0, p2 - p0));
}

// Moves the attribute records of kept triangles down with them, when there
// are any: the first `count` triangles flagged removed or not, judged before
// the triangle array itself is compacted.
static void compact_attributes(int32_t count) {
    std::vector<TriangleAttributes>& attributes = mesh_store.attributes;
    if (attributes.empty()) return;
    const MeshTriangle* triangles = mesh_store.triangles.data();
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (triangles[i].removed) continue;
        if (kept != i) attributes[kept] = attributes[i];
        ++kept;
    }
    attributes.resize(static_cast<size_t>(kept));
}

// Drops triangles flagged removed, keeping the order of the others.
static void compact_triangles() {
    std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    const int32_t count = static_cast<int32_t>(triangles.size());
    compact_attributes(count);
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (triangles[i].removed) continue;
        if (kept != i) triangles[kept] = triangles[i];
        ++kept;
    }
    triangles.resize(static_cast<size_t>(kept));
}

// Every vertex's quadric becomes the sum of the planes of its triangles, each
// triangle's normal is stored, and then every edge is priced.
static void initialise_quadrics_and_costs() {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    const int32_t vertex_count = static_cast<int32_t>(vertices.size());
    const int32_t triangle_count = static_cast<int32_t>(triangles.size());

    for (int32_t i = 0; i < vertex_count; ++i) vertices[i].quadric = quadric_zero();

    for (int32_t i = 0; i < triangle_count; ++i) {
        MeshTriangle& t = triangles[i];
        const Vector3& p0 = vertices[t.corners[0]].position;
        const Vector3& p1 = vertices[t.corners[1]].position;
        const Vector3& p2 = vertices[t.corners[2]].position;
        const Vector3 n = triangle_normal(p0, p1, p2);
        t.normal = n;
        const double d = -(p0.x * n.x + p0.y * n.y + p0.z * n.z);
        const Quadric plane = quadric_from_plane(n.x, n.y, n.z, d);
        // A repeated corner receives the plane once per occurrence.
        quadric_add(vertices[t.corners[0]].quadric, plane);
        quadric_add(vertices[t.corners[1]].quadric, plane);
        quadric_add(vertices[t.corners[2]].quadric, plane);
    }

    // Only after every plane is in: costs read the summed quadrics.
    Vector3 scratch{0.0, 0.0, 0.0};
    for (int32_t i = 0; i < triangle_count; ++i) {
        MeshTriangle& t = triangles[i];
        t.cost[0] = edge_collapse_cost(t.corners[0], t.corners[1], scratch);
        t.cost[1] = edge_collapse_cost(t.corners[1], t.corners[2], scratch);
        t.cost[2] = edge_collapse_cost(t.corners[2], t.corners[0], scratch);
        t.cost[3] = min_nan_loses(t.cost[0], min_nan_loses(t.cost[1], t.cost[2]));
    }
}

// Counting pass and prefix pass of the reference rebuild: afterwards each
// vertex's first_ref is the sum of the lower vertices' reference counts and
// its ref_count is 0, ready for filling. Returns the largest count.
static int32_t count_and_place_references() {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    const std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    const int32_t vertex_count = static_cast<int32_t>(vertices.size());
    const int32_t triangle_count = static_cast<int32_t>(triangles.size());

    for (int32_t i = 0; i < vertex_count; ++i) {
        vertices[i].first_ref = 0;
        vertices[i].ref_count = 0;
    }
    for (int32_t i = 0; i < triangle_count; ++i) {
        const MeshTriangle& t = triangles[i];
        ++vertices[t.corners[0]].ref_count;
        ++vertices[t.corners[1]].ref_count;
        ++vertices[t.corners[2]].ref_count;
    }
    int32_t sum = 0;
    int32_t largest = 0;
    for (int32_t i = 0; i < vertex_count; ++i) {
        MeshVertex& v = vertices[i];
        v.first_ref = sum;
        sum += v.ref_count;
        largest = std::max(largest, v.ref_count);
        v.ref_count = 0;
    }
    return largest;
}

// Filling pass: references of each vertex end up consecutive, in ascending
// triangle order and corner order within a triangle.
static void fill_references() {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    const std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    VertexRef* refs = mesh_store.refs.data();
    const int32_t triangle_count = static_cast<int32_t>(triangles.size());
    for (int32_t i = 0; i < triangle_count; ++i) {
        const MeshTriangle& t = triangles[i];
        for (int32_t k = 0; k < 3; ++k) {
            MeshVertex& v = vertices[t.corners[k]];
            refs[v.first_ref + v.ref_count] = VertexRef{i, k};
            ++v.ref_count;
        }
    }
}

// A neighbour met exactly once around a vertex shares a single triangle with
// it, so the edge between them is open and the neighbour lies on the border.
// A vertex used by a single triangle meets itself once and marks itself.
// The scratch arrays hold room for 3 ids per reference of the busiest vertex.
static void detect_borders(std::vector<int32_t>& neighbour_ids, std::vector<int32_t>& neighbour_counts) {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    const MeshTriangle* triangles = mesh_store.triangles.data();
    const VertexRef* refs = mesh_store.refs.data();
    const int32_t vertex_count = static_cast<int32_t>(vertices.size());
    int32_t* ids = neighbour_ids.data();
    int32_t* counts = neighbour_counts.data();

    // border_changed holds the old flag until the end of the search.
    for (int32_t i = 0; i < vertex_count; ++i) {
        vertices[i].border_changed = vertices[i].on_border;
        vertices[i].on_border = 0;
    }

    for (int32_t i = 0; i < vertex_count; ++i) {
        const MeshVertex& v = vertices[i];
        int32_t distinct = 0;  // ids[0..distinct) in order of first meeting
        for (int32_t k = 0; k < v.ref_count; ++k) {
            const MeshTriangle& t = triangles[refs[v.first_ref + k].triangle];
            for (int32_t m = 0; m < 3; ++m) {
                const int32_t id = t.corners[m];
                int32_t found = 0;
                while (found < distinct && ids[found] != id) ++found;
                if (found == distinct) {
                    ids[distinct] = id;
                    counts[distinct] = 1;
                    ++distinct;
                } else {
                    ++counts[found];
                }
            }
        }
        for (int32_t p = 0; p < distinct; ++p) {
            if (counts[p] == 1) vertices[ids[p]].on_border = 1;
        }
    }

    for (int32_t i = 0; i < vertex_count; ++i) {
        MeshVertex& v = vertices[i];
        v.border_changed = v.border_changed != v.on_border ? 1 : 0;
    }
}

// Collapses append to the rebuilt array until the next refresh. Room for as
// many appends as there are references is taken now, while the array holds
// nothing worth copying, so that the first collapses do not move it.
static void reserve_rebuilt_references(size_t count) {
    std::vector<VertexRef>& refs = mesh_store.refs;
    if (refs.capacity() >= count) return;
    const size_t roomy = std::min<size_t>(2 * count, INT32_MAX);
    std::vector<VertexRef>().swap(refs);  // drop the old contents instead of copying them
    try {
        refs.reserve(roomy);
    } catch (const std::bad_alloc&) {
        refs.reserve(count);
    }
}

void refresh_topology(int32_t iteration) {
    if (iteration > 0) compact_triangles();

    // All allocation happens here, before anything but the reference counts
    // has changed; pack_mesh reads neither, so a failure leaves a packable
    // store. The costs of iteration 0 do not read the references, so the
    // rebuild's order against them does not change any result.
    const int32_t largest = count_and_place_references();
    reserve_rebuilt_references(3 * mesh_store.triangles.size());
    mesh_store.refs.resize(3 * mesh_store.triangles.size());
    std::vector<int32_t> neighbour_ids;
    std::vector<int32_t> neighbour_counts;
    if (iteration == 0) {
        neighbour_ids.resize(3 * static_cast<size_t>(largest));
        neighbour_counts.resize(3 * static_cast<size_t>(largest));
    }

    if (iteration == 0) initialise_quadrics_and_costs();
    fill_references();
    if (iteration == 0) detect_borders(neighbour_ids, neighbour_counts);
}

void pack_mesh() {
    std::vector<MeshVertex>& vertices = mesh_store.vertices;
    std::vector<MeshTriangle>& triangles = mesh_store.triangles;
    const int32_t vertex_count = static_cast<int32_t>(vertices.size());

    // ref_count serves as the "used by a kept triangle" mark.
    for (int32_t i = 0; i < vertex_count; ++i) vertices[i].ref_count = 0;

    const int32_t triangle_count = static_cast<int32_t>(triangles.size());
    compact_attributes(triangle_count);
    int32_t kept = 0;
    for (int32_t i = 0; i < triangle_count; ++i) {
        if (triangles[i].removed) continue;
        if (kept != i) triangles[kept] = triangles[i];
        MeshTriangle& t = triangles[kept];
        vertices[t.corners[0]].ref_count = 1;
        vertices[t.corners[1]].ref_count = 1;
        vertices[t.corners[2]].ref_count = 1;
        ++kept;
    }
    triangles.resize(static_cast<size_t>(kept));

    // first_ref of an old slot holds its new index; slot n <= i is either i
    // itself or already visited, so no needed position is overwritten.
    int32_t n = 0;
    for (int32_t i = 0; i < vertex_count; ++i) {
        if (vertices[i].ref_count == 0) continue;
        vertices[i].first_ref = n;
        vertices[n].position = vertices[i].position;
        ++n;
    }

    for (int32_t i = 0; i < kept; ++i) {
        MeshTriangle& t = triangles[i];
        for (int32_t k = 0; k < 3; ++k) t.corners[k] = vertices[t.corners[k]].first_ref;
    }
    vertices.resize(static_cast<size_t>(n));

    // Collapses move corners without touching normals: give every kept
    // triangle the normal of its final shape.
    for (int32_t i = 0; i < kept; ++i) {
        MeshTriangle& t = triangles[i];
        t.normal = triangle_normal(vertices[t.corners[0]].position, vertices[t.corners[1]].position,
                                   vertices[t.corners[2]].position);
    }
}

}  // namespace decimora
