// decimora_tools._native: one call that copies arrays into a store of its
// own, simplifies with every option of the engine's option table and hands
// the packed result back as bytes.
//
// Each call owns its store, so calls on several threads, or one made from a
// signal handler while another runs, never meet. The interpreter lock is
// released while the arrays are copied in and the engine runs, and taken
// back to read the result out. Only the buffer protocol is used, no
// NumPy headers.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core.h"

namespace decimora_binding {

namespace {

using decimora::kOptionCount;
using decimora::kOptionRows;

// The call's parameters: the two arrays, then the option table's rows.
constexpr int kVertices = 0;
constexpr int kFaces = 1;
constexpr int kArrays = 2;
constexpr int kParameters = kArrays + kOptionCount;

struct ParameterNames {
    const char* names[kParameters];
    constexpr ParameterNames() : names() {
        names[kVertices] = "vertices";
        names[kFaces] = "faces";
        for (int i = 0; i < kOptionCount; ++i) names[kArrays + i] = kOptionRows[i].name;
    }
};
constexpr ParameterNames kParameterNames;

// The table's defaults, except that the call is quiet unless asked.
decimora::SimplifyOptions call_defaults() {
    decimora::SimplifyOptions options;
    options.verbose = false;
    return options;
}

bool parse_arguments(PyObject* args, PyObject* kwargs, PyObject* values[kParameters],
                     decimora::SimplifyOptions& options) {
    if (!bind_arguments("simplify", args, kwargs, kParameterNames.names, kParameters, kArrays, values)) return false;
    for (int i = 0; i < kArrays; ++i) {
        if (values[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "simplify() missing required argument '%s' (pos %d)",
                         kParameterNames.names[i], i + 1);
            return false;
        }
    }
    options = call_defaults();
    for (int i = 0; i < kOptionCount; ++i) {
        PyObject* value = values[kArrays + i];
        if (value != nullptr && !convert_option(kOptionRows[i], value, &options)) return false;
    }
    return true;
}

// A read-only, strided view of a 2-D table of three columns.
bool view_rows(PyObject* object, const char* what, View& view) {
    if (PyObject_GetBuffer(object, &view.buffer, PyBUF_RECORDS_RO) != 0) {
        view.buffer = Py_buffer{};
        PyErr_Format(PyExc_TypeError, "%s must be an array (an object with the buffer interface)", what);
        return false;
    }
    const Py_buffer& b = view.buffer;
    if (b.ndim != 2 || b.shape[1] != 3) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (n, 3)", what);
        return false;
    }
    return true;
}

// The views' element types and sizes, checked before anything is copied.
bool check_views(const Py_buffer& vb, const Py_buffer& fb) {
    if (!format_is(vb.format, vb.itemsize, 'd', 8)) {
        PyErr_SetString(PyExc_TypeError, "vertices must be float64");
        return false;
    }
    if (!format_is_int32_or_int64(fb.format, fb.itemsize)) {
        PyErr_SetString(PyExc_TypeError, "faces must be int32 or int64");
        return false;
    }
    return check_row_counts("simplify", vb.shape[0], fb.shape[0]);
}

template <typename T>
T read_item(const Py_buffer& b, Py_ssize_t row, int column) {
    T value;
    std::memcpy(&value, static_cast<const char*>(b.buf) + row * b.strides[0] + column * b.strides[1], sizeof value);
    return value;
}

// The first face value that names no vertex.
struct BadIndex {
    Py_ssize_t row = -1;  // -1: none
    long long value = 0;
};

// Copies the faces into 32-bit rows, checking every index against the
// vertex count. Runs no Python code; may throw std::bad_alloc.
bool read_faces(const Py_buffer& b, Py_ssize_t vertex_count, std::vector<decimora::FaceRow>& rows, BadIndex& bad) {
    const bool wide = b.itemsize == 8;
    rows.resize(static_cast<size_t>(b.shape[0]));
    for (Py_ssize_t i = 0; i < b.shape[0]; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int64_t index = wide ? read_item<int64_t>(b, i, j) : int64_t{read_item<int32_t>(b, i, j)};
            if (index < 0 || index >= vertex_count) {
                bad = {i, static_cast<long long>(index)};
                return false;
            }
            rows[static_cast<size_t>(i)][j] = static_cast<int32_t>(index);
        }
    }
    return true;
}

