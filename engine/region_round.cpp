// One region of one round: its triangles copied into compact local arrays,
// collapsed cheapest edge first below the round's threshold, and written
// back.
//
// A region changes only what it owns: the triangles of its range and the
// vertices no triangle of another region uses. A vertex that another
// region also uses is frozen: it neither moves nor merges this round, and
// its quadric is not read. Every collapse therefore sees the whole
// neighbourhood of both its ends, so the fold veto and the link condition
// are as exact as on the whole mesh.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "region_internal.h"

namespace decimora {
namespace regions {

namespace {

constexpr uint8_t kOwned = 0;   // may move and merge
constexpr uint8_t kFixed = 1;   // frozen for this round
constexpr uint8_t kMerged = 2;  // collapsed into another vertex

struct LocalVertex {
    int32_t global;
    int32_t first_ref;  // its triangles: refs[first_ref, first_ref + ref_count), removed ones included
    int32_t ref_count;
    uint32_t stamp;     // bumped whenever its position or quadric changes
    uint8_t flags;
    uint8_t state;
    uint8_t changed;    // to be written back
};

// A queued collapse in 16 bytes, ordered as two unsigned words. A cost is
// finite and never negative, so its bits order as the double does; ties go
// by the local ids, then by the stamp sum (only copies of one edge tie
// there). Stamps only grow, so the sum of the ends' stamps is unchanged
// exactly when neither end has changed since pricing.
struct Candidate {
    uint64_t cost_bits;
    uint64_t ids;  // a << 44 | b << 24 (local ids, a < b) | stamp sum
};

constexpr int kIdBits = 20;
constexpr int kStampBits = 64 - 2 * kIdBits;
constexpr uint64_t kIdMask = (uint64_t{1} << kIdBits) - 1;
constexpr uint64_t kStampMask = (uint64_t{1} << kStampBits) - 1;
// A region has at most 3 n local vertices and at most n collapses (each
// removes a triangle), so ids and stamp sums fit their fields.
constexpr int64_t kMaxRegionTriangles = (int64_t{1} << kIdBits) / 3;
static_assert(kStampMask >= uint64_t(kMaxRegionTriangles), "the stamp sum fits its field");

using CandidateHeap = MappedArray<Candidate>;

uint64_t cost_key(double cost) {
    uint64_t bits;
    std::memcpy(&bits, &cost, sizeof bits);
    return bits;
}

double key_cost(uint64_t bits) {
    double cost;
    std::memcpy(&cost, &bits, sizeof cost);
    return cost;
}

int32_t candidate_a(const Candidate& c) { return static_cast<int32_t>(c.ids >> (kStampBits + kIdBits)); }
int32_t candidate_b(const Candidate& c) { return static_cast<int32_t>((c.ids >> kStampBits) & kIdMask); }

bool cheaper(const Candidate& x, const Candidate& y) {
    using Wide = unsigned __int128;
    return (Wide{x.cost_bits} << 64 | x.ids) < (Wide{y.cost_bits} << 64 | y.ids);
}

// A four-way heap, cheapest at [0]: half the depth of a binary heap, and
// the four children of a node share a cache line.
void heap_sift_up(CandidateHeap& heap, size_t i) {
    const Candidate c = heap[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 4;
        if (!cheaper(c, heap[parent])) break;
        heap[i] = heap[parent];
        i = parent;
    }
    heap[i] = c;
}

// y if heap[y] is cheaper than heap[x], else x; without a branch, since
// which child is the cheaper is a coin toss to the branch predictor.
size_t cheaper_of(const CandidateHeap& heap, size_t x, size_t y) {
    const Candidate& cx = heap[x];
    const Candidate& cy = heap[y];
    const bool less = (cy.cost_bits < cx.cost_bits) | ((cy.cost_bits == cx.cost_bits) & (cy.ids < cx.ids));
    return x ^ ((x ^ y) & (size_t{0} - static_cast<size_t>(less)));
}

// The cheapest of the up to four children of node i (first < n).
size_t cheapest_child(const CandidateHeap& heap, size_t first, size_t n) {
    if (first + 4 <= n) {
        return cheaper_of(heap, cheaper_of(heap, first, first + 1), cheaper_of(heap, first + 2, first + 3));
    }
    size_t best = first;
    for (size_t j = first + 1; j < n; ++j) best = cheaper_of(heap, best, j);
    return best;
}

void heap_sift_down(CandidateHeap& heap, size_t i) {
    const size_t n = heap.size();
    const Candidate c = heap[i];
    for (;;) {
        const size_t first = 4 * i + 1;
        if (first >= n) break;
        const size_t best = cheapest_child(heap, first, n);
        if (!cheaper(heap[best], c)) break;
        heap[i] = heap[best];
        i = best;
    }
    heap[i] = c;
}

void heap_make(CandidateHeap& heap) {
    if (heap.size() < 2) return;
    for (size_t i = (heap.size() - 2) / 4 + 1; i-- > 0;) heap_sift_down(heap, i);
}

// Removes the cheapest: the hole at the root goes down to a leaf along the
// cheaper children, and the last entry (most often among the dearest)
// rises from there.
Candidate heap_pop(CandidateHeap& heap) {
    const Candidate top = heap[0];
    const Candidate last = heap.back();
    heap.pop_back();
    const size_t n = heap.size();
    if (n == 0) return top;
    size_t i = 0;
    for (;;) {
        const size_t first = 4 * i + 1;
        if (first >= n) break;
        const size_t best = cheapest_child(heap, first, n);
        heap[i] = heap[best];
        i = best;
    }
    heap[i] = last;
    heap_sift_up(heap, i);
    return top;
}

template <typename Array>
void reserve_empty(Array& array, size_t n) {
    if (array.capacity() >= n) return;
    array.clear();
    array.reserve(n);
}

bool holds(const Face& f, int32_t v) { return f[0] == v || f[1] == v || f[2] == v; }

bool contains(const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

struct RegionScratch {
    MappedArray<LocalVertex> vertices;
    MappedArray<Vector3> position;
    MappedArray<Quadric> quadric;
    MappedArray<Face> faces;  // local corners; [0] < 0 once removed
    MappedArray<int32_t> refs;
    CandidateHeap heap;
    MappedArray<int32_t> table;   // open addressing, global id -> local id + 1 (0: empty)
    MappedArray<int32_t> table_keys;
    MappedArray<int32_t> used_slots;
    MappedArray<uint32_t> mark;   // per local vertex: the last visit that saw it
    uint32_t visit = 0;
    std::vector<int32_t> ring, opposite, extra;
    size_t heap_most = 0;  // the most entries the heap held in the current region
    int64_t most = 0;      // the most storage a region used (reserved storage never written takes none)

    // Storage the current region uses, from the arrays' sizes.
    int64_t used() const {
        return int64_t(vertices.size() * (sizeof(LocalVertex) + sizeof(Vector3) + sizeof(Quadric) + 4) +
                       faces.size() * sizeof(Face) + refs.size() * 4 + heap_most * sizeof(Candidate) +
                       (table.size() + table_keys.size() + used_slots.capacity()) * 4);
    }
    int64_t bytes() const { return most; }
};

namespace {

// Room in the region arrays for a region of `largest` triangles of `mesh`;
// see extract().
void reserve_scratch(RegionScratch& s, int64_t largest, const WorkMesh& mesh) {
    const size_t most = static_cast<size_t>(3 * largest);
    // A region that holds the whole mesh has no more vertices than the
    // mesh, and a mesh has about three edges a vertex: this keeps a small
    // mesh's vertex arrays and heap small enough to be reused from call to
    // call rather than mapped anew (see MappedAllocator). Only a reserve: a
    // heap that outgrows it grows, with the same entries. The regions of a
    // larger mesh, on the workers, keep the bound of 3 n, which leaves
    // their blocks where the workers' arenas cannot hold them.
    const bool whole = static_cast<size_t>(largest) >= mesh.faces.size();
    const size_t vertices = whole ? std::min(most, mesh.position.size()) : most;
    reserve_empty(s.vertices, vertices);
    reserve_empty(s.position, vertices);
    reserve_empty(s.quadric, vertices);
    reserve_empty(s.mark, vertices);
    reserve_empty(s.faces, static_cast<size_t>(largest));
    reserve_empty(s.refs, 2 * most);
    reserve_empty(s.heap, 2 * std::min(most, 3 * vertices) + 2048);
}

}  // namespace

ScratchPool::ScratchPool() = default;
ScratchPool::~ScratchPool() = default;

RegionScratch* ScratchPool::take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty()) {
        // Room in free_ for every scratch, so that give() never allocates
        // (it runs while a failed region unwinds).
        free_.reserve(all_.size() + 1);
        all_.reserve(all_.size() + 1);
        all_.push_back(std::make_unique<RegionScratch>());
        return all_.back().get();
    }
    RegionScratch* s = free_.back();
    free_.pop_back();
    return s;
}

void ScratchPool::give(RegionScratch* scratch) {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(scratch);
}

void ScratchPool::keep(size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    while (all_.size() > count && !free_.empty()) {
        RegionScratch* s = free_.back();
        free_.pop_back();
        for (size_t i = 0; i < all_.size(); ++i) {
            if (all_[i].get() != s) continue;
            all_[i].swap(all_.back());
            all_.pop_back();
            break;
        }
    }
}

void ScratchPool::prepare(size_t count, int64_t largest, const WorkMesh& mesh) {
    std::lock_guard<std::mutex> hold(lock_);
    free_.reserve(count);
    all_.reserve(count);
    while (all_.size() < count) {
        all_.push_back(std::make_unique<RegionScratch>());
        free_.push_back(all_.back().get());
    }
    for (RegionScratch* s : free_) reserve_scratch(*s, largest, mesh);
}

int64_t ScratchPool::bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    int64_t total = 0;
    for (const auto& s : all_) total += s->bytes();
    return total;
}

namespace {

class Region {
public:
    Region(const RegionTask& task, const RegionOptions& options, WorkMesh& mesh, RegionScratch& s)
        : task_(task), options_(options), mesh_(mesh), s_(s) {}

