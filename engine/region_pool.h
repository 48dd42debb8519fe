// The one place the region order depends on the engine's worker pool.
#pragma once

#include <cstdint>
#include <utility>

namespace decimora {
namespace regions {

// Workers for one run: task(t) for t in [0, tasks), on the calling thread
// and up to threads() - 1 workers. Tasks must write disjoint data; an
// exception from a task is rethrown on the calling thread after all stop.
class Workers {
public:
    explicit Workers(int32_t requested);
    int32_t threads() const { return threads_; }

    template <typename Task>
    void run(int32_t tasks, const Task& task) const {
        if (tasks <= 0) return;
        if (tasks == 1 || threads_ == 1) {
            for (int32_t t = 0; t < tasks; ++t) task(t);
            return;
        }
        run_raw(tasks, [](void* context, int32_t t) { (*static_cast<const Task*>(context))(t); },
                const_cast<void*>(static_cast<const void*>(&task)));
    }

    // body(begin, end) over fixed pieces of [0, n): the cut points depend on
    // n alone, never on the thread count.
    template <typename Body>
    void for_pieces(int64_t n, const Body& body) const {
        const int64_t pieces = (n + kPiece - 1) / kPiece;
        run(static_cast<int32_t>(pieces), [&](int32_t p) {
            const int64_t begin = int64_t{p} * kPiece;
            body(begin, begin + kPiece < n ? begin + kPiece : n);
        });
    }

    static constexpr int64_t kPiece = 1 << 15;

private:
    void run_raw(int32_t tasks, void (*task)(void*, int32_t), void* context) const;
    int32_t threads_;
};

}  // namespace regions
}  // namespace decimora
