// The greedy order's run with per-corner attributes (RegionOptions::corners).
#pragma once

#include "region_internal.h"

namespace decimora {
namespace regions {

// simplify_regions with options.corners set, on input whose corners and
// positions simplify_regions has checked. Kept triangles keep the input's
// order; vertices and wedges are numbered by first use. Regions run on
// `workers`; the result is the same at any thread count. Never throws.
RegionStatus simplify_with_corners(const double* positions, int64_t vertex_count, const int32_t* faces,
                                   int64_t face_count, const RegionOptions& options, const Workers& workers,
                                   RegionOutput& output, RegionReport& report);

}  // namespace regions
}  // namespace decimora
