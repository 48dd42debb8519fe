// A C entry to the region order for the benchmark scripts (ctypes), so that
// they can time it on the same arrays as the peers in one process.
#include <cstring>

#include "regions.h"

// The caller owns every output buffer and must size it before the call, as the result's size is
// known only afterwards: out_positions and out_faces need room for the whole result, report_out
// for six doubles.
extern "C" __attribute__((visibility("default"))) int decimora_regions_simplify(
    const double* positions, int64_t vertex_count, const int32_t* faces, int64_t face_count, int64_t target,
    int32_t threads, int32_t preserve_border, int32_t keep_manifold, double* out_positions, int64_t* out_vertex_count,
    int32_t* out_faces, int64_t* out_face_count, double* report_out) {
    decimora::RegionOptions options;
    options.target_triangles = target;
    options.threads = threads;
    options.preserve_border = preserve_border != 0;
    options.keep_manifold = keep_manifold != 0;
    decimora::RegionOutput output;
    decimora::RegionReport report;
    const decimora::RegionStatus status =
        decimora::simplify_regions(positions, vertex_count, faces, face_count, options, output, report);
    // Both output vectors are flat, three items to a row: 12 doubles are copied as 96 bytes and
    // counted as 4 vertices.
    std::memcpy(out_positions, output.vertices.data(), output.vertices.size() * sizeof(double));
    std::memcpy(out_faces, output.faces.data(), output.faces.size() * sizeof(int32_t));
    *out_vertex_count = static_cast<int64_t>(output.vertices.size() / 3);
    *out_face_count = static_cast<int64_t>(output.faces.size() / 3);
    // One array of doubles carries the whole report, so the flag becomes 0 or 1 and the shortfall
    // enum its integer value.
    report_out[0] = report.rounds;
    report_out[1] = static_cast<double>(report.collapses);
    report_out[2] = report.max_quadric_error;
    report_out[3] = report.target_reached ? 1 : 0;
    report_out[4] = static_cast<double>(report.working_bytes);
    report_out[5] = static_cast<double>(static_cast<int32_t>(report.shortfall));
    // The outputs above are written whatever the status, so the caller must check it before using
    // them.
    return static_cast<int>(status);
}
