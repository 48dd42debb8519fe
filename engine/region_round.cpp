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
    uint8_t flags;
    uint8_t state;
    uint8_t changed;    // to be written back
};

// A queued collapse in 16 bytes, ordered as two unsigned words. A cost is
// finite and never negative, so its bits order as the double does; ties go
// by the local ids. The queue holds one entry per edge, so no two entries
// tie there and the slot bits below the ids never decide the order.
struct Candidate {
    uint64_t cost_bits;
    uint64_t ids;  // a << 44 | b << 24 (local ids, a < b) | the edge's slot in the queue's table
};

constexpr int kIdBits = 20;
constexpr int kSlotBits = 64 - 2 * kIdBits;
constexpr uint64_t kIdMask = (uint64_t{1} << kIdBits) - 1;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
// A region has at most 3 n local vertices, so ids fit their fields.
constexpr int64_t kMaxRegionTriangles = (int64_t{1} << kIdBits) / 3;
// The table has fewer than 2 (3 n + 1) slots (see EdgeQueue::reset).
static_assert(kSlotMask >= uint64_t(2 * (3 * kMaxRegionTriangles + 1)), "a table slot fits its field");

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

int32_t candidate_a(const Candidate& c) { return static_cast<int32_t>(c.ids >> (kSlotBits + kIdBits)); }
int32_t candidate_b(const Candidate& c) { return static_cast<int32_t>((c.ids >> kSlotBits) & kIdMask); }

bool cheaper(const Candidate& x, const Candidate& y) {
    using Wide = unsigned __int128;
    return (Wide{x.cost_bits} << 64 | x.ids) < (Wide{y.cost_bits} << 64 | y.ids);
}

uint64_t edge_key(int32_t a, int32_t b) { return uint64_t(a) << kIdBits | uint64_t(b); }
uint32_t candidate_slot(const Candidate& c) { return static_cast<uint32_t>(c.ids & kSlotMask); }

// The region's queue: a four-way heap of candidates, cheapest at [0], with
// one entry per queued edge, found through an open-addressing table (linear
// probing) from the edge to its heap position. An edge's entry is re-priced
// in place and dropped when the edge goes, so every entry is current: the
// pops are those a queue of every pricing ever made would yield once its
// outdated entries are skipped. Four-way: half the depth of a binary heap,
// and the four children of a node share a cache line.
struct EdgeQueue {
    // A slot holds edge_key << kPositionBits | the entry's heap position,
    // or 0 when empty (an edge key is never 0: b > a >= 0). The heap holds
    // at most 3 n < 2^20 entries, so a position fits in 24 bits.
    static constexpr int kPositionBits = 24;
    static constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
    std::vector<Candidate> heap;
    std::vector<uint64_t> slots;
    uint32_t mask = 0;

    // Empties the queue for a region of n triangles. They have at most 3 n
    // distinct edges, and a collapse never adds one (every edge after it is
    // the image of one before), so a slot always stays empty and probing
    // ends; a closed mesh has 1.5 n edges, and fills the table at most 3/8.
    void reset(int64_t n) {
        heap.clear();
        size_t size = 64;
        while (size < static_cast<size_t>(3 * n + 1)) size <<= 1;
        slots.assign(size, 0);
        mask = static_cast<uint32_t>(size - 1);
    }

