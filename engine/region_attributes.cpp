// The greedy order with per-corner attributes: cheapest collapse first, in
// regions far from the target and then in one queue over the whole mesh,
// priced by the attribute quadric of attributes.h and held to its seam
// rules.
//
// Topology is the caller's vertex indices. Internally a wedge belongs to
// one vertex: a caller's wedge used at several vertices becomes one wedge
// per vertex (same values), so a collapse that rewrites a wedge never
// touches another vertex's corners.
//
// A collapse moves vertex v onto vertex u (v goes; its corners take u's
// wedges as seam_collapse maps them). Both ends interior: u goes to the
// optimum of the plane quadrics, as without attributes. Otherwise u stays, so a seam
// vertex slides along its seam onto its neighbour there, and a vertex where
// seams meet or end (Locked) never moves. Each merged wedge takes its
// optimal values at the new position. A seam edge's wedges also hold the
// plane through it across its triangle, so a slide that bends the seam pays
// for the area it hands from one chart to the other.
//
// Regions are cut from the kept triangles' spatial order by the mesh and
// the round alone, each region's queue reads and writes only what it owns,
// and the whole-mesh queue is serial, so the result is the same bits on any
// thread count. Every sum is taken in a fixed order and every tie is broken
// by vertex ids, so the result is a function of the input and options alone.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "attributes.h"
#include "region_attributes.h"

namespace decimora {
namespace regions {

namespace {

// kind_ of a vertex whose fan changed since it was classified.
constexpr uint8_t kUnknownKind = 0xFF;
constexpr uint8_t kInterior = static_cast<uint8_t>(VertexKind::Interior);

// only_wedge_ of a vertex of two or more wedges, while they are counted.
constexpr int32_t kSeveralWedges = -2;

// Queue pops between two polls of the stop hook.
constexpr int64_t kPollCollapses = 4096;

// A collapse v -> u with u at `target`, as priced.
struct Plan {
    double cost;
    int32_t v, u;
    Vector3 target;
    SeamCollapse seam;
    int removes;  // triangles of the edge (v, u)
    bool bound = false;  // cost is a lower bound of the price, not the price (Pricing::lazy)
};

// A queued edge (a < b): its cost when priced and the ends' stamps then.
// A bound entry's cost is at most the edge's price then: it is priced
// when it pops, and queued again at that price.
struct Entry {
    double cost;
    int32_t a, b;
    uint32_t stamp_a;
    uint32_t stamp_b;  // kBoundFlag set on a bound entry
};

// A stamp counts its vertex's collapses, fewer than a run's vertices
// (below 2^31): its top bit is free to mark a bound entry.
constexpr uint32_t kBoundFlag = 0x80000000u;

bool is_bound(const Entry& e) { return (e.stamp_b & kBoundFlag) != 0; }

// What an unguarded price computes.
enum class Pricing : uint8_t {
    exact,        // the price
    lazy,         // a lower bound in place of the price of some edges of two Interior ends (Plan::bound)
    as_interior,  // the price with both ends taken as Interior: a bound entry's price when it was queued
};

// Relative slack of a bound against the rounding of the prices: far above
// the few hundred ulps, times the quadrics' magnitude, that a price's
// evaluation can lose, far below the prices that order collapses.
constexpr double kBoundSlack = 1e-9;

// Min-heap order: cost, then the ids. A cost is finite and never negative,
// so its bits order as the double does. Entries equal in both are copies
// of one edge, of which at most one is current when popped: their order
// changes nothing.
struct Later {
    bool operator()(const Entry& x, const Entry& y) const {
        uint64_t cx, cy;
        std::memcpy(&cx, &x.cost, sizeof cx);
        std::memcpy(&cy, &y.cost, sizeof cy);
        if (cx != cy) return cx > cy;
        if (x.a != y.a) return x.a > y.a;
        return x.b > y.b;
    }
};

// A four-way min-heap of entries in Later's order, cheapest at [0]: half
// the depth of a binary heap. The order is total up to copies of one edge,
// so the pops are those of any other heap.
void sift_up(std::vector<Entry>& heap, size_t i) {
    const Entry e = heap[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 4;
        if (!Later{}(heap[parent], e)) break;
        heap[i] = heap[parent];
        i = parent;
    }
    heap[i] = e;
}

void sift_down(std::vector<Entry>& heap, size_t i) {
    const size_t n = heap.size();
    const Entry e = heap[i];
    for (;;) {
        const size_t first = 4 * i + 1;
        if (first >= n) break;
        size_t best = first;
        const size_t last = std::min(first + 4, n);
        for (size_t j = first + 1; j < last; ++j) {
            if (Later{}(heap[best], heap[j])) best = j;
        }
        if (!Later{}(e, heap[best])) break;
        heap[i] = heap[best];
        i = best;
    }
    heap[i] = e;
}

void heap_make(std::vector<Entry>& heap) {
    if (heap.size() < 2) return;
    for (size_t i = (heap.size() - 2) / 4 + 1; i-- > 0;) sift_down(heap, i);
}

void heap_push(std::vector<Entry>& heap, const Entry& e) {
    heap.push_back(e);
    sift_up(heap, heap.size() - 1);
}

Entry heap_pop(std::vector<Entry>& heap) {
    const Entry top = heap[0];
    heap[0] = heap.back();
    heap.pop_back();
    if (!heap.empty()) sift_down(heap, 0);
    return top;
}

// owner_ of a vertex that triangles of two regions use this round.
constexpr int32_t kShared = -1;
// Queue::region of the whole-mesh queue, which may change every vertex.
constexpr int32_t kWhole = -2;
// owner_ of a vertex before a round's regions claim it.
constexpr int32_t kUnclaimed = -3;

// Triangles a region takes, its cut moving every round, and when the
// regions give way to the whole-mesh queue: as in the order without
// attributes (region_simplify.cpp).
constexpr int64_t kRegionBudget = 16384;
constexpr double kRoundShare = 0.85;  // share of the excess a round aims to remove
constexpr double kRoundLimit = 0.5;   // most of the live triangles a round aims to remove
constexpr int64_t kTailShare = 8;     // the whole-mesh queue once the excess is at most live / kTailShare
constexpr int32_t kMaxRounds = 200;
constexpr double kFirstGain = 3.0;

// One queue's working state: a region's for one round, or the whole
// mesh's. Only the queue that owns a vertex reads or writes its fan, kind,
// stamp, position and wedges, so regions run side by side.
struct Queue {
    int32_t region = kWhole;
    int64_t begin = 0, end = 0;      // its triangles in the round's live list
    int64_t cap = 0;                 // most triangles it may remove
    double threshold = kInfinity;    // collapses cost at most this
    std::vector<Entry> heap;
    std::vector<double> costs;       // the seeded prices, for the round's threshold
    std::vector<int32_t> refs;       // fans its collapses rewrote (first_ < 0 points here)
    std::vector<int32_t> fan_a, fan_b, fan_edges, near_v, near_u, fan_w;
    int64_t removed = 0, collapses = 0;
    double max_error = 0.0;
};

// Morton code of a point in [0, 1]^3: 21 bits per axis, interleaved.
uint64_t spread_bits(uint64_t x) {
    x &= 0x1FFFFF;
    x = (x | x << 32) & 0x1F00000000FFFFull;
    x = (x | x << 16) & 0x1F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

Vector3 point(const std::vector<double>& p, int32_t v) {
    const double* q = p.data() + 3 * static_cast<size_t>(v);
    return {q[0], q[1], q[2]};
}

class AttributeRun {
public:
    AttributeRun(const RegionOptions& options, RegionReport& report) : options_(options), report_(report) {}

    // Copies and checks the input; false on invalid input.
    bool build(const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count,
               const RegionCorners& c) {
        if (c.channels < 0 || c.channels > kMaxAttributeChannels || c.wedge_count < 0 ||
            c.wedge_count > kMaxVertices || (face_count > 0 && c.corner_wedges == nullptr) ||
            (c.channels > 0 && c.wedge_count > 0 && c.wedge_values == nullptr) ||
            (c.channels > 0 && c.weights == nullptr)) {
            return false;
        }
        k_ = c.channels;
        for (int j = 0; j < k_; ++j) {
            if (!std::isfinite(c.weights[j]) || c.weights[j] < 0) return false;
        }
        for (int64_t i = 0; i < c.wedge_count * k_; ++i) {
            if (!std::isfinite(c.wedge_values[i])) return false;
        }
        for (int64_t i = 0; i < 3 * face_count; ++i) {
            if (c.corner_wedges[i] < 0 || c.corner_wedges[i] >= c.wedge_count) return false;
        }
        // Triangles with a repeated corner are left out.
        std::vector<int32_t> kept;
        kept.reserve(static_cast<size_t>(face_count));
        for (int64_t f = 0; f < face_count; ++f) {
            const int32_t* t = faces + 3 * f;
            if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
            kept.push_back(static_cast<int32_t>(f));
        }
        report_.degenerate_dropped = face_count - static_cast<int64_t>(kept.size());
        const size_t nf = kept.size();
        live_ = static_cast<int64_t>(nf);
        vertex_.resize(3 * nf);
        wedge_.resize(3 * nf);
        caller_wedge_.resize(3 * nf);
        material_.assign(nf, 0);
        alive_.assign(nf, 1);
        for (size_t i = 0; i < nf; ++i) {
            const int64_t f = kept[i];
            for (int j = 0; j < 3; ++j) {
                vertex_[3 * i + j] = faces[3 * f + j];
                caller_wedge_[3 * i + j] = c.corner_wedges[3 * f + j];
            }
            if (c.face_material != nullptr) material_[i] = c.face_material[f];
        }
        has_material_ = c.face_material != nullptr;

        // Working scale: positions times a power of two (exact) so that the
        // bounding box is about 1, as in the region order.
        double lo[3] = {kInfinity, kInfinity, kInfinity}, hi[3] = {-kInfinity, -kInfinity, -kInfinity};
        for (int32_t v : vertex_) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], positions[3 * int64_t{v} + a]);
                hi[a] = std::max(hi[a], positions[3 * int64_t{v} + a]);
            }
        }
        double extent = 0.0, largest = 0.0;
        for (int a = 0; a < 3 && nf > 0; ++a) {
            extent = std::max(extent, hi[a] - lo[a]);
            largest = std::max(largest, std::max(std::fabs(lo[a]), std::fabs(hi[a])));
        }
        const double reference = extent > 0.0 ? extent : largest;
        if (reference > 0.0) std::frexp(reference, &exponent_);
        const double scale = std::ldexp(1.0, -exponent_);
        position_.resize(3 * static_cast<size_t>(vertex_count));
        for (int64_t i = 0; i < 3 * vertex_count; ++i) position_[static_cast<size_t>(i)] = positions[i] * scale;
        double diagonal2 = 0.0;
        for (int a = 0; a < 3 && nf > 0; ++a) diagonal2 += (hi[a] - lo[a]) * scale * (hi[a] - lo[a]) * scale;
        layout_ = attribute_layout(k_, c.weights, std::sqrt(diagonal2));