    RegionResult run() {
        s_.heap_most = 0;
        extract();
        seed_candidates();
        collapse_cheapest();
        s_.most = std::max(s_.most, s_.used());
        if (task_.bids == nullptr) write_back();
        return result_;
    }

private:
    // --- extraction -------------------------------------------------------

    // A vertex this region owns finds its local id in mesh.local (only its
    // owner reads or writes that slot this round; a value left from an
    // earlier region or round names no local vertex of this global id); a
    // frozen one, which other regions share, in the scratch table.
    int32_t local_id(int32_t global) {
        const bool owned = mesh_.owner[static_cast<size_t>(global)] == task_.id;
        if (owned) {
            int32_t& slot = mesh_.local[static_cast<size_t>(global)];
            if (slot >= 0 && static_cast<size_t>(slot) < s_.vertices.size() &&
                s_.vertices[static_cast<size_t>(slot)].global == global) {
                return slot;
            }
            slot = static_cast<int32_t>(s_.vertices.size());
        } else {
            const uint32_t mask = static_cast<uint32_t>(s_.table.size() - 1);
            uint32_t slot = (static_cast<uint32_t>(global) * 0x9E3779B1u) & mask;
            for (;;) {
                const int32_t entry = s_.table[slot];
                if (entry == 0) break;
                if (s_.table_keys[slot] == global) return entry - 1;
                slot = (slot + 1) & mask;
            }
            s_.table[slot] = static_cast<int32_t>(s_.vertices.size()) + 1;
            s_.table_keys[slot] = global;
            s_.used_slots.push_back(static_cast<int32_t>(slot));
        }
        const int32_t id = static_cast<int32_t>(s_.vertices.size());
        s_.vertices.push_back({global, 0, 0, 0, mesh_.flags[static_cast<size_t>(global)], owned ? kOwned : kFixed, 0});
        s_.position.push_back(mesh_.position[static_cast<size_t>(global)]);
        s_.quadric.push_back(owned ? mesh_.quadric[static_cast<size_t>(global)] : quadric_zero());
        return id;
    }

