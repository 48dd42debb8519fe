// Bit-exact results of whole runs. The engine's output is fixed by its
// evaluation orders, so any change of layout or traversal that alters one
// bit of a position, a corner or a normal shows up here as a changed digest.
// The digests were taken from the engine before its records were reshaped
// for speed; a deliberate change of results must replace them knowingly.
#include <gtest/gtest.h>

#include <cstdio>

#include "parallel.h"
#include "test_meshes.h"

namespace {

using namespace decimora;
using namespace decimora_test;

// FNV-1a over the bytes of the packed result: every position, then every
// triangle's corners and normal, in store order.
uint64_t result_digest() {
    Digest h;
    for (const MeshVertex& v : mesh_store.vertices) h.mix(&v.position, sizeof v.position);
    for (const MeshTriangle& t : mesh_store.triangles) {
        h.mix(t.corners, sizeof t.corners);
        h.mix(&t.normal, sizeof t.normal);
    }
    // The digests were recorded with 72 zero bytes a triangle after the
    // geometry, where per-triangle texture slots once were; they are mixed
    // still, so that the recorded values stand.
    const unsigned char zeros[72] = {};
    for (size_t i = 0; i < mesh_store.triangles.size(); ++i) h.mix(zeros, sizeof zeros);
    return h.value;
}

struct GoldenCase {
    const char* name;
    Mesh (*make)();
    int32_t target_count;
    bool lossless;
    bool preserve_border;
    bool second_run;  // simplify the packed result once more, to half its size
    uint64_t digest;
    size_t triangles;
    int32_t passes = 100;  // max_iterations
};

Mesh noisy_torus() { return torus(60, 40, 0.01); }
Mesh noisy_grid() { return grid(48, 40, 0.05); }
Mesh open_fan() { return fan(3000, false, 0.01); }
Mesh closed_fan() { return fan(3000, true, 0.01); }
Mesh flat_fan() { return fan(3000, false); }

void simplify(int32_t target, bool lossless, bool preserve_border, int32_t threads, int32_t passes = 100) {
    SimplifyOptions options;
    options.max_iterations = passes;
    options.threads = threads;
    options.target_count = target;
    options.verbose = false;
    options.lossless = lossless;
    options.preserve_border = preserve_border;
    ASSERT_EQ(run_simplification(mesh_store, options), RunStatus::ok);
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Parallel loops from `items` items on, while it lives.
struct ParallelFrom {
    explicit ParallelFrom(int64_t items) : previous(mesh_store.workers.min_items) {
        mesh_store.workers.min_items = items;
    }
    ~ParallelFrom() { mesh_store.workers.min_items = previous; }
    int64_t previous;
};

// A golden case at a thread count (0: every CPU this process may use). The
// parallel loops start at a few items here, so that these small meshes run
// through the same pieces, prefix sums and gathered lists as large ones.
using ThreadedCase = std::tuple<GoldenCase, int32_t>;

class Golden : public testing::TestWithParam<ThreadedCase> {};

TEST_P(Golden, RunGivesTheRecordedBits) {
    const GoldenCase& c = std::get<0>(GetParam());
    const int32_t threads = golden_threads(std::get<1>(GetParam()));
    const ParallelFrom small_loops(16);
    load(c.make());
    simplify(c.target_count, c.lossless, c.preserve_border, threads, c.passes);
    if (c.second_run) {
        simplify(static_cast<int32_t>(mesh_store.triangles.size() / 2), false, c.preserve_border, threads);
    }
    ASSERT_TRUE(store_is_packed());
    EXPECT_EQ(mesh_store.triangles.size(), c.triangles);
    EXPECT_EQ(result_digest(), c.digest) << std::hex << "digest 0x" << result_digest();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Golden,
    testing::Combine(
        testing::Values(
            GoldenCase{"TorusToTenPercent", noisy_torus, 480, false, true, false, 0xa6e8f16346acd081ull, 480},
            GoldenCase{"TorusLossless", noisy_torus, 0, true, true, false, 0xca9f8a662f2da591ull, 1880},
            GoldenCase{"TorusTwice", noisy_torus, 1200, false, true, true, 0xf4737d9faeeced30ull, 600},
            GoldenCase{"GridKeepingBorder", noisy_grid, 384, false, true, false, 0xcaa82b29b63afdecull, 384},
            GoldenCase{"GridFreeBorder", noisy_grid, 384, false, false, false, 0x9f6578230d703e4full, 383},
            GoldenCase{"GridFreeBorderLossless", noisy_grid, 0, true, false, false, 0xb2c762825f40f9e4ull,
                       3766},
            GoldenCase{"GridFreeBorderTwice", noisy_grid, 1000, false, false, true, 0x96ecc397d2908fb7ull,
                       499},
            // One vertex shared by thousands of triangles.
            GoldenCase{"OpenFan", open_fan, 300, false, false, false, 0xd718b7bc7012b661ull, 300},
            GoldenCase{"ClosedFan", closed_fan, 300, false, false, false, 0xb15589a54daf6af4ull, 300},
            GoldenCase{"ClosedFanOnePass", closed_fan, 300, false, false, false, 0xadad603fbf486abeull, 1624,
                       1},
            GoldenCase{"FlatFan", flat_fan, 300, false, false, false, 0x51cb1a55609b2055ull, 300},
            GoldenCase{"FlatFanOnePass", flat_fan, 300, false, false, false, 0x81c21a2531e7ad2bull, 1500, 1}),
        testing::Values(1, 2, 4, 0)),
    threaded_case_name<GoldenCase>);

}  // namespace
