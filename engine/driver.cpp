// The simplification run: repeated passes of edge collapses under a growing
// (or, in lossless mode, fixed) cost threshold, ending with a packed store.
#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "engine.h"
#include "parallel.h"

namespace decimora {

namespace {

// The options with update_rate made safe to divide by.
using RunSettings = SimplifyOptions;

// State that lives for the whole run.
struct RunState {
    int32_t initial_triangles = 0;  // T0
    int32_t removed_count = 0;
    int32_t live_triangles = 0;  // triangles not removed, whatever removed_count is reset to
    std::vector<int32_t> marks0;  // collapse marks of the surviving end
    std::vector<int32_t> marks1;  // collapse marks of the absorbed end
    std::vector<int32_t> candidates;  // triangles a pass may visit, ascending
    std::vector<int32_t> survived_in;  // per vertex: 1 + the last pass it survived a collapse in
    bool defer_repricing = false;      // this pass leaves re-pricing to reprice_touched_triangles
    Vector3 target{0.0, 0.0, 0.0};  // kept between attempts, as the cost routine may leave it unwritten
    int64_t pass_collapses = 0;     // collapses of the current pass
    int64_t work_since_poll = 0;    // references walked since should_stop was last asked
    RunReport report;
};

// Thrown on the calling thread when should_stop asks to end the run. Raised
// only between two collapses, so the store packs into a valid mesh.
struct StopRequested {};

// Work, in references walked, between two polls inside a pass: small enough
// that a stop request is answered within milliseconds, large enough that
// the poll costs nothing measurable.
constexpr int64_t kWorkPerPoll = 1 << 16;

void poll_stop(const RunSettings& s, RunState& st) {
    st.work_since_poll = 0;
    if (s.should_stop != nullptr && s.should_stop(s.stop_context)) throw StopRequested{};
}

void count_work(const RunSettings& s, RunState& st, int64_t work) {
    st.work_since_poll += work;
    if (st.work_since_poll >= kWorkPerPoll) poll_stop(s, st);
}

// K + iteration as a 32-bit sum that wraps in two's complement.
int32_t wrapped_sum(int32_t a, int32_t b) {
    int64_t sum = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (sum > INT32_MAX) sum -= INT64_C(4294967296);
    if (sum < INT32_MIN) sum += INT64_C(4294967296);
    return static_cast<int32_t>(sum);
}

double pass_threshold(const RunSettings& s, int32_t iteration) {
    const double power = std::pow(static_cast<double>(wrapped_sum(s.K, iteration)), s.aggressiveness) * s.alpha;
    return s.lossless ? s.threshold_lossless : power;
}

// Room for `extra` appends to the reference array, so that a collapse cannot
// fail halfway. A full array is first rebuilt in place, dropping the ranges
// earlier collapses left behind, when that frees a fifth of it; else it grows
// geometrically. The array never passes INT32_MAX entries, since reference
// positions are 32-bit. Called before a collapse's marks are taken, since a
// rebuild reorders every vertex's references.
void reserve_reference_room(MeshStore& store, const RunState& st, size_t extra) {
    ReferenceArray& refs = store.refs;
    const size_t needed = refs.size() + extra;
    if (needed <= refs.capacity()) return;
    const size_t live_references = 3 * static_cast<size_t>(st.live_triangles);
    if (live_references + extra <= refs.capacity() - refs.capacity() / 5) {
        rebuild_references(store);
        return;
    }
    constexpr size_t kLimit = static_cast<size_t>(INT32_MAX);
    if (needed > kLimit) throw std::length_error("reference array exceeds 32-bit positions");
    const size_t grown = std::min(kLimit, std::max(needed, 2 * refs.capacity()));
    try {
        refs.reserve(grown);
    } catch (const std::bad_alloc&) {
        if (grown == needed) throw;
        refs.reserve(needed);
    }
}

// Starts loading the records of a vertex's triangles, which the fold test
// and the rewrite visit next in scattered order. Only a cache hint.
void prefetch_triangles_of(const MeshStore& store, const MeshVertex& v) {
    const VertexRef* refs = store.refs.data() + v.first_ref;
    const MeshTriangle* triangles = store.triangles.data();
    for (int32_t k = 0; k < v.ref_count; ++k) __builtin_prefetch(triangles + refs[k].triangle);
}

void grow_marks(std::vector<int32_t>& marks, int32_t count) {
    if (marks.size() < static_cast<size_t>(count)) marks.resize(static_cast<size_t>(count));
}

bool edge_blocked_by_border(const MeshStore& store, const RunSettings& s, int32_t i0, int32_t i1) {
    const int32_t b0 = store.vertices[i0].on_border;
    const int32_t b1 = store.vertices[i1].on_border;
    if (s.preserve_border) return b0 != 0 || b1 != 0;
    return b0 != b1;  // border-to-border may collapse, border-to-interior never
}

// Tries the edges of triangle i in corner order and collapses at most one.
void collapse_cheapest_allowed_edge(MeshStore& store, const RunSettings& s, RunState& st, int32_t i,
                                    double threshold) {
    std::vector<MeshVertex>& vertices = store.vertices;
    ReferenceArray& refs = store.refs;
    MeshTriangle& t = store.triangles[i];

    for (int32_t j = 0; j < 3; ++j) {
        if (!(threshold > t.cost[j])) continue;  // equal or NaN: no collapse
        const int32_t i0 = t.corners[j];
        const int32_t i1 = t.corners[(j + 1) % 3];
        if (edge_blocked_by_border(store, s, i0, i1)) continue;

        MeshVertex& v0 = vertices[i0];
        MeshVertex& v1 = vertices[i1];
        count_work(s, st, 1 + int64_t{v0.ref_count} + int64_t{v1.ref_count});
        if (s.keep_manifold && !collapse_keeps_manifold(store, i0, i1)) continue;

        // Every allocation of a collapse comes before its first write to the
        // store. The marks only ever grow: entries past ref_count are never
        // read, and shrinking then growing again would clear a busy vertex's
        // worth of entries at every attempt next to it.
        reserve_reference_room(store, st, static_cast<size_t>(v0.ref_count) + static_cast<size_t>(v1.ref_count));
        grow_marks(st.marks0, v0.ref_count);
        grow_marks(st.marks1, v1.ref_count);
        prefetch_triangles_of(store, v0);
        prefetch_triangles_of(store, v1);
        edge_collapse_cost(store, i0, i1, st.target);
        if (would_flip(store, st.target, i1, v0, st.marks0)) continue;
        if (would_flip(store, st.target, i0, v1, st.marks1)) continue;

        st.report.max_collapse_cost = std::max(st.report.max_collapse_cost, t.cost[j]);
        st.report.collapses += 1;
        st.pass_collapses += 1;
        v0.position = st.target;
        v0.quadric = quadric_sum(v0.quadric, v1.quadric);
        if (st.defer_repricing) st.survived_in[i0] = st.report.passes + 1;

        const int32_t start = static_cast<int32_t>(refs.size());
        const int32_t removed_before = st.removed_count;
        retarget_triangles(store, i0, v0, st.marks0, st.removed_count, st.defer_repricing);
        retarget_triangles(store, i0, v1, st.marks1, st.removed_count, st.defer_repricing);
        st.live_triangles -= st.removed_count - removed_before;
        const int32_t count = static_cast<int32_t>(refs.size()) - start;

        // The survivor's new references: reuse its old range when they fit,
        // else adopt the appended range where it lies.
        if (count <= v0.ref_count) {
            std::copy(refs.begin() + start, refs.begin() + start + count, refs.begin() + v0.first_ref);
        } else {
            v0.first_ref = start;
        }
        v0.ref_count = count;
        return;
    }
}

// !(cheapest_cost(t) > threshold), without a branch: some cost is at most
// the threshold, or all three are NaN.
bool priced_within(const MeshTriangle& t, double threshold) {
    const double* c = t.cost;
    return (c[0] <= threshold) | (c[1] <= threshold) | (c[2] <= threshold) |
           ((c[0] != c[0]) & (c[1] != c[1]) & (c[2] != c[2]));
}

// The triangles a pass can visit, in ascending order: live, untouched and
// not priced above the threshold when it starts. A collapse marks every
// triangle it changes touched (or removed), so the pass need not look at any
// other, and no cost of an unchanged triangle moves during the pass. After
// a refresh every flag is still to be cleared, and the same sweep clears it.
template <bool kClearTouched>
void gather_candidates(MeshStore& store, std::vector<int32_t>& list, double threshold) {
    MeshTriangle* triangles = store.triangles.data();
    const int64_t triangle_count = static_cast<int64_t>(store.triangles.size());
    list.resize(static_cast<size_t>(triangle_count));
    int32_t* out = list.data();
    // Each piece lists its triangles from its own first position; the lists
    // then move down in piece order, none over one not yet moved.
    const Pieces pieces(triangle_count, piece_size_for(store.workers, triangle_count));
    std::vector<int64_t> found(static_cast<size_t>(pieces.count), 0);
    for_each_piece(store.workers, pieces, [&](int32_t p) {
        int64_t n = pieces.begin(p);
        for (int64_t i = pieces.begin(p); i < pieces.end(p); ++i) {
            MeshTriangle& t = triangles[i];
            out[n] = static_cast<int32_t>(i);
            if (kClearTouched) {
                t.touched = 0;
                n += priced_within(t, threshold) & !t.removed;
            } else {
                n += priced_within(t, threshold) & !(t.removed | t.touched);
            }
        }
        found[p] = n - pieces.begin(p);
    });
    int64_t total = 0;
    for (int32_t p = 0; p < pieces.count; ++p) {
        if (total != pieces.begin(p)) std::copy(out + pieces.begin(p), out + pieces.begin(p) + found[p], out + total);
        total += found[p];
    }
    list.resize(static_cast<size_t>(total));
}

// One pass over the triangles. Ends early at the target count, or in
// lossless mode at the first visited triangle that collapsed nothing.
void run_pass(MeshStore& store, const RunSettings& s, RunState& st, double threshold, bool after_refresh) {
    if (after_refresh) {
        gather_candidates<true>(store, st.candidates, threshold);
    } else {
        gather_candidates<false>(store, st.candidates, threshold);
    }
    for (const int32_t i : st.candidates) {
        const MeshTriangle& t = store.triangles[i];
        if (t.removed || t.touched) continue;

        count_work(s, st, 1);
        collapse_cheapest_allowed_edge(store, s, st, i, threshold);

        if (s.lossless) {
            if (st.removed_count <= 0) return;
            st.removed_count = 0;
        } else if (st.initial_triangles - st.removed_count <= s.target_count) {
            return;
        }
    }
}

// Deferred re-pricing, in parallel, after a pass. Within the pass the
// collapses re-priced, at each rewrite of a triangle, every edge at that
// collapse's survivor, and every edge at a vertex whose border flag the
// first refresh changed; all other edges kept their cost, which was current.
// An edge so re-priced holds the price of its ends as the pass left them,
// since a later change to either end (as a survivor) re-priced it again. So
// pricing, for each live triangle the pass touched, its edges at a survivor
// of the pass or at a changed border flag gives every cost the inline
// re-pricing gave.
void reprice_touched_triangles(MeshStore& store, const RunState& st) {
    MeshTriangle* triangles = store.triangles.data();
    const MeshVertex* vertices = store.vertices.data();
    const int32_t* listed = store.touched_triangles.data();
    const int32_t* survived_in = st.survived_in.data();
    const int32_t pass = st.report.passes + 1;
    parallel_for(store.workers, static_cast<int64_t>(store.touched_triangles.size()), [&](int64_t begin, int64_t end) {
        Vector3 scratch{0.0, 0.0, 0.0};
        for (int64_t n = begin; n < end; ++n) {
            MeshTriangle& t = triangles[listed[n]];
            if (t.removed) continue;
            for (int32_t k = 0; k < 3; ++k) {
                const int32_t a = t.corners[k];
                const int32_t b = t.corners[(k + 1) % 3];
                if (survived_in[a] != pass && survived_in[b] != pass && vertices[a].border_changed == 0 &&
                    vertices[b].border_changed == 0) {
                    continue;
                }
                t.cost[k] = edge_collapse_cost(store, a, b, scratch);
            }
        }
    });
}

void clear_touched_flags_of_all(MeshStore& store) {
    MeshTriangle* triangles = store.triangles.data();
    parallel_for(store.workers, static_cast<int64_t>(store.triangles.size()), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) triangles[i].touched = 0;
    });
}

