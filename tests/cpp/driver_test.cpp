// The simplification run: stopping rules, progress lines, lossless passes,
// border policies and repeated runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

// The run's defaults, but quiet.
struct Params : SimplifyOptions {
    Params() { verbose = false; }
};

// Works on the shared mesh_store, so a test loads a mesh first and reads the result from the same
// store afterwards.
RunStatus run(const Params& p) { return run_simplification(mesh_store, p); }

// Collects what the run writes to stdout, split at newlines. The run's status is dropped, and the
// simplified mesh stays in mesh_store for further checks.
std::vector<std::string> run_lines(const Params& p) {
    testing::internal::CaptureStdout();
    run(p);
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

// Rebuilds a progress line as text. %g keeps six significant digits, so thresholds that differ
// only beyond those compare equal.
std::string progress_line(int iteration, int triangles, double threshold) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "iteration %d - triangles %d threshold %g", iteration, triangles, threshold);
    return buf;
}

Params with_target(int32_t target) {
    Params p;
    p.target_count = target;
    return p;
}

// Exact bit image of the packed result, with the length of the reference
// array, which tells when the run last refreshed.
std::string store_bits() {
    // The reference count goes in front, so two runs with equal geometry still differ if their
    // reference arrays ended at different lengths. Quadrics and border flags are not part of the
    // image.
    std::string bits = std::to_string(mesh_store.refs.size()) + ":";
    for (const MeshVertex& v : mesh_store.vertices) bits.append(reinterpret_cast<const char*>(&v.position), sizeof v.position);
    for (const MeshTriangle& t : mesh_store.triangles) {
        bits.append(reinterpret_cast<const char*>(t.corners), sizeof t.corners);
        bits.append(reinterpret_cast<const char*>(&t.normal), sizeof t.normal);
    }
    return bits;
}

// Compares with == and no tolerance, so it finds a vertex only if its coordinates were never moved
// or rounded.
bool has_vertex_at(double x, double y, double z) {
    for (const MeshVertex& v : mesh_store.vertices) {
        if (v.position.x == x && v.position.y == y && v.position.z == z) return true;
    }
    return false;
}

}  // namespace

struct NoPassCase {
    // Becomes part of the test's name, so it must be unique within the suite and made of letters,
    // digits and underscores.
    const char* name;
    int32_t target_count;
    int32_t max_iterations;
};

class RunWithoutPasses : public testing::TestWithParam<NoPassCase> {};

TEST_P(RunWithoutPasses, OnlyPacksAndPrintsNothing) {
    // Two triangles plus an unused vertex.
    load({{{0, 0, 0}, {1, 0, 0}, {9, 9, 9}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 3}, {0, 3, 4}}});
    // Triangle 42 does not exist in this two-triangle mesh, and five entries do not match its six
    // corners, so the array would not survive a refresh unnoticed.
    mesh_store.refs.assign(5, VertexRef{42, 1});
    Params p;
    p.target_count = GetParam().target_count;
    p.max_iterations = GetParam().max_iterations;
    // Printing is switched on so that the empty output shows that no pass ran, not merely that the
    // run was quiet.
    p.verbose = true;
    EXPECT_TRUE(run_lines(p).empty());
    EXPECT_EQ(mesh_store.triangles.size(), 2u);
    // Vertex 2 belongs to no triangle and is dropped, so the vertices after it move down by one: 3
    // becomes 2 and 4 becomes 3.
    EXPECT_EQ(mesh_store.vertices.size(), 4u);
    EXPECT_FALSE(has_vertex_at(9, 9, 9));
    EXPECT_EQ(mesh_store.triangles[0].corners[2], 2);  // old vertex 3 renumbered
    EXPECT_EQ(mesh_store.refs.size(), 5u);             // no refresh ran
    EXPECT_EQ(mesh_store.refs[0].triangle, 42);
}

// The first two cases start at or below their target (2 triangles against 2 and 50). The other two
// have target 0, so only the iteration limit keeps them from making a pass.
INSTANTIATE_TEST_SUITE_P(Limits, RunWithoutPasses,
                         testing::Values(NoPassCase{"at_target", 2, 100}, NoPassCase{"above_target", 50, 100},
                                         NoPassCase{"zero_iterations", 0, 0},
                                         NoPassCase{"negative_iterations", 0, -5}),
                         [](const testing::TestParamInfo<NoPassCase>& info) { return std::string(info.param.name); });