        build_fans(static_cast<size_t>(vertex_count));
        split_wedges(c);
        tables_ = CornerTables{vertex_.data(), wedge_.data(), has_material_ ? material_.data() : nullptr};
        packed_ = static_cast<size_t>(attribute_quadric_packed_size(layout_));
        quadric_.resize(packed_ * wedge_owner_.size());
        attribute_wedge_quadrics_packed(layout_, position_.data(), values_.data(), tables_, static_cast<int32_t>(nf),
                                        static_cast<int32_t>(wedge_owner_.size()), quadric_.data());
        add_border_planes();
        add_seam_planes();
        build_geometry(static_cast<size_t>(vertex_count));
        stamp_.assign(static_cast<size_t>(vertex_count), 0);
        only_wedge_.assign(static_cast<size_t>(vertex_count), -1);
        for (size_t w = 0; w < wedge_owner_.size(); ++w) {
            int32_t& only = only_wedge_[static_cast<size_t>(wedge_owner_[w])];
            only = only == -1 ? static_cast<int32_t>(w) : kSeveralWedges;
        }
        for (int32_t& only : only_wedge_) only = only == kSeveralWedges ? -1 : only;
        kind_.assign(static_cast<size_t>(vertex_count), kUnknownKind);
        owner_.assign(static_cast<size_t>(vertex_count), kShared);
        spatial_order(lo, hi, scale);
        return true;
    }

    // Collapses cheapest first until the target; returns false if stopped.
    // Far from the target the mesh is cut into regions of consecutive
    // triangles in spatial order, each simplified by its own queue below
    // one cost threshold for the round, its shared vertices frozen; the
    // cuts move every round. Near the target one queue over the whole mesh
    // settles the exact count. Regions depend on the mesh and the round
    // alone, and each writes only what it owns, so the result is the same
    // on any number of threads.
    bool run(const Workers& workers) {
        report_.rounds = 0;
        const int64_t target = std::max<int64_t>(0, options_.target_triangles);
        double gain = kFirstGain;
        int32_t idle = 0, rounds = 0;
        std::vector<int32_t> live;
        std::vector<Queue> queues;
        for (int32_t round = 0; live_ > target && round < kMaxRounds && idle < 2; ++round) {
            const int64_t excess = live_ - target;
            if (excess <= live_ / kTailShare || live_ < kRegionBudget + kRegionBudget / 2) break;
            if (options_.should_stop != nullptr && options_.should_stop(options_.stop_context) != 0) return false;
            live.clear();
            for (int32_t t : order_) {
                if (alive_[static_cast<size_t>(t)]) live.push_back(t);
            }
            cut_regions(static_cast<int64_t>(live.size()), round, queues);
            claim_vertices(live, queues);
            const int32_t regions = static_cast<int32_t>(queues.size());
            workers.run(regions, [&](int32_t r) { seed(queues[static_cast<size_t>(r)], live); });
            // The round's threshold: the cost below which about `wanted`
            // collapses' worth of edges lie, corrected by gain round by round
            // (re-pricing raises a collapse's neighbours above it).
            const int64_t wanted = std::min(static_cast<int64_t>(std::ceil(kRoundShare * excess)),
                                            static_cast<int64_t>(kRoundLimit * live_));
            std::vector<double> costs;
            for (const Queue& q : queues) costs.insert(costs.end(), q.costs.begin(), q.costs.end());
            double threshold = kInfinity;
            if (!costs.empty()) {
                const double index = gain * static_cast<double>(wanted) / 2;
                const double top = 0.9 * static_cast<double>(costs.size());
                const auto nth = costs.begin() + static_cast<std::ptrdiff_t>(index < top ? index : top);
                std::nth_element(costs.begin(), nth, costs.end());
                threshold = *nth;
            }
            for (Queue& q : queues) {
                // Shares of the excess by triangle count, rounded down: a cap, never a quota.
                q.cap = static_cast<int64_t>((static_cast<__int128>(excess) * (q.end - q.begin)) / live_);
                q.threshold = threshold;
            }
            workers.run(regions, [&](int32_t r) {
                make_queue(queues[static_cast<size_t>(r)]);
                drain(queues[static_cast<size_t>(r)]);
            });
            int64_t removed = 0;
            for (const Queue& q : queues) {
                removed += q.removed;
                report_.collapses += q.collapses;
                report_.max_quadric_error = std::max(report_.max_quadric_error, q.max_error);
            }
            live_ -= removed;
            rounds = round + 1;
            idle = removed == 0 ? idle + 1 : 0;
            const double achieved = static_cast<double>(std::max<int64_t>(removed, 1));
            gain *= std::min(4.0, std::max(0.5, static_cast<double>(wanted) / achieved));
            gain = std::min(64.0, std::max(1.0 / 16, gain));
            // The frozen vertices' fans changed on both sides: their kinds
            // are found again, and every fan is gathered afresh from the
            // live triangles.
            for (size_t v = 0; v < owner_.size(); ++v) {
                if (owner_[v] == kShared) kind_[v] = kUnknownKind;
            }
            working_ = std::max(working_, queue_bytes(queues));
            rebuild_fans();
        }
        Queue whole;
        whole.cap = std::numeric_limits<int64_t>::max();
        whole.begin = 0;
        whole.end = 0;
        seed_whole(whole);
        make_queue(whole);
        const bool finished = drain(whole, target);
        report_.collapses += whole.collapses;
        report_.max_quadric_error = std::max(report_.max_quadric_error, whole.max_error);
        live_ -= whole.removed;
        report_.rounds = rounds + 1;
        working_ = std::max(working_, queue_bytes({whole}));
        report_.target_reached = live_ <= target;
        report_.shortfall = report_.target_reached ? ShortfallReason::none : ShortfallReason::guards;
        return finished;
    }

