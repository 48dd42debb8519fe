// A small pool of standard-library threads behind the engine's parallel
// loops.
//
// The pool is made on first use and lives as long as the process; its
// workers sleep on a condition variable between loops. It runs one loop at a
// time; a caller on another thread that finds it busy runs its loop alone.
// It is the engine's only process-wide state. It belongs to the
// process that made it: after fork() the child has none of its threads, so a
// child that runs a parallel loop leaves the inherited pool object exactly as
// it found it (its lock may even be held, by a thread that does not exist in
// the child) and makes a pool of its own.
#include "parallel.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace decimora {

namespace {

constexpr int32_t kMaxThreads = 256;

int32_t clamp_threads(long n) { return n < 1 ? 1 : n > kMaxThreads ? kMaxThreads : static_cast<int32_t>(n); }

int32_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return clamp_threads(count);
    }
    // More CPUs than a cpu_set_t holds, or no affinity call: all online CPUs.
    return clamp_threads(sysconf(_SC_NPROCESSORS_ONLN));
}

// A positive decimal number, else 0.
int32_t threads_from_environment() {
    const char* text = std::getenv("DECIMORA_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1) return 0;
    return clamp_threads(n);
}

struct Job {
    void (*task)(void*, int32_t) = nullptr;
    void* context = nullptr;
    int32_t count = 0;
    std::atomic<int32_t> next{0};
    std::atomic<bool> failed{false};
    int32_t seats = 0;    // workers that may still join; guarded by the pool's lock
    int32_t running = 0;  // workers that joined and have not finished; guarded likewise
    std::mutex error_lock;
    std::exception_ptr error;
};

// Takes tasks until none is left or one has failed.
void execute(Job& job) {
    while (!job.failed.load(std::memory_order_relaxed)) {
        const int32_t t = job.next.fetch_add(1, std::memory_order_relaxed);
        if (t >= job.count) return;
        try {
            job.task(job.context, t);
        } catch (...) {
            std::lock_guard<std::mutex> hold(job.error_lock);
            if (!job.error) job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

class Pool {
public:
    explicit Pool(pid_t owner) : owner_(owner) {}
    pid_t owner() const { return owner_; }

    // Whether the calling thread may run a loop on the pool now; if so it
    // must call leave() once the loop is done.
    bool enter() { return !busy_.exchange(true, std::memory_order_acquire); }
    void leave() { busy_.store(false, std::memory_order_release); }

    // Starts workers until there are `wanted`, or the system refuses more,
    // and returns once every worker has started. A worker still starting
    // runs in the thread library and the runtime below it, whose locks a
    // fork() would leave held in the child: a child whose allocator is not
    // made safe across fork (a sanitizer's is not) could then not start a
    // thread of its own. Started workers only wait on the pool between
    // loops, so a fork after a loop has returned finds none of them inside
    // a runtime lock.
    void add_workers(int32_t wanted) {
        std::unique_lock<std::mutex> hold(lock_);
        if (static_cast<int32_t>(threads_.size()) >= wanted) return;
        threads_.reserve(static_cast<size_t>(wanted));
        while (static_cast<int32_t>(threads_.size()) < wanted) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the system refuses more threads
            } catch (const std::bad_alloc&) {
                break;  // no memory for another thread's state
            }
        }
        started_.wait(hold, [this] { return started_workers_ == threads_.size(); });
    }

    int32_t workers() {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<int32_t>(threads_.size());
    }

    // Runs the job on the calling thread and up to `helpers` workers, and
    // returns once every task has run or been skipped.
    void run(Job& job, int32_t helpers) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            job.seats = helpers;
            job_ = &job;
            ++generation_;
        }
        // Wake only as many as may join: on a busy machine every needless
        // wake-up competes with the calling thread for a CPU.
        for (int32_t k = 0; k < helpers; ++k) wake_.notify_one();
        execute(job);
        std::unique_lock<std::mutex> hold(lock_);
        job_ = nullptr;  // workers that wake from now on find nothing to join
        finished_.wait(hold, [&job] { return job.running == 0; });
    }

private:
    void work() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> hold(lock_);
        ++started_workers_;
        assert(started_workers_ <= threads_.size());
        started_.notify_all();
        for (;;) {
            wake_.wait(hold, [&] { return generation_ != seen; });
            seen = generation_;
            Job* job = job_;
            if (job == nullptr || job->seats == 0) continue;
            --job->seats;
            ++job->running;
            hold.unlock();
            execute(*job);
            hold.lock();
            if (--job->running == 0) finished_.notify_all();
        }
    }

    const pid_t owner_;
    std::atomic<bool> busy_{false};  // a caller's loop holds the pool
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::condition_variable started_;  // a worker has begun to wait for loops
    std::vector<std::thread> threads_;
    size_t started_workers_ = 0;  // workers that have begun; guarded by lock_
    Job* job_ = nullptr;
    uint64_t generation_ = 0;
};

// Never destroyed: its workers sleep until the process ends. A pool made
// by another process (inherited through fork()) is never touched: it is
// replaced, and left as it was.
std::atomic<Pool*> process_pool{nullptr};

// The pool of this process with up to `helpers` workers, or nullptr when
// none can be had. Callers on several threads may race to make it: one
// pool wins, and the others' are dropped before they start a thread.
Pool* pool_with(int32_t helpers) {
    const pid_t self = getpid();
    Pool* pool = process_pool.load(std::memory_order_acquire);
    try {
        while (pool == nullptr || pool->owner() != self) {
            Pool* fresh = new Pool(self);
            if (process_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
                pool = fresh;
            } else {
                delete fresh;  // another thread's pool won; `pool` now holds it
            }
        }
        pool->add_workers(helpers);
    } catch (const std::bad_alloc&) {
        // No memory for a pool or a thread: whatever workers exist will do.
        if (pool == nullptr || pool->owner() != self) return nullptr;
    }
    return pool;
}

}  // namespace

int32_t usable_cpu_count() { return usable_cpus(); }

int32_t resolve_thread_count(int32_t requested) {
    if (requested > 0) return clamp_threads(requested);
    const int32_t from_environment = threads_from_environment();
    return from_environment > 0 ? from_environment : usable_cpus();
}

int32_t active_threads(const Workers& workers) {
    return workers.threads > 0 ? clamp_threads(workers.threads) : resolve_thread_count(0);
}

int64_t piece_size_for(const Workers& workers, int64_t n) {
    const int32_t threads = active_threads(workers);
    const int64_t parallel_from = workers.min_items < 1 ? 1 : workers.min_items;
    if (threads <= 1 || n < parallel_from) return n > 0 ? n : 1;
    // Four pieces per thread, none smaller than a quarter of the bound.
    const int64_t smallest = parallel_from / 4 > 0 ? parallel_from / 4 : 1;
    const int64_t size = (n + 4 * int64_t{threads} - 1) / (4 * int64_t{threads});
    return size < smallest ? smallest : size;
}

void run_tasks(const Workers& workers, int32_t count, void (*task)(void*, int32_t), void* context) {
    Job job;
    job.task = task;
    job.context = context;
    job.count = count;
    int32_t helpers = active_threads(workers) - 1;
    if (helpers > count - 1) helpers = count - 1;
    Pool* pool = helpers > 0 ? pool_with(helpers) : nullptr;
    if (pool == nullptr || !pool->enter()) {
        execute(job);
    } else {
        const int32_t available = pool->workers();
        pool->run(job, helpers < available ? helpers : available);
        pool->leave();
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace decimora