TEST(Run, ProgressLinesEveryFifthIterationStartingWithTheFirst) {
    load(grid(25, 20, 0.3));  // 1000 triangles
    Params p = with_target(10);
    p.verbose = true;
    // Iterations 0 to 15 run, and those divisible by five print: 0, 5, 10 and 15, hence four
    // lines.
    p.max_iterations = 16;
    const std::vector<std::string> lines = run_lines(p);
    ASSERT_EQ(lines.size(), 4u);
    // The threshold is (3 + iteration)^7 * 1e-9; at iteration 0 that is 2187 * 1e-9.
    EXPECT_EQ(lines[0], "iteration 0 - triangles 1000 threshold 2.187e-06");
    for (size_t k = 1; k < lines.size(); ++k) {
        int iteration = -1, triangles = -1;
        double threshold = 0;
        ASSERT_EQ(std::sscanf(lines[k].c_str(), "iteration %d - triangles %d threshold %lg", &iteration, &triangles,
                              &threshold),
                  3);
        EXPECT_EQ(iteration, static_cast<int>(5 * k));
        // The triangle count depends on the collapses made so far, so it is read back from the
        // line, while the threshold is computed afresh from the iteration.
        EXPECT_EQ(lines[k], progress_line(iteration, triangles, std::pow(3.0 + iteration, 7.0) * 1e-9));
    }
    // Iteration 5 gives 8^7 = 2097152, times 1e-9 is 0.002097152, which %g cuts to six digits.
    EXPECT_EQ(lines[1].substr(lines[1].find("threshold")), "threshold 0.00209715");
}

TEST(Run, QuietRunPrintsNothing) {
    load(grid(25, 20, 0.3));
    EXPECT_TRUE(run_lines(with_target(10)).empty());
}

TEST(Run, StopsAtTheFirstCountAtOrBelowTheTargetEvenIfBelowIt) {
    // A flat 500-triangle grid, where every interior collapse removes two
    // triangles, plus a lone triangle: 501 live.
    Mesh m = grid(10, 25);
    // Must be read before the insert below: it is the index the first appended vertex will get,
    // and the new face counts from it.
    const int32_t base = static_cast<int32_t>(m.vertices.size());
    m.vertices.insert(m.vertices.end(), {{50, 0, 0}, {51, 0, 0}, {50, 1, 0}});
    m.faces.push_back({base, base + 1, base + 2});
    load(m);
    EXPECT_EQ(run(with_target(500)), RunStatus::ok);
    // The count is odd and falls by two, so it steps from 501 to 499 and never equals 500. A
    // stopping rule that waited for equality would run on.
    EXPECT_EQ(mesh_store.triangles.size(), 499u);
    EXPECT_TRUE(store_is_packed());
}

TEST(Run, ReachesTheTargetOnAClosedMesh) {
    load(torus(24, 16, 0.02));  // 768 triangles
    run(with_target(300));
    EXPECT_LE(mesh_store.triangles.size(), 300u);
    // The last collapse starts from at least 301 triangles, so this bound lets it remove up to
    // three.
    EXPECT_GE(mesh_store.triangles.size(), 298u);
    EXPECT_TRUE(store_is_packed());
}

TEST(Run, LosslessPassesUseTheFixedThresholdAndReportTheStartCount) {
    load(grid(12, 10, 0.3));
    const int32_t t0 = static_cast<int32_t>(mesh_store.triangles.size());
    Params p = with_target(0);
    p.lossless = true;
    p.verbose = true;
    p.max_iterations = 11;
    const std::vector<std::string> lines = run_lines(p);
    // Eleven iterations, 0 to 10, print at 0, 5 and 10. Each line must show t0, the count at the
    // start of the run, and the same threshold of 0.001.
    EXPECT_EQ(lines, (std::vector<std::string>{progress_line(0, t0, 0.001), progress_line(5, t0, 0.001),
                                               progress_line(10, t0, 0.001)}));
    EXPECT_TRUE(store_is_packed());
}

TEST(Run, LosslessPassEndsAtTheFirstVisitedTriangleThatCollapsesNothing) {
    // Flat grid: every edge is free, but the first triangle has only border
    // edges, so each lossless pass stops right there.
    load(grid(6, 6));
    Params p = with_target(0);
    p.lossless = true;
    p.max_iterations = 3;
    run(p);
    // 6 * 6 * 2 = 72, the full grid: three passes in a row have stopped at the same first
    // triangle.
    EXPECT_EQ(mesh_store.triangles.size(), 72u);

    // With a free first triangle the pass goes on until a visit fails.
    load(grid(6, 6));
    // Erasing two triangles leaves 70, and the rotation then brings the one loaded at index 14 to
    // the front, so that the pass starts with a triangle that can collapse.
    mesh_store.triangles.erase(mesh_store.triangles.begin(), mesh_store.triangles.begin() + 2);
    std::rotate(mesh_store.triangles.begin(), mesh_store.triangles.begin() + 12, mesh_store.triangles.end());
    run(p);
    // The bound is 70, not 72, because the test itself took two triangles away.
    EXPECT_LT(mesh_store.triangles.size(), 70u);
    EXPECT_TRUE(store_is_packed());
}