    // Kept vertices and wedges in order of first use by the kept triangles,
    // which keep the input's order; positions back in the input's units.
    void write(RegionOutput& out) const {
        out.vertices.clear();
        out.faces.clear();
        out.corner_wedges.clear();
        out.wedge_values.clear();
        out.face_material.clear();
        std::vector<int32_t> vnew(position_.size() / 3, -1), wnew(wedge_owner_.size(), -1);
        int32_t nv = 0, nw = 0;
        const double scale = std::ldexp(1.0, exponent_);
        for (size_t t = 0; t < alive_.size(); ++t) {
            if (!alive_[t]) continue;
            for (int j = 0; j < 3; ++j) {
                const int32_t v = vertex_[3 * t + j], w = wedge_[3 * t + j];
                if (vnew[static_cast<size_t>(v)] < 0) {
                    vnew[static_cast<size_t>(v)] = nv++;
                    for (int a = 0; a < 3; ++a) out.vertices.push_back(position_[3 * static_cast<size_t>(v) + a] * scale);
                }
                if (wnew[static_cast<size_t>(w)] < 0) {
                    wnew[static_cast<size_t>(w)] = nw++;
                    for (int a = 0; a < k_; ++a) out.wedge_values.push_back(values_[static_cast<size_t>(k_) * w + a]);
                }
                out.faces.push_back(vnew[static_cast<size_t>(v)]);
                out.corner_wedges.push_back(wnew[static_cast<size_t>(w)]);
            }
            if (has_material_) out.face_material.push_back(material_[t]);
        }
    }

    int32_t scale_exponent() const { return exponent_; }

    // Storage held by the run (estimate, excludes the output).
    int64_t bytes() const {
        return int64_t(quadric_.capacity() * sizeof(double) + geometry_.capacity() * sizeof(Quadric) +
                       (position_.capacity() + values_.capacity()) * sizeof(double) +
                       (vertex_.capacity() + wedge_.capacity() + material_.capacity() + wedge_owner_.capacity() +
                        first_.capacity() + count_.capacity() + refs_.capacity() + stamp_.capacity() +
                        owner_.capacity() + order_.capacity()) * 4 + alive_.capacity() + kind_.capacity() +
                       only_wedge_.capacity() * 4 +
                       working_);
    }

private:
    // Internal wedges: one per (vertex, caller's wedge) pair, numbered in
    // order of first use; values copied.
    // Groups are found per vertex from its fan (build_fans), each vertex's
    // corners sorted by caller wedge; the numbering by first use does not
    // depend on how groups are found.
    void split_wedges(const RegionCorners& c) {
        const size_t n = wedge_.size();
        std::vector<int32_t> group(n);
        int32_t groups = 0;
        std::vector<std::pair<int32_t, size_t>> corners;  // one vertex's: (caller wedge, corner)
        for (size_t v = 0; v < first_.size(); ++v) {
            corners.clear();
            for (int32_t r = 0; r < count_[v]; ++r) {
                const size_t t = static_cast<size_t>(refs_[static_cast<size_t>(first_[v] + r)]);
                const size_t j = 3 * t + (vertex_[3 * t] == static_cast<int32_t>(v) ? 0
                                          : vertex_[3 * t + 1] == static_cast<int32_t>(v) ? 1 : 2);
                assert(vertex_[j] == static_cast<int32_t>(v) && caller_wedge_[j] >= 0);
                corners.push_back({caller_wedge_[j], j});
            }
            std::sort(corners.begin(), corners.end());
            for (size_t i = 0; i < corners.size(); ++i) {
                if (i > 0 && corners[i].first != corners[i - 1].first) ++groups;
                group[corners[i].second] = groups;
            }
            if (!corners.empty()) ++groups;
        }
        // Renumber groups by first use.
        std::vector<int32_t> number(static_cast<size_t>(groups), -1);
        int32_t next = 0;
        wedge_owner_.clear();
        values_.clear();
        for (size_t j = 0; j < n; ++j) {
            int32_t& id = number[static_cast<size_t>(group[j])];
            if (id < 0) {
                id = next++;
                wedge_owner_.push_back(vertex_[j]);
                const double* src = c.wedge_values + int64_t{k_} * caller_wedge_[j];
                values_.insert(values_.end(), src, src + k_);
            }
            wedge_[j] = id;
        }
        std::vector<int32_t>().swap(caller_wedge_);
    }

    void build_fans(size_t vertex_count) {
        first_.assign(vertex_count, 0);
        count_.assign(vertex_count, 0);
        for (int32_t v : vertex_) ++count_[static_cast<size_t>(v)];
        int32_t start = 0;
        for (size_t v = 0; v < vertex_count; ++v) {
            first_[v] = start;
            start += count_[v];
            count_[v] = 0;
        }
        refs_.resize(static_cast<size_t>(start));
        for (size_t i = 0; i < vertex_.size(); ++i) {
            const size_t v = static_cast<size_t>(vertex_[i]);
            refs_[static_cast<size_t>(first_[v] + count_[v]++)] = static_cast<int32_t>(i / 3);
        }
    }

    // Each vertex's plane quadric: the area-weighted planes of its
    // triangles, in triangle order (placement of interior collapses).
    void build_geometry(size_t vertex_count) {
        geometry_.assign(vertex_count, quadric_zero());
        for (size_t t = 0; t < alive_.size(); ++t) {
            const int32_t* c = vertex_.data() + 3 * t;
            const Vector3 p0 = point(position_, c[0]);
            const Vector3 n = cross(point(position_, c[1]) - p0, point(position_, c[2]) - p0);
            const double len = length(n);
            if (!(len > 0.0)) continue;
            const Vector3 unit = n * (1.0 / len);
            Quadric q = quadric_from_plane(unit.x, unit.y, unit.z, -dot(unit, p0));
            for (double& x : q.m) x *= 0.5 * len;
            for (int j = 0; j < 3; ++j) quadric_add(geometry_[static_cast<size_t>(c[j])], q);
        }
    }

    // Adds to the wedges of edge j of t (corner j to the next) the plane
    // through the edge at right angles to t, weighted by weight times the
    // edge's squared length; nothing for a degenerate edge or triangle.
    void add_edge_plane(size_t t, int j, double weight) {
        const int32_t a = vertex_[3 * t + j], b = vertex_[3 * t + kNextCorner[j]];
        const Vector3 p0 = point(position_, vertex_[3 * t]);
        const Vector3 n = cross(point(position_, vertex_[3 * t + 1]) - p0, point(position_, vertex_[3 * t + 2]) - p0);
        const Vector3 pa = point(position_, a), e = point(position_, b) - pa;
        const Vector3 m = cross(e, n);
        const double len = length(m);
        if (!(len > 0.0)) return;
        const double unit[3] = {m.x / len, m.y / len, m.z / len};
        const double d = -(unit[0] * pa.x + unit[1] * pa.y + unit[2] * pa.z);
        const double w = weight * dot(e, e);
        attribute_quadric_add_plane_packed(wedge_quadric(wedge_[3 * t + j]), layout_, unit, d, w);
        attribute_quadric_add_plane_packed(wedge_quadric(wedge_[3 * t + kNextCorner[j]]), layout_, unit, d, w);
    }

    // Free borders (preserve_border false): each border edge adds, to the
    // wedges of its two corners, the plane through it at right angles to its
    // triangle, weighted by border_weight times its squared length.
    void add_border_planes() {
        if (options_.preserve_border) return;
        for (size_t t = 0; t < alive_.size(); ++t) {
            for (int j = 0; j < 3; ++j) {
                const int32_t a = vertex_[3 * t + j], b = vertex_[3 * t + kNextCorner[j]];
                if (edge_triangles(a, b) != 1) continue;
                add_edge_plane(t, j, options_.border_weight);
            }
        }
    }

