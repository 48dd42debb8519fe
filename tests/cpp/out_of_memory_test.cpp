// A run that cannot allocate stops cleanly: it reports the failure and still
// leaves a valid packed mesh, never a half-applied collapse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "parallel.h"
#include "regions.h"
#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

namespace {

// Number of allocations still allowed before one fails; negative: no limit.
std::atomic<long> allocations_left{-1};

struct AllocationLimit {
    explicit AllocationLimit(long n) { allocations_left = n; }
    ~AllocationLimit() { allocations_left = -1; }
};

}  // namespace

// Replaces the global allocator of this test program only.
void* operator new(std::size_t size) {
    long left = allocations_left.load();
    if (left == 0) throw std::bad_alloc();
    if (left > 0) allocations_left = left - 1;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into a new-expression's caller, GCC pairs the
// free() with that operator new and warns of a mismatch (-Wmismatched-new-delete)
// that is none, since this operator new takes its memory from malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

RunStatus run_to(int32_t target, int32_t threads = 1) {
    SimplifyOptions options;
    options.threads = threads;
    options.target_count = target;
    options.verbose = false;
    return run_simplification(mesh_store, options);
}

// Every triangle's normal is the one of its final shape.
bool normals_match_shape() {
    for (const MeshTriangle& t : mesh_store.triangles) {
        const Vector3& p0 = mesh_store.vertices[t.corners[0]].position;
        const Vector3& p1 = mesh_store.vertices[t.corners[1]].position;
        const Vector3& p2 = mesh_store.vertices[t.corners[2]].position;
        const Vector3 n = normalise(cross(p1 - p0, p2 - p0));
        if (!(same_bits(n.x, t.normal.x) && same_bits(n.y, t.normal.y) && same_bits(n.z, t.normal.z))) return false;
    }
    return true;
}

void load_with_empty_references() {
    load(torus(24, 16, 0.05));
    ReferenceArray().swap(mesh_store.refs);  // the first refresh must allocate
}

}  // namespace

TEST(OutOfMemory, FailureAtTheFirstAllocationLeavesTheMeshWhole) {
    load_with_empty_references();
    const std::vector<FaceRow> faces = collect_faces(mesh_store);
    RunStatus status;
    {
        AllocationLimit limit(0);
        status = run_to(100);
    }
    EXPECT_EQ(status, RunStatus::out_of_memory);
    EXPECT_EQ(collect_faces(mesh_store), faces);
    EXPECT_TRUE(normals_match_shape());
}

// At one thread, and at four with every loop split into pieces, so that
// allocations fail in workers too (and in starting them).
class OutOfMemoryAt : public testing::TestWithParam<int32_t> {};

TEST_P(OutOfMemoryAt, FailureAtAnyAllocationStopsWithAValidPackedMesh) {
    const int32_t threads = GetParam();
    const int64_t bound = mesh_store.workers.min_items;
    mesh_store.workers.min_items = threads > 1 ? 16 : kMinParallelItems;
    load_with_empty_references();
    run_to(100, threads);
    const std::vector<FaceRow> full_run = collect_faces(mesh_store);

    int failures = 0;
    bool finished = false;
    for (long n = 0; n < 400 && !finished; ++n) {
        load_with_empty_references();
        RunStatus status;
        {
            AllocationLimit limit(n);
            status = run_to(100, threads);
        }
        EXPECT_TRUE(store_is_packed()) << "failing allocation " << n;
        EXPECT_TRUE(normals_match_shape()) << "failing allocation " << n;
        if (status == RunStatus::out_of_memory) {
            ++failures;
            EXPECT_GT(mesh_store.triangles.size(), 100u);
        } else {
            finished = true;
            EXPECT_EQ(collect_faces(mesh_store), full_run);  // enough memory: the same result
        }
    }
    mesh_store.workers.min_items = bound;
    EXPECT_GT(failures, 2);
    EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(Threads, OutOfMemoryAt, testing::Values(1, 4));

// The region order under the same failing allocator: every failure is
// reported, and what it hands back is still a whole mesh.
TEST(RegionOrderOutOfMemory, EveryFailingAllocationLeavesAMesh) {
    const Mesh m = torus(240, 160, 0.01);  // several regions
    std::vector<double> positions;
    std::vector<int32_t> faces;
    for (const VertexRow& v : m.vertices) positions.insert(positions.end(), v.begin(), v.end());
    for (const FaceRow& f : m.faces) faces.insert(faces.end(), f.begin(), f.end());
    for (int32_t threads : {1, 4}) {
    RegionOptions options;
    options.target_triangles = 2000;
    options.threads = threads;
    auto run = [&](RegionOutput& out, RegionReport& report) {
        return simplify_regions(positions.data(), static_cast<int64_t>(m.vertices.size()), faces.data(),
                                static_cast<int64_t>(m.faces.size()), options, out, report);
    };
    RegionOutput full;
    RegionReport report;
    ASSERT_EQ(run(full, report), RegionStatus::ok);

    int failures = 0;
    bool finished = false;
    for (long n = 0; n < 2000 && !finished; n += 7) {
        RegionOutput out;
        RegionStatus status;
        {
            AllocationLimit limit(n);
            status = run(out, report);
        }
        const size_t nv = out.vertices.size() / 3;
        EXPECT_EQ(out.faces.size() % 3, 0u);
        EXPECT_TRUE(std::all_of(out.faces.begin(), out.faces.end(),
                                [&](int32_t c) { return c >= 0 && static_cast<size_t>(c) < nv; }))
            << "failing allocation " << n;
        if (status == RegionStatus::out_of_memory) {
            ++failures;
            EXPECT_TRUE(out.faces.empty() || out.faces.size() / 3 > 2000u) << "failing allocation " << n;
        } else {
            finished = true;
            EXPECT_EQ(status, RegionStatus::ok);
            EXPECT_EQ(out.faces, full.faces);  // enough memory: the same result
            EXPECT_EQ(out.vertices, full.vertices);
        }
    }
    EXPECT_GT(failures, 10) << threads;
    EXPECT_TRUE(finished) << threads;
    }
}
