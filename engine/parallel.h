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

// Below this many items a loop stays on the calling thread: starting the
// workers would cost more than it saves.
constexpr int64_t kMinParallelItems = 1 << 17;

// How the loops of one caller share out, handed to every loop: the engine
// keeps no thread count of its own, so two runs on two threads may use two
// counts at once.
struct Workers {
    int32_t threads = 0;                     // threads a loop may use; 0: resolve_thread_count(0)
    int64_t min_items = kMinParallelItems;   // loops over fewer items stay on the calling thread
};

int32_t active_threads(const Workers& workers);

// Runs task(context, p) for every p in [0, count), on the calling thread and
// up to active_threads(workers) - 1 workers of the process's pool. Tasks
// must write disjoint data. Callers on several threads share the pool: a
// loop that finds it busy with another caller's loop runs on its calling
// thread alone, with the same result, so that no caller waits on another.
void run_tasks(const Workers& workers, int32_t count, void (*task)(void*, int32_t), void* context);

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
int64_t piece_size_for(const Workers& workers, int64_t n);

// Calls body(p) for every piece of `pieces`.
template <typename Body>
void for_each_piece(const Workers& workers, const Pieces& pieces, const Body& body) {
    if (pieces.count <= 1) {
        if (pieces.count == 1) body(0);
        return;
    }
    run_tasks(
        workers, pieces.count, [](void* context, int32_t p) { (*static_cast<const Body*>(context))(p); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Calls body(begin, end) over consecutive ranges covering [0, n).
template <typename Body>
void parallel_for(const Workers& workers, int64_t n, const Body& body) {
    const Pieces pieces(n, piece_size_for(workers, n));
    for_each_piece(workers, pieces, [&](int32_t p) { body(pieces.begin(p), pieces.end(p)); });
}

}  // namespace decimora