    void extract() {
        const int64_t n = task_.end - task_.begin;
        assert(n <= kMaxRegionTriangles);
        // Empty the table first: a region that failed (std::bad_alloc) may
        // have left entries in it. used_slots never reallocates inside the
        // loop below, so every entry made is recorded.
        for (int32_t slot : s_.used_slots) s_.table[static_cast<size_t>(slot)] = 0;
        s_.used_slots.clear();
        int64_t frozen = 0;  // corners on frozen vertices: the table's most entries
        for (int64_t i = task_.begin; i < task_.end; ++i) {
            for (int32_t v : mesh_.faces[static_cast<size_t>(i)]) frozen += mesh_.owner[static_cast<size_t>(v)] != task_.id;
        }
        s_.used_slots.reserve(static_cast<size_t>(frozen + 1));
        s_.vertices.clear();
        s_.position.clear();
        s_.quadric.clear();
        s_.heap.clear();
        // Room for the largest region of the run, reserved while the arrays
        // are empty: an array grown from region to region or mid-region
        // would leave its old block resident in the worker's arena (or
        // unmap it, which stops every thread), while pages never written
        // take no memory. A region of n triangles has at most 3 n vertices
        // (nor more than the mesh) and 3 n seeds; the heap grows to about
        // twice its size between two sweeps, and the references grow past
        // their 3 n with the collapses.
        reserve_scratch(s_, std::max(n, task_.largest), mesh_);
        s_.faces.resize(static_cast<size_t>(n));
        // Never full: at most `frozen` entries.
        size_t size = 64;
        while (size < static_cast<size_t>(2 * frozen + 1)) size <<= 1;
        if (s_.table.size() < size) {
            s_.table_keys.resize(size);  // first: never smaller than the table, even if the next line throws
            s_.table.assign(size, 0);
        } else if (s_.table.size() > size) {
            s_.table.resize(size);  // the kept part is all empty: every used slot was cleared
            s_.table_keys.resize(size);
        }
        for (int64_t i = 0; i < n; ++i) {
            const Face& g = mesh_.faces[static_cast<size_t>(task_.begin + i)];
            Face& f = s_.faces[static_cast<size_t>(i)];
            for (int k = 0; k < 3; ++k) f[k] = local_id(g[k]);
        }
        for (int32_t slot : s_.used_slots) s_.table[static_cast<size_t>(slot)] = 0;
        s_.used_slots.clear();

        // Each vertex's triangles, ascending.
        const size_t nv = s_.vertices.size();
        for (const Face& f : s_.faces) {
            for (int32_t v : f) ++s_.vertices[static_cast<size_t>(v)].ref_count;
        }
        int32_t start = 0;
        for (LocalVertex& v : s_.vertices) {
            v.first_ref = start;
            start += v.ref_count;
            v.ref_count = 0;
        }
        s_.refs.resize(static_cast<size_t>(start));
        for (size_t i = 0; i < s_.faces.size(); ++i) {
            for (int32_t v : s_.faces[i]) {
                LocalVertex& lv = s_.vertices[static_cast<size_t>(v)];
                s_.refs[static_cast<size_t>(lv.first_ref + lv.ref_count++)] = static_cast<int32_t>(i);
            }
        }
        s_.mark.assign(nv, 0);
        s_.visit = 0;
    }

