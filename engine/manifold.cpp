// The link condition that keeps a manifold surface manifold through a collapse.
#include "engine.h"

namespace decimora {

bool collapse_keeps_manifold(int32_t, int32_t) {
    // Placeholder until the neighbourhood test lands: allows every collapse.
    return true;
}

}  // namespace decimora
