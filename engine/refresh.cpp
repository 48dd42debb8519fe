// Rebuilding the store's topology between passes, and the final packing.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "engine.h"
#include "parallel.h"

namespace decimora {

// Unit normal of the triangle through p0, p1, p2, in winding order. No guard:
// zero area gives NaN.
static Vector3 triangle_normal(const Vector3& p0, const Vector3& p1, const Vector3& p2) {
    return normalise(cross(p1 - p0, p2 - p0));
}

// Drops triangles flagged removed, keeping the order of the others.
static void compact_triangles(MeshStore& store) {
    std::vector<MeshTriangle>& triangles = store.triangles;
    const int32_t count = static_cast<int32_t>(triangles.size());
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (triangles[i].removed) continue;
        if (kept != i) triangles[kept] = triangles[i];
        ++kept;
    }
    triangles.resize(static_cast<size_t>(kept));
}

// The quadric of the plane of triangle t, whose normal is already stored.
static Quadric plane_quadric(const MeshTriangle& t, const MeshVertex* vertices) {
    const Vector3& n = t.normal;
    const Vector3& p0 = vertices[t.corners[0]].position;
    const double d = -(p0.x * n.x + p0.y * n.y + p0.z * n.z);
    return quadric_from_plane(n.x, n.y, n.z, d);
}

// Border flags. A neighbour met exactly once around a vertex shares a single
// triangle with it, so the edge between them is open and both lie on the
// border. A vertex used by a single triangle meets itself once and is on the
// border too.
//
// Vertex w is met around vertex v as often as v is met around w (the sum,
// over their common triangles, of the product of how often each is a
// corner), so a vertex is on the border exactly when some vertex is met once
// around it: each vertex decides its own flag from its own ring.
//
// The ring is taken without the corner each reference names. That leaves
// every other vertex's count as it was, and gives v itself the count
// sum m (m - 1) over its triangles, m being how often it is a corner there:
// never 1. Its own full count, sum m * m, is 1 exactly when it has a single
// reference.
//
// Small rings, the usual case, count every value against all the others
// without a branch; large ones are sorted, so that a vertex shared by very
// many triangles costs linear-logarithmic time rather than quadratic.
constexpr int32_t kCountedRing = 32;

static bool some_value_once_counted(const int32_t* ring, int32_t n) {
    for (int32_t a = 0; a < n; ++a) {
        int32_t met = 0;
        for (int32_t b = 0; b < n; ++b) met += ring[b] == ring[a];
        if (met == 1) return true;
    }
    return false;
}

static bool some_value_once_sorted(int32_t* ring, int32_t n) {
    std::sort(ring, ring + n);
    for (int32_t a = 0; a < n;) {
        int32_t b = a + 1;
        while (b < n && ring[b] == ring[a]) ++b;
        if (b - a == 1) return true;
        a = b;
    }
    return false;
}

// Whether a vertex with ref_count references, whose ring (two corners per
// reference) is given, lies on an open border. The ring is reordered.
static bool ring_is_open(int32_t* ring, int32_t ref_count) {
    const int32_t n = 2 * ref_count;
    return ref_count == 1 ||
           (n <= kCountedRing ? some_value_once_counted(ring, n) : some_value_once_sorted(ring, n));
}

// Every triangle's normal is stored, every vertex's quadric becomes the sum
// of the planes of its triangles, and then every edge is priced. A vertex
// takes its planes in ascending triangle order, once per corner it holds:
// the order of its references, so each vertex sums its own planes and the
// sums are those of adding every triangle's plane to its corners in turn.
static void initialise_quadrics_and_costs(MeshStore& store) {
    MeshVertex* vertices = store.vertices.data();
    MeshTriangle* triangles = store.triangles.data();
    const VertexRef* refs = store.refs.data();
    const int64_t vertex_count = static_cast<int64_t>(store.vertices.size());
    const int64_t triangle_count = static_cast<int64_t>(store.triangles.size());

    parallel_for(store.workers, triangle_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            MeshTriangle& t = triangles[i];
            t.normal = triangle_normal(vertices[t.corners[0]].position, vertices[t.corners[1]].position,
                                       vertices[t.corners[2]].position);
        }
    });

    // The same walk over each vertex's triangles finds its border flag,
    // parked in border_changed until every edge is priced.
    parallel_for(store.workers, vertex_count, [&](int64_t begin, int64_t end) {
        std::vector<int32_t> ring;
        for (int64_t i = begin; i < end; ++i) {
            MeshVertex& v = vertices[i];
            const int32_t n = 2 * v.ref_count;
            if (ring.size() < static_cast<size_t>(n)) ring.resize(static_cast<size_t>(n));
            Quadric q = quadric_zero();
            for (int32_t k = 0; k < v.ref_count; ++k) {
                const VertexRef r = refs[v.first_ref + k];
                const MeshTriangle& t = triangles[r.triangle];
                quadric_add(q, plane_quadric(t, vertices));
                ring[2 * k] = t.corners[kNextCorner[r.corner]];
                ring[2 * k + 1] = t.corners[kNextCorner[kNextCorner[r.corner]]];
            }
            v.quadric = q;
            v.border_changed = ring_is_open(ring.data(), v.ref_count) ? 1 : 0;
        }
    });

    // Only after every plane is in: costs read the summed quadrics.
    parallel_for(store.workers, triangle_count, [&](int64_t begin, int64_t end) {
        Vector3 scratch{0.0, 0.0, 0.0};
        for (int64_t i = begin; i < end; ++i) {
            MeshTriangle& t = triangles[i];
            t.cost[0] = edge_collapse_cost(store, t.corners[0], t.corners[1], scratch);
            t.cost[1] = edge_collapse_cost(store, t.corners[1], t.corners[2], scratch);
            t.cost[2] = edge_collapse_cost(store, t.corners[2], t.corners[0], scratch);
        }
    });
}

