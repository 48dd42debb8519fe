/*
 * Finds an option's table position by exact, case-sensitive name, scanning rows in order.
 */
#include "options.h"

#include <cstring>

namespace decimora {

int option_index(const char* name) {
    for (int i = 0; i < kOptionCount; ++i) {
        if (std::strcmp(kOptionRows[i].name, name) == 0) return i;
    }
    return -1;
}

}  // namespace decimora