// Copies the arrays into the store and runs the engine on it, with the lock
// released throughout: the views keep the arrays' memory alive and of one
// size meanwhile (a thread that writes into them while the call copies them
// gives it whatever it finds). True with the run ended `ok`, else false with
// the exception set once the lock is back.
bool load_and_run(const Py_buffer& vb, const Py_buffer& fb, decimora::MeshStore& store,
                  decimora::SimplifyOptions& options, decimora::RunReport& report) {
    StopHook hook;
    hook.on_main_thread = on_main_thread();
    options.should_stop = stop_on_pending_signal;
    options.stop_context = &hook;
    decimora::RunStatus status = decimora::RunStatus::ok;
    BadIndex bad;
    std::exception_ptr failure;
    hook.released = PyEval_SaveThread();
    try {
        std::vector<decimora::FaceRow> face_rows;
        if (read_faces(fb, vb.shape[0], face_rows, bad)) {
            const decimora::RowTable<double> vertex_table{static_cast<const char*>(vb.buf), vb.shape[0],
                                                          vb.strides[0], vb.strides[1]};
            decimora::load_mesh(store, vertex_table,
                                decimora::RowTable<int32_t>{reinterpret_cast<const char*>(face_rows.data()),
                                                            static_cast<int64_t>(face_rows.size()),
                                                            static_cast<int64_t>(sizeof(decimora::FaceRow)), 4});
            std::vector<decimora::FaceRow>().swap(face_rows);
            status = decimora::run_simplification(store, options, &report);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(hook.released);
    hook.released = nullptr;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            set_error_from_cpp_exception();
        }
        return false;
    }
    if (bad.row >= 0) {
        set_face_index_error(bad.value, bad.row, vb.shape[0]);
        return false;
    }
    if (status == decimora::RunStatus::ok) return true;
    set_run_error("simplify", status, "no result is returned");
    return false;
}

const char* status_name(decimora::RunStatus status) {
    switch (status) {
        case decimora::RunStatus::ok: return "ok";
        case decimora::RunStatus::out_of_memory: return "out_of_memory";
        case decimora::RunStatus::interrupted: return "interrupted";
    }
    return "unknown";
}

Ref new_bytes(size_t size, char** data) {
    Ref out = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (out) *data = PyByteArray_AS_STRING(out.get());
    return out;
}

// The packed store as (vertex bytes, face bytes, status, passes, collapses,
// largest collapse cost).
PyObject* result_tuple(const decimora::MeshStore& store, const decimora::RunReport& report) {
    char* vertex_data = nullptr;
    char* face_data = nullptr;
    Ref vertex_bytes = new_bytes(store.vertices.size() * 3 * sizeof(double), &vertex_data);
    if (!vertex_bytes) return nullptr;
    Ref face_bytes = new_bytes(store.triangles.size() * 3 * sizeof(int32_t), &face_data);
    if (!face_bytes) return nullptr;
    decimora::write_vertices(store, reinterpret_cast<double*>(vertex_data));
    decimora::write_faces(store, reinterpret_cast<int32_t*>(face_data));
    return Py_BuildValue("(NNsiLd)", vertex_bytes.release(), face_bytes.release(),
                         status_name(decimora::RunStatus::ok), report.passes,
                         static_cast<long long>(report.collapses), report.max_collapse_cost);
}

PyObject* simplify(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* values[kParameters] = {};
    decimora::SimplifyOptions options;
    if (!parse_arguments(args, kwargs, values, options)) return nullptr;
    View vertices, faces;
    if (!view_rows(values[kVertices], "vertices", vertices) || !view_rows(values[kFaces], "faces", faces) ||
        !check_views(vertices.buffer, faces.buffer))
        return nullptr;
    decimora::MeshStore store;
    // The copy in and out share out as the run does.
    store.workers.threads = decimora::resolve_thread_count(options.threads);
    decimora::RunReport report;
    if (!load_and_run(vertices.buffer, faces.buffer, store, options, report)) return nullptr;
    return result_tuple(store, report);
}