// Counting pass and prefix pass of the reference rebuild: afterwards each
// vertex's first_ref is the sum of the lower vertices' reference counts, its
// ref_count is its own, and its cursor (store.ref_cursor, sized by the
// here) is its first_ref, ready for filling. Counting and filling go
// through the dense cursor array rather than the vertex records, so the
// scattered updates touch a few bytes a vertex and the records are swept
// in order once. Removed triangles get no references. Returns the
// references counted.
static size_t count_and_place_references(MeshStore& store) {
    // Sized first: a failure here leaves every record as it was.
    if (store.ref_cursor.size() < store.vertices.size()) store.ref_cursor.resize(store.vertices.size());
    MeshVertex* vertices = store.vertices.data();
    const MeshTriangle* triangles = store.triangles.data();
    int32_t* cursor = store.ref_cursor.data();
    const int64_t vertex_count = static_cast<int64_t>(store.vertices.size());
    const int64_t triangle_count = static_cast<int64_t>(store.triangles.size());

    parallel_for(store.workers, vertex_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) cursor[i] = 0;
    });
    // Counting through atomic increments pays from a few threads on.
    const int64_t count_piece = active_threads(store.workers) >= 4 ? piece_size_for(store.workers, triangle_count) : triangle_count;
    const Pieces by_triangle(triangle_count, std::max<int64_t>(count_piece, 1));
    if (by_triangle.count <= 1) {
        for (int64_t i = 0; i < triangle_count; ++i) {
            const MeshTriangle& t = triangles[i];
            if (t.removed) continue;
            ++cursor[t.corners[0]];
            ++cursor[t.corners[1]];
            ++cursor[t.corners[2]];
        }
    } else {
        for_each_piece(store.workers, by_triangle, [&](int32_t p) {
            for (int64_t i = by_triangle.begin(p); i < by_triangle.end(p); ++i) {
                const MeshTriangle& t = triangles[i];
                if (t.removed) continue;
                for (int32_t k = 0; k < 3; ++k) __atomic_fetch_add(&cursor[t.corners[k]], 1, __ATOMIC_RELAXED);
            }
        });
    }

    // Prefix sums: each piece's total, the totals' running sums in piece
    // order, then each piece places its vertices from its running sum.
    const Pieces by_vertex(vertex_count, piece_size_for(store.workers, vertex_count));
    std::vector<int32_t> piece_start(static_cast<size_t>(by_vertex.count), 0);
    for_each_piece(store.workers, by_vertex, [&](int32_t p) {
        int32_t sum = 0;
        for (int64_t i = by_vertex.begin(p); i < by_vertex.end(p); ++i) sum += cursor[i];
        piece_start[p] = sum;
    });
    int32_t running = 0;
    for (int32_t& start : piece_start) {
        const int32_t piece_total = start;
        start = running;
        running += piece_total;
    }
    for_each_piece(store.workers, by_vertex, [&](int32_t p) {
        int32_t sum = piece_start[p];
        for (int64_t i = by_vertex.begin(p); i < by_vertex.end(p); ++i) {
            MeshVertex& v = vertices[i];
            v.first_ref = sum;
            v.ref_count = cursor[i];
            cursor[i] = sum;
            sum += v.ref_count;
        }
    });
    return static_cast<size_t>(running);
}

