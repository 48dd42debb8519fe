// decimora_tools._native: one call that loads arrays into a store of its
// own, simplifies with every engine option (the manifold guard included) and
// hands the packed result back as bytes.
//
// This module links its own copy of the engine, so its store is separate
// from the one pySimplify objects share. The interpreter lock is held for the
// whole call; the engine's worker threads never touch Python. Only the
// buffer protocol is used, no NumPy headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine.h"

namespace {

using decimora::RowTable;

// A buffer view released on every path.
struct View {
    Py_buffer buffer{};
    bool held = false;
    ~View() {
        if (held) PyBuffer_Release(&buffer);
    }
};

// Only the struct-module codes of native 8-byte floats and 4- or 8-byte
// integers are taken; the byte-order prefixes '@' and '=' mean native too.
const char* item_code(const Py_buffer& b) {
    const char* f = b.format != nullptr ? b.format : "B";
    if (*f == '@' || *f == '=') ++f;
    return f;
}

bool is_integer_code(const char* f, Py_ssize_t itemsize) {
    if (f[0] == '\0' || f[1] != '\0') return false;
    if (itemsize == 4) return f[0] == 'i' || f[0] == 'l';
    if (itemsize == 8) return f[0] == 'q' || f[0] == 'l' || f[0] == 'n';
    return false;
}

// Takes a read-only, strided view of a 2-D table of three columns.
bool view_rows(PyObject* object, const char* what, View& view) {
    if (PyObject_GetBuffer(object, &view.buffer, PyBUF_RECORDS_RO) != 0) {
        PyErr_Format(PyExc_TypeError, "%s must be an array (an object with the buffer interface)", what);
        return false;
    }
    view.held = true;
    const Py_buffer& b = view.buffer;
    if (b.ndim != 2 || b.shape[1] != 3) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (n, 3)", what);
        return false;
    }
    return true;
}

struct Arguments {
    PyObject* vertices = nullptr;
    PyObject* faces = nullptr;
    decimora::SimplifyOptions options;
};

bool parse_arguments(PyObject* args, PyObject* kwargs, Arguments& a) {
    static const char* keywords[] = {"vertices",  "faces",          "target_count", "update_rate",
                                     "aggressiveness", "max_iterations", "verbose",      "lossless",
                                     "threshold_lossless", "alpha",     "K",            "preserve_border",
                                     "keep_manifold", "threads",       nullptr};
    decimora::SimplifyOptions& o = a.options;
    o.verbose = false;
    int verbose = 0, lossless = 0, preserve_border = 1, keep_manifold = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$iidippddippi", const_cast<char**>(keywords),
                                     &a.vertices, &a.faces, &o.target_count, &o.update_rate, &o.aggressiveness,
                                     &o.max_iterations, &verbose, &lossless, &o.threshold_lossless, &o.alpha, &o.K,
                                     &preserve_border, &keep_manifold, &o.threads)) {
        return false;
    }
    o.verbose = verbose != 0;
    o.lossless = lossless != 0;
    o.preserve_border = preserve_border != 0;
    o.keep_manifold = keep_manifold != 0;
    return true;
}

template <typename T>
T read_item(const Py_buffer& b, Py_ssize_t row, int column) {
    T value;
    std::memcpy(&value, static_cast<const char*>(b.buf) + row * b.strides[0] + column * b.strides[1], sizeof value);
    return value;
}

// Copies the faces into 32-bit rows, checking every index against the vertex
// count.
bool read_faces(const Py_buffer& b, int64_t vertex_count, std::vector<decimora::FaceRow>& rows) {
    const bool wide = b.itemsize == 8;
    rows.resize(static_cast<size_t>(b.shape[0]));
    for (Py_ssize_t i = 0; i < b.shape[0]; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int64_t index = wide ? read_item<int64_t>(b, i, j) : int64_t{read_item<int32_t>(b, i, j)};
            if (index < 0 || index >= vertex_count) {
                PyErr_Format(PyExc_ValueError, "face %zd names vertex %lld, but there are %lld vertices", i,
                             static_cast<long long>(index), static_cast<long long>(vertex_count));
                return false;
            }
            rows[static_cast<size_t>(i)][j] = static_cast<int32_t>(index);
        }
    }
    return true;
}

PyObject* new_bytes(Py_ssize_t size, char** data) {
    PyObject* out = PyByteArray_FromStringAndSize(nullptr, size);
    if (out != nullptr) *data = PyByteArray_AS_STRING(out);
    return out;
}

bool stop_on_signal(void*) { return PyErr_CheckSignals() != 0; }

const char* status_name(decimora::RunStatus status) {
    switch (status) {
        case decimora::RunStatus::ok: return "ok";
        case decimora::RunStatus::out_of_memory: return "out_of_memory";
        case decimora::RunStatus::interrupted: return "interrupted";
    }
    return "unknown";
}