TEST(Run, PreservedBorderKeepsEveryBorderVertexInPlace) {
    const Mesh m = grid(12, 12, 0.2);
    load(m);
    run(with_target(40));
    // A sheet that keeps its 48 border vertices needs at least 48 - 2 = 46 triangles, so the
    // target of 40 is out of reach and the check uses a looser bound.
    EXPECT_LT(mesh_store.triangles.size(), 100u);
    size_t on_ring = 0;
    for (const VertexRow& v : m.vertices) {
        const bool ring = v[0] == 0 || v[1] == 0 || v[0] == 12 || v[1] == 12;
        if (ring) {
            EXPECT_TRUE(has_vertex_at(v[0], v[1], v[2])) << v[0] << "," << v[1];
            ++on_ring;
        }
    }
    // Four sides of 12 edges make 48 ring vertices. The count proves that the exact comparisons
    // above did pick out the whole ring.
    EXPECT_EQ(on_ring, 48u);
}

TEST(Run, BorderPolicyDecidesWhetherBorderEdgesCollapse) {
    // Flat 2x2 grid: every edge touches the border, only the centre is interior.
    load(grid(2, 2));
    run(with_target(0));
    EXPECT_EQ(mesh_store.triangles.size(), 8u);  // preserved: nothing may move

    load(grid(2, 2));
    Params p = with_target(0);
    p.preserve_border = false;
    run(p);
    EXPECT_LT(mesh_store.triangles.size(), 8u);  // border-to-border edges collapse
    EXPECT_TRUE(has_vertex_at(1, 1, 0));         // the centre never merges with the border
    EXPECT_TRUE(store_is_packed());
}

TEST(Run, SecondRunContinuesFromThePackedResult) {
    load(torus(24, 16, 0.02));
    run(with_target(400));
    // This snapshot serves twice: to show that a run already at its target changes nothing, and as
    // the input of the fresh load further down.
    const std::vector<FaceRow> faces = collect_faces(mesh_store);
    const std::vector<VertexRow> vertices = collect_vertices(mesh_store);

    run(with_target(400));  // already there: unchanged
    EXPECT_EQ(collect_faces(mesh_store), faces);
    EXPECT_EQ(collect_vertices(mesh_store), vertices);

    run(with_target(150));
    // Taken before the reload overwrites the store.
    const std::string second = store_bits();
    EXPECT_LE(mesh_store.triangles.size(), 150u);
    EXPECT_TRUE(store_is_packed());

    // A closed mesh has no border flags to carry over, so a fresh load of the
    // first result gives the same second result, bit for bit.
    load_mesh(mesh_store, vertices, faces);
    run(with_target(150));
    EXPECT_TRUE(store_bits() == second);
}

struct RateCase {
    int32_t rate, same_as;
};

class UpdateRate : public testing::TestWithParam<RateCase> {};

// Both runs start from a fresh load of the same torus and differ only in the rate. The image
// includes the reference count, so the refresh timing is compared along with the geometry.
TEST_P(UpdateRate, RefreshesLikeItsEquivalentRate) {
    Params p = with_target(200);
    load(torus(24, 16, 0.05));
    p.update_rate = GetParam().same_as;
    run(p);
    const std::string expected = store_bits();
    load(torus(24, 16, 0.05));
    p.update_rate = GetParam().rate;
    run(p);
    EXPECT_TRUE(store_bits() == expected);
}

// A rate of 0 acts as 1, and a negative rate acts as its absolute value: -3 like 3, -1 like 1.
INSTANTIATE_TEST_SUITE_P(Rates, UpdateRate, testing::Values(RateCase{0, 1}, RateCase{-3, 3}, RateCase{-1, 1}));

TEST(Run, UpdateRateChangesWhenReferencesAreRebuilt) {
    // Guards the test above: the rates compared there are distinguishable.
    Params p = with_target(200);
    load(torus(24, 16, 0.05));
    p.update_rate = 1;
    run(p);
    const std::string every = store_bits();
    load(torus(24, 16, 0.05));
    p.update_rate = 4;
    run(p);
    EXPECT_FALSE(store_bits() == every);
}

TEST(Run, ThresholdOffsetWrapsAsA32BitSum) {
    load(grid(25, 20, 0.3));
    Params p = with_target(0);
    p.verbose = true;
    p.max_iterations = 6;
    // The offset is K + iteration: 2147483643 at iteration 0, and 2147483648 at iteration 5, one
    // more than an int32_t can hold.
    p.K = INT32_MAX - 4;
    const std::vector<std::string> lines = run_lines(p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], progress_line(0, 1000, std::pow(2147483643.0, 7.0) * 1e-9));
    // Iteration 5: INT32_MAX + 1 wraps to INT32_MIN.
    EXPECT_NE(lines[1].find(progress_line(5, 0, std::pow(-2147483648.0, 7.0) * 1e-9).substr(26)), std::string::npos);
}