    // --- candidates -------------------------------------------------------

    bool movable(int32_t v) const { return s_.vertices[static_cast<size_t>(v)].state == kOwned; }

    double price(int32_t a, int32_t b, Vector3& target) const {
        return collapse_price(s_.position[static_cast<size_t>(a)], s_.vertices[static_cast<size_t>(a)].flags,
                              s_.position[static_cast<size_t>(b)], s_.vertices[static_cast<size_t>(b)].flags,
                              quadric_sum(s_.quadric[static_cast<size_t>(a)], s_.quadric[static_cast<size_t>(b)]),
                              target);
    }

    // Prices (a, b), a < b, and queues it when it is cheap enough.
    void offer(int32_t a, int32_t b) {
        Vector3 target;
        const double cost = price(a, b, target);
        if (!(cost <= task_.threshold) || cost == kInfinity) return;  // infinite: never collapses
        const uint64_t stamps =
            uint64_t{s_.vertices[static_cast<size_t>(a)].stamp} + s_.vertices[static_cast<size_t>(b)].stamp;
        s_.heap.push_back({cost_key(cost), uint64_t(a) << (kStampBits + kIdBits) | uint64_t(b) << kStampBits | stamps});
    }

    // Every edge between two movable vertices, once: an interior edge from
    // the triangle that runs it from its lower to its higher end, and an
    // edge between two border vertices (which may be a border edge, run one
    // way only) from each of its triangles; a repeat is refused or stale
    // when popped.
    void seed_candidates() {
        for (const Face& f : s_.faces) {
            for (int k = 0; k < 3; ++k) {
                const int32_t u = f[k], x = f[kNextCorner[k]];
                if (!movable(u) || !movable(x)) continue;
                const bool both_border = (s_.vertices[static_cast<size_t>(u)].flags &
                                          s_.vertices[static_cast<size_t>(x)].flags & kBorder) != 0;
                if (u < x) {
                    offer(u, x);
                } else if (both_border) {
                    offer(x, u);
                }
            }
        }
        heap_make(s_.heap);
    }

