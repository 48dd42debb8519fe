// The tool's own collapse order: greedy quadric edge collapse over regions
// fixed by the mesh, run on any number of threads with the same result.
//
// The mesh is cut into regions of consecutive triangles in the Morton order
// of their centres. Every round each region is simplified on a local copy,
// cheapest edge first, below a cost threshold shared by the whole mesh;
// vertices that touch another region are frozen for the round, and the next
// round cuts the (smaller) mesh at other places. Near the target the
// regions bid their cheapest collapses and the cheapest bids of the whole
// mesh are made, which settles the exact count. Regions depend only on the
// mesh and the round, never on the thread count, and each writes only what
// it owns, so the output is the same bits at every thread count and on
// every run.
//
// Plain C++17; self-contained apart from the value types of engine.h and
// the worker pool (through region_pool.h).
#pragma once

#include <cstdint>
#include <vector>

namespace decimora {

// Per-corner attributes for a run (all pointers borrowed for the call).
// With them the caller's vertex indices are the topology (no weld by
// position: vertices of different parts stay apart), every corner names a
// wedge of channel values, and the collapse cost adds the attribute
// quadric of attributes.h; seams and material borders are kept.
struct RegionCorners {
    const int32_t* corner_wedges = nullptr;   // 3 per triangle, in [0, wedge_count)
    int64_t wedge_count = 0;
    const double* wedge_values = nullptr;     // channels per wedge, finite
    int32_t channels = 0;                     // in [0, kMaxAttributeChannels]
    const double* weights = nullptr;          // per channel, finite, >= 0; times the bounding-box diagonal
    const int32_t* face_material = nullptr;   // one per triangle, or null (one material)
};

struct RegionOptions {
    int64_t target_triangles = 0;  // stop once at most this many triangles are left
    bool preserve_border = true;   // open-border vertices stay where they are
    // With preserve_border: a border vertex may still go, by a collapse
    // along its border edge onto the neighbour there, which keeps its place;
    // priced with the border-plane quadrics, so straight runs go first and
    // corners stay. Every kept border vertex keeps its input position.
    bool slide_border = false;
    bool keep_manifold = true;     // refuse collapses that break the link condition
    // Vertices at the same position (every coordinate bit equal) are one
    // vertex: a seam that only splits attributes is not an open border.
    bool weld = true;
    // 0: DECIMORA_THREADS, else the CPUs this process may use. Without
    // corners, a mesh small enough to be one region runs on one thread.
    int32_t threads = 0;
    // Weight of the border-plane quadrics that hold a free border in place
    // (preserve_border false) and price a sliding one; relative to the
    // area-weighted face quadrics.
    double border_weight = 10.0;
    // Polled on the calling thread between batches of regions and between
    // rounds; a nonzero answer ends the run with the mesh simplified so far.
    int (*should_stop)(void* context) = nullptr;
    void* stop_context = nullptr;
    const RegionCorners* corners = nullptr;  // null: positions only
    // Called at most once, on the calling thread, once the run reads
    // neither `positions` nor `faces` again (within the setup, before the
    // rounds), so that a caller holding converted copies may free them.
    void (*input_spent)(void* context) = nullptr;
    void* input_context = nullptr;
};

enum class RegionStatus : int32_t {
    ok = 0,
    out_of_memory = 1,  // ended early; the output holds the mesh as it was then (may be empty)
    stopped = 2,        // should_stop asked to stop; the output holds the mesh so far
    invalid_input = 3,  // a corner outside the vertex array, a non-finite position, or too large
};

// Why the target was not reached (target_reached false, status ok).
enum class ShortfallReason : int32_t {
    none = 0,
    guards = 1,  // no collapse left passes the fold veto, the manifold guard and the border locks
};

struct RegionReport {
    int32_t rounds = 0;                 // rounds run, tail rounds included
    int64_t collapses = 0;              // edges collapsed
    // Largest quadric error of an accepted collapse: area-weighted squared
    // distance, in the input's units to the fourth power (0 with no collapse).
    double max_quadric_error = 0.0;
    bool target_reached = false;
    ShortfallReason shortfall = ShortfallReason::none;
    int64_t degenerate_dropped = 0;     // input triangles with a repeated corner (after welding), left out
    int64_t welded = 0;                 // vertices merged into another at the same position
    // Largest working storage held at once: the setup's arrays, then the
    // working mesh with the regions' scratch (an estimate from capacities;
    // excludes the input and the output).
    int64_t working_bytes = 0;
};

struct RegionOutput {
    std::vector<double> vertices;  // x, y, z per kept vertex
    std::vector<int32_t> faces;    // three corners per kept triangle, indices into vertices
    // With corners only: per kept corner its wedge, channels per kept wedge,
    // and each kept triangle's material (empty without one).
    std::vector<int32_t> corner_wedges;
    std::vector<double> wedge_values;
    std::vector<int32_t> face_material;
};

// Simplifies the mesh of vertex_count positions (x, y, z each) and
// face_count triangles (three vertex indices each). The output is in the
// order's spatial order, not the input's: triangles by the Morton code of
// their centres, vertices by first use. Vertices no triangle uses are
// dropped; kept ones keep their input position bits unless a collapse
// moved them. With options.corners the run keeps the caller's vertices (no
// weld) and attributes (region_attributes.cpp): regions of the spatial
// order on the workers, then one queue over the whole mesh, the result the
// same at any thread count; triangles kept in input order, vertices and
// wedges numbered by first use; invalid_input then also covers a bad corner
// table (a wedge out of range, a non-finite value or weight). Only one run
// at a time per process (the worker pool's thread count is process-wide).
// Never throws.
RegionStatus simplify_regions(const double* positions, int64_t vertex_count, const int32_t* faces,
                              int64_t face_count, const RegionOptions& options, RegionOutput& output,
                              RegionReport& report);

}  // namespace decimora
