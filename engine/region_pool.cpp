#include "region_pool.h"

#include "parallel.h"

namespace decimora {
namespace regions {

Workers::Workers(int32_t requested) : threads_(resolve_thread_count(requested)) {}

void Workers::run_raw(int32_t tasks, void (*task)(void*, int32_t), void* context) const {
    const ThreadScope scope(threads_);
    run_tasks(tasks, task, context);
}

}  // namespace regions
}  // namespace decimora