TEST(Run, NaNThresholdCollapsesNothing) {
    load(grid(5, 5));
    Params p = with_target(0);
    // Comparisons with NaN are false, so no cost can count as below the threshold. Rewriting the
    // engine's check as "skip if the cost is greater" would turn this round and let edges through.
    p.alpha = std::nan("");
    run(p);
    EXPECT_EQ(mesh_store.triangles.size(), 50u);
}

TEST(Run, NormalsAfterARunBelongToTheFinalShape) {
    load(torus(24, 16, 0.05));
    run(with_target(200));
    for (const MeshTriangle& t : mesh_store.triangles) {
        const Vector3& p0 = mesh_store.vertices[t.corners[0]].position;
        const Vector3& p1 = mesh_store.vertices[t.corners[1]].position;
        const Vector3& p2 = mesh_store.vertices[t.corners[2]].position;
        // Equality down to the bit needs the same order of operations as in the engine: both edges
        // taken from corner 0, then the cross product, then normalise.
        const Vector3 n = normalise(cross(p1 - p0, p2 - p0));
        EXPECT_TRUE(same_bits(t.normal.x, n.x) && same_bits(t.normal.y, n.y) && same_bits(t.normal.z, n.z));
    }
}

TEST(Run, LosslessRunPastItsFixpointOnlyPrintsTheRemainingLines) {
    Params p = with_target(0);
    p.lossless = true;
    p.verbose = true;
    p.max_iterations = 40;
    load(grid(12, 10, 0.3));
    const std::vector<std::string> short_lines = run_lines(p);
    const std::string short_bits = store_bits();

    p.max_iterations = 4000;
    load(grid(12, 10, 0.3));
    RunReport report;
    testing::internal::CaptureStdout();
    // Called directly because run_lines does not hand out the report.
    run_simplification(mesh_store, p, &report);
    std::istringstream out(testing::internal::GetCapturedStdout());
    std::vector<std::string> long_lines;
    for (std::string line; std::getline(out, line);) long_lines.push_back(line);

    // Fewer than 40 passes were made, so the short run had reached the fixpoint too, which is why
    // both runs must end with the same bits.
    EXPECT_LT(report.passes, 40);
    EXPECT_EQ(store_bits(), short_bits);
    // Every fifth of 4000 iterations prints, so there are 800 lines and the last is for iteration
    // 3995. Its count of 240 is the grid's size at the start, 12 * 10 * 2.
    ASSERT_EQ(long_lines.size(), 800u);
    EXPECT_TRUE(std::equal(short_lines.begin(), short_lines.end(), long_lines.begin()));
    EXPECT_EQ(long_lines.back(), progress_line(3995, 240, 0.001));
}

TEST(Run, StopRequestEndsTheRunWithAPackedPartialResult) {
    load(torus(60, 40, 0.01));
    const size_t t0 = mesh_store.triangles.size();
    Params p = with_target(10);
    // Asked to stop at the first poll after some collapse.
    p.should_stop = [](void*) {
        // Reads the store while the run is still working on it: a set removed flag means that a
        // collapse has happened and packing has not yet dropped the triangle.
        for (const MeshTriangle& t : mesh_store.triangles)
            if (t.removed) return true;
        return false;
    };
    RunReport report;
    EXPECT_EQ(run_simplification(mesh_store, p, &report), RunStatus::interrupted);
    EXPECT_TRUE(store_is_packed());
    EXPECT_GT(report.collapses, 0);
    EXPECT_LT(mesh_store.triangles.size(), t0);
    // Still above the target, so it was the request that ended the run.
    EXPECT_GT(mesh_store.triangles.size(), 10u);
}

TEST(Run, StopRequestDuringTheFirstRefreshPacksTheLoadedMesh) {
    const Mesh m = torus(24, 16, 0.05);
    for (int stop_at = 1; stop_at <= 4; ++stop_at) {
        load(m);
        int polls = 0;
        Params p = with_target(10);
        // Answers true at exactly one poll: with stop_at 3 the counter goes 2, 1, 0 and the third
        // poll asks to stop. Later polls would see negative values and answer false, so the run
        // has to act on that single answer.
        p.should_stop = [](void* context) { return --*static_cast<int*>(context) == 0; };
        p.stop_context = &(polls = stop_at);
        EXPECT_EQ(run_simplification(mesh_store, p), RunStatus::interrupted) << stop_at;
        // No collapse has happened yet, so all 24 * 16 * 2 = 768 triangles must still be there.
        EXPECT_EQ(mesh_store.triangles.size(), m.faces.size()) << stop_at;
        EXPECT_TRUE(store_is_packed()) << stop_at;
    }
}