    // The other live triangle of edge (a, b) of t; -1 unless exactly one.
    int32_t edge_partner(int32_t t, int32_t a, int32_t b) const {
        int32_t partner = -1;
        const int32_t first = first_[static_cast<size_t>(a)], count = count_[static_cast<size_t>(a)];
        for (int32_t r = 0; r < count; ++r) {
            const int32_t s = refs_[static_cast<size_t>(first + r)];
            if (s == t || !alive_[static_cast<size_t>(s)] || !holds(s, b)) continue;
            if (partner >= 0) return -1;
            partner = s;
        }
        return partner;
    }

    // Weight of a seam edge's planes per squared edge length, as
    // border_weight is for free borders' planes. Across a seam the texture
    // jumps, so a sliver of surface handed to the wrong chart costs far more
    // than the same area's drift inside a chart, and on a scan of many
    // small charts those slivers are most of the mean texture error. The
    // planes also hold the seam against the surface's own quadrics, so the
    // geometry error rises with the weight; this one is the lightest that
    // keeps such a scan's texture error at that of heavier weights
    // (bench/results/attributes.md).
    static constexpr double kSeamPlaneWeight = 1.5;

    // Each side of a seam edge adds, to its wedges at the edge's ends, the
    // plane through the edge at right angles to its triangle, weighted by
    // kSeamPlaneWeight times the edge's squared length: a seam vertex that
    // slides along the seam pays for the part of a chart that its move hands
    // to the chart across.
    void add_seam_planes() {
        // A vertex of one wedge whose triangles share one material has no
        // seam edge: an edge between two such vertices is no seam, and its
        // other triangle is not looked for.
        std::vector<uint8_t> plain(first_.size(), 1);
        std::vector<int32_t> seen_wedge(first_.size(), -1), seen_material(first_.size(), 0);
        for (size_t i = 0; i < vertex_.size(); ++i) {
            const size_t v = static_cast<size_t>(vertex_[i]);
            const int32_t m = has_material_ ? material_[i / 3] : 0;
            if (seen_wedge[v] < 0) {
                seen_wedge[v] = wedge_[i];
                seen_material[v] = m;
            } else if (seen_wedge[v] != wedge_[i] || seen_material[v] != m) {
                plain[v] = 0;
            }
        }
        for (size_t t = 0; t < alive_.size(); ++t) {
            for (int j = 0; j < 3; ++j) {
                const int32_t a = vertex_[3 * t + j], b = vertex_[3 * t + kNextCorner[j]];
                if (plain[static_cast<size_t>(a)] && plain[static_cast<size_t>(b)]) continue;
                const int32_t s = edge_partner(static_cast<int32_t>(t), a, b);
                if (s < 0 || !seam_between(s, static_cast<int32_t>(t), a, b)) continue;
                has_seams_ = true;
                add_edge_plane(t, j, kSeamPlaneWeight);
            }
        }
    }

    // Live triangles of v, ascending, into fan. A fan that q's collapses
    // rewrote this round lies in q.refs (first_ negative).
    void gather(const Queue& q, int32_t v, std::vector<int32_t>& fan) const {
        fan.clear();
        const int32_t first = first_[static_cast<size_t>(v)], n = count_[static_cast<size_t>(v)];
        const int32_t* refs = first < 0 ? q.refs.data() + (-1 - first) : refs_.data() + first;
        for (int32_t r = 0; r < n; ++r) {
            const int32_t t = refs[r];
            if (alive_[static_cast<size_t>(t)]) fan.push_back(t);
        }
    }

    bool owns(const Queue& q, int32_t v) const { return q.region == kWhole || owner_[static_cast<size_t>(v)] == q.region; }

    // Each vertex's live triangles in refs_, ascending (the order a fan
    // keeps in refs_ at the start, and that gather gives anyway).
    void rebuild_fans() {
        std::fill(count_.begin(), count_.end(), 0);
        for (size_t t = 0; t < alive_.size(); ++t) {
            if (!alive_[t]) continue;
            for (int j = 0; j < 3; ++j) ++count_[static_cast<size_t>(vertex_[3 * t + j])];
        }
        int32_t start = 0;
        for (size_t v = 0; v < count_.size(); ++v) {
            first_[v] = start;
            start += count_[v];
            count_[v] = 0;
        }
        refs_.resize(static_cast<size_t>(start));
        for (size_t t = 0; t < alive_.size(); ++t) {
            if (!alive_[t]) continue;
            for (int j = 0; j < 3; ++j) {
                const size_t v = static_cast<size_t>(vertex_[3 * t + j]);
                refs_[static_cast<size_t>(first_[v] + count_[v]++)] = static_cast<int32_t>(t);
            }
        }
    }

    // order_: the kept triangles by the Morton code of their centres in the
    // bounding box, ties by index. The scaled positions are the same bits
    // under any power-of-two scale of the input, and so is the order.
    void spatial_order(const double* lo, const double* hi, double scale) {
        const size_t nf = alive_.size();
        std::vector<std::pair<uint64_t, int32_t>> keyed(nf);
        for (size_t t = 0; t < nf; ++t) {
            uint64_t code = 0;
            for (int a = 0; a < 3; ++a) {
                double c = 0.0;
                for (int j = 0; j < 3; ++j) c += position_[3 * static_cast<size_t>(vertex_[3 * t + j]) + a];
                const double low = lo[a] * scale, span = (hi[a] - lo[a]) * scale;
                double x = span > 0.0 ? (c / 3 - low) / span : 0.0;
                x = x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x;
                code |= spread_bits(static_cast<uint64_t>(x * 2097151.0)) << a;
            }
            keyed[t] = {code, static_cast<int32_t>(t)};
        }
        std::sort(keyed.begin(), keyed.end());
        order_.resize(nf);
        for (size_t t = 0; t < nf; ++t) order_[t] = keyed[t].second;
    }

    // Regions of a budget of live triangles starting at a round-dependent
    // offset; the first holds the triangles before the offset, and a short
    // last region is joined to the one before it.
    static void cut_regions(int64_t live, int32_t round, std::vector<Queue>& queues) {
        const int64_t budget = kRegionBudget;
        const int64_t offset = (int64_t{round} * (budget * 5 / 8 + 1)) % budget;
        int64_t begin = 0;
        int64_t end = offset > 0 ? offset : std::min(budget, live);
        size_t n = 0;
        while (begin < live) {
            if (live - end < budget / 2) end = live;
            if (queues.size() <= n) queues.emplace_back();
            Queue& q = queues[n];
            q.region = static_cast<int32_t>(n);
            q.begin = begin;
            q.end = end;
            ++n;
            begin = end;
            end = std::min(live, begin + budget);
        }
        queues.resize(n);
    }

    // owner_[v]: the one region whose triangles use v, else kShared.
    void claim_vertices(const std::vector<int32_t>& live, const std::vector<Queue>& queues) {
        std::fill(owner_.begin(), owner_.end(), kUnclaimed);
        for (const Queue& q : queues) {
            for (int64_t i = q.begin; i < q.end; ++i) {
                const int32_t t = live[static_cast<size_t>(i)];
                for (int j = 0; j < 3; ++j) {
                    int32_t& o = owner_[static_cast<size_t>(vertex_[3 * static_cast<size_t>(t) + j])];
                    o = o == kUnclaimed || o == q.region ? q.region : kShared;
                }
            }
        }
    }

    bool holds(int32_t t, int32_t v) const {
        const int32_t* c = vertex_.data() + 3 * static_cast<size_t>(t);
        return c[0] == v || c[1] == v || c[2] == v;
    }

    int edge_triangles(int32_t a, int32_t b) const {
        int n = 0;
        const int32_t first = first_[static_cast<size_t>(a)], count = count_[static_cast<size_t>(a)];
        for (int32_t r = 0; r < count; ++r) {
            const int32_t t = refs_[static_cast<size_t>(first + r)];
            n += alive_[static_cast<size_t>(t)] && holds(t, b);
        }
        return n;
    }

    // False if moving `moved` to `target` flips or flattens one of its
    // triangles of `fan` that does not hold `other`.
    bool keeps_orientation(int32_t moved, int32_t other, const std::vector<int32_t>& fan, const Vector3& target) const {
        for (int32_t t : fan) {
            if (holds(t, other)) continue;
            const int32_t* c = vertex_.data() + 3 * static_cast<size_t>(t);
            const Vector3 p0 = point(position_, c[0]), p1 = point(position_, c[1]), p2 = point(position_, c[2]);
            const Vector3 before = cross(p1 - p0, p2 - p0);
            const Vector3 q0 = c[0] == moved ? target : p0;
            const Vector3 q1 = c[1] == moved ? target : p1;
            const Vector3 q2 = c[2] == moved ? target : p2;
            if (!keeps_facing(before, cross(q1 - q0, q2 - q0))) return false;
        }
        return true;
    }