    // --- one collapse -----------------------------------------------------

    // Whether moving corner `moved` of triangle f to `target` keeps the
    // triangle's orientation.
    bool moved_keeps_facing(const Face& f, int32_t moved, const Vector3& target) const {
        const Vector3& p0 = s_.position[static_cast<size_t>(f[0])];
        const Vector3& p1 = s_.position[static_cast<size_t>(f[1])];
        const Vector3& p2 = s_.position[static_cast<size_t>(f[2])];
        const Vector3 before = cross(p1 - p0, p2 - p0);
        const Vector3 q0 = f[0] == moved ? target : p0;
        const Vector3 q1 = f[1] == moved ? target : p1;
        const Vector3 q2 = f[2] == moved ? target : p2;
        return keeps_facing(before, cross(q1 - q0, q2 - q0));
    }

    // One walk over a's triangles: those on the edge (their third corners
    // in `opposite`), and of the others the neighbours of a (in `ring`,
    // marked with the returned visit) and whether each keeps its
    // orientation with a at `target`. Returns 0 when one would not (a visit
    // is never 0: visits count from 1 in each region).
    uint32_t walk_first_fan(int32_t a, int32_t b, const Vector3& target) {
        const uint32_t visit = ++s_.visit;
        assert(visit != 0);
        s_.opposite.clear();
        s_.ring.clear();
        const LocalVertex& v = s_.vertices[static_cast<size_t>(a)];
        for (int32_t r = 0; r < v.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(v.first_ref + r)])];
            if (f[0] < 0) continue;
            if (holds(f, b)) {
                s_.opposite.push_back(f[0] != a && f[0] != b ? f[0] : f[1] != a && f[1] != b ? f[1] : f[2]);
            } else {
                if (!moved_keeps_facing(f, a, target)) return 0;
                for (int32_t x : f) {
                    if (x == a) continue;
                    s_.ring.push_back(x);
                    s_.mark[static_cast<size_t>(x)] = visit;
                }
            }
        }
        return visit;
    }

    // One walk over b's triangles off the edge, given walk_first_fan(a, b):
    // each keeps its orientation with b at `target`, and (when `manifold`)
    // the link condition holds: the common neighbours of a and b are
    // exactly the edge's opposite corners, and an interior edge leaves its
    // merged vertex at least three neighbours.
    bool walk_second_fan(int32_t a, int32_t b, const Vector3& target, bool manifold, uint32_t ring_visit) {
        const size_t on_edge = s_.opposite.size();
        if (manifold && on_edge > 2) return false;
        s_.extra.clear();
        const LocalVertex& v = s_.vertices[static_cast<size_t>(b)];
        for (int32_t r = 0; r < v.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(v.first_ref + r)])];
            if (f[0] < 0 || holds(f, a)) continue;
            if (!moved_keeps_facing(f, b, target)) return false;
            if (!manifold) continue;
            for (int32_t c : f) {
                if (c == b || contains(s_.opposite, c)) continue;
                if (s_.mark[static_cast<size_t>(c)] == ring_visit) return false;
                s_.extra.push_back(c);
            }
        }
        if (!manifold || on_edge == 1) return true;
        int32_t seen[3];
        int32_t distinct = 0;
        for (const std::vector<int32_t>* ids : {&s_.opposite, &s_.ring, &s_.extra}) {
            for (int32_t c : *ids) {
                if ((distinct > 0 && seen[0] == c) || (distinct > 1 && seen[1] == c)) continue;
                seen[distinct++] = c;
                if (distinct == 3) return true;
            }
        }
        return false;
    }

    // Appends face t to the survivor's references and offers its edges
    // from the survivor to movable neighbours not yet offered this visit.
    void keep_and_offer(int32_t survivor, int32_t t, const Face& f, uint32_t visit) {
        s_.refs.push_back(t);
        for (int32_t x : f) {
            if (x == survivor || !movable(x) || s_.mark[static_cast<size_t>(x)] == visit) continue;
            s_.mark[static_cast<size_t>(x)] = visit;
            if (survivor < x) {
                offer(survivor, x);
            } else {
                offer(x, survivor);
            }
        }
    }

    // Applies the collapse if every guard allows it and it removes at most
    // `allowance` triangles; returns the triangles removed (0: refused).
    int64_t try_collapse(const Candidate& c, int64_t allowance) {
        const int32_t a = candidate_a(c), b = candidate_b(c);
        const double cost = key_cost(c.cost_bits);
        LocalVertex& va = s_.vertices[static_cast<size_t>(a)];
        LocalVertex& vb = s_.vertices[static_cast<size_t>(b)];
        // Both ends are as they were when priced (the stamps match), so this
        // is the same target, bit for bit.
        Vector3 target;
        price(a, b, target);
        const uint32_t ring_visit = walk_first_fan(a, b, target);
        if (ring_visit == 0) return 0;
        const int64_t on_edge = static_cast<int64_t>(s_.opposite.size());
        if (on_edge == 0 || on_edge > allowance) return 0;
        // Two border vertices merge only along their border edge.
        if ((va.flags & kBorder) != 0 && (vb.flags & kBorder) != 0 && on_edge != 1) return 0;
        if (!walk_second_fan(a, b, target, options_.keep_manifold, ring_visit)) return 0;

        // The end that keeps its place (staying_end, as priced) survives; else b.
        const Quadric merged = quadric_sum(s_.quadric[static_cast<size_t>(a)], s_.quadric[static_cast<size_t>(b)]);
        const bool stay_a = staying_end(s_.position[static_cast<size_t>(a)], va.flags, s_.position[static_cast<size_t>(b)],
                                        vb.flags, merged) == Staying::a;
        const int32_t survivor = stay_a ? a : b;
        const int32_t gone = stay_a ? b : a;
        LocalVertex& vs = s_.vertices[static_cast<size_t>(survivor)];
        LocalVertex& vg = s_.vertices[static_cast<size_t>(gone)];
        // A pinned or locked survivor keeps its place.
        assert((vs.flags & (kPinned | kLocked)) == 0 ||
               (target.x == s_.position[static_cast<size_t>(survivor)].x &&
                target.y == s_.position[static_cast<size_t>(survivor)].y &&
                target.z == s_.position[static_cast<size_t>(survivor)].z));

        // The survivor takes the merged vertex's place first, so that the
        // edges offered below are priced from it.
        s_.position[static_cast<size_t>(survivor)] = target;
        s_.quadric[static_cast<size_t>(survivor)] = merged;
        vs.flags = static_cast<uint8_t>(vs.flags | (vg.flags & kBorder));
        ++vs.stamp;
        vs.changed = 1;
        vg.state = kMerged;

        // The survivor's triangles become its live ones off the edge, then
        // those of the merged vertex (renamed), appended to the reference
        // array; the edge's triangles are removed. Each kept triangle offers
        // the survivor's edges in it.
        const size_t needed = s_.refs.size() + static_cast<size_t>(vs.ref_count + vg.ref_count);
        if (needed > s_.refs.capacity()) s_.refs.reserve(std::max(needed, 2 * s_.refs.capacity()));
        const int32_t first = static_cast<int32_t>(s_.refs.size());
        const uint32_t visit = ++s_.visit;
        for (int32_t r = 0; r < vs.ref_count; ++r) {
            const int32_t t = s_.refs[static_cast<size_t>(vs.first_ref + r)];
            const Face& f = s_.faces[static_cast<size_t>(t)];
            if (f[0] < 0 || holds(f, gone)) continue;  // removed, or on the edge: removed below
            keep_and_offer(survivor, t, f, visit);
        }
        int64_t removed = 0;
        for (int32_t r = 0; r < vg.ref_count; ++r) {
            const int32_t t = s_.refs[static_cast<size_t>(vg.first_ref + r)];
            Face& f = s_.faces[static_cast<size_t>(t)];
            if (f[0] < 0) continue;
            if (holds(f, survivor)) {
                f = {-1, -1, -1};
                ++removed;
                continue;
            }
            for (int32_t& x : f) {
                if (x == gone) x = survivor;
            }
            keep_and_offer(survivor, t, f, visit);
        }
        vs.first_ref = first;
        vs.ref_count = static_cast<int32_t>(s_.refs.size()) - first;

        result_.removed += removed;
        ++result_.collapses;
        result_.max_error = std::max(result_.max_error, cost);
        if (task_.bids != nullptr) task_.bids->push_back({cost, result_.removed});
        return removed;
    }

    bool current(const Candidate& c) const {
        const LocalVertex& va = s_.vertices[static_cast<size_t>(candidate_a(c))];
        const LocalVertex& vb = s_.vertices[static_cast<size_t>(candidate_b(c))];
        // One value of three tests, without a branch: a sweep meets stale
        // and current entries in no pattern the branch predictor can learn.
        return (va.state == kOwned) & (vb.state == kOwned) & (uint64_t{va.stamp} + vb.stamp == (c.ids & kStampMask));
    }

    // Drops the entries that can never be current again (an end merged or a
    // stamp moved on: both last) and rebuilds the heap: the pops that
    // remain, and their order, are those the stale entries would have let through.
    void sweep_stale() {
        size_t kept = 0;
        for (const Candidate& c : s_.heap) {
            s_.heap[kept] = c;
            kept += current(c);
        }
        s_.heap.resize(kept);
        heap_make(s_.heap);
    }

    // Cheapest first until the threshold or the cap; never more than the cap.
    void collapse_cheapest() {
        const uint64_t threshold = task_.threshold == kInfinity ? ~uint64_t{0} : cost_key(task_.threshold);
        // Most entries go stale before they are popped (every collapse
        // re-prices the survivor's edges), and they are swept out in one pass
        // once the heap has grown by a share since the last sweep: a quarter
        // without a threshold, where the queue runs to the cap, else double
        // (most entries there are never popped, stale or not).
        const size_t growth = task_.threshold == kInfinity ? 4 : 1;
        size_t sweep_at = std::max<size_t>(s_.heap.size() + s_.heap.size() / growth, 1024);
        s_.heap_most = std::max(s_.heap_most, s_.heap.size());
        while (!s_.heap.empty()) {
            if (s_.heap.size() > sweep_at) {
                s_.heap_most = std::max(s_.heap_most, s_.heap.size());
                sweep_stale();
                sweep_at = std::max<size_t>(s_.heap.size() + s_.heap.size() / growth, 1024);
                if (s_.heap.empty()) break;
            }
            const int64_t left = task_.cap - result_.removed;
            if (left <= 0) break;
            const Candidate c = heap_pop(s_.heap);
            if (c.cost_bits > threshold) break;
            if (!current(c)) continue;
            const size_t before = s_.heap.size();
            try_collapse(c, left);
            for (size_t i = before; i < s_.heap.size(); ++i) heap_sift_up(s_.heap, i);
        }
        s_.heap_most = std::max(s_.heap_most, s_.heap.size());
    }

    // --- write back -------------------------------------------------------

    void write_back() {
        for (size_t i = 0; i < s_.faces.size(); ++i) {
            const Face& f = s_.faces[i];
            Face& g = mesh_.faces[static_cast<size_t>(task_.begin) + i];
            if (f[0] < 0) {
                g = {-1, -1, -1};
            } else {
                for (int k = 0; k < 3; ++k) g[k] = s_.vertices[static_cast<size_t>(f[k])].global;
            }
        }
        for (size_t v = 0; v < s_.vertices.size(); ++v) {
            const LocalVertex& lv = s_.vertices[v];
            if (!lv.changed || lv.state != kOwned) continue;
            const size_t g = static_cast<size_t>(lv.global);
            mesh_.position[g] = s_.position[v];
            mesh_.quadric[g] = s_.quadric[v];
            mesh_.flags[g] = lv.flags;
        }
    }

    const RegionTask& task_;
    const RegionOptions& options_;
    WorkMesh& mesh_;
    RegionScratch& s_;
    RegionResult result_;
};

}  // namespace

RegionResult simplify_region(const RegionTask& task, const RegionOptions& options, WorkMesh& mesh,
                             RegionScratch& scratch) {
    return Region(task, options, mesh, scratch).run();
}

}  // namespace regions
}  // namespace decimora
