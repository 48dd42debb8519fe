// The worker pool: how many threads a run takes, failures carried back to
// the caller, and a pool that survives fork() in the child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"
#include "test_meshes.h"

using namespace decimora;
using namespace decimora_test;

// Under ThreadSanitizer a child of a threaded process may start threads of
// its own, as the fork test's child must; other builds never call this.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "die_after_fork=0";
}

namespace {

// DECIMORA_THREADS set (or unset, for nullptr) while it lives.
struct ThreadsVariable {
    explicit ThreadsVariable(const char* value) {
        const char* old = std::getenv("DECIMORA_THREADS");
        had = old != nullptr;
        if (had) previous = old;
        if (value != nullptr) {
            setenv("DECIMORA_THREADS", value, 1);
        } else {
            unsetenv("DECIMORA_THREADS");
        }
    }
    ~ThreadsVariable() {
        if (had) {
            setenv("DECIMORA_THREADS", previous.c_str(), 1);
        } else {
            unsetenv("DECIMORA_THREADS");
        }
    }
    bool had = false;
    std::string previous;
};

struct ParallelFrom {
    explicit ParallelFrom(int64_t items) : previous(mesh_store.workers.min_items) {
        mesh_store.workers.min_items = items;
    }
    ~ParallelFrom() { mesh_store.workers.min_items = previous; }
    int64_t previous;
};

struct CountCase {
    const char* name;
    int32_t requested;
    const char* variable;  // DECIMORA_THREADS, nullptr: unset
    int32_t expected;      // 0: the usable CPUs
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class ThreadCount : public testing::TestWithParam<CountCase> {};

TEST_P(ThreadCount, RequestThenVariableThenUsableCpus) {
    const CountCase& c = GetParam();
    const ThreadsVariable variable(c.variable);
    const int32_t expected = c.expected > 0 ? c.expected : usable_cpu_count();
    EXPECT_EQ(resolve_thread_count(c.requested), expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ThreadCount,
                         testing::Values(CountCase{"request_wins", 3, "5", 3}, CountCase{"variable", 0, "5", 5},
                                         CountCase{"one_thread", 0, "1", 1}, CountCase{"unset", 0, nullptr, 0},
                                         CountCase{"empty", 0, "", 0}, CountCase{"zero", 0, "0", 0},
                                         CountCase{"negative", 0, "-2", 0}, CountCase{"not_a_number", 0, "4x", 0}),
                         [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(ThreadPool, EveryTaskRunsOnceAtAnyThreadCount) {
    for (int32_t threads : {1, 2, 7}) {
        std::vector<std::atomic<int>> runs(500);
        run_tasks(
            Workers{threads, kMinParallelItems}, 500, [](void* context, int32_t t) { (*static_cast<std::vector<std::atomic<int>>*>(context))[t] += 1; },
            &runs);
        for (size_t t = 0; t < runs.size(); ++t) EXPECT_EQ(runs[t].load(), 1) << threads << " threads, task " << t;
    }
}

TEST(ThreadPool, FailureInATaskReachesTheCallerAndThePoolGoesOn) {
    const Workers four{4, kMinParallelItems};
    EXPECT_THROW(run_tasks(
                     four, 64,
                     [](void*, int32_t t) {
                         if (t == 5) throw std::bad_alloc();
                     },
                     nullptr),
                 std::bad_alloc);
    std::atomic<int> done{0};
    run_tasks(
        four, 64, [](void* context, int32_t) { *static_cast<std::atomic<int>*>(context) += 1; }, &done);
    EXPECT_EQ(done.load(), 64);
}

// True when two tasks of one loop run at the same time: each waits (up to
// ten seconds) for the other to have started.
bool two_tasks_meet() {
    std::atomic<int> started{0};
    std::atomic<int> met{0};
    struct Shared {
        std::atomic<int>* started;
        std::atomic<int>* met;
    } shared{&started, &met};
    run_tasks(
        Workers{2, kMinParallelItems}, 2,
        [](void* context, int32_t) {
            Shared& s = *static_cast<Shared*>(context);
            s.started->fetch_add(1);
            for (int spin = 0; spin < 100000 && s.started->load() < 2; ++spin) usleep(100);
            if (s.started->load() == 2) s.met->fetch_add(1);
        },
        &shared);
    return met.load() == 2;
}

TEST(ThreadPool, TasksRunConcurrently) { EXPECT_TRUE(two_tasks_meet()); }

// A run at four threads with every loop split into pieces.
std::vector<FaceRow> simplified_torus() {
    load(torus(60, 40, 0.01));
    SimplifyOptions options;
    options.target_count = 480;
    options.verbose = false;
    options.threads = 4;
    EXPECT_EQ(run_simplification(mesh_store, options), RunStatus::ok);
    return collect_faces(mesh_store);
}

// A run stopped inside a pass whose re-pricing waits for its end packs, and
// leaves nothing behind that the next run on the store would see: that run
// gives what a run on the same rows loaded afresh gives.
TEST(ThreadPool, StopInsideADeferredPassLeavesNothingBehind) {
    const ParallelFrom small_loops(16);
    load(torus(200, 150, 0.01));  // passes walk enough to be asked within them
    SimplifyOptions options;
    options.verbose = false;
    options.threads = 4;
    // The first polls come before and within the first refresh; the seventh
    // falls inside the first pass, which defers its re-pricing.
    int polls = 0;
    options.should_stop = [](void* context) { return ++*static_cast<int*>(context) == 7; };
    options.stop_context = &polls;
    ASSERT_EQ(run_simplification(mesh_store, options), RunStatus::interrupted);
    ASSERT_TRUE(store_is_packed());
    EXPECT_LT(mesh_store.triangles.size(), 60000u);  // stopped after some collapses

    const std::vector<FaceRow> faces = collect_faces(mesh_store);
    const std::vector<VertexRow> vertices = collect_vertices(mesh_store);
    options.should_stop = nullptr;
    options.target_count = 2000;
    ASSERT_EQ(run_simplification(mesh_store, options), RunStatus::ok);
    const std::vector<FaceRow> continued = collect_faces(mesh_store);
    load({vertices, faces});
    ASSERT_EQ(run_simplification(mesh_store, options), RunStatus::ok);
    EXPECT_EQ(collect_faces(mesh_store), continued);
}

// Runs on stores of their own, on several threads at once, each asking for
// several workers: they share the one pool (a loop that finds it busy runs
// alone) and each gives what it gives when run by itself.
std::vector<FaceRow> simplified_alone(const Mesh& m, int32_t target, int32_t threads) {
    MeshStore store;
    store.workers.min_items = 16;
    load_mesh(store, m.vertices, m.faces);
    SimplifyOptions options;
    options.target_count = target;
    options.verbose = false;
    options.threads = threads;
    EXPECT_EQ(run_simplification(store, options), RunStatus::ok);
    return collect_faces(store);
}

TEST(ThreadPool, RunsOnTheirOwnStoresGoSideBySide) {
    const Mesh meshes[] = {torus(60, 40, 0.01), grid(48, 40, 0.05), torus(30, 80, 0.02), fan(3000, true, 0.01)};
    std::vector<std::vector<FaceRow>> alone;
    for (const Mesh& m : meshes) alone.push_back(simplified_alone(m, 400, 1));
    std::vector<std::vector<FaceRow>> together(4 * 3);
    std::vector<std::thread> callers;
    for (size_t k = 0; k < together.size(); ++k) {
        callers.emplace_back([&, k] { together[k] = simplified_alone(meshes[k % 4], 400, 1 + int32_t(k % 3) * 2); });
    }
    for (std::thread& t : callers) t.join();
    for (size_t k = 0; k < together.size(); ++k) EXPECT_EQ(together[k], alone[k % 4]) << "caller " << k;
}

TEST(ThreadPool, ChildOfAForkSimplifiesLikeItsParent) {
    const ParallelFrom small_loops(16);
    const std::vector<FaceRow> in_parent = simplified_torus();  // the parent's pool now has workers

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);  // a child stuck on the parent's pool ends by signal
        const bool same = simplified_torus() == in_parent;
        _exit(!same ? 1 : !two_tasks_meet() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another result, 2: no second thread in the child";
    EXPECT_EQ(simplified_torus(), in_parent);  // and the parent's pool still works
}

// Exit status of a child that makes the pool with fifteen workers, forks as
// soon as that first loop returns, and has its own child run two tasks side
// by side: 0 when they meet, 2 when they do not, 3 when it ends by signal.
int fork_right_after_the_pool_is_made() {
    const pid_t maker = fork();
    if (maker != 0) {
        int status = 0;
        if (maker == -1 || waitpid(maker, &status, 0) != maker) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    }
    alarm(60);
    run_tasks(Workers{16, kMinParallelItems}, 16, [](void*, int32_t) {}, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);  // a thread that never starts ends the child by signal
        _exit(two_tasks_meet() ? 0 : 2);
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child) _exit(-1);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
}

// A loop returns only once the workers it started have started: one still
// starting holds locks of the runtime beneath it (the address sanitizer's
// allocator has no fork handling) that the child of a fork made then would
// inherit held, and the child's own worker would wait on them for ever.
// Each round is a fresh process, whose first loop starts the pool.
TEST(ThreadPool, ChildOfAForkRightAfterThePoolStartsRunsTwoThreads) {
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(fork_right_after_the_pool_is_made(), 0)
            << "round " << round << "; 2: no second thread in the child, 3: ended by signal";
    }
}

}  // namespace