    // The link condition: the common neighbours of v and u are exactly the
    // third corners of the edge's triangles, and an interior edge leaves
    // the merged vertex at least three neighbours.
    bool keeps_manifold(Queue& q, int32_t v, int32_t u, int on_edge, const std::vector<int32_t>& fan_v,
                        const std::vector<int32_t>& fan_u) const {
        neighbours_of(v, u, fan_v, q.near_v);
        neighbours_of(u, v, fan_u, q.near_u);
        int common = 0;
        for (int32_t x : q.near_u) common += contains(q.near_v, x);
        if (common != on_edge) return false;
        const size_t neighbours = q.near_v.size() + q.near_u.size() - static_cast<size_t>(common);
        return on_edge == 1 || neighbours >= 3;
    }

    // Whether ids holds x: a scan without early exit, as ids is a few
    // neighbours long.
    static bool contains(const std::vector<int32_t>& ids, int32_t x) {
        bool found = false;
        for (int32_t y : ids) found |= y == x;
        return found;
    }

    // The distinct corners of fan other than v and w, in order of first use.
    void neighbours_of(int32_t v, int32_t w, const std::vector<int32_t>& fan, std::vector<int32_t>& out) const {
        out.clear();
        for (int32_t t : fan) {
            for (int j = 0; j < 3; ++j) {
                const int32_t x = vertex_[3 * static_cast<size_t>(t) + j];
                if (x == v || x == w || contains(out, x)) continue;
                out.push_back(x);
            }
        }
    }

    // seam_collapse for an Interior or Border v, which has no seam edge and
    // one wedge: allowed when the edge has one or two triangles, v's wedge
    // then taking u's there (u's corner of the edge's first triangle).
    SeamCollapse free_collapse(int32_t v, int32_t u, const int32_t* edge_fan, int on_edge, VertexKind kind_v,
                               VertexKind kind_u) const {
        SeamCollapse result{};
        if (on_edge < 1 || on_edge > 2) return result;
        const int32_t t = edge_fan[0];
        const size_t t3 = 3 * static_cast<size_t>(t);
        result.allowed = true;
        result.target_may_move = kind_v == VertexKind::Interior && kind_u == VertexKind::Interior;
        result.pairs = 1;
        result.from[0] = wedge_[t3 + corner_in(t, v)];
        result.to[0] = wedge_[t3 + corner_in(t, u)];
        return result;
    }

    static bool same_collapse(const SeamCollapse& x, const SeamCollapse& y) {
        if (x.allowed != y.allowed) return false;
        if (!x.allowed) return true;
        if (x.target_may_move != y.target_may_move || x.pairs != y.pairs) return false;
        for (int i = 0; i < x.pairs; ++i) {
            if (x.from[i] != y.from[i] || x.to[i] != y.to[i]) return false;
        }
        return true;
    }

    // Corner of t that holds v (t holds v).
    int corner_in(int32_t t, int32_t v) const {
        const int32_t* c = vertex_.data() + 3 * static_cast<size_t>(t);
        assert(c[0] == v || c[1] == v || c[2] == v);
        return c[0] == v ? 0 : c[1] == v ? 1 : 2;
    }

    // Whether edge (v, x) of triangles s and t is a seam: a wedge differs
    // at either end, or the material does.
    bool seam_between(int32_t s, int32_t t, int32_t v, int32_t x) const {
        const size_t s3 = 3 * static_cast<size_t>(s), t3 = 3 * static_cast<size_t>(t);
        return wedge_[s3 + corner_in(s, v)] != wedge_[t3 + corner_in(t, v)] ||
               wedge_[s3 + corner_in(s, x)] != wedge_[t3 + corner_in(t, x)] ||
               (has_material_ && material_[static_cast<size_t>(s)] != material_[static_cast<size_t>(t)]);
    }

    // seam_collapse_closes_loop for a Seam v sliding along its seam edge
    // (v, u). Every edge at a Seam vertex has two triangles and exactly two
    // are seams, so v's other seam neighbour w is the one to test: the
    // collapse closes a loop when (u, w) is a seam edge of two triangles.
    // w is left in `w` (-1 when v has no other seam neighbour).
    bool closes_seam_loop(int32_t v, int32_t u, const std::vector<int32_t>& fv, const std::vector<int32_t>& fu,
                          int32_t& w) const {
        w = -1;
        for (size_t i = 0; i < fv.size() && w < 0; ++i) {
            const int32_t t = fv[i];
            const int c = corner_in(t, v);
            for (int side = 1; side <= 2 && w < 0; ++side) {
                const int32_t x = vertex_[3 * static_cast<size_t>(t) + (c + side) % 3];
                if (x == u) continue;
                // The edge's other triangle lies later in the fan, or the
                // edge was tested from it.
                for (size_t j = i + 1; j < fv.size(); ++j) {
                    if (!holds(fv[j], x)) continue;
                    if (seam_between(t, fv[j], v, x)) w = x;
                    break;
                }
            }
        }
        bool closes = false;
        if (w >= 0) {
            int32_t edge[2] = {-1, -1};
            int n = 0;
            for (size_t i = 0; i < fu.size() && n < 3; ++i) {
                if (!holds(fu[i], w)) continue;
                if (n < 2) edge[n] = fu[i];
                ++n;
            }
            closes = n == 2 && seam_between(edge[0], edge[1], u, w);
        }
        assert(closes == seam_collapse_closes_loop(v, u, fv.data(), static_cast<int>(fv.size()), fu.data(),
                                                   static_cast<int>(fu.size()), tables_));
        return closes;
    }

    // Whether the loop a slide of v onto u closes (closes_seam_loop, w v's
    // other seam neighbour) bounds a chart of one triangle lying inside
    // another chart of the same material: (v, u, w) is a triangle of the
    // edge, u and w are Seam vertices like v, and the edge's two triangles
    // share a material. Each of the three then has two wedges, the
    // triangle's and one for all its other triangles, so the collapse
    // removes the island whole and leaves u and w one wedge each: every
    // value that stays is its own side's, and no vertex where seams meet or
    // end is touched. A material patch never vanishes. w's fan is read only
    // when q owns w.
    bool removes_island(Queue& q, int32_t w, VertexKind kind_u, const int32_t* edge_fan, int on_edge) {
        if (w < 0 || kind_u != VertexKind::Seam || on_edge != 2 || !owns(q, w)) return false;
        if (!holds(edge_fan[0], w) && !holds(edge_fan[1], w)) return false;
        if (has_material_ &&
            material_[static_cast<size_t>(edge_fan[0])] != material_[static_cast<size_t>(edge_fan[1])])
            return false;
        gather(q, w, q.fan_w);
        return kind_of(w, q.fan_w) == VertexKind::Seam;
    }

