#include "region_pool.h"

#include "parallel.h"

namespace decimora {
namespace regions {

Workers::Workers(int32_t requested) : threads_(resolve_thread_count(requested)) {}

// The region tasks are coarse (a region or a fixed piece each), so the
// pool's item bound for fine loops does not apply: every task may go to a
// worker whenever more than one thread is asked for.
void Workers::run_raw(int32_t tasks, void (*task)(void*, int32_t), void* context) const {
    decimora::Workers pool;
    pool.threads = threads_;
    pool.min_items = 1;
    run_tasks(pool, tasks, task, context);
}

}  // namespace regions
}  // namespace decimora
