// simplify_mesh's ten parameters: the first rows of the engine's option
// table, in their positional order.
#include "binding.h"

namespace decimora_binding {

namespace {

static_assert(kParameterCount == decimora::kSimplifyMeshOptions, "simplify_mesh takes the table's first rows");
// Ties the fixed position 3 to its row: if the table were reordered, convert_simplify_arguments
// would skip the wrong option.
static_assert(decimora::same_name(decimora::kOptionRows[kMaxIterations].name, "max_iterations"),
              "max_iterations is converted apart, after the clock is read");

struct ParameterNames {
    const char* names[kParameterCount];
    // The names are read from the option table at compile time, so keywords and conversion rows
    // cannot drift apart.
    constexpr ParameterNames() : names() {
        for (int i = 0; i < kParameterCount; ++i) names[i] = decimora::kOptionRows[i].name;
    }
};
constexpr ParameterNames kParameterNames;

}  // namespace

bool bind_simplify_arguments(PyObject* args, PyObject* kwds, PyObject* values[kParameterCount]) {
    return bind_arguments("simplify_mesh", args, kwds, kParameterNames.names, kParameterCount, kParameterCount, values);
}

// An argument left out keeps what *s already holds, so *s must come in with its defaults.
// Conversion stops at the first failure, with the earlier options already stored.
bool convert_simplify_arguments(PyObject* const values[kParameterCount], decimora::SimplifyOptions* s) {
    for (int i = 0; i < kParameterCount; ++i) {
        if (i == kMaxIterations || values[i] == nullptr) continue;
        if (!convert_option(decimora::kOptionRows[i], values[i], s)) return false;
    }
    return true;
}

// Leaving the value out counts as success and leaves *s unchanged.
bool convert_max_iterations(PyObject* value, decimora::SimplifyOptions* s) {
    return value == nullptr || convert_option(decimora::kOptionRows[kMaxIterations], value, s);
}

}  // namespace decimora_binding