    // The cheapest allowed collapse of edge (a, b), either way; false when
    // none passes the seam rules and the border rules, and with `guarded`
    // the link condition and the fold veto. Queued prices skip the guards
    // (a neighbour's collapse may change their answer anyway): a popped
    // edge is priced again with them, and requeued if its price moved.
    // A region's queue prices only edges whose ends it owns. `gathered`,
    // when an end, is one whose live triangles q.fan_edges holds already.
    // A guarded price leaves the ends' fans in q.fan_a and q.fan_b, except
    // one read from q.fan_edges.
    // Unguarded, `pricing` may ask for a lower bound in place of the price
    // of an edge of two Interior ends (lazy, price_bound), or for the price of a
    // bound entry that is still current (as_interior): of its inputs only
    // the ends' kinds may have changed since, and it takes them as they
    // were (see drain).
    bool price(Queue& q, int32_t a, int32_t b, Plan& best, bool guarded, int32_t gathered = -1,
               Pricing pricing = Pricing::exact) {
        assert(!guarded || pricing == Pricing::exact);
        best.cost = kInfinity;
        best.bound = false;
        if (!owns(q, a) || !owns(q, b)) return false;
        const std::vector<int32_t>& fan_a_ = a == gathered ? q.fan_edges : q.fan_a;
        const std::vector<int32_t>& fan_b_ = b == gathered ? q.fan_edges : q.fan_b;
        // A fan is gathered when first read: an unguarded price of two ends
        // of known kind reads the moving end's alone. A guarded price
        // gathers both (apply reads them).
        bool have_a = a == gathered, have_b = b == gathered;
        const auto read = [&](int side) {
            bool& have = side == 0 ? have_a : have_b;
            if (!have) gather(q, side == 0 ? a : b, side == 0 ? q.fan_a : q.fan_b);
            have = true;
        };
        const bool forced = pricing == Pricing::as_interior;
        if (!forced && (guarded || kind_[static_cast<size_t>(a)] == kUnknownKind)) read(0);
        if (!forced && (guarded || kind_[static_cast<size_t>(b)] == kUnknownKind)) read(1);
        const VertexKind kind_a = forced   ? VertexKind::Interior
                                  : have_a ? kind_of(a, fan_a_)
                                           : static_cast<VertexKind>(kind_[static_cast<size_t>(a)]);
        const VertexKind kind_b = forced   ? VertexKind::Interior
                                  : have_b ? kind_of(b, fan_b_)
                                           : static_cast<VertexKind>(kind_[static_cast<size_t>(b)]);
        // A bound needs neither fan: an edge the seam rules refuse is
        // refused when its bound pops and it is priced.
        if (pricing == Pricing::lazy && kind_a == VertexKind::Interior && kind_b == VertexKind::Interior &&
            price_bound(a, b, best.cost)) {
            best.v = a;
            best.u = b;
            best.bound = true;
            return true;
        }
        int manifold = -1;  // keeps_manifold once known
        for (int side = 0; side < 2; ++side) {
            const int32_t v = side == 0 ? a : b, u = side == 0 ? b : a;
            const VertexKind kind_v = side == 0 ? kind_a : kind_b, kind_u = side == 0 ? kind_b : kind_a;
            const std::vector<int32_t>& fv = side == 0 ? fan_a_ : fan_b_;
            const std::vector<int32_t>& fu = side == 0 ? fan_b_ : fan_a_;
            if (kind_v == VertexKind::Locked) continue;
            if (kind_v == VertexKind::Border && options_.preserve_border) continue;
            read(side);
            // The edge's triangles, the first three in fv's order: all that
            // seam_collapse reads of v's fan (it refuses an edge of three).
            int32_t edge_fan[3];
            int on_edge = 0;
            for (int32_t t : fv) {
                if (!holds(t, u)) continue;
                if (on_edge < 3) edge_fan[on_edge] = t;
                ++on_edge;
            }
            const SeamCollapse seam = kind_v == VertexKind::Seam
                                          ? seam_collapse(v, u, edge_fan, std::min(on_edge, 3), kind_v, kind_u, tables_)
                                          : free_collapse(v, u, edge_fan, on_edge, kind_v, kind_u);
            assert(same_collapse(seam, seam_collapse(v, u, edge_fan, std::min(on_edge, 3), kind_v, kind_u, tables_)));
            if (!seam.allowed) continue;
            // A seam loop keeps at least three vertices, so no chart vanishes,
            // but for an island of one triangle (removes_island).
            if (kind_v == VertexKind::Seam) {
                read(1 - side);
                int32_t w = -1;
                if (closes_seam_loop(v, u, fv, fu, w) && !removes_island(q, w, kind_u, edge_fan, on_edge)) continue;
            }
            // A border vertex moves only along its border edge.
            if (kind_v == VertexKind::Border && on_edge != 1) continue;
            const Vector3 pu = point(position_, u), pv = point(position_, v);
            Vector3 target = pu;
            double error = 0.0;
            bool priced = false;  // error holds the collapse's error at target
            if (seam.target_may_move) {
                // Both ends free: the plane quadrics' optimum (as the order
                // without attributes places it), the attributes then at
                // their optimum there; without seams the joint optimum where
                // it is cheaper (joint_target). With seams, measured against
                // the joint optimum, the plane optimum keeps the geometry
                // closer at the same attribute error. An ill-conditioned
                // quadric takes the segment's cheapest point: the midpoint
                // pull of the order without attributes drags vertices beside
                // seams across the texture (measured on the unwrapped scan).
                collapse_price(pv, 0, pu, 0,
                               quadric_sum(geometry_[static_cast<size_t>(v)], geometry_[static_cast<size_t>(u)]),
                               target, IllConditioned::cheapest_on_segment);
                if (!has_seams_) priced = joint_target(seam, pu, pv, target, error);
            }
            // The link condition is the same either way round: tested once.
            if (guarded && options_.keep_manifold) {
                if (manifold < 0) manifold = keeps_manifold(q, v, u, on_edge, fv, fu) ? 1 : 0;
                if (manifold == 0) continue;
            }
            // Both ends free: the other way round is the same collapse.
            const bool symmetric = seam.target_may_move;
            const double at[3] = {target.x, target.y, target.z};
            if (!priced)
                error = attribute_collapse_error_packed(layout_, quadric_.data(), values_.data(), seam, at, nullptr);
            const double cost = error > 0.0 ? error : 0.0;  // rounding may leave it just below 0
            const bool moves_u = !same_bits(target.x, pu.x) || !same_bits(target.y, pu.y) || !same_bits(target.z, pu.z);
            const bool valid = error == error && cost < best.cost &&
                               (!guarded || (keeps_orientation(v, u, fv, target) &&
                                             (!moves_u || keeps_orientation(u, v, fu, target))));
            if (valid) best = Plan{cost, v, u, target, seam, on_edge};
            if (symmetric) break;
        }
        return best.cost < kInfinity;
    }

    // A lower bound, in `bound`, of the price of collapsing the Interior
    // ends a and b either way; false unless both hold one wedge since the
    // start (only_wedge_) and their plane quadrics' sum has a well
    // conditioned minimum. Each one wedge's quadric sums the squares of
    // the same triangles' planes as the end's plane quadric, plus squares
    // of attribute misfits (and of border planes), so at any target the
    // merged wedge's error with the best values is at least the plane
    // quadrics' minimum. Less the slack times the wedges' magnitude near
    // the edge (their quadratic forms bound every term a price sums), the
    // bound holds for the prices as rounded.
    bool price_bound(int32_t a, int32_t b, double& bound) const {
        const int32_t wa = only_wedge_[static_cast<size_t>(a)], wb = only_wedge_[static_cast<size_t>(b)];
        if (wa < 0 || wb < 0) return false;
        const Quadric planes = quadric_sum(geometry_[static_cast<size_t>(a)], geometry_[static_cast<size_t>(b)]);
        // The test collapse_price puts to the same quadric.
        const double det = quadric_determinant(planes, 0, 1, 2, 1, 4, 5, 2, 5, 7);
        const double trace = planes.m[0] + planes.m[4] + planes.m[7];
        if (!(det > 1e-7 * trace * trace * trace)) return false;
        const double r = 1.0 / det;
        const double least = quadric_error(planes, -quadric_determinant(planes, 1, 2, 3, 4, 5, 6, 5, 7, 8) * r,
                                           quadric_determinant(planes, 0, 2, 3, 1, 5, 6, 2, 7, 8) * r,
                                           -quadric_determinant(planes, 0, 1, 3, 1, 4, 6, 2, 5, 8) * r);
        // Every target lies within the edge's length of its midpoint.
        const Vector3 pa = point(position_, a), pb = point(position_, b);
        const double reach = length((pa + pb) * 0.5) + length(pb - pa);
        double magnitude = 0.0;
        for (const int32_t w : {wa, wb}) {
            const double* f = quadric_.data() + packed_ * static_cast<size_t>(w);
            magnitude += std::fabs(f[9]) + 2 * reach * (std::fabs(f[6]) + std::fabs(f[7]) + std::fabs(f[8])) +
                         reach * reach *
                             (std::fabs(f[0]) + std::fabs(f[3]) + std::fabs(f[5]) +
                              2 * (std::fabs(f[1]) + std::fabs(f[2]) + std::fabs(f[4])));
        }
        const double lower = least - kBoundSlack * magnitude;
        bound = lower > 0.0 ? lower : 0.0;
        return true;
    }

