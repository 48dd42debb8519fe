// What the parts of the region order share: the working mesh between
// rounds, the vertex flags and the price of one collapse.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine.h"
#include "region_pool.h"
#include "regions.h"

namespace decimora {
namespace regions {

using Face = std::array<int32_t, 3>;

// Fresh zeroed pages of `bytes` (null if none are left), and their release.
void* map_pages(size_t bytes) noexcept;
void unmap_pages(void* p, size_t bytes) noexcept;
// Hands the pages of a mapped block back to the system on the workers,
// before the block is unmapped; its contents read as zeros afterwards.
void discard_pages(const Workers& workers, void* p, size_t bytes) noexcept;

// Storage of the order's large arrays. Blocks of 2^MapBits bytes or more
// are mapped and unmapped directly, so that a freed array goes back to the
// system at once: the C allocator keeps a freed block resident in the arena
// of the thread that freed it (and, once the setup's arrays are freed,
// serves the next ones from its arenas too), where workers allocating in
// arenas of their own never reuse it. Pages never written take no memory.
// Each unmapping stops the threads of the process to flush their address
// translations: the workers' scratch, unmapped block by block at the end of
// a run, maps only its largest blocks. A block under 2^MapBits comes from
// the C allocator: a fresh page costs a fault on first touch, and a small
// mesh's arrays, freed and taken again within a call and from call to call,
// are cheaper reused than mapped anew; what the allocator keeps of them is
// small.
// Under AddressSanitizer every block goes through operator new, so that its
// checks cover them.
template <typename T, int MapBits = 20>
struct MappedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = MappedAllocator<U, MapBits>;
    };
    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U, MapBits>&) noexcept {}

    static bool mapped(size_t n) {
#if defined(__SANITIZE_ADDRESS__)
        (void)n;
        return false;
#else
        return n >= (size_t{1} << MapBits) / sizeof(T);
#endif
    }
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        if (!mapped(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = map_pages(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (mapped(n)) {
            unmap_pages(p, n * sizeof(T));
        } else {
            ::operator delete(p);
        }
    }
};

template <typename T, typename U, int B>
bool operator==(const MappedAllocator<T, B>&, const MappedAllocator<U, B>&) noexcept { return true; }
template <typename T, typename U, int B>
bool operator!=(const MappedAllocator<T, B>&, const MappedAllocator<U, B>&) noexcept { return false; }

// Storage that resize() leaves uninitialised, for arrays a parallel loop
// fills whole: their pages are then first touched by the workers.
template <typename T>
using Buffer = std::vector<T, DefaultInitialising<MappedAllocator<T>>>;

// Frees a large array, its pages first released on the workers.
template <typename T>
void release(const Workers& workers, Buffer<T>& array) {
    if (MappedAllocator<T>::mapped(array.capacity())) {
        discard_pages(workers, array.data(), array.capacity() * sizeof(T));
    }
    Buffer<T>().swap(array);
}

// A worker's scratch: storage that value-initialises as std::vector does.
template <typename T>
using MappedArray = std::vector<T, MappedAllocator<T>>;

// Parallel loops run over fixed pieces whose size is a function of the
// item count alone, never of the thread count: a power of two from 16384
// to Workers::kPiece, about a 64th of the items. A loop over fewer than
// 16384 items wakes no worker; one over 100k gives several workers pieces.
inline int64_t piece_size(int64_t n) {
    int64_t size = 16384;
    while (size < Workers::kPiece && 64 * size < n) size <<= 1;
    return size;
}

inline int64_t piece_count(int64_t n) { return (n + piece_size(n) - 1) / piece_size(n); }

// The piece of a loop over n items that starts at begin.
inline int64_t piece_index(int64_t n, int64_t begin) { return begin / piece_size(n); }

template <typename Body>
void for_pieces(const Workers& workers, int64_t n, const Body& body) {
    const int64_t size = piece_size(n);
    workers.run(static_cast<int32_t>(piece_count(n)), [&](int32_t p) {
        const int64_t begin = int64_t{p} * size;
        body(begin, begin + size < n ? begin + size : n);
    });
}

// Exclusive prefix sums of per-piece counts, in piece order; returns the total.
inline int64_t exclusive_prefix(std::vector<int64_t>& counts) {
    int64_t total = 0;
    for (int64_t& c : counts) {
        const int64_t here = c;
        c = total;
        total += here;
    }
    return total;
}

constexpr uint8_t kBorder = 1;  // on an open border (an edge with one triangle)
constexpr uint8_t kLocked = 2;  // never moves: a locked open border, or an edge of three or more triangles
// A sliding border vertex: never moves, but a collapse along its border edge
// may remove it onto the neighbour at the other end, which stays put.
constexpr uint8_t kPinned = 4;

constexpr int32_t kUnowned = -1;  // owner[v] before a round's regions claim it
constexpr int32_t kFrozen = -2;   // owner[v] when triangles of two regions use it

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Multiplication by 2^e, exact wherever the product is a normal double, for
// every e a run's scale takes (-1024 to 1073). 2^e is no double past 2^1023
// (meshes smaller than 2^-1024 scale up by more): there it is two factors.
struct PowerOfTwo {
    explicit PowerOfTwo(int32_t e)
        : first(std::ldexp(1.0, e > 1023 ? 1023 : e)), second(std::ldexp(1.0, e > 1023 ? e - 1023 : 0)) {}
    double operator()(double x) const { return x * first * second; }
    double first, second;
};

// The mesh between rounds. Positions are the input's times 2^-scale_exponent
// (exact), so that quadrics stay far from overflow and underflow whatever
// the units. Vertices keep their slots for the whole run; faces holds the
// live triangles in spatial order, compacted after every round.
struct WorkMesh {
    Buffer<Vector3> position;
    Buffer<Quadric> quadric;
    Buffer<uint8_t> flags;
    Buffer<int32_t> owner;  // the region that may change the vertex this round, or kFrozen
    Buffer<int32_t> local;  // scratch of the owning region: the vertex's local id in it
    Buffer<Face> faces;     // during a round a removed triangle reads {-1, -1, -1}
    int32_t scale_exponent = 0;
};

// Storage the working mesh holds.
inline int64_t mesh_bytes(const WorkMesh& m) {
    return int64_t(m.position.capacity() * sizeof(Vector3) + m.quadric.capacity() * sizeof(Quadric) +
                   m.flags.capacity() + (m.owner.capacity() + m.local.capacity()) * 4 + m.faces.capacity() * sizeof(Face));
}

// Fills mesh from validated input: drops triangles with a repeated corner,
// sorts the rest by the Morton code of their centres, numbers vertices in
// order of first use, and sums each vertex's quadric in triangle order.
// Returns the dropped count; raises peak_bytes to the most storage it held
// at once (the mesh included). May throw std::bad_alloc.
// `spent`, when given, holds the storage of `faces`, freed once they are read.
int64_t build_work_mesh(const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count,
                        const RegionOptions& options, const Workers& workers, WorkMesh& mesh, int64_t& peak_bytes,
                        Buffer<int32_t>* spent = nullptr);

// The corners with every vertex replaced by the lowest-numbered vertex at
// the same position, in `welded`; returns the vertices replaced (0: welded
// is left empty and the input corners stand), and raises peak_bytes to the
// most storage it held at once. May throw std::bad_alloc.
int64_t weld_corners(const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count,
                     const Workers& workers, Buffer<int32_t>& welded, int64_t& peak_bytes);

// How an ill-conditioned quadric places the merged vertex.
enum class IllConditioned : uint8_t {
    pull_to_midpoint,     // the optimum with a weak pull towards the edge's midpoint
    cheapest_on_segment,  // the cheapest point of the segment alone
};

// Which end of (a, b) keeps its place in a collapse. A locked end stays;
// so does the border end of an edge into the border. Of two border ends
// where one is pinned (sliding borders) the one whose position costs less
// under q stays, b on a tie, so that the merged vertex is one of the two
// original border positions. Neither: the merged vertex is placed.
enum class Staying : uint8_t { neither, a, b, both };

inline Staying staying_end(const Vector3& pa, uint8_t fa, const Vector3& pb, uint8_t fb, const Quadric& q) {
    const bool stay_a = (fa & kLocked) != 0 || ((fa & kBorder) != 0 && (fb & kBorder) == 0);
    const bool stay_b = (fb & kLocked) != 0 || ((fb & kBorder) != 0 && (fa & kBorder) == 0);
    if (stay_a && stay_b) return Staying::both;
    if (stay_a) return Staying::a;
    if (stay_b) return Staying::b;
    if (((fa | fb) & kPinned) == 0) return Staying::neither;
    // Both ends on the border here: a pinned end never moves.
    return quadric_error(q, pa.x, pa.y, pa.z) < quadric_error(q, pb.x, pb.y, pb.z) ? Staying::a : Staying::b;
}

// Where a collapse of (a, b) puts the merged vertex and what it costs:
// the end that stays (staying_end) keeps its place; else the quadric's
// optimum when its 3x3 part is well conditioned, else (with
// pull_to_midpoint) the optimum of the quadric pulled weakly towards the
// edge's midpoint; either only when it lies near the edge, else the
// cheapest point of the segment.
// Returns +inf when both ends must stay.
inline double collapse_price(const Vector3& pa, uint8_t fa, const Vector3& pb, uint8_t fb, const Quadric& q,
                             Vector3& target, IllConditioned ill = IllConditioned::pull_to_midpoint) {
    const Staying staying = staying_end(pa, fa, pb, fb, q);
    if (staying == Staying::both) return kInfinity;
    const double* m = q.m;
    if (staying != Staying::neither) {
        target = staying == Staying::a ? pa : pb;
    } else {
        const double det = quadric_determinant(q, 0, 1, 2, 1, 4, 5, 2, 5, 7);
        const double trace = m[0] + m[4] + m[7];
        // Relative test: the determinant against the cube of the mean
        // eigenvalue. Both scale alike, so no unit enters.
        bool solved = false;
        if (det > 1e-7 * trace * trace * trace) {
            const double r = 1.0 / det;
            const Vector3 p{-quadric_determinant(q, 1, 2, 3, 4, 5, 6, 5, 7, 8) * r,
                            quadric_determinant(q, 0, 2, 3, 1, 5, 6, 2, 7, 8) * r,
                            -quadric_determinant(q, 0, 1, 3, 1, 4, 6, 2, 5, 8) * r};
            const Vector3 d = pb - pa;
            const Vector3 off = p - (pa + pb) * 0.5;
            // An optimum farther from the edge's midpoint than the edge is
            // long comes from a nearly singular system: not trusted.
            if (dot(off, off) <= dot(d, d)) {
                target = p;
                solved = true;
            }
        }
        if (!solved && ill == IllConditioned::pull_to_midpoint && trace > 0.0) {
            // Ill-conditioned (a flat or creased patch): the optimum of the
            // quadric plus a weak pull, 1e-4 of the trace, towards the
            // edge's midpoint. The pull settles the directions the planes
            // leave free at the midpoint and barely moves the others, so a
            // crease still gets its vertex on the crease; the segment's
            // minimum alone would leave it at an end or the middle.
            const Vector3 mid = (pa + pb) * 0.5;
            const double pull = 1e-4 * trace;
            Quadric r = q;
            r.m[0] += pull;
            r.m[4] += pull;
            r.m[7] += pull;
            r.m[3] -= pull * mid.x;
            r.m[6] -= pull * mid.y;
            r.m[8] -= pull * mid.z;
            const double rdet = quadric_determinant(r, 0, 1, 2, 1, 4, 5, 2, 5, 7);
            if (rdet > 0.0) {
                const double ri = 1.0 / rdet;
                const Vector3 p{-quadric_determinant(r, 1, 2, 3, 4, 5, 6, 5, 7, 8) * ri,
                                quadric_determinant(r, 0, 2, 3, 1, 5, 6, 2, 7, 8) * ri,
                                -quadric_determinant(r, 0, 1, 3, 1, 4, 6, 2, 5, 8) * ri};
                const Vector3 d = pb - pa;
                const Vector3 off = p - mid;
                if (dot(off, off) <= dot(d, d)) {  // as for the plain optimum
                    target = p;
                    solved = true;
                }
            }
        }
        if (!solved) {
            // Minimum of the quadric along the segment a + t (b - a).
            const Vector3 d = pb - pa;
            const Vector3 ad{m[0] * d.x + m[1] * d.y + m[2] * d.z, m[1] * d.x + m[4] * d.y + m[5] * d.z,
                             m[2] * d.x + m[5] * d.y + m[7] * d.z};
            const double curvature = dot(ad, d);
            const double slope = dot(ad, pa) + (m[3] * d.x + m[6] * d.y + m[8] * d.z);
            double t = 0.5;
            if (curvature > 0.0) {
                t = -slope / curvature;
                t = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
            } else {
                const double ea = quadric_error(q, pa.x, pa.y, pa.z);
                const double eb = quadric_error(q, pb.x, pb.y, pb.z);
                t = ea < eb ? 0.0 : eb < ea ? 1.0 : 0.5;
            }
            target = pa + d * t;
        }
    }
    const double error = quadric_error(q, target.x, target.y, target.z);
    if (error != error) return kInfinity;  // NaN: never collapse
    return error > 0.0 ? error : 0.0;
}

// A new triangle normal must stay within about 78 degrees of the old one
// (cosine 0.2, compared squared).
constexpr double kFoldCosineSquared = 0.04;

// Whether a triangle whose normal (an unnormalised cross product) goes from
// `before` to `after` in a collapse keeps its orientation: it neither flips
// nor turns past the fold angle. A triangle already flat has none to keep.
inline bool keeps_facing(const Vector3& before, const Vector3& after) {
    const double b2 = dot(before, before);
    if (b2 == 0.0) return true;
    const double d = dot(before, after);
    return d > 0.0 && d * d > kFoldCosineSquared * b2 * dot(after, after);
}

// A collapse a trial run made: its cost and the triangles the region had
// removed once it was done.
struct Bid {
    double cost;
    int64_t removed;
};

// One region's task of one round.
struct RegionTask {
    int64_t begin = 0, end = 0;  // its triangles in mesh.faces
    int32_t id = 0;              // the value owner[] holds for its vertices
    int64_t cap = 0;             // most triangles it may remove
    double threshold = 0.0;      // collapses cost at most this
    // Trial run: every collapse is recorded here and nothing is written back.
    std::vector<Bid>* bids = nullptr;
    // Triangles of the largest region the run may cut (at least end - begin):
    // a worker's scratch is reserved for it once.
    int64_t largest = 0;
};

struct RegionResult {
    int64_t removed = 0;
    int64_t collapses = 0;
    double max_error = 0.0;
};

struct RegionScratch;  // per-worker storage, reused from region to region

// Scratch handed to whichever worker takes a region; the results never
// depend on which scratch a region gets.
class ScratchPool {
public:
    ScratchPool();
    ~ScratchPool();
    RegionScratch* take();
    void give(RegionScratch* scratch);
    int64_t bytes() const;  // storage held by all scratch
    // Frees scratch not taken until at most `count` are left: a round that
    // runs fewer regions at once than the last does not hold the others'.
    void keep(size_t count);
    // Makes scratch until `count` are held, each reserved for regions of up
    // to `largest` triangles of `mesh`: on the calling thread, before a
    // parallel run, so that the workers do not map storage while the others
    // fault pages in.
    void prepare(size_t count, int64_t largest, const WorkMesh& mesh);

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<RegionScratch>> all_;
    std::vector<RegionScratch*> free_;
};

// Simplifies one region on a local copy and writes back its triangles and
// the vertices it owns. Changes nothing if it throws (std::bad_alloc).
RegionResult simplify_region(const RegionTask& task, const RegionOptions& options, WorkMesh& mesh,
                             RegionScratch& scratch);

}  // namespace regions
}  // namespace decimora
