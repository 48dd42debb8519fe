// decimora simplification engine: the mesh store, its records, the quadric
// algebra and the routines that simplify a stored mesh.
//
// Plain C++17, no interpreter headers. Every routine works on the store it
// is given; the engine keeps no mesh of its own, so stores on different
// threads never meet (the worker pool, parallel.h, is the only thing they
// share). Records are fixed-size values in contiguous arrays, addressed by
// 32-bit signed index.
//
// All arithmetic is IEEE 754 double precision in the evaluation order written
// here; this file and every engine source are compiled with
// -ffp-contract=off so that no multiply-add is fused.
//
// The routines on one store are called from one thread at a time. Their
// bulk loops may share work with the engine's worker threads (parallel.h);
// every value is then computed as on one thread, so no result depends on the
// thread count.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <memory>
#include <vector>

#include "parallel.h"

namespace decimora {

// ---------------------------------------------------------------------------
// Value types

struct Vector3 {
    double x, y, z;
};

inline Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3 operator*(const Vector3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// Sums are taken left to right: (x + y) + z.
inline double dot(const Vector3& u, const Vector3& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }

inline Vector3 cross(const Vector3& u, const Vector3& v) {
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

inline double length(const Vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// No guard: a zero vector gives NaN components.
inline Vector3 normalise(const Vector3& v) {
    double len = length(v);
    return {v.x / len, v.y / len, v.z / len};
}

// std::fmin without the library call: a NaN operand loses, and two NaNs give
// a NaN. Equal operands give b, as the SSE minimum does (the library's fmin
// may give a, which differs only for -0 against +0); the engine never
// compares a -0 with a +0 here (errors are never -0), and its costs are only
// ever compared, so a NaN's payload is never observed.
inline double min_nan_loses(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? a : b;
}

// Upper triangle of a symmetric 4x4 matrix, row by row:
//   m0 m1 m2 m3
//      m4 m5 m6
//         m7 m8
//            m9
struct Quadric {
    double m[10];
};

inline Quadric quadric_zero() { return Quadric{}; }

inline Quadric quadric_from_values(double m0, double m1, double m2, double m3, double m4, double m5, double m6,
                                   double m7, double m8, double m9) {
    return Quadric{{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9}};
}

// Quadric of the plane a*x + b*y + c*z + d = 0.
inline Quadric quadric_from_plane(double a, double b, double c, double d) {
    return Quadric{{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
}

inline Quadric quadric_sum(const Quadric& p, const Quadric& q) {
    Quadric r;
    for (int k = 0; k < 10; ++k) r.m[k] = p.m[k] + q.m[k];
    return r;
}

inline void quadric_add(Quadric& into, const Quadric& q) {
    for (int k = 0; k < 10; ++k) into.m[k] += q.m[k];
}

// Determinant of the 3x3 matrix of the nine coefficients named by index, as
// the six-term expansion taken left to right.
inline double quadric_determinant(const Quadric& q, int a11, int a12, int a13, int a21, int a22, int a23, int a31,
                                  int a32, int a33) {
    const double* m = q.m;
    return m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] -
           m[a13] * m[a22] * m[a31] - m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
}

// v^T Q v for v = (x, y, z, 1); doubled coefficients are formed first and the
// ten terms are summed left to right. Not clamped.
inline double quadric_error(const Quadric& q, double x, double y, double z) {
    const double* m = q.m;
    return m[0] * x * x + 2 * m[1] * x * y + 2 * m[2] * x * z + 2 * m[3] * x + m[4] * y * y + 2 * m[5] * y * z +
           2 * m[6] * y + m[7] * z * z + 2 * m[8] * z + m[9];
}

// ---------------------------------------------------------------------------
// Records

struct MeshVertex {
    Vector3 position;
    int32_t first_ref;  // first of this vertex's references in the reference array
    int32_t ref_count;  // number of consecutive references from first_ref
    Quadric quadric;    // summed plane quadrics of its triangles and merged vertices
    int32_t on_border;  // 1 on an open border, else 0
    // 1 when the run's first refresh changed on_border: the edge costs that
    // refresh stored at this vertex were priced with the old flag. Set with
    // on_border; occupies what was padding.
    int32_t border_changed;
};

// The corner after k in winding order, (k + 1) % 3, without a division;
// applied twice, the corner before k.
constexpr int32_t kNextCorner[3] = {1, 2, 0};

// One cache line a triangle: the record is 64 bytes on a 64-byte boundary,
// so a pass that looks a triangle up, in order or not, loads one line. The
// cheapest of its three costs is taken when needed (cheapest_cost) rather
// than stored, which is what makes the record fit.
struct alignas(64) MeshTriangle {
    double cost[3];      // cost[k]: edge corners[k] -> corners[(k+1)%3]
    int32_t corners[3];  // vertex indices, input winding order
    uint8_t removed;     // 1 once collapsed away in the current run, else 0
    uint8_t touched;     // 1 once changed by a collapse in the current iteration, else 0
    Vector3 normal;      // unit normal from the first refresh of a run
};
static_assert(sizeof(MeshTriangle) == 64, "the triangle record is one cache line");

// The fmin of the three costs, NaN only when all three are.
inline double cheapest_cost(const MeshTriangle& t) {
    return min_nan_loses(t.cost[0], min_nan_loses(t.cost[1], t.cost[2]));
}

// An allocator, Base's storage, whose default construction leaves trivial
// records uninitialised: growing an array that is filled whole right after
// (the reference array at every refresh) then costs no sweep of zeros.
template <typename Base>
struct DefaultInitialising : Base {
    template <typename U>
    struct rebind {
        using other = DefaultInitialising<typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };
    DefaultInitialising() = default;
    template <typename Other>
    DefaultInitialising(const DefaultInitialising<Other>& other) noexcept : Base(static_cast<const Other&>(other)) {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
using UninitialisedAllocator = DefaultInitialising<std::allocator<T>>;

struct VertexRef {
    int32_t triangle;  // index into the triangle array
    int32_t corner;    // 0..2: which corner of that triangle is the owning vertex
};

// Positions in it are rewritten by every refresh before they are read.
using ReferenceArray = std::vector<VertexRef, UninitialisedAllocator<VertexRef>>;

// Scratch of the manifold guard, kept with the store so that its lists
// keep their capacity from one collapse to the next.
struct LinkScratch {
    std::vector<int32_t> ring0;     // neighbours of i0 through triangles without i1
    std::vector<int32_t> opposite;  // third corners of the live triangles holding the edge
    std::vector<int32_t> extra;     // neighbours of i1 in neither list
};

// One mesh and what its routines keep between calls. std::vector's clear()
// and shrinking resize() keep capacity, and growing resize() value-
// initialises (all zeros, or the defaults a record states), which is exactly
// the array semantics the engine relies on; the reference array alone grows
// uninitialised, since every refresh writes each of its records before any
// is read.
//
// A store belongs to whoever made it; the engine holds none. Two stores may
// be worked on from two threads at once.
struct MeshStore {
    std::vector<MeshTriangle> triangles;
    std::vector<MeshVertex> vertices;
    ReferenceArray refs;
    // Indices of the triangles whose touched flag a collapse set since the
    // flags were last cleared, each once, so that clearing them need not
    // sweep the whole triangle array. Meaningful only during a run, between
    // two topology refreshes (compaction renumbers the triangles).
    std::vector<int32_t> touched_triangles;
    // One slot per vertex for the reference rebuild; sized by the first
    // rebuild of a run and dropped by pack_mesh.
    std::vector<int32_t> ref_cursor;
    LinkScratch link;
    // How the loops over this store share out: the loading and reading
    // routines use it as it stands, and a run sets its thread count from
    // its options for the run's duration.
    Workers workers;
};

// Largest array the engine's 32-bit counters can walk, and the largest
// triangle count whose three references per triangle still fit.
constexpr int64_t kMaxVertices = 2147483647;
constexpr int64_t kMaxTriangles = 715827882;

// ---------------------------------------------------------------------------
// Loading and reading (mesh_store.cpp)

using FaceRow = std::array<int32_t, 3>;
using VertexRow = std::array<double, 3>;

// A table of rows of three values of type T anywhere in memory: value j of
// row i lies at base + i * row_stride + j * column_stride (bytes, either
// sign), with no alignment required.
template <typename T>
struct RowTable {
    const char* base;
    int64_t rows;
    int64_t row_stride;
    int64_t column_stride;

    T at(int64_t i, int j) const {
        T value;
        __builtin_memcpy(&value, base + i * row_stride + j * column_stride, sizeof value);
        return value;
    }
};

// Replaces the vertex and triangle arrays with the given rows; the reference
// array is left untouched. Storage is
// reserved before anything is cleared, so a std::bad_alloc leaves the store
// exactly as it was. The caller guarantees every corner is a valid vertex
// index and the counts fit kMaxVertices / kMaxTriangles.
void load_mesh(MeshStore& store, const RowTable<double>& vertex_rows, const RowTable<int32_t>& face_rows);
void load_mesh(MeshStore& store, const std::vector<VertexRow>& vertex_rows, const std::vector<FaceRow>& face_rows);

// The store in record order, unfiltered, three values per row written to
// consecutive places from `out` (room for 3 * size of the array).
void write_faces(const MeshStore& store, int32_t* out);
void write_vertices(const MeshStore& store, double* out);
void write_normals(const MeshStore& store, double* out);
void write_faces_and_normals(const MeshStore& store, int32_t* faces_out, double* normals_out);  // one pass

// The same as fresh row arrays. May throw std::bad_alloc.
std::vector<FaceRow> collect_faces(const MeshStore& store);
std::vector<VertexRow> collect_vertices(const MeshStore& store);
std::vector<VertexRow> collect_normals(const MeshStore& store);

// ---------------------------------------------------------------------------
// Edge collapse cost (edge_cost.cpp)

// Error of contracting edge (a, b) into one point, written to target (left
// unwritten only when all three fallback errors are NaN).
double edge_collapse_cost(const MeshStore& store, int32_t a, int32_t b, Vector3& target);

// ---------------------------------------------------------------------------
// Collapse application (collapse.cpp)

// True if moving `vertex` to target folds or degenerates one of its triangles
// that does not contain `other`. marks[k] := 1 for the k-th reference's
// triangle when it holds the edge, 0 when it survives the test.
bool would_flip(const MeshStore& store, Vector3 target, int32_t other, const MeshVertex& vertex,
                std::vector<int32_t>& marks);

// Removes the marked triangles of `vertex`, points the others at survivor,
// re-prices them and appends their references. The caller has reserved room
// for vertex.ref_count appends, so this never allocates. The edge opposite
// the rewritten corner keeps its stored cost when neither of its ends is
// the survivor or has border_changed set. That cost is then current only if
// vertex records have changed since the first refresh of the run through
// collapses alone, as within run_simplification; a caller that edits vertex
// records by hand must refresh before rewriting. With defer_repricing the
// rewritten triangles keep the costs they had, for the driver to price after
// the pass: within a pass no cost of a touched triangle is read.
void retarget_triangles(MeshStore& store, int32_t survivor, const MeshVertex& vertex,
                        const std::vector<int32_t>& marks, int32_t& removed_count, bool defer_repricing);

// ---------------------------------------------------------------------------
// Manifold guard (manifold.cpp)

// True if collapsing edge (i0, i1) keeps an edge-manifold surface manifold:
// the vertices adjacent to both ends are exactly the third corners of the
// live triangles that hold the edge (the link condition).
bool collapse_keeps_manifold(MeshStore& store, int32_t i0, int32_t i1);

// ---------------------------------------------------------------------------
// Topology refresh and packing (refresh.cpp)

// Iteration 0: quadrics, normals, costs, references, borders. Later:
// compaction and reference rebuild. May throw std::bad_alloc from the
// reference array; the triangle and vertex arrays are then still consistent.
void refresh_topology(MeshStore& store, int32_t iteration);

// The references of every live triangle, rebuilt in the reference array as
// a refresh builds them, without compaction: each vertex's references in
// ascending triangle order. Within a pass no result depends on the order of
// a vertex's references, so a run may call it between two collapses to
// reclaim the ranges collapses left behind. Allocates only scratch (may
// throw std::bad_alloc before it changes anything), and the array never
// grows.
void rebuild_references(MeshStore& store);

// The same, asking should_stop(context) between its phases; a true answer
// ends the refresh there and it returns false. Every phase boundary leaves
// a store that pack_mesh turns into a valid mesh (the triangle and vertex
// arrays are whole; only what the refresh computes is partly done).
bool refresh_topology(MeshStore& store, int32_t iteration, bool (*should_stop)(void*), void* context);

// Drops removed triangles and unused vertices, renumbers densely in order,
// and recomputes every kept triangle's normal from its current corners.
// Never allocates.
void pack_mesh(MeshStore& store);

// ---------------------------------------------------------------------------
// Driver (driver.cpp)

enum class RunStatus {
    ok,
    out_of_memory,  // the run stopped early; the store is still a valid packed mesh
    interrupted,    // should_stop asked to stop; the store holds the packed result so far
};

// The collapse orders a tool call may take, by their option values.
enum class CollapseOrder : int32_t {
    exact = 0,   // run_simplification: pySimplify's threshold passes
    greedy = 1,  // simplify_regions (regions.h): cheapest edge first over regions fixed by the mesh
};

// How a tool call treats open borders (SimplifyOptions::border).
enum class BorderMode : int32_t {
    automatic = 0,  // from preserve_border: slide on the greedy order, lock on the exact one; free if false
    lock = 1,       // border vertices neither move nor go
    slide = 2,      // border vertices never move, but may go along their border edge (greedy order only)
    free = 3,       // border vertices may move and go (preserve_border false)
};

// Everything a run is told. The defaults are those of pySimplify.simplify_mesh.
struct SimplifyOptions {
    int32_t target_count = 100;     // stop once at most this many triangles are live
    int32_t update_rate = 5;        // refresh the topology every update_rate passes (0 counts as 1)
    double aggressiveness = 7.0;    // threshold = alpha * (iteration + K) ** aggressiveness
    bool verbose = true;            // a progress line on stdout every fifth pass
    int32_t max_iterations = 100;   // at most this many passes
    double alpha = 1e-9;
    int32_t K = 3;
    bool lossless = false;          // fixed threshold, a refresh every pass
    double threshold_lossless = 1e-3;
    bool preserve_border = true;    // open-border vertices neither move nor merge

    // Beyond what pySimplify offers; the defaults keep its results.
    bool keep_manifold = false;     // refuse collapses that would break the link condition
    int32_t threads = 0;            // 0: DECIMORA_THREADS, else the CPUs this process may use
    // Which collapse order a tool call takes (a CollapseOrder). Chosen by the
    // face that calls; run_simplification is the exact order and never reads it.
    int32_t order = 0;
    // How a tool call treats open borders (a BorderMode); read by the face
    // that calls, never by run_simplification.
    int32_t border = 0;

    // Polled between passes and every so many visited triangles of a long
    // pass, on the calling thread only; a true result ends the run (packed).
    bool (*should_stop)(void* context) = nullptr;
    void* stop_context = nullptr;
};

// What a run reports besides its status.
struct RunReport {
    int32_t passes = 0;               // passes made (not counting skipped no-op lossless passes)
    int64_t collapses = 0;            // edges collapsed
    double max_collapse_cost = 0.0;   // largest stored cost of a collapsed edge (0 with no collapse)
};

// Simplifies the mesh in `store` and leaves the packed result there. The
// options and everything the run decides live in the call: runs on two
// stores may go on at once, from any two threads.
RunStatus run_simplification(MeshStore& store, const SimplifyOptions& options, RunReport* report = nullptr);

}  // namespace decimora