// The views' element types and sizes, checked before anything is copied.
bool check_views(const Py_buffer& vb, const Py_buffer& fb) {
    if (std::strcmp(item_code(vb), "d") != 0) {
        PyErr_SetString(PyExc_TypeError, "vertices must be float64");
        return false;
    }
    if (!is_integer_code(item_code(fb), fb.itemsize)) {
        PyErr_SetString(PyExc_TypeError, "faces must be int32 or int64");
        return false;
    }
    if (vb.shape[0] > decimora::kMaxVertices || fb.shape[0] > decimora::kMaxTriangles) {
        PyErr_Format(PyExc_ValueError, "too big for the engine: at most %lld vertices and %lld triangles",
                     static_cast<long long>(decimora::kMaxVertices), static_cast<long long>(decimora::kMaxTriangles));
        return false;
    }
    return true;
}

// Loads the store and runs. False with a Python error set on a bad index, a
// lack of memory, or a signal handler that raised (Ctrl-C) during the run;
// the store is packed then, but its partial result is not handed out.
bool load_and_run(const Py_buffer& vb, const Py_buffer& fb, decimora::SimplifyOptions& options,
                  decimora::RunStatus& status, decimora::RunReport& report) {
    try {
        std::vector<decimora::FaceRow> face_rows;
        if (!read_faces(fb, vb.shape[0], face_rows)) return false;
        const RowTable<double> vertex_table{static_cast<const char*>(vb.buf), vb.shape[0], vb.strides[0],
                                            vb.strides[1]};
        const RowTable<int32_t> face_table{reinterpret_cast<const char*>(face_rows.data()),
                                           static_cast<int64_t>(face_rows.size()),
                                           static_cast<int64_t>(sizeof(decimora::FaceRow)), 4};
        decimora::load_mesh(vertex_table, face_table);
        std::vector<decimora::FaceRow>().swap(face_rows);

        options.should_stop = stop_on_signal;
        status = decimora::run_simplification(options, &report);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    if (PyErr_Occurred()) return false;
    if (status == decimora::RunStatus::interrupted) {
        PyErr_SetString(PyExc_KeyboardInterrupt, "simplification interrupted");
        return false;
    }
    return true;
}

// The packed store as (vertex bytes, face bytes, status, passes, collapses,
// largest collapse cost).
PyObject* result_tuple(decimora::RunStatus status, const decimora::RunReport& report) {
    const decimora::MeshStore& store = decimora::mesh_store;
    char* vertex_data = nullptr;
    char* face_data = nullptr;
    PyObject* vertex_bytes =
        new_bytes(static_cast<Py_ssize_t>(store.vertices.size() * 3 * sizeof(double)), &vertex_data);
    PyObject* face_bytes =
        new_bytes(static_cast<Py_ssize_t>(store.triangles.size() * 3 * sizeof(int32_t)), &face_data);
    if (vertex_bytes == nullptr || face_bytes == nullptr) {
        Py_XDECREF(vertex_bytes);
        Py_XDECREF(face_bytes);
        return nullptr;
    }
    decimora::write_vertices(reinterpret_cast<double*>(vertex_data));
    decimora::write_faces(reinterpret_cast<int32_t*>(face_data));
    return Py_BuildValue("(NNsiLd)", vertex_bytes, face_bytes, status_name(status), report.passes,
                         static_cast<long long>(report.collapses), report.max_collapse_cost);
}

PyObject* simplify(PyObject*, PyObject* args, PyObject* kwargs) {
    Arguments a;
    View vertices, faces;
    decimora::RunStatus status = decimora::RunStatus::ok;
    decimora::RunReport report;
    if (parse_arguments(args, kwargs, a) && view_rows(a.vertices, "vertices", vertices) &&
        view_rows(a.faces, "faces", faces) && check_views(vertices.buffer, faces.buffer) &&
        load_and_run(vertices.buffer, faces.buffer, a.options, status, report)) {
        return result_tuple(status, report);
    }
    return nullptr;
}

PyMethodDef methods[] = {
    {"simplify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(simplify)),
     METH_VARARGS | METH_KEYWORDS,
     "simplify(vertices, faces, *, target_count=100, update_rate=5, aggressiveness=7.0, max_iterations=100,\n"
     "         verbose=False, lossless=False, threshold_lossless=0.001, alpha=1e-9, K=3,\n"
     "         preserve_border=True, keep_manifold=False, threads=0)\n"
     "--\n\n"
     "Simplify the (n, 3) float64 vertices and (m, 3) int32/int64 faces in this module's own store.\n"
     "Returns (vertex bytes, face bytes, status, passes, collapses, largest collapse cost): float64\n"
     "and int32 rows of three. Ctrl-C raises KeyboardInterrupt."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "Engine access for decimora_tools (a store of its own).", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// Before 3.9 PyMODINIT_FUNC carries no visibility of its own, and the module
// is built with hidden visibility by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void);
#endif

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&module_def); }