    // Without seams, the joint optimum of position and attributes when it
    // prices the collapse below `target` (the plane quadrics' optimum) and
    // lies as near the edge as collapse_price allows: a colour field then
    // draws vertices onto its borders, where the plane optimum leaves the
    // colour weight only the order of collapses (at a coarse target the
    // colour error then does not fall with the weight). With seams the
    // plane optimum stands: the joint one moves vertices beside a seam
    // across the chart (measured on the unwrapped scan).
    // Returns whether it priced the collapse, its error at the final target
    // then in `error` (the merged quadric's error with the attributes at
    // their optimum: the pair's only wedge takes those values).
    bool joint_target(const SeamCollapse& seam, const Vector3& pu, const Vector3& pv, Vector3& target,
                      double& error) const {
        assert(seam.target_may_move && seam.pairs == 1);
        // On a false return `error` may have been written: the caller then
        // prices the collapse itself.
        const double at[3] = {target.x, target.y, target.z};
        double p[3], joint_error = 0.0;
        if (!attribute_joint_placement_packed(quadric_.data() + packed_ * static_cast<size_t>(seam.from[0]),
                                              quadric_.data() + packed_ * static_cast<size_t>(seam.to[0]), layout_,
                                              at, p, error, joint_error)) {
            return false;
        }
        const Vector3 joint{p[0], p[1], p[2]};
        const Vector3 d = pu - pv, off = joint - (pu + pv) * 0.5;
        if (!(dot(off, off) <= dot(d, d))) return false;
        if (joint_error < error) {
            target = joint;
            error = joint_error;
        }
        return true;
    }

    // The kind of v (classify_vertex), kept until a collapse changes its fan.
    VertexKind kind_of(int32_t v, const std::vector<int32_t>& fan) {
        uint8_t& k = kind_[static_cast<size_t>(v)];
        if (k == kUnknownKind)
            k = static_cast<uint8_t>(classify_vertex(v, fan.data(), static_cast<int>(fan.size()), tables_));
        // The cache holds exactly what classifying afresh gives.
        assert(k == static_cast<uint8_t>(classify_vertex(v, fan.data(), static_cast<int>(fan.size()), tables_)));
        return static_cast<VertexKind>(k);
    }

    // An edge dearer than q's threshold is never popped: the queue stops at
    // the first such entry, and what pops before it is the same without it
    // (the order of entries is total up to copies of one edge).
    Entry entry(int32_t a, int32_t b, double cost, bool bound) const {
        const uint32_t stamp_b = stamp_[static_cast<size_t>(b)];
        assert(stamp_b < kBoundFlag);
        return {cost, a, b, stamp_[static_cast<size_t>(a)], bound ? stamp_b | kBoundFlag : stamp_b};
    }

    // A bound above it stands for a price above it, and goes too.
    void push(Queue& q, int32_t a, int32_t b, double cost, bool bound = false) const {
        if (cost > q.threshold) return;
        heap_push(q.heap, entry(a, b, cost, bound));
    }

    // Queues edge (u, x) at its price, or a bound of it; q.fan_edges holds
    // u's live triangles.
    void offer(Queue& q, int32_t u, int32_t x) {
        const int32_t a = std::min(u, x), b = std::max(u, x);
        Plan plan;
        if (price(q, a, b, plan, false, u, Pricing::lazy)) push(q, a, b, plan.cost, plan.bound);
    }

    // Every edge of the triangles once, from its lowest triangle: at its
    // price in a region, whose q.costs takes them, at its price or a bound
    // of it in the whole mesh.
    // Seeding follows a round's rebuild_fans (or build_fans): every fan lies
    // in refs_, ascending, live triangles only. An edge is priced only when
    // q owns both ends, so each is taken once from its lower end, visited
    // from the first triangle of its fan; q owns all of that end's triangles.
    void seed_edges(Queue& q, const int32_t* triangles, size_t count) {
        q.heap.clear();
        q.costs.clear();
        q.refs.clear();
        q.removed = q.collapses = 0;
        q.max_error = 0.0;
        q.heap.reserve(3 * count / 2 + 3);
        for (size_t i = 0; i < count; ++i) {
            const int32_t t = triangles[i];
            for (int j = 0; j < 3; ++j) {
                const int32_t a = vertex_[3 * static_cast<size_t>(t) + j];
                if (!owns(q, a)) continue;
                assert(first_[static_cast<size_t>(a)] >= 0 && count_[static_cast<size_t>(a)] > 0);
                if (refs_[static_cast<size_t>(first_[static_cast<size_t>(a)])] != t) continue;
                gather(q, a, q.fan_edges);
                neighbours_of(a, a, q.fan_edges, q.near_v);
                for (int32_t b : q.near_v) {
                    Plan plan;
                    // A region's threshold is taken from its seeds' prices.
                    const Pricing pricing = q.region == kWhole ? Pricing::lazy : Pricing::exact;
                    if (b < a || !price(q, a, b, plan, false, a, pricing)) continue;
                    q.heap.push_back(entry(a, b, plan.cost, plan.bound));
                    if (q.region != kWhole) q.costs.push_back(plan.cost);
                }
            }
        }
    }

    // The seeded entries that may pop under q's threshold, as a heap.
    static void make_queue(Queue& q) {
        if (q.threshold < kInfinity) {
            q.heap.erase(std::remove_if(q.heap.begin(), q.heap.end(),
                                        [&](const Entry& e) { return e.cost > q.threshold; }),
                         q.heap.end());
        }
        heap_make(q.heap);
    }

    void seed(Queue& q, const std::vector<int32_t>& live) {
        seed_edges(q, live.data() + q.begin, static_cast<size_t>(q.end - q.begin));
    }

    void seed_whole(Queue& q) {
        std::vector<int32_t> triangles;
        triangles.reserve(static_cast<size_t>(live_));
        for (size_t t = 0; t < alive_.size(); ++t) {
            if (alive_[t]) triangles.push_back(static_cast<int32_t>(t));
        }
        seed_edges(q, triangles.data(), triangles.size());
    }

    // Collapses q's cheapest edges: a region's while they cost at most its
    // threshold and fit its cap, the whole mesh's until `target` triangles
    // are left (polling the stop hook); false if stopped.
    bool drain(Queue& q, int64_t target = 0) {
        int64_t since_poll = 0;
        const bool whole = q.region == kWhole;
        // Most entries go stale before they pop (each collapse re-prices
        // the merged vertex's edges). They are dropped in one pass once the
        // heap has grown by a quarter since the last: a stale entry pops
        // only to be skipped, so the collapses are the same without it.
        size_t sweep_at = std::max<size_t>(q.heap.size() + q.heap.size() / 4, 1024);
        while (!q.heap.empty() && (!whole || live_ - q.removed > target)) {
            if (q.heap.size() > sweep_at) {
                sweep_stale(q);
                sweep_at = std::max<size_t>(q.heap.size() + q.heap.size() / 4, 1024);
                if (q.heap.empty()) break;
            }
            if (whole && ++since_poll >= kPollCollapses) {
                since_poll = 0;
                if (options_.should_stop != nullptr && options_.should_stop(options_.stop_context) != 0) return false;
            }
            if (q.heap.front().cost > q.threshold) break;
            const Entry e = heap_pop(q.heap);
            if (!current(e)) continue;
            // A bound entry still current: a neighbour's collapse since it was
            // queued left both ends' positions, quadrics and wedges and the
            // edge's triangles as they were, and may have changed only the
            // ends' kinds (Interior then). Its price as then is queued where
            // an entry at that price would have waited: the bound was no
            // dearer, so no entry popped before it that would not have.
            if (is_bound(e)) {
                Plan plan;
                if (price(q, e.a, e.b, plan, false, -1, Pricing::as_interior)) {
                    assert(plan.cost >= e.cost);
                    push(q, e.a, e.b, plan.cost);
                }
                continue;
            }
            // A neighbour's collapse may have changed what the ends are (their
            // fans), not their quadrics: price again and requeue if it moved.
            Plan plan;
            if (!price(q, e.a, e.b, plan, true)) continue;
            if (!same_bits(plan.cost, e.cost)) {
                push(q, e.a, e.b, plan.cost);
                continue;
            }
            if (q.removed + plan.removes > q.cap) break;
            apply(q, plan);
        }
        return true;
    }

    bool current(const Entry& e) const {
        return stamp_[static_cast<size_t>(e.a)] == e.stamp_a &&
               stamp_[static_cast<size_t>(e.b)] == (e.stamp_b & ~kBoundFlag);
    }