// Filling pass: references of each vertex end up consecutive, in ascending
// triangle order and corner order within a triangle, removed triangles left
// out. One sweep on the calling thread: filling through atomic slots and
// then sorting each vertex's range measured no faster on 15 threads.
static void fill_references(MeshStore& store) {
    const std::vector<MeshTriangle>& triangles = store.triangles;
    int32_t* cursor = store.ref_cursor.data();
    VertexRef* refs = store.refs.data();
    const int32_t triangle_count = static_cast<int32_t>(triangles.size());
    for (int32_t i = 0; i < triangle_count; ++i) {
        const MeshTriangle& t = triangles[i];
        if (t.removed) continue;
        for (int32_t k = 0; k < 3; ++k) refs[cursor[t.corners[k]]++] = VertexRef{i, k};
    }
}

// The flags found with the quadrics take effect once every edge is priced,
// since the costs read the flags as the previous run left them;
// border_changed then tells which flags moved.
static void apply_border_flags(MeshStore& store) {
    MeshVertex* vertices = store.vertices.data();
    parallel_for(store.workers, static_cast<int64_t>(store.vertices.size()), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            MeshVertex& v = vertices[i];
            const int32_t on_border = v.border_changed;
            v.border_changed = v.on_border != on_border ? 1 : 0;
            v.on_border = on_border;
        }
    });
}

// Collapses append to the rebuilt array until the next refresh, or until it
// is full and the driver rebuilds it in place. Room for a quarter more
// than the references is taken now, while the array holds nothing worth
// copying, so that the first collapses neither move it nor rebuild it.
static void reserve_rebuilt_references(MeshStore& store, size_t count) {
    ReferenceArray& refs = store.refs;
    if (refs.capacity() >= count) return;
    const size_t roomy = std::min<size_t>(count + count / 4, INT32_MAX);
    ReferenceArray().swap(refs);  // drop the old contents instead of copying them
    try {
        refs.reserve(roomy);
    } catch (const std::bad_alloc&) {
        refs.reserve(count);
    }
}

// Sizes the reference array for the rebuild. Its new records are written
// once here on every thread, so that the fresh pages the single filling
// sweep then writes are already mapped: the mapping costs the kernel more
// than the writes.
static void touch_references_in_parallel(MeshStore& store, size_t count) {
    ReferenceArray& refs = store.refs;
    const size_t kept = std::min(refs.size(), count);
    refs.resize(count);
    VertexRef* records = refs.data() + kept;
    parallel_for(store.workers, static_cast<int64_t>(count - kept), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) records[i] = VertexRef{0, 0};
    });
}

void rebuild_references(MeshStore& store) {
    const size_t reference_count = count_and_place_references(store);
    assert(reference_count <= store.refs.size());
    store.refs.resize(reference_count);  // never grows: the array holds every live reference
    fill_references(store);
}

void refresh_topology(MeshStore& store, int32_t iteration) { refresh_topology(store, iteration, nullptr, nullptr); }

bool refresh_topology(MeshStore& store, int32_t iteration, bool (*should_stop)(void*), void* context) {
    const auto stop_asked = [&] { return should_stop != nullptr && should_stop(context); };
    if (iteration > 0) {
        compact_triangles(store);
        if (stop_asked()) return false;
    }

    // All allocation but the border search's scratch happens here, before
    // anything but the reference counts has changed; pack_mesh reads
    // neither the references nor what the first refresh computes, so a
    // failure anywhere leaves a packable store.
    const size_t reference_count = count_and_place_references(store);
    if (stop_asked()) return false;
    reserve_rebuilt_references(store, reference_count);
    touch_references_in_parallel(store, reference_count);
    if (stop_asked()) return false;
    fill_references(store);
    if (iteration == 0) {
        if (stop_asked()) return false;
        // The costs read the border flags as the previous run left them;
        // the flags change only after every edge is priced.
        initialise_quadrics_and_costs(store);
        if (stop_asked()) return false;
        apply_border_flags(store);
    }
    return true;
}

// Pieces for a pass that keeps one number per piece on the stack: at most
// kMaxPackPieces of them, however many threads run.
constexpr int32_t kMaxPackPieces = 1024;

static Pieces pack_pieces(const MeshStore& store, int64_t n) {
    const int64_t fewest = (n + kMaxPackPieces - 1) / kMaxPackPieces;
    return Pieces(n, std::max<int64_t>({piece_size_for(store.workers, n), fewest, int64_t{1}}));
}