// "simplify(vertices, faces, *, target_count=100, ...)\n--\n\n" and the
// description, from the option table; made once, at the first import.
std::string signature_text() {
    const decimora::SimplifyOptions defaults = call_defaults();
    std::string text = "simplify(vertices, faces, *";
    std::string lines;
    for (const decimora::OptionRow& row : kOptionRows) {
        text += ", ";
        text += row.name;
        text += "=";
        char value[32];
        switch (row.type) {
            case decimora::OptionType::integer:
                PyOS_snprintf(value, sizeof value, "%d", static_cast<int>(defaults.*row.integer));
                break;
            case decimora::OptionType::real: {
                char* repr = PyOS_double_to_string(defaults.*row.real, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                PyOS_snprintf(value, sizeof value, "%s", repr != nullptr ? repr : "?");
                PyMem_Free(repr);
                break;
            }
            case decimora::OptionType::truth:
                PyOS_snprintf(value, sizeof value, "%s", defaults.*row.truth ? "True" : "False");
                break;
        }
        text += value;
        lines += "  ";
        lines += row.name;
        lines += ": ";
        lines += row.doc;
        lines += "\n";
    }
    text += ")\n--\n\n";
    text +=
        "Simplify the (n, 3) float64 vertices and (m, 3) int32/int64 faces in a store of this call's own.\n"
        "Returns (vertex bytes, face bytes, status, passes, collapses, largest collapse cost): float64\n"
        "and int32 rows of three. The interpreter lock is released during the run; a signal handler\n"
        "that raises (Ctrl-C) stops it and its exception is raised.\n\n";
    text += lines;
    return text;
}

// The option table as ((name, type, default, doc), ...), type being int,
// float or bool: what the Python side's list of options is checked against.
PyObject* options(PyObject*, PyObject*) {
    const decimora::SimplifyOptions defaults = call_defaults();
    Ref rows = Ref::steal(PyTuple_New(kOptionCount));
    if (!rows) return nullptr;
    for (int i = 0; i < kOptionCount; ++i) {
        const decimora::OptionRow& row = kOptionRows[i];
        PyObject* type = nullptr;
        Ref value;
        switch (row.type) {
            case decimora::OptionType::integer:
                type = reinterpret_cast<PyObject*>(&PyLong_Type);
                value = Ref::steal(PyLong_FromLong(defaults.*row.integer));
                break;
            case decimora::OptionType::real:
                type = reinterpret_cast<PyObject*>(&PyFloat_Type);
                value = Ref::steal(PyFloat_FromDouble(defaults.*row.real));
                break;
            case decimora::OptionType::truth:
                type = reinterpret_cast<PyObject*>(&PyBool_Type);
                value = Ref::borrow(defaults.*row.truth ? Py_True : Py_False);
                break;
        }
        if (!value) return nullptr;
        PyObject* entry = Py_BuildValue("(sOOs)", row.name, type, value.get(), row.doc);
        if (entry == nullptr) return nullptr;
        PyTuple_SET_ITEM(rows.get(), i, entry);  // the tuple takes the reference
    }
    return rows.release();
}

std::string simplify_doc;

PyMethodDef methods[] = {
    {"simplify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(simplify)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"options", options, METH_NOARGS,
     "options()\n--\n\nThe engine's options as ((name, type, default, doc), ...), in the order simplify() lists them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "Engine access for decimora_tools (a store per call).", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace decimora_binding

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// Before 3.9 PyMODINIT_FUNC carries no visibility of its own, and the module
// is built with hidden visibility by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void);
#endif

PyMODINIT_FUNC PyInit__native(void) {
    using namespace decimora_binding;
    if (methods[0].ml_doc == nullptr) {
        try {
            simplify_doc = signature_text();
        } catch (...) {
            set_error_from_cpp_exception();
            return nullptr;
        }
        methods[0].ml_doc = simplify_doc.c_str();
    }
    return PyModuleDef_Init(&module_def);
}