    uint32_t home(uint64_t key) const { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

    // The slot holding the edge, else the empty slot where it would go.
    uint32_t find(uint64_t key) const {
        uint32_t slot = home(key);
        while (slots[slot] != 0 && slots[slot] >> kPositionBits != key) slot = (slot + 1) & mask;
        return slot;
    }
    bool filled(uint32_t slot) const { return slots[slot] != 0; }
    size_t position(uint32_t slot) const { return static_cast<size_t>(slots[slot] & kPositionMask); }

    void place(size_t i, const Candidate& c) {
        heap[i] = c;
        uint64_t& slot = slots[candidate_slot(c)];
        slot = (slot & ~kPositionMask) | i;
    }

    void sift_up(size_t i, const Candidate c) {
        while (i > 0) {
            const size_t parent = (i - 1) / 4;
            if (!cheaper(c, heap[parent])) break;
            place(i, heap[parent]);
            i = parent;
        }
        place(i, c);
    }

    // y if heap[y] is cheaper than heap[x], else x; without a branch, since
    // which child is the cheaper is a coin toss to the branch predictor.
    size_t cheaper_of(size_t x, size_t y) const {
        const Candidate& cx = heap[x];
        const Candidate& cy = heap[y];
        const bool less = (cy.cost_bits < cx.cost_bits) | ((cy.cost_bits == cx.cost_bits) & (cy.ids < cx.ids));
        return x ^ ((x ^ y) & (size_t{0} - static_cast<size_t>(less)));
    }

    // The cheapest of the up to four children of a node (first < n).
    size_t cheapest_child(size_t first, size_t n) const {
        if (first + 4 <= n) return cheaper_of(cheaper_of(first, first + 1), cheaper_of(first + 2, first + 3));
        size_t best = first;
        for (size_t j = first + 1; j < n; ++j) best = cheaper_of(best, j);
        return best;
    }

    void sift_down(size_t i, const Candidate c) {
        const size_t n = heap.size();
        for (;;) {
            const size_t first = 4 * i + 1;
            if (first >= n) break;
            const size_t best = cheapest_child(first, n);
            if (!cheaper(heap[best], c)) break;
            place(i, heap[best]);
            i = best;
        }
        place(i, c);
    }

    // Moves c, now at i, to where its key belongs.
    void settle(size_t i, const Candidate c) {
        if (i > 0 && cheaper(c, heap[(i - 1) / 4])) {
            sift_up(i, c);
        } else {
            sift_down(i, c);
        }
    }

    // Entries appended by add() without sifting become a heap.
    void make() {
        if (heap.size() < 2) return;
        for (size_t i = (heap.size() - 2) / 4 + 1; i-- > 0;) sift_down(i, heap[i]);
    }

    // Queues an edge the table does not hold, at the end of the heap.
    size_t add(uint32_t slot, int32_t a, int32_t b, uint64_t cost_bits) {
        const size_t i = heap.size();
        heap.push_back({cost_bits, uint64_t(a) << (kSlotBits + kIdBits) | uint64_t(b) << kSlotBits | slot});
        slots[slot] = edge_key(a, b) << kPositionBits | i;
        return i;
    }

    // Empties a slot, shifting back the entries after it that probed past it.
    void erase_slot(uint32_t slot) {
        uint32_t hole = slot;
        for (uint32_t j = (slot + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
            const uint32_t h = home(slots[j] >> kPositionBits);
            // The entry at j stays if its home lies cyclically in (hole, j].
            if (((j - h) & mask) < ((j - hole) & mask)) continue;
            slots[hole] = slots[j];
            Candidate& c = heap[position(hole)];
            c.ids = (c.ids & ~kSlotMask) | hole;
            hole = j;
        }
        slots[hole] = 0;
    }

    // Drops the entry of a filled slot.
    void remove(uint32_t slot) {
        const size_t i = position(slot);
        erase_slot(slot);
        const Candidate last = heap.back();
        heap.pop_back();
        if (i < heap.size()) settle(i, last);
    }

    // Removes the cheapest: the hole at the root goes down to a leaf along
    // the cheaper children, and the last entry (most often among the
    // dearest) rises from there.
    Candidate pop() {
        const Candidate top = heap[0];
        const Candidate last = heap.back();
        heap.pop_back();
        const size_t n = heap.size();
        if (n > 0) {
            size_t i = 0;
            for (;;) {
                const size_t first = 4 * i + 1;
                if (first >= n) break;
                const size_t best = cheapest_child(first, n);
                place(i, heap[best]);
                i = best;
            }
            sift_up(i, last);
        }
        erase_slot(candidate_slot(top));
        return top;
    }
};

bool holds(const Face& f, int32_t v) { return f[0] == v || f[1] == v || f[2] == v; }

bool contains(const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

struct RegionScratch {
    std::vector<LocalVertex> vertices;
    std::vector<Vector3> position;
    std::vector<Quadric> quadric;
    std::vector<Face> faces;  // local corners; [0] < 0 once removed
    std::vector<int32_t> refs;
    EdgeQueue queue;
    std::vector<int32_t> table;   // open addressing, global id -> local id + 1 (0: empty)
    std::vector<int32_t> table_keys;
    std::vector<int32_t> used_slots;
    std::vector<uint32_t> mark;   // per local vertex: the last visit that saw it
    uint32_t visit = 0;
    std::vector<int32_t> ring, opposite, extra;

    int64_t bytes() const {
        return int64_t(vertices.capacity() * sizeof(LocalVertex) + position.capacity() * sizeof(Vector3) +
                       quadric.capacity() * sizeof(Quadric) + faces.capacity() * sizeof(Face) +
                       refs.capacity() * 4 + queue.heap.capacity() * sizeof(Candidate) + queue.slots.capacity() * 8 + table.capacity() * 4 +
                       table_keys.capacity() * 4 + used_slots.capacity() * 4 + mark.capacity() * 4);
    }
};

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
        extract();
        seed_candidates();
        collapse_cheapest();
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
        s_.vertices.push_back({global, 0, 0, mesh_.flags[static_cast<size_t>(global)], owned ? kOwned : kFixed, 0});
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
        s_.queue.reset(n);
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

    // Prices (a, b), a < b, anew: its entry takes the new price, or goes
    // when the edge is no longer cheap enough.
    void offer(int32_t a, int32_t b) {
        Vector3 target;
        const double cost = price(a, b, target);
        EdgeQueue& q = s_.queue;
        const uint32_t slot = q.find(edge_key(a, b));
        const bool queued = q.filled(slot);
        if (!(cost <= task_.threshold) || cost == kInfinity) {  // infinite: never collapses
            if (queued) q.remove(slot);
            return;
        }
        if (queued) {
            const size_t i = q.position(slot);
            Candidate c = q.heap[i];
            c.cost_bits = cost_key(cost);
            q.settle(i, c);
        } else {
            const size_t i = q.add(slot, a, b, cost_key(cost));
            q.sift_up(i, q.heap[i]);
        }
    }

    // Drops the entry of (u, x), in either order, if queued.
    void drop(int32_t u, int32_t x) {
        EdgeQueue& q = s_.queue;
        const uint32_t slot = q.find(u < x ? edge_key(u, x) : edge_key(x, u));
        if (q.filled(slot)) q.remove(slot);
    }

    // Re-prices every edge from u to a movable neighbour; returns the visit
    // whose mark the neighbours carry.
    uint32_t offer_edges_of(int32_t u) {
        const uint32_t visit = ++s_.visit;
        const LocalVertex& vu = s_.vertices[static_cast<size_t>(u)];
        for (int32_t r = 0; r < vu.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(vu.first_ref + r)])];
            if (f[0] < 0) continue;
            for (int32_t x : f) {
                if (x == u || !movable(x) || s_.mark[static_cast<size_t>(x)] == visit) {
                    continue;
                }
                s_.mark[static_cast<size_t>(x)] = visit;
                if (u < x) {
                    offer(u, x);
                } else {
                    offer(x, u);
                }
            }
        }
        return visit;
    }

    // Queues (a, b), a < b, at the end of the heap when it is cheap enough
    // and not queued yet (a repeat has the same price).
    void seed(int32_t a, int32_t b) {
        EdgeQueue& q = s_.queue;
        const uint32_t slot = q.find(edge_key(a, b));
        if (q.filled(slot)) return;
        Vector3 target;
        const double cost = price(a, b, target);
        if (!(cost <= task_.threshold) || cost == kInfinity) return;  // infinite: never collapses
        q.add(slot, a, b, cost_key(cost));
    }

    // Every edge between two movable vertices, once: an interior edge from
    // the triangle that runs it from its lower to its higher end, and an
    // edge between two border vertices (which may be a border edge, run one
    // way only) from each of its triangles.
    void seed_candidates() {
        for (const Face& f : s_.faces) {
            for (int k = 0; k < 3; ++k) {
                const int32_t u = f[k], x = f[kNextCorner[k]];
                if (!movable(u) || !movable(x)) continue;
                const bool both_border = (s_.vertices[static_cast<size_t>(u)].flags &
                                          s_.vertices[static_cast<size_t>(x)].flags & kBorder) != 0;
                if (u < x) {
                    seed(u, x);
                } else if (both_border) {
                    seed(x, u);
                }
            }
        }
        s_.queue.make();
    }

    // --- one collapse -----------------------------------------------------

    // False if moving corner `moved` of one of its triangles (not holding
    // `other`) to `target` would flip or flatten that triangle.
    bool keeps_orientation(int32_t moved, int32_t other, const Vector3& target) const {
        const LocalVertex& v = s_.vertices[static_cast<size_t>(moved)];
        for (int32_t r = 0; r < v.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(v.first_ref + r)])];
            if (f[0] < 0 || holds(f, other)) continue;
            const Vector3& p0 = s_.position[static_cast<size_t>(f[0])];
            const Vector3& p1 = s_.position[static_cast<size_t>(f[1])];
            const Vector3& p2 = s_.position[static_cast<size_t>(f[2])];
            const Vector3 before = cross(p1 - p0, p2 - p0);
            const Vector3 q0 = f[0] == moved ? target : p0;
            const Vector3 q1 = f[1] == moved ? target : p1;
            const Vector3 q2 = f[2] == moved ? target : p2;
            if (!keeps_facing(before, cross(q1 - q0, q2 - q0))) return false;
        }
        return true;
    }

    // Triangles on the edge (their third corners in `opposite`) and the
    // neighbours of a through its other triangles (in `ring`).
    // The ring's vertices carry mark == the returned visit.
    uint32_t edge_neighbourhood(int32_t a, int32_t b) {
        const uint32_t visit = ++s_.visit;
        s_.opposite.clear();
        s_.ring.clear();
        const LocalVertex& v = s_.vertices[static_cast<size_t>(a)];
        for (int32_t r = 0; r < v.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(v.first_ref + r)])];
            if (f[0] < 0) continue;
            if (holds(f, b)) {
                s_.opposite.push_back(f[0] != a && f[0] != b ? f[0] : f[1] != a && f[1] != b ? f[1] : f[2]);
            } else {
                for (int32_t x : f) {
                    if (x == a) continue;
                    s_.ring.push_back(x);
                    s_.mark[static_cast<size_t>(x)] = visit;
                }
            }
        }
        return visit;
    }

    // The link condition, given edge_neighbourhood(a, b): the common
    // neighbours of a and b are exactly the edge's opposite corners, and an
    // interior edge leaves its merged vertex at least three neighbours.
    bool keeps_manifold(int32_t a, int32_t b, uint32_t ring_visit) {
        const size_t on_edge = s_.opposite.size();
        if (on_edge > 2) return false;
        s_.extra.clear();
        const LocalVertex& v = s_.vertices[static_cast<size_t>(b)];
        for (int32_t r = 0; r < v.ref_count; ++r) {
            const Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(v.first_ref + r)])];
            if (f[0] < 0 || holds(f, a)) continue;
            for (int32_t c : f) {
                if (c == b || contains(s_.opposite, c)) continue;
                if (s_.mark[static_cast<size_t>(c)] == ring_visit) return false;
                s_.extra.push_back(c);
            }
        }
        if (on_edge == 1) return true;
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

    // Applies the collapse if every guard allows it and it removes at most
    // `allowance` triangles; returns the triangles removed (0: refused).
    int64_t try_collapse(const Candidate& c, int64_t allowance) {
        const int32_t a = candidate_a(c), b = candidate_b(c);
        const double cost = key_cost(c.cost_bits);
        LocalVertex& va = s_.vertices[static_cast<size_t>(a)];
        LocalVertex& vb = s_.vertices[static_cast<size_t>(b)];
        const uint32_t ring_visit = edge_neighbourhood(a, b);
        const int64_t on_edge = static_cast<int64_t>(s_.opposite.size());
        if (on_edge == 0 || on_edge > allowance) return 0;
        // Two border vertices merge only along their border edge.
        if ((va.flags & kBorder) != 0 && (vb.flags & kBorder) != 0 && on_edge != 1) return 0;
        if (options_.keep_manifold && !keeps_manifold(a, b, ring_visit)) return 0;
        // Neither end has changed since the entry was priced (a change
        // re-prices it), so this is the same target, bit for bit.
        Vector3 target;
        price(a, b, target);
        if (!keeps_orientation(a, b, target) || !keeps_orientation(b, a, target)) return 0;

        // The end that stays put (locked, or the border end of an edge into
        // the border) survives; else b.
        const bool stay_a = (va.flags & kLocked) != 0 || ((va.flags & kBorder) != 0 && (vb.flags & kBorder) == 0);
        const int32_t survivor = stay_a ? a : b;
        const int32_t gone = stay_a ? b : a;
        LocalVertex& vs = s_.vertices[static_cast<size_t>(survivor)];
        LocalVertex& vg = s_.vertices[static_cast<size_t>(gone)];

        int64_t removed = 0;
        const uint32_t gone_visit = ++s_.visit;
        for (int32_t r = 0; r < vg.ref_count; ++r) {
            Face& f = s_.faces[static_cast<size_t>(s_.refs[static_cast<size_t>(vg.first_ref + r)])];
            if (f[0] < 0) continue;
            // The merged vertex's edges go, each once; those that become the
            // survivor's are queued again below.
            for (int32_t x : f) {
                if (x == gone || x == survivor || !movable(x) || s_.mark[static_cast<size_t>(x)] == gone_visit) continue;
                s_.mark[static_cast<size_t>(x)] = gone_visit;
                drop(gone, x);
            }
            if (holds(f, survivor)) {
                f = {-1, -1, -1};
                ++removed;
            } else {
                for (int32_t& x : f) {
                    if (x == gone) x = survivor;
                }
            }
        }
        // The survivor's triangles become its live ones and those of the
        // merged vertex, appended to the reference array.
        const size_t needed = s_.refs.size() + static_cast<size_t>(vs.ref_count + vg.ref_count);
        if (needed > s_.refs.capacity()) s_.refs.reserve(std::max(needed, 2 * s_.refs.capacity()));
        const int32_t first = static_cast<int32_t>(s_.refs.size());
        for (const LocalVertex* v : {&vs, &vg}) {
            for (int32_t r = 0; r < v->ref_count; ++r) {
                const int32_t t = s_.refs[static_cast<size_t>(v->first_ref + r)];
                if (s_.faces[static_cast<size_t>(t)][0] >= 0) s_.refs.push_back(t);
            }
        }
        vs.first_ref = first;
        vs.ref_count = static_cast<int32_t>(s_.refs.size()) - first;
        s_.position[static_cast<size_t>(survivor)] = target;
        s_.quadric[static_cast<size_t>(survivor)] =
            quadric_sum(s_.quadric[static_cast<size_t>(a)], s_.quadric[static_cast<size_t>(b)]);
        vs.flags = static_cast<uint8_t>(vs.flags | (vg.flags & kBorder));
        vs.changed = 1;
        vg.state = kMerged;

        result_.removed += removed;
        ++result_.collapses;
        result_.max_error = std::max(result_.max_error, cost);
        if (task_.bids != nullptr) task_.bids->push_back({cost, result_.removed});
        const uint32_t visit = offer_edges_of(survivor);
        // A corner opposite the edge whose only triangles with the survivor
        // were removed is no longer its neighbour: its edge goes.
        for (int32_t c : s_.opposite) {
            if (movable(c) && s_.mark[static_cast<size_t>(c)] != visit) drop(survivor, c);
        }
        return removed;
    }

    // Cheapest first until the threshold or the cap; never more than the cap.
    void collapse_cheapest() {
        const uint64_t threshold = task_.threshold == kInfinity ? ~uint64_t{0} : cost_key(task_.threshold);
        while (!s_.queue.heap.empty()) {
            const int64_t left = task_.cap - result_.removed;
            if (left <= 0) break;
            const Candidate c = s_.queue.pop();
            if (c.cost_bits > threshold) break;
            try_collapse(c, left);
        }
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