// After a refresh: the list of touched triangles names old positions, so
// every flag is to be cleared (the pass's first sweep does it), and the
// list gets room for one entry per triangle (each is listed at most once
// per iteration), so that collapses never grow it.
void empty_touched_list(MeshStore& store) {
    std::vector<int32_t>& listed = store.touched_triangles;
    listed.clear();
    listed.reserve(store.triangles.size());
}

// Between refreshes only the listed triangles can have the flag set. When
// they are many, one sequential sweep costs less than scattered stores.
void clear_listed_touched_flags(MeshStore& store) {
    std::vector<int32_t>& listed = store.touched_triangles;
    std::vector<MeshTriangle>& triangles = store.triangles;
    if (listed.size() > triangles.size() / 4) {
        clear_touched_flags_of_all(store);
    } else {
        for (int32_t i : listed) triangles[i].touched = 0;
    }
    listed.clear();
}

// A lossless pass that collapsed nothing left the store as its refresh made
// it, and that refresh rebuilt what the one before had built: every later
// pass would repeat the same no-op. Only their progress lines remain.
void print_remaining_lossless_lines(const RunSettings& s, RunState& st, int32_t next_iteration) {
    if (!s.verbose) return;
    int64_t iteration = (int64_t{next_iteration} + 4) / 5 * 5;
    for (; iteration < s.max_iterations; iteration += 5) {
        std::printf("iteration %d - triangles %d threshold %g\n", static_cast<int32_t>(iteration),
                    st.initial_triangles - st.removed_count, s.threshold_lossless);
        count_work(s, st, 64);
    }
}

