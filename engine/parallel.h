// The engine's worker threads and the loops that share work among them.
//
// A parallel loop splits its range into pieces; each piece writes only what
// it owns and computes it exactly as the one-thread loop would, and values
// combined across pieces are integers (counts, offsets) combined in piece
// order. Results therefore depend neither on where the pieces are cut nor on
// how many threads run them.
//
// Workers never call into the interpreter and never call should_stop; an
// exception thrown by a piece (std::bad_alloc) is carried to the calling
// thread and rethrown there once every piece has finished or been skipped.
#pragma once

#include <cstdint>
#include <exception>

namespace decimora {

// Threads a run uses: `requested` when positive, else DECIMORA_THREADS when
// it holds a positive number, else the CPUs this process may run on. Never
// allocates.
int32_t resolve_thread_count(int32_t requested);

// The CPUs this process may run on (its affinity mask), at least 1.
int32_t usable_cpu_count();

// The thread count the parallel loops use while it lives (runs nest no
// deeper than one; the previous count is restored on exit). Outside any
// scope the loops use resolve_thread_count(0).
class ThreadScope {
public:
    explicit ThreadScope(int32_t threads);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int32_t previous_;
};

int32_t active_threads();

// Below this many items a loop stays on the calling thread: starting the
// workers would cost more than it saves.
constexpr int64_t kMinParallelItems = 1 << 17;

// Replaces that bound (at least 1) for the loops that follow, so that small
// meshes can be run through the parallel paths; returns the previous bound.
int64_t set_min_parallel_items(int64_t items);
int64_t min_parallel_items();

// Runs task(context, p) for every p in [0, count), on the calling thread and
// up to active_threads() - 1 workers. Tasks must write disjoint data.
void run_tasks(int32_t count, void (*task)(void*, int32_t), void* context);

// Pieces of [0, n): piece p covers [begin(p), end(p)).
struct Pieces {
    int64_t n;
    int64_t size;
    int32_t count;

    Pieces(int64_t items, int64_t piece_size)
        : n(items), size(piece_size), count(static_cast<int32_t>((items + piece_size - 1) / piece_size)) {}
    int64_t begin(int32_t p) const { return static_cast<int64_t>(p) * size; }
    int64_t end(int32_t p) const { return begin(p) + size < n ? begin(p) + size : n; }
};

// Piece size for a loop over n items: one piece when the loop does not pay
// for threads, else a few pieces per thread so uneven pieces even out.
int64_t piece_size_for(int64_t n);

// Calls body(p) for every piece of `pieces`.
template <typename Body>
void for_each_piece(const Pieces& pieces, const Body& body) {
    if (pieces.count <= 1) {
        if (pieces.count == 1) body(0);
        return;
    }
    run_tasks(
        pieces.count, [](void* context, int32_t p) { (*static_cast<const Body*>(context))(p); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Calls body(begin, end) over consecutive ranges covering [0, n).
template <typename Body>
void parallel_for(int64_t n, const Body& body) {
    const Pieces pieces(n, piece_size_for(n));
    for_each_piece(pieces, [&](int32_t p) { body(pieces.begin(p), pieces.end(p)); });
}

}  // namespace decimora
