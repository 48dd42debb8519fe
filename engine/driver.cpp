// Placeholder until the driver lands.
#include "engine.h"
namespace decimora {
RunStatus run_simplification(int32_t, int32_t, double, bool, int32_t, double, int32_t, bool, double, bool) {
    return RunStatus::ok;
}
}  // namespace decimora