void run_iterations(MeshStore& store, const RunSettings& s, RunState& st) {
    for (int32_t iteration = 0; iteration < s.max_iterations; ++iteration) {
        if (st.initial_triangles - st.removed_count <= s.target_count) return;
        poll_stop(s, st);
        const bool refreshed = iteration % s.update_rate == 0 || s.lossless;
        if (refreshed) {
            if (!refresh_topology(store, iteration, s.should_stop, s.stop_context)) throw StopRequested{};
            empty_touched_list(store);
        } else {
            clear_listed_touched_flags(store);
        }

        const double threshold = pass_threshold(s, iteration);
        if (s.verbose && iteration % 5 == 0) {
            std::printf("iteration %d - triangles %d threshold %g\n", iteration,
                        st.initial_triangles - st.removed_count, threshold);
        }
        st.pass_collapses = 0;
        // With a few workers and a long pass, re-pricing the rewritten
        // triangles waits for the end of the pass and shares out. It prices
        // about twice the edges the inline re-pricing does: two threads gain
        // nothing, and on meshes of some 100k triangles it measured slower.
        const int64_t triangle_count = static_cast<int64_t>(store.triangles.size());
        st.defer_repricing = active_threads(store.workers) >= 4 && triangle_count >= 4 * store.workers.min_items;
        if (st.defer_repricing && st.survived_in.size() != store.vertices.size()) {
            st.survived_in.assign(store.vertices.size(), 0);
        }
        run_pass(store, s, st, threshold, refreshed);
        if (st.defer_repricing) reprice_touched_triangles(store, st);
        st.report.passes += 1;
        if (s.lossless && st.pass_collapses == 0) {
            print_remaining_lossless_lines(s, st, iteration + 1);
            return;
        }
    }
}

}  // namespace