    void sweep_stale(Queue& q) const {
        q.heap.erase(std::remove_if(q.heap.begin(), q.heap.end(), [&](const Entry& e) { return !current(e); }),
                     q.heap.end());
        heap_make(q.heap);
    }

    static int64_t queue_bytes(const std::vector<Queue>& queues) {
        int64_t n = 0;
        for (const Queue& q : queues) {
            n += static_cast<int64_t>(q.heap.capacity() * sizeof(Entry) + q.costs.capacity() * sizeof(double) +
                                      q.refs.capacity() * 4);
        }
        return n;
    }

    void apply(Queue& q, const Plan& plan) {
        const int32_t v = plan.v, u = plan.u;
        const SeamCollapse& s = plan.seam;
        double values[2 * kMaxAttributeChannels];
        const double at[3] = {plan.target.x, plan.target.y, plan.target.z};
        attribute_collapse_error_packed(layout_, quadric_.data(), values_.data(), s, at, values);
        const bool one_target = s.pairs == 2 && s.to[0] == s.to[1];
        for (int i = 0; i < (one_target ? 1 : s.pairs); ++i) {
            double* sum = wedge_quadric(s.to[i]);
            attribute_quadric_add_packed(sum, wedge_quadric(s.from[i]), layout_);
            if (one_target) attribute_quadric_add_packed(sum, wedge_quadric(s.from[1]), layout_);
            for (int j = 0; j < k_; ++j) values_[static_cast<size_t>(k_) * s.to[i] + j] = values[k_ * i + j];
        }
        // The guarded price that chose the plan left the fans of its ends,
        // (min, max), in fan_a and fan_b; nothing changed them since.
        std::vector<int32_t>& fan_v_ = v < u ? q.fan_a : q.fan_b;
        std::vector<int32_t>& fan_u_ = v < u ? q.fan_b : q.fan_a;
        // Two Interior ends joined under the link condition leave u
        // Interior, and an Interior third corner too: each edge at them
        // still has two triangles, and a merged edge joins two triangles
        // that each agreed with the removed one in wedges and material.
        const bool interior = options_.keep_manifold && kind_[static_cast<size_t>(v)] == kInterior &&
                              kind_[static_cast<size_t>(u)] == kInterior;
        for (int32_t t : fan_v_) {
            int32_t* c = vertex_.data() + 3 * static_cast<size_t>(t);
            if (c[0] == u || c[1] == u || c[2] == u) {
                alive_[static_cast<size_t>(t)] = 0;
                ++q.removed;
                // Its third corner's two edges into the collapse become one
                // (a frozen corner's kind is found again after the round).
                for (int j = 0; j < 3; ++j) {
                    const bool kept = interior && c[j] != v && (c[j] == u || kind_[static_cast<size_t>(c[j])] == kInterior);
                    if (!kept) forget_kind(q, c[j]);
                }
                continue;
            }
            for (int j = 0; j < 3; ++j) {
                if (c[j] != v) continue;
                c[j] = u;
                int32_t& w = wedge_[3 * static_cast<size_t>(t) + j];
                for (int i = 0; i < s.pairs; ++i) {
                    if (w == s.from[i]) {
                        w = s.to[i];
                        break;
                    }
                }
            }
        }
        // u's triangles: its live ones and v's, appended.
        const int32_t first = static_cast<int32_t>(q.refs.size());
        for (const std::vector<int32_t>* fan : {&fan_u_, &fan_v_}) {
            for (int32_t t : *fan) {
                if (alive_[static_cast<size_t>(t)]) q.refs.push_back(t);
            }
        }
        first_[static_cast<size_t>(u)] = -1 - first;
        count_[static_cast<size_t>(u)] = static_cast<int32_t>(q.refs.size()) - first;
        count_[static_cast<size_t>(v)] = 0;
        for (int a = 0; a < 3; ++a) position_[3 * static_cast<size_t>(u) + a] = at[a];
        quadric_add(geometry_[static_cast<size_t>(u)], geometry_[static_cast<size_t>(v)]);
        // Both of one wedge: u's took v's (a single pair), as its plane quadric took v's.
        if (only_wedge_[static_cast<size_t>(v)] < 0) only_wedge_[static_cast<size_t>(u)] = -1;
        ++stamp_[static_cast<size_t>(u)];
        ++stamp_[static_cast<size_t>(v)];
        ++q.collapses;
        q.max_error = std::max(q.max_error, plan.cost);
        // Kinds found again when next asked for: u's and those of the
        // removed triangles' corners (above), but for those kept Interior. Another neighbour of v keeps
        // its kind: both triangles of its edge to v took the same wedge map,
        // so the edge is a seam as before, unless the map joined v's two
        // sides into one wedge (a seam shortening to where it ends), or,
        // without the link condition, the edge joined another one to u.
        if (one_target || !options_.keep_manifold) {
            for (int32_t t : fan_v_) {
                for (int j = 0; j < 3; ++j) forget_kind(q, vertex_[3 * static_cast<size_t>(t) + j]);
            }
        }
        // Then u's edges are re-priced.
        gather(q, u, q.fan_edges);
        neighbours_of(u, u, q.fan_edges, q.near_v);
        for (int32_t x : q.near_v) offer(q, u, x);
    }

    double* wedge_quadric(int32_t w) { return quadric_.data() + packed_ * static_cast<size_t>(w); }

    void forget_kind(const Queue& q, int32_t v) {
        if (owns(q, v)) kind_[static_cast<size_t>(v)] = kUnknownKind;
    }

    const RegionOptions& options_;
    RegionReport& report_;
    int k_ = 0;
    AttributeLayout layout_{};
    int32_t exponent_ = 0;
    bool has_material_ = false;
    bool has_seams_ = false;  // some edge is a seam edge (add_seam_planes)
    int64_t live_ = 0;
    std::vector<double> position_;          // 3 per vertex, working scale
    std::vector<int32_t> vertex_, wedge_;   // 3 per kept triangle
    std::vector<int32_t> caller_wedge_;     // during setup only
    std::vector<int32_t> material_;         // per kept triangle
    std::vector<uint8_t> alive_;            // per kept triangle
    std::vector<int32_t> wedge_owner_;      // per wedge: its vertex
    std::vector<double> values_;            // k per wedge
    size_t packed_ = 0;                     // doubles of a packed wedge quadric
    std::vector<double> quadric_;           // per wedge, packed
    std::vector<Quadric> geometry_;  // per vertex
    std::vector<int32_t> first_, count_, refs_;  // per vertex: its triangles in refs_ (dead ones included)
    std::vector<uint32_t> stamp_;
    std::vector<int32_t> owner_;  // per vertex: the region that may change it this round, or kShared
    std::vector<int32_t> order_;  // kept triangles in spatial order
    int64_t working_ = 0;         // largest queue storage of a round
    std::vector<uint8_t> kind_;  // per vertex: a VertexKind, or kUnknownKind once its fan changed
    // Per vertex: its one wedge when it and every vertex merged into it held
    // one wedge, so that the wedge's quadric holds the planes of its plane
    // quadric (price_bound); else -1.
    std::vector<int32_t> only_wedge_;
    CornerTables tables_{};
};

}  // namespace

RegionStatus simplify_with_corners(const double* positions, int64_t vertex_count, const int32_t* faces,
                                   int64_t face_count, const RegionOptions& options, const Workers& workers,
                                   RegionOutput& output, RegionReport& report) {
    AttributeRun run(options, report);
    bool built = false;
    RegionStatus status = RegionStatus::ok;
    try {
        if (!run.build(positions, vertex_count, faces, face_count, *options.corners)) {
            return RegionStatus::invalid_input;
        }
        built = true;
        if (!run.run(workers)) status = RegionStatus::stopped;
        report.working_bytes = run.bytes();
        report.max_quadric_error = std::ldexp(report.max_quadric_error, 4 * run.scale_exponent());
        run.write(output);
    } catch (const std::bad_alloc&) {
        status = RegionStatus::out_of_memory;
        output = RegionOutput{};
        try {
            if (built) run.write(output);
        } catch (const std::bad_alloc&) {
            output = RegionOutput{};
        }
    }
    return status;
}

}  // namespace regions
}  // namespace decimora
