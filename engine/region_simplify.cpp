// The rounds of the region order and its entry point.
//
// A round cuts the live triangles, in their spatial order, into regions of
// a fixed budget, at an offset that moves every round, and marks which
// vertices each region owns. Far from the target it picks one cost
// threshold for the whole mesh from a fixed sample of edge costs, and every
// region collapses cheapest first below it, never removing more than its
// share of the excess, so no round passes the target. Near the target (the
// excess an eighth of the live count or less) a tail round has every region
// try its cheapest collapses without keeping them; the cheapest of all those
// bids are then made for real, which lands on the target (or one below it)
// with the last triangles taken where they cost least in the whole mesh.
// A mesh that fits one region is one greedy pass.
//
// Everything a round decides comes from integers summed in region order and
// from values computed by one region or one fixed piece, so the result is
// the same on any number of threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "region_attributes.h"
#include "region_internal.h"

namespace decimora {
namespace regions {

namespace {

constexpr int64_t kBatchRegions = 256;    // regions between two polls of the stop hook
constexpr int64_t kSampleEdges = 1 << 12; // faces sampled for the threshold, about
constexpr double kRoundShare = 0.85;      // share of the excess a round aims to remove
constexpr double kRoundLimit = 0.5;       // most of the live triangles a round aims to remove
constexpr int64_t kTailShare = 8;         // a tail round once the excess is at most live / kTailShare
constexpr int32_t kMaxRounds = 200;

// Triangles a region takes. Fixed, so that regions depend on the mesh
// alone; large, because a region's border is frozen for its round and the
// frozen borders are what the order pays in accuracy against one greedy
// queue over the whole mesh (at 4096 triangles a region, 1.25x the error
// of one queue on some real meshes; at 16384, within a few percent).
constexpr int64_t kRegionBudget = 16384;

// The first two rounds of a mesh of four regions or more cut regions of a
// quarter and a half of the budget: they collapse only the cheapest edges,
// which a frozen border delays by a round at little cost, and the extra
// regions keep more workers busy (the real meshes' errors: within 1 % of
// those at full size, on geometric mean).
int64_t round_budget(int64_t live, int32_t round) {
    if (live < 4 * kRegionBudget) return kRegionBudget;
    return round == 0 ? kRegionBudget / 4 : round == 1 ? kRegionBudget / 2 : kRegionBudget;
}

// The first round's threshold aims this many times the wanted collapses
// high: re-pricing raises the neighbours of each collapse above it, and a
// round reaches about a third of what its sample promises.
constexpr double kFirstGain = 3.0;

// The most triangles a region of any later round can hold, for a mesh of
// `live`: a region is at most a budget and a half (a short last region is
// joined to the one before it), or the whole mesh.
int64_t largest_region(int64_t live) { return std::min(live, kRegionBudget + kRegionBudget / 2); }

// Regions of a budget of triangles starting at a round-dependent offset; the
// first holds the triangles before the offset, and a short last region is
// joined to the one before it.
void cut_regions(int64_t live, int32_t round, std::vector<RegionTask>& tasks) {
    tasks.clear();
    const int64_t budget = round_budget(live, round);
    // A mesh that fits one region and a half is one region: nothing frozen.
    const int64_t offset = live < budget + budget / 2 ? 0 : (int64_t{round} * (budget * 5 / 8 + 1)) % budget;
    int64_t begin = 0;
    int64_t end = offset > 0 ? offset : std::min(budget, live);
    while (begin < live) {
        if (live - end < budget / 2) end = live;
        RegionTask t;
        t.begin = begin;
        t.end = end;
        t.largest = largest_region(live);
        t.id = static_cast<int32_t>(tasks.size());
        tasks.push_back(t);
        begin = end;
        end = std::min(live, begin + budget);
    }
}

// owner[v]: the one region whose triangles use v, else kFrozen.
void claim_vertices(const Workers& workers, WorkMesh& mesh, const std::vector<RegionTask>& tasks) {
    // One region owns every vertex: a vertex no triangle uses is read by
    // nothing, so whom it names does not matter.
    const int32_t fill = tasks.size() == 1 ? tasks[0].id : kUnowned;
    for_pieces(workers, static_cast<int64_t>(mesh.owner.size()), [&](int64_t begin, int64_t end) {
        std::fill(mesh.owner.begin() + begin, mesh.owner.begin() + end, fill);
    });
    if (tasks.size() == 1) return;
    workers.run(static_cast<int32_t>(tasks.size()), [&](int32_t r) {
        const RegionTask& t = tasks[static_cast<size_t>(r)];
        for (int64_t i = t.begin; i < t.end; ++i) {
            for (int32_t v : mesh.faces[static_cast<size_t>(i)]) {
                int32_t& slot = mesh.owner[static_cast<size_t>(v)];
                int32_t seen = __atomic_load_n(&slot, __ATOMIC_RELAXED);
                while (seen != t.id && seen != kFrozen) {
                    const int32_t want = seen == kUnowned ? t.id : kFrozen;
                    if (__atomic_compare_exchange_n(&slot, &seen, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                        break;
                    }
                }
            }
        }
    });
}

// The cost below which about `wanted` collapses' worth of edges lie, from
// the edges of every stride-th triangle whose ends a region owns.
double pick_threshold(const Workers& workers, const WorkMesh& mesh, int64_t wanted, double gain) {
    const int64_t live = static_cast<int64_t>(mesh.faces.size());
    const int64_t stride = std::max<int64_t>(1, live / kSampleEdges);
    const int64_t sampled = (live + stride - 1) / stride;
    std::vector<double> costs(static_cast<size_t>(3 * sampled));
    std::vector<int64_t> valid(static_cast<size_t>(piece_count(live)), 0);
    // Pieces hold whole strides when the stride divides the piece size; else
    // every face index maps to its own sample slot anyway.
    for_pieces(workers, live, [&](int64_t begin, int64_t end) {
        int64_t count = 0;
        for (int64_t i = (begin + stride - 1) / stride * stride; i < end; i += stride) {
            const Face& f = mesh.faces[static_cast<size_t>(i)];
            for (int k = 0; k < 3; ++k) {
                const int32_t a = f[k], b = f[kNextCorner[k]];
                double cost = kInfinity;
                if (mesh.owner[static_cast<size_t>(a)] >= 0 && mesh.owner[static_cast<size_t>(b)] >= 0) {
                    Vector3 target;
                    const int32_t lo = std::min(a, b), hi = std::max(a, b);
                    cost = collapse_price(mesh.position[static_cast<size_t>(lo)], mesh.flags[static_cast<size_t>(lo)],
                                          mesh.position[static_cast<size_t>(hi)], mesh.flags[static_cast<size_t>(hi)],
                                          quadric_sum(mesh.quadric[static_cast<size_t>(lo)],
                                                      mesh.quadric[static_cast<size_t>(hi)]),
                                          target);
                }
                count += cost < kInfinity;
                costs[static_cast<size_t>(3 * (i / stride) + k)] = cost;
            }
        }
        valid[static_cast<size_t>(piece_index(live, begin))] = count;
    });
    int64_t total = 0;
    for (int64_t c : valid) total += c;
    if (total == 0) return kInfinity;
    // Each edge is sampled from both its triangles, and a collapse removes
    // about one edge in three; gain corrects the estimate round by round.
    const double index = gain * static_cast<double>(wanted) / static_cast<double>(stride);
    // Never every edge: a region's share of the excess must not become its
    // quota, or detail goes where the share falls rather than where it is cheap.
    const double top = 0.9 * static_cast<double>(total);
    const auto nth = costs.begin() + static_cast<std::ptrdiff_t>(index < top ? index : top);
    std::nth_element(costs.begin(), nth, costs.end());
    return *nth;
}

// Drops removed triangles, keeping the order of the rest, in place: each
// piece first packs its own live triangles to its start, then the packed
// pieces move down in piece order. A piece's destination never lies past
// its own start, so a move only overwrites what is already moved or dead.
void compact_faces(const Workers& workers, WorkMesh& mesh) {
    const int64_t n = static_cast<int64_t>(mesh.faces.size());
    std::vector<int64_t> count(static_cast<size_t>(piece_count(n)), 0);
    for_pieces(workers, n, [&](int64_t begin, int64_t end) {
        int64_t out = begin;
        for (int64_t i = begin; i < end; ++i) {
            const Face f = mesh.faces[static_cast<size_t>(i)];
            if (f[0] >= 0) mesh.faces[static_cast<size_t>(out++)] = f;
        }
        count[static_cast<size_t>(piece_index(n, begin))] = out - begin;
    });
    const int64_t size = piece_size(n);
    int64_t total = 0;
    for (size_t p = 0; p < count.size(); ++p) {
        const int64_t begin = static_cast<int64_t>(p) * size;
        if (total != begin && count[p] > 0) {
            std::memmove(mesh.faces.data() + total, mesh.faces.data() + begin,
                         static_cast<size_t>(count[p]) * sizeof(Face));
        }
        total += count[p];
    }
    mesh.faces.resize(static_cast<size_t>(total));
}

int64_t live_faces(const WorkMesh& mesh) {
    int64_t n = 0;
    for (const Face& f : mesh.faces) n += f[0] >= 0;
    return n;
}

void release_for_output(WorkMesh& mesh) {
    Buffer<Quadric>().swap(mesh.quadric);
    Buffer<uint8_t>().swap(mesh.flags);
    Buffer<int32_t>().swap(mesh.owner);
    Buffer<int32_t>().swap(mesh.local);
}

// The kept vertices (those a live triangle uses) in slot order, scaled back
// to the input's units (exact: a power of two), and the live triangles.
void write_output(const Workers& workers, const WorkMesh& mesh, RegionOutput& output) {
    output.vertices.clear();
    output.faces.clear();
    std::vector<int32_t> index(mesh.position.size(), 0);
    for_pieces(workers, static_cast<int64_t>(mesh.faces.size()), [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const Face& f = mesh.faces[static_cast<size_t>(i)];
            if (f[0] < 0) continue;
            for (int32_t v : f) __atomic_store_n(&index[static_cast<size_t>(v)], 1, __ATOMIC_RELAXED);
        }
    });
    int32_t kept = 0;
    for (int32_t& x : index) x = x != 0 ? kept++ : -1;
    const int64_t live = live_faces(mesh);
    output.vertices.resize(3 * static_cast<size_t>(kept));
    output.faces.resize(3 * static_cast<size_t>(live));
    const PowerOfTwo scale(mesh.scale_exponent);
    for (size_t v = 0; v < index.size(); ++v) {
        if (index[v] < 0) continue;
        double* out = output.vertices.data() + 3 * static_cast<size_t>(index[v]);
        out[0] = scale(mesh.position[v].x);
        out[1] = scale(mesh.position[v].y);
        out[2] = scale(mesh.position[v].z);
    }
    size_t out = 0;
    for (const Face& f : mesh.faces) {
        if (f[0] < 0) continue;
        for (int32_t v : f) output.faces[out++] = index[static_cast<size_t>(v)];
    }
}


// Triangles each region is to remove in a tail round: the cheapest bids of
// all regions taken in order of cost (a region's bids only as a prefix,
// priced by the most expensive so far) until the excess is removed; the
// last may pass it by one triangle, never more.
std::vector<int64_t> choose_bids(const std::vector<std::vector<Bid>>& bids, int64_t excess) {
    struct Offer {
        double cost;
        int32_t region;
        int32_t index;
    };
    std::vector<Offer> offers;
    for (size_t r = 0; r < bids.size(); ++r) {
        double highest = 0.0;
        for (size_t j = 0; j < bids[r].size(); ++j) {
            highest = std::max(highest, bids[r][j].cost);
            offers.push_back({highest, static_cast<int32_t>(r), static_cast<int32_t>(j)});
        }
    }
    std::sort(offers.begin(), offers.end(), [](const Offer& x, const Offer& y) {
        if (x.cost != y.cost) return x.cost < y.cost;
        if (x.region != y.region) return x.region < y.region;
        return x.index < y.index;
    });
    std::vector<int64_t> take(bids.size(), 0);
    std::vector<int32_t> next(bids.size(), 0);  // a region's next bid; -1 once closed
    int64_t total = 0;
    for (const Offer& o : offers) {
        if (total >= excess) break;
        const size_t r = static_cast<size_t>(o.region);
        if (next[r] != o.index) continue;
        const int64_t more = bids[r][static_cast<size_t>(o.index)].removed - take[r];
        if (total + more > excess + 1) {
            next[r] = -1;
            continue;
        }
        take[r] += more;
        total += more;
        ++next[r];
    }
    return take;
}

}  // namespace

}  // namespace regions

RegionStatus simplify_regions(const double* positions, int64_t vertex_count, const int32_t* faces,
                              int64_t face_count, const RegionOptions& options, RegionOutput& output,
                              RegionReport& report) {
    report = RegionReport{};
    output.vertices.clear();
    output.faces.clear();
    if (vertex_count < 0 || face_count < 0 || vertex_count > kMaxVertices || face_count > kMaxTriangles ||
        (vertex_count > 0 && positions == nullptr) || (face_count > 0 && faces == nullptr)) {
        return RegionStatus::invalid_input;
    }
    using namespace regions;
    using regions::Workers;  // the region order's pool, not the engine's loop settings
    WorkMesh mesh;
    bool built = false;
    RegionStatus status = RegionStatus::ok;
    try {
        // A mesh that is one region in every round runs on one thread: its
        // rounds are one task, and waking workers for the setup's few pieces
        // costs more than they save (the result is the same either way).
        const bool one_region = face_count < kRegionBudget + kRegionBudget / 2;
        const Workers workers(one_region && options.corners == nullptr ? 1 : options.threads);
        // Any bad corner or non-finite position, found by fixed pieces.
        {
            const int64_t pieces = std::max(piece_count(3 * vertex_count), piece_count(3 * face_count));
            std::vector<uint8_t> bad(static_cast<size_t>(pieces) + 1, 0);
            for_pieces(workers, 3 * vertex_count, [&](int64_t begin, int64_t end) {
                uint8_t b = 0;
                for (int64_t i = begin; i < end; ++i) b |= !std::isfinite(positions[i]);
                bad[static_cast<size_t>(piece_index(3 * vertex_count, begin))] |= b;
            });
            if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return RegionStatus::invalid_input;
            for_pieces(workers, 3 * face_count, [&](int64_t begin, int64_t end) {
                uint8_t b = 0;
                for (int64_t i = begin; i < end; ++i) b |= faces[i] < 0 || faces[i] >= vertex_count;
                bad[static_cast<size_t>(piece_index(3 * face_count, begin))] |= b;
            });
            if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return RegionStatus::invalid_input;
        }
        if (options.corners != nullptr) {
            return simplify_with_corners(positions, vertex_count, faces, face_count, options, workers, output, report);
        }

        {
            Buffer<int32_t> welded;
            int64_t& peak = report.working_bytes;
            if (options.weld) {
                report.welded = weld_corners(positions, vertex_count, faces, face_count, workers, welded, peak);
            }
            report.degenerate_dropped = build_work_mesh(positions, vertex_count, welded.empty() ? faces : welded.data(),
                                                        face_count, options, workers, mesh, peak, &welded);
        }
        built = true;
        mesh.local.resize(mesh.position.size());
        for_pieces(workers, static_cast<int64_t>(mesh.local.size()), [&](int64_t begin, int64_t end) {
            std::fill(mesh.local.begin() + begin, mesh.local.begin() + end, -1);
        });
        const int64_t target = std::max<int64_t>(0, options.target_triangles);
        int64_t live = static_cast<int64_t>(mesh.faces.size());
        ScratchPool pool;
        std::vector<RegionTask> tasks;
        std::vector<RegionResult> results;
        std::vector<std::vector<Bid>> bids;
        double gain = kFirstGain;
        int32_t idle_rounds = 0;
        report.working_bytes = std::max(report.working_bytes, mesh_bytes(mesh));

        for (int32_t round = 0; live > target; ++round) {
            if (round >= kMaxRounds || idle_rounds >= 2) {
                report.shortfall = ShortfallReason::guards;
                break;
            }
            if (options.should_stop != nullptr && options.should_stop(options.stop_context) != 0) {
                status = RegionStatus::stopped;
                break;
            }
            const int64_t excess = live - target;
            cut_regions(live, round, tasks);
            claim_vertices(workers, mesh, tasks);
            const int64_t regions = static_cast<int64_t>(tasks.size());
            // Near the target, a tail round: every region first tries its
            // cheapest collapses without keeping them, then the cheapest of
            // all those bids are made for real, so that the last triangles
            // go where they cost least in the whole mesh.
            const bool tail = (excess <= live / kTailShare && regions > 1) || idle_rounds > 0;
            int64_t removed = 0;
            results.assign(tasks.size(), RegionResult{});
            auto run_one = [&](int32_t r) {
                RegionScratch* scratch = pool.take();
                struct Give {
                    ScratchPool& pool;
                    RegionScratch* s;
                    ~Give() { pool.give(s); }
                } give{pool, scratch};
                results[static_cast<size_t>(r)] = simplify_region(tasks[static_cast<size_t>(r)], options, mesh, *scratch);
            };
            // All regions whose cap is positive, in batches; false if stopped.
            auto run_all = [&]() {
                std::vector<int32_t> busy;
                for (int32_t r = 0; r < regions; ++r) {
                    if (tasks[static_cast<size_t>(r)].cap > 0) busy.push_back(r);
                }
                const size_t running = std::max<size_t>(1, std::min<size_t>(busy.size(), static_cast<size_t>(workers.threads())));
                pool.keep(running);
                pool.prepare(running, largest_region(live), mesh);
                for (size_t first = 0; first < busy.size(); first += kBatchRegions) {
                    if (first > 0 && options.should_stop != nullptr && options.should_stop(options.stop_context) != 0) {
                        return false;
                    }
                    const size_t count = std::min<size_t>(kBatchRegions, busy.size() - first);
                    workers.run(static_cast<int32_t>(count), [&](int32_t k) { run_one(busy[first + static_cast<size_t>(k)]); });
                }
                return true;
            };
            bool stopped = false;
            if (tail) {
                bids.resize(tasks.size());
                for (RegionTask& t : tasks) {
                    // A trial may bid for a few times its share of the excess.
                    const int64_t share = static_cast<int64_t>((static_cast<__int128>(excess) * (t.end - t.begin)) / live);
                    t.cap = std::min(excess + 1, 4 * share + 16);
                    t.threshold = kInfinity;
                    t.bids = &bids[static_cast<size_t>(t.id)];
                    t.bids->clear();
                }
                stopped = !run_all();
                if (!stopped) {
                    const std::vector<int64_t> take = choose_bids(bids, excess);
                    results.assign(tasks.size(), RegionResult{});
                    for (RegionTask& t : tasks) {
                        t.cap = take[static_cast<size_t>(t.id)];
                        t.bids = nullptr;
                    }
                    stopped = !run_all();
                }
                for (const RegionResult& r : results) removed += r.removed;
            } else {
                // A round removes at most a share of the live triangles, so
                // that one threshold stays meaningful for the whole round.
                // One region holds the whole mesh: nothing is frozen, and
                // one greedy pass to the target is the plain greedy order.
                const bool whole = regions == 1;
                const int64_t wanted = std::min(static_cast<int64_t>(std::ceil(kRoundShare * excess)),
                                                static_cast<int64_t>(kRoundLimit * live));
                const double threshold = whole ? kInfinity : pick_threshold(workers, mesh, wanted, gain);
                for (RegionTask& t : tasks) {
                    // Shares of the excess by triangle count, rounded down:
                    // together never more than the excess. A cap, never a quota.
                    // The whole mesh may pass the target by one triangle, as a
                    // tail round may: else an excess of one leaves only border
                    // collapses, and a last interior one takes two more rounds.
                    t.cap = whole ? excess + 1
                                  : static_cast<int64_t>((static_cast<__int128>(excess) * (t.end - t.begin)) / live);
                    t.threshold = threshold;
                    t.bids = nullptr;
                }
                stopped = !run_all();
                for (const RegionResult& r : results) removed += r.removed;
                if (!whole) {
                    const double achieved = static_cast<double>(std::max<int64_t>(removed, 1));
                    gain *= std::min(4.0, std::max(0.5, static_cast<double>(wanted) / achieved));
                    gain = std::min(64.0, std::max(1.0 / 16, gain));
                }
            }
            for (const RegionResult& r : results) {
                report.collapses += r.collapses;
                report.max_quadric_error = std::max(report.max_quadric_error, r.max_error);
            }
            report.rounds = round + 1;
            live -= removed;
            idle_rounds = removed == 0 ? idle_rounds + 1 : 0;
            report.working_bytes = std::max(report.working_bytes, mesh_bytes(mesh) + pool.bytes());
            compact_faces(workers, mesh);
            if (stopped) {
                status = RegionStatus::stopped;
                break;
            }
        }
        report.target_reached = live <= target;
        if (report.target_reached) report.shortfall = ShortfallReason::none;
        // Quadric errors were taken at the working scale: area times squared
        // distance, four powers of the scale.
        report.max_quadric_error = std::ldexp(report.max_quadric_error, 4 * mesh.scale_exponent);
        // The output needs the positions and the triangles alone: the rest
        // goes before it is made, so that it adds to no peak of the rounds.
        pool.keep(0);
        release_for_output(mesh);
        write_output(workers, mesh, output);
    } catch (const std::bad_alloc&) {
        status = RegionStatus::out_of_memory;
        try {
            if (built) {
                const Workers one(1);
                release_for_output(mesh);
                write_output(one, mesh, output);
            }
        } catch (const std::bad_alloc&) {
            output.vertices.clear();
            output.faces.clear();
            output.vertices.shrink_to_fit();
            output.faces.shrink_to_fit();
        }
    }
    return status;
}

}  // namespace decimora