RunStatus run_simplification(MeshStore& store, const SimplifyOptions& options, RunReport* report) {
    RunSettings settings = options;
    // An update rate of 0 would divide by zero; it refreshes every pass.
    if (settings.update_rate == 0) settings.update_rate = 1;

    // The loops of the run use this many threads; the outcome never depends
    // on it. The store's own count comes back when the run ends.
    const int32_t loading_threads = store.workers.threads;
    store.workers.threads = resolve_thread_count(options.threads);
    MeshTriangle* triangles = store.triangles.data();
    parallel_for(store.workers, static_cast<int64_t>(store.triangles.size()), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) triangles[i].removed = 0;
    });

    RunStatus status = RunStatus::ok;
    RunState state;
    state.initial_triangles = static_cast<int32_t>(store.triangles.size());
    state.live_triangles = state.initial_triangles;
    try {
        run_iterations(store, settings, state);
    } catch (const StopRequested&) {
        status = RunStatus::interrupted;
    } catch (const std::bad_alloc&) {
        // Thrown only before a collapse or a rebuild changed anything the
        // packing reads, so the store packs into a valid mesh.
        status = RunStatus::out_of_memory;
    } catch (const std::length_error&) {
        status = RunStatus::out_of_memory;
    }

    // A run that ended inside a pass leaves costs unpriced; nothing reads
    // them before the next run's first refresh prices every edge again.
    pack_mesh(store);
    store.workers.threads = loading_threads;
    std::fflush(stdout);
    if (report != nullptr) *report = state.report;
    return status;
}

}  // namespace decimora