// Stable in-place removal of the records for which keep(record) is false;
// returns how many are kept. Each piece first packs its kept records to its
// own front, then the pieces' blocks move down in piece order: a block
// never lands above where it stands, so moving them in that order never
// overwrites one not yet moved. With nothing to drop, nothing moves.
template <typename Record, typename Keep>
static int64_t compact_records(const MeshStore& store, Record* records, int64_t count, const Keep& keep) {
    const Pieces pieces = pack_pieces(store, count);
    int64_t kept_in[kMaxPackPieces];
    for_each_piece(store.workers, pieces, [&](int32_t p) {
        int64_t kept = pieces.begin(p);
        for (int64_t i = pieces.begin(p); i < pieces.end(p); ++i) {
            if (!keep(records[i])) continue;
            if (kept != i) records[kept] = records[i];
            ++kept;
        }
        kept_in[p] = kept - pieces.begin(p);
    });
    int64_t kept = 0;
    for (int32_t p = 0; p < pieces.count; ++p) {
        if (kept != pieces.begin(p) && kept_in[p] > 0) {
            std::memmove(static_cast<void*>(records + kept), records + pieces.begin(p),
                         static_cast<size_t>(kept_in[p]) * sizeof(Record));
        }
        kept += kept_in[p];
    }
    return kept;
}

// Moves the position of every used vertex (ref_count 1, first_ref its new
// index) down to its new slot; every other field of a slot stays as it was,
// since the next run's first costs read the border flags a slot holds. Each
// piece first moves its positions to its own front, then the blocks move
// down in piece order, as compact_records does.
static void compact_used_positions(const MeshStore& store, MeshVertex* records, const Pieces& pieces,
                                   const int32_t* used_in, const int32_t* piece_start) {
    for_each_piece(store.workers, pieces, [&](int32_t p) {
        int64_t next = pieces.begin(p);
        for (int64_t i = pieces.begin(p); i < pieces.end(p); ++i) {
            if (records[i].ref_count != 0) records[next++].position = records[i].position;
        }
    });
    for (int32_t p = 0; p < pieces.count; ++p) {
        const int64_t from = pieces.begin(p);
        const int64_t to = piece_start[p];
        if (to == from) continue;
        for (int64_t k = 0; k < used_in[p]; ++k) records[to + k].position = records[from + k].position;
    }
}

void pack_mesh(MeshStore& store) {
    std::vector<int32_t>().swap(store.ref_cursor);  // the next run's first refresh sizes it again
    std::vector<MeshVertex>& vertices = store.vertices;
    std::vector<MeshTriangle>& triangles = store.triangles;
    MeshVertex* records = vertices.data();
    const int64_t vertex_count = static_cast<int64_t>(vertices.size());

    // ref_count serves as the "used by a kept triangle" mark.
    parallel_for(store.workers, vertex_count, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) records[i].ref_count = 0;
    });

    const int64_t kept = compact_records(store, triangles.data(), static_cast<int64_t>(triangles.size()),
                                         [](const MeshTriangle& t) { return !t.removed; });
    triangles.resize(static_cast<size_t>(kept));
    MeshTriangle* kept_triangles = triangles.data();

    // Marks only ever store 1, so pieces may meet on a shared corner.
    parallel_for(store.workers, kept, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            for (int32_t k = 0; k < 3; ++k) __atomic_store_n(&records[kept_triangles[i].corners[k]].ref_count, 1, __ATOMIC_RELAXED);
        }
    });

    // first_ref of a used vertex becomes its new index: the used vertices
    // before it, counted per piece and summed in piece order.
    const Pieces by_vertex = pack_pieces(store, vertex_count);
    int32_t used_in[kMaxPackPieces];
    int32_t piece_start[kMaxPackPieces];
    for_each_piece(store.workers, by_vertex, [&](int32_t p) {
        int32_t used = 0;
        for (int64_t i = by_vertex.begin(p); i < by_vertex.end(p); ++i) used += records[i].ref_count;
        used_in[p] = used;
    });
    int32_t running = 0;
    for (int32_t p = 0; p < by_vertex.count; ++p) {
        piece_start[p] = running;
        running += used_in[p];
    }
    for_each_piece(store.workers, by_vertex, [&](int32_t p) {
        int32_t next = piece_start[p];
        for (int64_t i = by_vertex.begin(p); i < by_vertex.end(p); ++i) {
            if (records[i].ref_count != 0) records[i].first_ref = next++;
        }
    });

    parallel_for(store.workers, kept, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            MeshTriangle& t = kept_triangles[i];
            for (int32_t k = 0; k < 3; ++k) t.corners[k] = records[t.corners[k]].first_ref;
        }
    });
    compact_used_positions(store, records, by_vertex, used_in, piece_start);
    vertices.resize(static_cast<size_t>(running));

    // Collapses move corners without touching normals: give every kept
    // triangle the normal of its final shape.
    parallel_for(store.workers, kept, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            MeshTriangle& t = kept_triangles[i];
            t.normal = triangle_normal(records[t.corners[0]].position, records[t.corners[1]].position,
                                       records[t.corners[2]].position);
        }
    });
}

}  // namespace decimora
