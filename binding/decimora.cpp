// decimora: the Python module. Module initialisation, the pySimplify class
// and the conversion of meshes into and out of the engine's store.
//
// Written against the CPython C API (3.8 and later; newer calls are guarded
// by PY_VERSION_HEX). NumPy and trimesh are reached only through their
// Python interfaces and the buffer protocol. Every method runs with the
// interpreter lock held from start to end; the lock is never released, and
// that lock is the only serialisation of the process-wide store.
//
// Error convention: every function that can fail returns NULL / -1 / false
// with a Python exception set, and releases its references in one place
// (the `error:` label). No C++ exception ever leaves this file.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "engine.h"

using decimora::FaceRow;
using decimora::VertexRow;

namespace {

// ---------------------------------------------------------------------------
// Process-wide records (guarded by the interpreter lock)

// Identifier of the interpreter that first created the module; -1 until then.
int64_t recorded_interpreter_id = -1;
// The module object once an execution step has succeeded (strong reference).
PyObject* recorded_module = nullptr;
// Namespace the methods look their run-time names up in: the dictionary of
// the module whose execution step ran last (strong reference).
PyObject* module_globals = nullptr;
// The builtins module, for names missing from module_globals.
PyObject* builtins_module = nullptr;

// Built-ins fetched once at the first import and kept for the process.
enum CapturedBuiltin {
    kRange,
    kPrint,
    kTypeError,
    kRound,
    kImportError,
    kValueError,
    kMemoryError,
    kEnumerate,
    kEllipsis,
    kId,
    kIndexError,
    kCapturedCount
};
const char* const kCapturedNames[kCapturedCount] = {"range",       "print",      "TypeError", "round",
                                                     "ImportError", "ValueError", "MemoryError", "enumerate",
                                                     "Ellipsis",    "id",         "IndexError"};
PyObject* captured[kCapturedCount] = {};

const char kReduceRefusal[] = "no default __reduce__ due to non-trivial __cinit__";

// ---------------------------------------------------------------------------
// Small helpers

int64_t current_interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

// Adds a traceback entry named `funcname` (file "decimora", line `lineno`)
// to the pending exception.
void add_traceback(const char* funcname, int lineno) {
    PyObject *type, *value, *tb;
    PyCodeObject* code = nullptr;
    PyFrameObject* frame = nullptr;
    PyObject* globals = module_globals;
    PyObject* fresh_globals = nullptr;

    PyErr_Fetch(&type, &value, &tb);
    if (globals == nullptr) {
        fresh_globals = PyDict_New();
        globals = fresh_globals;
    }
    if (globals != nullptr) code = PyCode_NewEmpty("decimora", funcname, lineno);
    if (code != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame == nullptr) {
        // Could not build the entry: keep the original exception as it was.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        goto done;
    }
#if PY_VERSION_HEX < 0x030B0000
    // The frame struct is public before 3.11; later versions take the line
    // from the code object's first line.
    frame->f_lineno = lineno;
#endif
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
done:
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(fresh_globals);
}

// Sets a Python exception for the C++ exception being handled. Must be
// called from inside a catch block. An exception already pending wins.
void set_error_from_cpp_exception() {
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Looks `name` up in the module namespace, then in the built-ins.
// Returns a new reference, or NULL with NameError set.
PyObject* lookup_module_name(const char* name) {
    PyObject* key = PyUnicode_InternFromString(name);
    PyObject* result = nullptr;
    if (key == nullptr) return nullptr;
    if (module_globals != nullptr) {
        result = PyDict_GetItemWithError(module_globals, key);
        if (result != nullptr) {
            Py_INCREF(result);
            goto done;
        }
        if (PyErr_Occurred()) goto done;
    }
    if (builtins_module != nullptr) {
        result = PyObject_GetAttr(builtins_module, key);
        if (result != nullptr) goto done;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) goto done;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
done:
    Py_DECREF(key);
    return result;
}

// Attribute test that counts any failure of the fetch as absence.
PyObject* fetch_attribute_or_null(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

// Prints the pending exception as the interpreter prints an uncaught one
// (recording it as the last exception), then hands it to the unraisable
// hook with `context` as the object it occurred in, and clears it.
void report_and_clear(const char* context) {
    PyObject *type, *value, *tb;
    PyObject* context_text;
    PyErr_Fetch(&type, &value, &tb);
    // Printing a SystemExit would end the process; the hook still reports it.
    if (type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
        Py_INCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_Restore(type, value, tb);
        PyErr_PrintEx(1);
    }
    PyErr_Restore(type, value, tb);
    context_text = PyUnicode_FromString(context);
    if (context_text == nullptr) {
        // Out of memory for the context text: the hook reports without it.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyErr_WriteUnraisable(context_text);
    Py_DECREF(context_text);
}

// Buffer format test: `format` describes one native-layout item of type
// `code` (as struct module codes) and `itemsize` is `expected_size`.
bool format_is(const char* format, Py_ssize_t itemsize, char code, Py_ssize_t expected_size) {
    if (format == nullptr || itemsize != expected_size) return false;
    char first = format[0];
    const bool little_endian = PY_LITTLE_ENDIAN;
    if (first == '@' || first == '=' || (first == '<' && little_endian) || (first == '>' && !little_endian) ||
        (first == '!' && !little_endian))
        ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    if (format[0] == code) return true;
    // A 32-bit C long describes the same item as a 32-bit C int.
    return code == 'i' && format[0] == 'l' && sizeof(long) == 4;
}

// ---------------------------------------------------------------------------
// The pySimplify object

struct PySimplifyObject {
    PyObject_HEAD
    // Typed 2-D views onto the arrays of the last setMesh; bound while
    // `.obj` is not NULL, which keeps the viewed array alive.
    Py_buffer faces_view;
    Py_buffer vertices_view;
};

PyObject* pysimplify_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o;
    if (!(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        o = type->tp_alloc(type, 0);
    } else {
        PyObject* no_args = PyTuple_New(0);
        if (no_args == nullptr) return nullptr;
        o = PyBaseObject_Type.tp_new(type, no_args, nullptr);
        Py_DECREF(no_args);
    }
    if (o == nullptr) return nullptr;
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    std::memset(&self->faces_view, 0, sizeof(Py_buffer));
    std::memset(&self->vertices_view, 0, sizeof(Py_buffer));
    return o;
}

// A Python subclass's finalizer has already been run by the interpreter's
// subclass deallocation before this is reached; the class itself has none.
void pysimplify_dealloc(PyObject* o) {
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    if (self->faces_view.obj != nullptr) PyBuffer_Release(&self->faces_view);
    if (self->vertices_view.obj != nullptr) PyBuffer_Release(&self->vertices_view);
    Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// Array views

// np.array(mesh.<attribute>, copy=True, subok=False, dtype=<module-level
// dtype_name>), each name read in the order Python evaluates that call.
PyObject* fresh_array(PyObject* mesh, const char* attribute, const char* dtype_name) {
    PyObject *np = nullptr, *array_fn = nullptr, *source = nullptr, *args = nullptr, *kwargs = nullptr,
             *dtype = nullptr;
    PyObject* result = nullptr;
    np = lookup_module_name("np");
    if (np == nullptr) goto error;
    array_fn = PyObject_GetAttrString(np, "array");
    if (array_fn == nullptr) goto error;
    source = PyObject_GetAttrString(mesh, attribute);
    if (source == nullptr) goto error;
    args = PyTuple_Pack(1, source);
    if (args == nullptr) goto error;
    kwargs = PyDict_New();
    if (kwargs == nullptr) goto error;
    if (PyDict_SetItemString(kwargs, "copy", Py_True) < 0) goto error;
    if (PyDict_SetItemString(kwargs, "subok", Py_False) < 0) goto error;
    dtype = lookup_module_name(dtype_name);
    if (dtype == nullptr) goto error;
    if (PyDict_SetItemString(kwargs, "dtype", dtype) < 0) goto error;
    result = PyObject_Call(array_fn, args, kwargs);
error:
    Py_XDECREF(np);
    Py_XDECREF(array_fn);
    Py_XDECREF(source);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_XDECREF(dtype);
    return result;
}

// Binds `view` to `array` as a 2-D strided, writable view of items `code`
// of `itemsize` bytes. On refusal the view keeps its previous binding. The
// arrays np.array makes pass every check but the dimension count; the others
// matter only when `np` is rebound to something that makes other objects.
bool bind_view(Py_buffer* view, PyObject* array, char code, Py_ssize_t itemsize, const char* type_text) {
    Py_buffer fresh;
    if (PyObject_GetBuffer(array, &fresh, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) return false;
    if (fresh.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 2,
                     fresh.ndim);
        goto error;
    }
    if (!format_is(fresh.format, fresh.itemsize, code, itemsize)) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got format '%s' of %zd bytes",
                     type_text, fresh.format != nullptr ? fresh.format : "B", fresh.itemsize);
        goto error;
    }
    if (view->obj != nullptr) PyBuffer_Release(view);
    *view = fresh;
    return true;
error:
    PyBuffer_Release(&fresh);
    return false;
}

// Columns 0..2 of every row of a 2-D view of T, read in place. Requires at
// least three columns whenever there is a row.
template <typename T>
bool rows_of_view(const Py_buffer& view, decimora::RowTable<T>& rows) {
    const Py_ssize_t row_count = view.shape[0];
    const Py_ssize_t column_count = view.shape[1];
    if (row_count > 0 && column_count < 3) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 1);
        return false;
    }
    rows = {static_cast<const char*>(view.buf), static_cast<int64_t>(row_count),
            static_cast<int64_t>(view.strides[0]), static_cast<int64_t>(view.strides[1])};
    return true;
}

bool setFacesNogil(const Py_buffer& faces, decimora::RowTable<int32_t>& rows) { return rows_of_view(faces, rows); }

bool setVerticesNogil(const Py_buffer& vertices, decimora::RowTable<double>& rows) {
    return rows_of_view(vertices, rows);
}

// Every corner must name a vertex row: 0 <= corner < vertex_count.
bool validate_corners(const decimora::RowTable<int32_t>& face_rows, int64_t vertex_count) {
    for (int64_t i = 0; i < face_rows.rows; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int32_t corner = face_rows.at(i, k);
            if (corner < 0 || corner >= vertex_count) {
                PyErr_Format(PyExc_ValueError, "face index %d in face row %zd is out of range for %zd vertices",
                             corner, static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(vertex_count));
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reads in progress

// A getMesh returns the store as it was when the call began, yet Python code
// runs before its arrays are filled (the module's np.zeros, item assignment
// on a stand-in array) and may load or simplify a mesh meanwhile. So each
// call in progress is listed here, and whatever changes the store first
// takes the rows of every listed read that has none yet. Innermost first;
// calls nest strictly, so each one leaves from the head.
struct PendingRead {
    std::vector<FaceRow> faces;
    std::vector<VertexRow> vertices;
    std::vector<VertexRow> normals;
    bool taken = false;  // the rows above hold what the call returns
    PendingRead* next = nullptr;
};

PendingRead* pending_reads = nullptr;

bool take_rows(PendingRead& read) {
    try {
        read.faces = decimora::collect_faces();
        read.vertices = decimora::collect_vertices();
        read.normals = decimora::collect_normals();
    } catch (...) {
        set_error_from_cpp_exception();
        return false;
    }
    read.taken = true;
    return true;
}

// To be called before anything changes the store. False, with MemoryError
// set and the store untouched, if a read's rows cannot be taken.
bool keep_pending_reads() {
    for (PendingRead* read = pending_reads; read != nullptr; read = read->next) {
        if (!read->taken && !take_rows(*read)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// setMesh

// tr.Trimesh(**tr.triangles.to_kwargs(mesh.triangles)), each name read in
// the order Python evaluates that call.
PyObject* rebuild_from_triangles(PyObject* mesh) {
    PyObject *tr = nullptr, *trimesh_class = nullptr, *triangles_module = nullptr, *to_kwargs = nullptr;
    PyObject* triangles = nullptr;
    PyObject *mapping = nullptr, *kwargs = nullptr, *no_args = nullptr, *result = nullptr;
    tr = lookup_module_name("tr");
    if (tr == nullptr) goto error;
    trimesh_class = PyObject_GetAttrString(tr, "Trimesh");
    if (trimesh_class == nullptr) goto error;
    triangles_module = PyObject_GetAttrString(tr, "triangles");
    if (triangles_module == nullptr) goto error;
    to_kwargs = PyObject_GetAttrString(triangles_module, "to_kwargs");
    if (to_kwargs == nullptr) goto error;
    triangles = PyObject_GetAttrString(mesh, "triangles");
    if (triangles == nullptr) goto error;
    mapping = PyObject_CallFunctionObjArgs(to_kwargs, triangles, nullptr);
    if (mapping == nullptr) goto error;
    if (PyDict_Check(mapping)) {
        kwargs = PyDict_Copy(mapping);
    } else if (mapping != Py_None && PyObject_HasAttrString(mapping, "keys")) {
        kwargs = PyDict_New();
        if (kwargs != nullptr && PyDict_Merge(kwargs, mapping, 1) < 0) Py_CLEAR(kwargs);
    } else {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(mapping)->tp_name);
    }
    if (kwargs == nullptr) goto error;
    no_args = PyTuple_New(0);
    if (no_args == nullptr) goto error;
    result = PyObject_Call(trimesh_class, no_args, kwargs);
error:
    Py_XDECREF(tr);
    Py_XDECREF(trimesh_class);
    Py_XDECREF(triangles_module);
    Py_XDECREF(to_kwargs);
    Py_XDECREF(triangles);
    Py_XDECREF(mapping);
    Py_XDECREF(kwargs);
    Py_XDECREF(no_args);
    return result;
}

// The first geometry of a scene, after its merge_vertices(). On any failure
// prints the two refusal lines and raises a bare TypeError whose context is
// the failure.
PyObject* first_scene_geometry(PyObject* scene) {
    PyObject* in_hand = scene;  // borrowed or owned through `first`
    PyObject *geometry = nullptr, *values = nullptr, *listed = nullptr, *first = nullptr, *merged = nullptr;
    PyObject *caught_type, *caught_value, *caught_tb;
    PyObject *saved_type, *saved_value, *saved_tb;
    PyObject *cls = nullptr, *class_name = nullptr, *printed = nullptr;

    geometry = PyObject_GetAttrString(scene, "geometry");
    if (geometry == nullptr) goto refuse;
    values = PyObject_CallMethod(geometry, "values", nullptr);
    if (values == nullptr) goto refuse;
    listed = PySequence_List(values);
    if (listed == nullptr) goto refuse;
    first = PySequence_GetItem(listed, 0);
    if (first == nullptr) goto refuse;
    in_hand = first;
    merged = PyObject_CallMethod(first, "merge_vertices", nullptr);
    if (merged == nullptr) goto refuse;
    Py_DECREF(merged);
    Py_DECREF(geometry);
    Py_DECREF(values);
    Py_DECREF(listed);
    return first;

refuse:
    // Handle the failure as `except:` would: it is the exception being
    // handled while the lines are printed and the TypeError is raised.
    PyErr_Fetch(&caught_type, &caught_value, &caught_tb);
    PyErr_NormalizeException(&caught_type, &caught_value, &caught_tb);
    if (caught_tb != nullptr && caught_value != nullptr) PyException_SetTraceback(caught_value, caught_tb);
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetExcInfo(caught_type, caught_value, caught_tb);

    printed = PyObject_CallFunction(captured[kPrint], "s",
                                    "You have to pass a Trimesh object having either faces and vertices or triangles");
    if (printed == nullptr) goto restore;
    Py_CLEAR(printed);
    cls = PyObject_GetAttrString(in_hand, "__class__");
    if (cls == nullptr) goto restore;
    class_name = PyObject_GetAttrString(cls, "__name__");
    if (class_name == nullptr) goto restore;
    printed = PyObject_CallFunction(captured[kPrint], "sO", "not", class_name);
    if (printed == nullptr) goto restore;
    PyErr_SetNone(captured[kTypeError]);

restore:
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
    Py_XDECREF(printed);
    Py_XDECREF(class_name);
    Py_XDECREF(cls);
    Py_XDECREF(geometry);
    Py_XDECREF(values);
    Py_XDECREF(listed);
    Py_XDECREF(first);
    return nullptr;
}

// Brings the argument to an object with `faces` and `vertices`.
PyObject* mesh_with_faces(PyObject* mesh) {
    // The presence tests fetch and drop the attribute; the chosen path
    // reads it again, as the steps that use it do.
    PyObject* triangles = fetch_attribute_or_null(mesh, "triangles");
    if (triangles != nullptr) {
        Py_DECREF(triangles);
        return rebuild_from_triangles(mesh);
    }
    PyObject* faces = fetch_attribute_or_null(mesh, "faces");
    if (faces != nullptr) {
        Py_DECREF(faces);
        Py_INCREF(mesh);
        return mesh;
    }
    return first_scene_geometry(mesh);
}

PyObject* pysimplify_setMesh(PyObject* o, PyObject* arg) {
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    PyObject *mesh = nullptr, *faces_array = nullptr, *vertices_array = nullptr;
    decimora::RowTable<int32_t> face_rows;
    decimora::RowTable<double> vertex_rows;
    int lineno = 0;

    mesh = mesh_with_faces(arg);
    if (mesh == nullptr) { lineno = __LINE__; goto error; }

    faces_array = fresh_array(mesh, "faces", "int32");
    if (faces_array == nullptr) { lineno = __LINE__; goto error; }
    if (!bind_view(&self->faces_view, faces_array, 'i', 4, "int32")) { lineno = __LINE__; goto error; }

    vertices_array = fresh_array(mesh, "vertices", "float64");
    if (vertices_array == nullptr) { lineno = __LINE__; goto error; }
    if (!bind_view(&self->vertices_view, vertices_array, 'd', 8, "float64")) { lineno = __LINE__; goto error; }

    // The engine counts rows in 32 bits: refuse what it cannot address.
    if (self->vertices_view.shape[0] > decimora::kMaxVertices) {
        PyErr_Format(PyExc_OverflowError, "setMesh() got %zd vertex rows; at most %lld are supported",
                     self->vertices_view.shape[0], static_cast<long long>(decimora::kMaxVertices));
        lineno = __LINE__;
        goto error;
    }
    if (self->faces_view.shape[0] > decimora::kMaxTriangles) {
        PyErr_Format(PyExc_OverflowError, "setMesh() got %zd face rows; at most %lld are supported",
                     self->faces_view.shape[0], static_cast<long long>(decimora::kMaxTriangles));
        lineno = __LINE__;
        goto error;
    }

    // The rows are read in place from the bound views, which own their
    // arrays; no Python code runs from here to the end of the load, so they
    // cannot change under it. The store is touched only by load_mesh below.
    if (!setFacesNogil(self->faces_view, face_rows)) { lineno = __LINE__; goto error; }
    if (!setVerticesNogil(self->vertices_view, vertex_rows)) { lineno = __LINE__; goto error; }
    if (!validate_corners(face_rows, vertex_rows.rows)) { lineno = __LINE__; goto error; }
    if (!keep_pending_reads()) { lineno = __LINE__; goto error; }

    try {
        // Reserves before clearing: a failure leaves the store as it was.
        decimora::load_mesh(vertex_rows, face_rows);
    } catch (...) {
        set_error_from_cpp_exception();
        lineno = __LINE__;
        goto error;
    }

    Py_DECREF(mesh);
    Py_DECREF(faces_array);
    Py_DECREF(vertices_array);
    Py_RETURN_NONE;

error:
    add_traceback("decimora.pySimplify.setMesh", lineno);
    Py_XDECREF(mesh);
    Py_XDECREF(faces_array);
    Py_XDECREF(vertices_array);
    return nullptr;
}

// ---------------------------------------------------------------------------
// getMesh

// np.zeros((rows, 3), dtype=<module-level dtype_name>).
PyObject* zeros_array(Py_ssize_t rows, const char* dtype_name) {
    PyObject *np = nullptr, *zeros = nullptr, *args = nullptr, *kwargs = nullptr, *dtype = nullptr;
    PyObject* result = nullptr;
    np = lookup_module_name("np");
    if (np == nullptr) goto error;
    zeros = PyObject_GetAttrString(np, "zeros");
    if (zeros == nullptr) goto error;
    args = Py_BuildValue("((nn))", rows, static_cast<Py_ssize_t>(3));
    if (args == nullptr) goto error;
    kwargs = PyDict_New();
    if (kwargs == nullptr) goto error;
    dtype = lookup_module_name(dtype_name);
    if (dtype == nullptr) goto error;
    if (PyDict_SetItemString(kwargs, "dtype", dtype) < 0) goto error;
    result = PyObject_Call(zeros, args, kwargs);
error:
    Py_XDECREF(np);
    Py_XDECREF(zeros);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_XDECREF(dtype);
    return result;
}

// A writable C-contiguous (rows, 3) buffer of items `code`, or false (with
// no exception set) when `obj` offers none.
bool acquire_output_buffer(PyObject* obj, Py_ssize_t rows, char code, Py_ssize_t itemsize, Py_buffer* view) {
    if (!PyObject_CheckBuffer(obj)) return false;
    if (PyObject_GetBuffer(obj, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return false;
    }
    if (view->ndim == 2 && view->shape[0] == rows && view->shape[1] == 3 &&
        format_is(view->format, view->itemsize, code, itemsize))
        return true;
    PyBuffer_Release(view);
    return false;
}

// target[(i, j)] = value through the object's item assignment.
bool assign_item(PyObject* target, Py_ssize_t i, Py_ssize_t j, PyObject* value) {
    if (value == nullptr) return false;
    PyObject* index = Py_BuildValue("(nn)", i, j);
    int status = -1;
    if (index != nullptr) status = PyObject_SetItem(target, index, value);
    Py_XDECREF(index);
    Py_DECREF(value);
    return status == 0;
}

// Item assignment of every value of `rows` into `target`, row by row.
bool assign_vertex_items(PyObject* target, const std::vector<VertexRow>& rows) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(rows.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j)
            if (!assign_item(target, i, j, PyFloat_FromDouble(rows[static_cast<size_t>(i)][j]))) return false;
    return true;
}

// Faces and normals are assigned row by row together, face item first; a
// target filled through its buffer is skipped.
bool assign_face_and_normal_items(PyObject* faces, PyObject* normals, bool faces_done, bool normals_done,
                                  const std::vector<FaceRow>& face_rows, const std::vector<VertexRow>& normal_rows) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(face_rows.size());
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        const size_t row = static_cast<size_t>(i);
        for (int k = 0; k < 3 && ok; ++k) {
            if (!faces_done) ok = assign_item(faces, i, k, PyLong_FromLong(face_rows[row][k]));
            if (ok && !normals_done) ok = assign_item(normals, i, k, PyFloat_FromDouble(normal_rows[row][k]));
        }
    }
    return ok;
}

// The three output arrays of a read, filled through their buffers where they
// offer the right one: straight from the store while it is unchanged, else
// from the rows taken for the read.
struct OutputViews {
    Py_buffer faces, vertices, normals;
    bool faces_direct = false, vertices_direct = false, normals_direct = false;
};

void fill_direct_views(const OutputViews& out, const PendingRead& read) {
    if (read.taken) {
        if (out.vertices_direct && !read.vertices.empty())
            std::memcpy(out.vertices.buf, read.vertices.data(), read.vertices.size() * sizeof(VertexRow));
        if (out.faces_direct && !read.faces.empty())
            std::memcpy(out.faces.buf, read.faces.data(), read.faces.size() * sizeof(FaceRow));
        if (out.normals_direct && !read.normals.empty())
            std::memcpy(out.normals.buf, read.normals.data(), read.normals.size() * sizeof(VertexRow));
        return;
    }
    if (out.vertices_direct) decimora::write_vertices(static_cast<double*>(out.vertices.buf));
    if (out.faces_direct && out.normals_direct) {
        decimora::write_faces_and_normals(static_cast<int32_t*>(out.faces.buf), static_cast<double*>(out.normals.buf));
    } else if (out.faces_direct) {
        decimora::write_faces(static_cast<int32_t*>(out.faces.buf));
    } else if (out.normals_direct) {
        decimora::write_normals(static_cast<double*>(out.normals.buf));
    }
}

// Idempotent: a released view is marked so.
void release_output_views(OutputViews& out) {
    if (out.faces_direct && out.faces.obj != nullptr) PyBuffer_Release(&out.faces);
    if (out.vertices_direct && out.vertices.obj != nullptr) PyBuffer_Release(&out.vertices);
    if (out.normals_direct && out.normals.obj != nullptr) PyBuffer_Release(&out.normals);
}

PyObject* pysimplify_getMesh(PyObject*, PyObject*) {
    PyObject *faces = nullptr, *vertices = nullptr, *normals = nullptr;
    PyObject *tr = nullptr, *trimesh_class = nullptr, *no_args = nullptr, *kwargs = nullptr, *result = nullptr;
    int lineno = 0;
    const Py_ssize_t face_count = static_cast<Py_ssize_t>(decimora::mesh_store.triangles.size());
    const Py_ssize_t vertex_count = static_cast<Py_ssize_t>(decimora::mesh_store.vertices.size());
    OutputViews out;
    PendingRead read;
    read.next = pending_reads;
    pending_reads = &read;
    bool listed = true;

    faces = zeros_array(face_count, "int32");
    if (faces == nullptr) { lineno = __LINE__; goto error; }
    vertices = zeros_array(vertex_count, "float64");
    if (vertices == nullptr) { lineno = __LINE__; goto error; }
    normals = zeros_array(face_count, "float64");
    if (normals == nullptr) { lineno = __LINE__; goto error; }

    out.vertices_direct = acquire_output_buffer(vertices, vertex_count, 'd', 8, &out.vertices);
    out.faces_direct = acquire_output_buffer(faces, face_count, 'i', 4, &out.faces);
    out.normals_direct = acquire_output_buffer(normals, face_count, 'd', 8, &out.normals);
    // Item assignment runs Python code: the rows it writes are taken first.
    if (!(out.vertices_direct && out.faces_direct && out.normals_direct) && !read.taken && !take_rows(read)) {
        lineno = __LINE__;
        goto error;
    }
    fill_direct_views(out, read);
    release_output_views(out);
    pending_reads = read.next;
    listed = false;

    if (!out.vertices_direct && !assign_vertex_items(vertices, read.vertices)) { lineno = __LINE__; goto error; }
    if (!assign_face_and_normal_items(faces, normals, out.faces_direct, out.normals_direct, read.faces,
                                      read.normals)) {
        lineno = __LINE__;
        goto error;
    }

    tr = lookup_module_name("tr");
    if (tr == nullptr) { lineno = __LINE__; goto error; }
    trimesh_class = PyObject_GetAttrString(tr, "Trimesh");
    if (trimesh_class == nullptr) { lineno = __LINE__; goto error; }
    kwargs = PyDict_New();
    if (kwargs == nullptr) { lineno = __LINE__; goto error; }
    if (PyDict_SetItemString(kwargs, "vertices", vertices) < 0 || PyDict_SetItemString(kwargs, "faces", faces) < 0 ||
        PyDict_SetItemString(kwargs, "face_normals", normals) < 0) {
        lineno = __LINE__;
        goto error;
    }
    no_args = PyTuple_New(0);
    if (no_args == nullptr) { lineno = __LINE__; goto error; }
    result = PyObject_Call(trimesh_class, no_args, kwargs);
    if (result == nullptr) { lineno = __LINE__; goto error; }
    goto done;

error:
    add_traceback("decimora.pySimplify.getMesh", lineno);
done:
    release_output_views(out);
    if (listed) pending_reads = read.next;
    Py_XDECREF(faces);
    Py_XDECREF(vertices);
    Py_XDECREF(normals);
    Py_XDECREF(tr);
    Py_XDECREF(trimesh_class);
    Py_XDECREF(kwargs);
    Py_XDECREF(no_args);
    return result;
}

// ---------------------------------------------------------------------------
// simplify_mesh

enum SimplifyParameter {
    kTargetCount,
    kUpdateRate,
    kAggressiveness,
    kMaxIterations,
    kVerbose,
    kLossless,
    kThresholdLossless,
    kAlpha,
    kK,
    kPreserveBorder,
    kParameterCount
};
const char* const kParameterNames[kParameterCount] = {
    "target_count", "update_rate", "aggressiveness",     "max_iterations", "verbose",
    "lossless",     "threshold_lossless", "alpha", "K",   "preserve_border"};

// 32-bit signed conversion: ints by value, anything else through __int__
// alone. Returns false with TypeError / OverflowError / a warning error set.
bool as_int32(PyObject* obj, int32_t* out) {
    PyObject* number = nullptr;
    bool ok = false;
    if (PyLong_Check(obj)) {
        Py_INCREF(obj);
        number = obj;
    } else {
        PyNumberMethods* methods = Py_TYPE(obj)->tp_as_number;
        if (methods == nullptr || methods->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        number = methods->nb_int(obj);
        if (number == nullptr) return false;
        if (!PyLong_CheckExact(number)) {
            if (!PyLong_Check(number)) {
                PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                             Py_TYPE(number)->tp_name);
                goto done;
            }
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                                 "strict subclass of int is deprecated, and may be removed in a future version of "
                                 "Python.",
                                 Py_TYPE(number)->tp_name) < 0)
                goto done;
        }
    }
    {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (value == -1 && PyErr_Occurred()) goto done;
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            goto done;
        }
        *out = static_cast<int32_t>(value);
        ok = true;
    }
done:
    Py_XDECREF(number);
    return ok;
}

bool as_double(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    *out = value;
    return true;
}

bool as_truth(PyObject* obj, bool* out) {
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
        *out = obj == Py_True;
        return true;
    }
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    *out = truth != 0;
    return true;
}

// Fills values[] (borrowed) from positional and keyword arguments; entries
// left NULL take their defaults.
bool bind_simplify_arguments(PyObject* args, PyObject* kwds, PyObject* values[kParameterCount]) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > kParameterCount) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "simplify_mesh",
                     "at most", static_cast<Py_ssize_t>(kParameterCount), "s", positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) return true;

    Py_ssize_t matched = 0;
    for (Py_ssize_t i = positional; i < kParameterCount; ++i) {
        values[i] = PyDict_GetItemString(kwds, kParameterNames[i]);
        if (values[i] != nullptr) ++matched;
    }
    if (matched == PyDict_GET_SIZE(kwds)) return true;

    // Some key matched nothing: the first offending key in dict order decides.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "simplify_mesh");
            return false;
        }
        Py_ssize_t index = 0;
        while (index < kParameterCount && PyUnicode_CompareWithASCIIString(key, kParameterNames[index]) != 0) ++index;
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "simplify_mesh", key);
            return false;
        }
        if (index == kParameterCount) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "simplify_mesh", key);
            return false;
        }
    }
    return true;
}

using SimplifySettings = decimora::SimplifyOptions;

// Converts every bound value except max_iterations, in the fixed order.
bool convert_simplify_arguments(PyObject* const values[kParameterCount], SimplifySettings* s) {
    if (values[kTargetCount] && !as_int32(values[kTargetCount], &s->target_count)) return false;
    if (values[kUpdateRate] && !as_int32(values[kUpdateRate], &s->update_rate)) return false;
    if (values[kAggressiveness] && !as_double(values[kAggressiveness], &s->aggressiveness)) return false;
    if (values[kVerbose] && !as_truth(values[kVerbose], &s->verbose)) return false;
    if (values[kLossless] && !as_truth(values[kLossless], &s->lossless)) return false;
    if (values[kThresholdLossless] && !as_double(values[kThresholdLossless], &s->threshold_lossless)) return false;
    if (values[kAlpha] && !as_double(values[kAlpha], &s->alpha)) return false;
    if (values[kK] && !as_int32(values[kK], &s->K)) return false;
    if (values[kPreserveBorder] && !as_truth(values[kPreserveBorder], &s->preserve_border)) return false;
    return true;
}

// The module-level `time`, called with no arguments.
PyObject* current_time() {
    PyObject* time_fn = lookup_module_name("time");
    if (time_fn == nullptr) return nullptr;
    PyObject* now = PyObject_CallObject(time_fn, nullptr);
    Py_DECREF(time_fn);
    return now;
}

// After the run: "simplified mesh in {} seconds " with the elapsed time
// rounded to 4 digits, printed through the captured print.
bool print_timing_line(PyObject* start, Py_ssize_t face_count, int32_t target_count) {
    PyObject *end = nullptr, *elapsed = nullptr, *rounded = nullptr, *pattern = nullptr, *text = nullptr;
    PyObject* printed = nullptr;
    bool ok = false;
    end = current_time();
    if (end == nullptr) goto done;
    elapsed = PyNumber_Subtract(end, start);
    if (elapsed == nullptr) goto done;
    rounded = PyObject_CallFunction(captured[kRound], "Oi", elapsed, 4);
    if (rounded == nullptr) goto done;
    pattern = PyUnicode_FromString("simplified mesh in {} seconds ");
    if (pattern == nullptr) goto done;
    text = PyObject_CallMethod(pattern, "format", "Oni", rounded, face_count, static_cast<int>(target_count));
    if (text == nullptr) goto done;
    printed = PyObject_CallFunctionObjArgs(captured[kPrint], text, nullptr);
    ok = printed != nullptr;
done:
    Py_XDECREF(end);
    Py_XDECREF(elapsed);
    Py_XDECREF(rounded);
    Py_XDECREF(pattern);
    Py_XDECREF(text);
    Py_XDECREF(printed);
    return ok;
}

PyObject* pysimplify_simplify_mesh(PyObject* o, PyObject* args, PyObject* kwds) {
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    PyObject* values[kParameterCount] = {};
    SimplifySettings s;
    PyObject* start = nullptr;
    decimora::RunStatus status = decimora::RunStatus::ok;
    int lineno = 0;

    if (!bind_simplify_arguments(args, kwds, values)) { lineno = __LINE__; goto error; }
    if (!convert_simplify_arguments(values, &s)) { lineno = __LINE__; goto error; }
    // The engine refreshes the topology every update_rate iterations.
    if (s.update_rate == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "simplify_mesh() update_rate must not be 0: the topology is refreshed every "
                        "update_rate iterations");
        lineno = __LINE__;
        goto error;
    }
    if (self->faces_view.obj == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        lineno = __LINE__;
        goto error;
    }
    start = current_time();
    if (start == nullptr) { lineno = __LINE__; goto error; }
    if (values[kMaxIterations] && !as_int32(values[kMaxIterations], &s.max_iterations)) {
        lineno = __LINE__;
        goto error;
    }

    if (!keep_pending_reads()) { lineno = __LINE__; goto error; }
    try {
        status = decimora::run_simplification(s);
    } catch (...) {
        set_error_from_cpp_exception();
        lineno = __LINE__;
        goto error;
    }
    if (status == decimora::RunStatus::out_of_memory) {
        PyErr_SetString(PyExc_MemoryError,
                        "simplify_mesh() ran out of memory; the mesh holds the packed result reached so far");
        lineno = __LINE__;
        goto error;
    }

    // The mesh is simplified: from here on errors are reported, not raised.
    if (!print_timing_line(start, self->faces_view.shape[0], s.target_count)) {
        add_traceback("decimora.pySimplify.simplify_mesh", __LINE__);
        report_and_clear("decimora.pySimplify.simplify_mesh");
    }
    Py_DECREF(start);
    Py_RETURN_NONE;

error:
    add_traceback("decimora.pySimplify.simplify_mesh", lineno);
    Py_XDECREF(start);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Pickling hooks: always refused

PyObject* pysimplify_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, kReduceRefusal);
    return nullptr;
}

PyObject* pysimplify_setstate(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, kReduceRefusal);
    return nullptr;
}

const char kSimplifyMeshDoc[] =
    "Simplify mesh\n"
    "\n"
    "            Parameters\n"
    "            ----------\n"
    "            target_count : int\n"
    "                Target number of triangles, not used if lossless is True\n"
    "            update_rate : int\n"
    "                Number of iterations between each update. \n"
    "                If lossless flag is set to True, rate is 1\n"
    "            aggressiveness : float\n"
    "                Parameter controlling the growth rate of the threshold at each \n"
    "                iteration when lossless is False. \n"
    "            max_iterations : int\n"
    "                Maximal number of iterations \n"
    "            verbose : bool\n"
    "                control verbosity\n"
    "            lossless : bool\n"
    "                Use the lossless simplification method \n"
    "            threshold_lossless : float\n"
    "                Maximal error after which a vertex is not deleted, only for \n"
    "                lossless method. \n"
    "            alpha : float \n"
    "                Parameter for controlling the threshold growth\n"
    "            K : int \n"
    "                Parameter for controlling the thresold growth\n"
    "            preserve_border : Bool\n"
    "                Flag for preserving vertices on open border\n"
    "\n"
    "            Note\n"
    "            ----\n"
    "            threshold = alpha*pow( iteration + K, agressiveness)\n"
    "        ";

PyMethodDef pysimplify_methods[] = {
    {"getMesh", pysimplify_getMesh, METH_NOARGS, nullptr},
    {"setMesh", pysimplify_setMesh, METH_O, nullptr},
    {"simplify_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pysimplify_simplify_mesh)),
     METH_VARARGS | METH_KEYWORDS, kSimplifyMeshDoc},
    {"__reduce__", pysimplify_reduce, METH_NOARGS, nullptr},
    {"__setstate__", pysimplify_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Static type: only the header is initialised here, the slots are filled in
// by describe_pysimplify_type() before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject pysimplify_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void describe_pysimplify_type() {
    PyTypeObject& t = pysimplify_type;
    t.tp_name = "decimora.pySimplify";
    t.tp_basicsize = sizeof(PySimplifyObject);
    t.tp_dealloc = pysimplify_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_methods = pysimplify_methods;
    t.tp_new = pysimplify_new;
}

// ---------------------------------------------------------------------------
// Module initialisation

int module_exec(PyObject* module);

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    static const char* const copied[][2] = {{"loader", "__loader__"},
                                            {"origin", "__file__"},
                                            {"parent", "__package__"},
                                            {"submodule_search_locations", "__path__"}};
    PyObject *module = nullptr, *name = nullptr, *module_dict;
    const int64_t interpreter = current_interpreter_id();
    if (interpreter == -1 && PyErr_Occurred()) return nullptr;
    if (recorded_interpreter_id == -1) {
        recorded_interpreter_id = interpreter;
    } else if (recorded_interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (recorded_module != nullptr) {
        Py_INCREF(recorded_module);
        return recorded_module;
    }
    name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) goto error;
    module = PyModule_NewObject(name);
    if (module == nullptr) goto error;
    module_dict = PyModule_GetDict(module);
    for (const auto& pair : copied) {
        PyObject* value = PyObject_GetAttrString(spec, pair[0]);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) goto error;
            PyErr_Clear();
            continue;
        }
        int status = 0;
        if (std::strcmp(pair[0], "submodule_search_locations") != 0 || value != Py_None)
            status = PyDict_SetItemString(module_dict, pair[1], value);
        Py_DECREF(value);
        if (status < 0) goto error;
    }
    Py_DECREF(name);
    return module;
error:
    Py_XDECREF(name);
    Py_XDECREF(module);
    return nullptr;
}

// Compares the major digit and the first minor digit of the version the
// module was compiled against with the running interpreter's.
int check_interpreter_version() {
    char compiled[4], running[4];
    PyOS_snprintf(compiled, sizeof(compiled), "%.3s", PY_VERSION);
    PyOS_snprintf(running, sizeof(running), "%.3s", Py_GetVersion());
    if (compiled[0] == running[0] && compiled[2] == running[2]) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                            "decimora", running);
}

// `from <module_name> import <names...>` into the module namespace.
int bind_from_import(PyObject* module_dict, const char* module_name, const char* const* names, Py_ssize_t count) {
    PyObject *fromlist = PyTuple_New(count), *source = nullptr;
    int status = -1;
    if (fromlist == nullptr) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) goto done;
        PyTuple_SET_ITEM(fromlist, i, name);
    }
    source = PyImport_ImportModuleLevel(module_name, module_dict, nullptr, fromlist, 0);
    if (source == nullptr) goto done;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist, i);
        PyObject* value = PyObject_GetAttr(source, name);
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            goto done;
        }
        int set = PyDict_SetItem(module_dict, name, value);
        Py_DECREF(value);
        if (set < 0) goto done;
    }
    status = 0;
done:
    Py_DECREF(fromlist);
    Py_XDECREF(source);
    return status;
}

// `import <module_name> as <alias>` into the module namespace.
int bind_import(PyObject* module_dict, const char* module_name, const char* alias) {
    PyObject* imported = PyImport_ImportModuleLevel(module_name, module_dict, nullptr, nullptr, 0);
    if (imported == nullptr) return -1;
    int status = PyDict_SetItemString(module_dict, alias, imported);
    Py_DECREF(imported);
    return status;
}

int capture_builtins() {
    for (int i = 0; i < kCapturedCount; ++i) {
        if (captured[i] != nullptr) continue;
        PyObject* value = PyObject_GetAttrString(builtins_module, kCapturedNames[i]);
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", kCapturedNames[i]);
            }
            return -1;
        }
        captured[i] = value;
    }
    return 0;
}

// The class is made ready once per process; its pickling hooks come from
// the method table and must be the class's own attributes.
int ready_pysimplify_type(PyObject* module) {
    if (pysimplify_type.tp_name == nullptr) describe_pysimplify_type();
    if (PyType_Ready(&pysimplify_type) < 0) return -1;
    PyObject* type_dict = pysimplify_type.tp_dict;
    if (type_dict == nullptr || PyDict_GetItemString(type_dict, "__reduce__") == nullptr ||
        PyDict_GetItemString(type_dict, "__setstate__") == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", pysimplify_type.tp_name);
        return -1;
    }
    PyType_Modified(&pysimplify_type);
    Py_INCREF(&pysimplify_type);
    if (PyModule_AddObject(module, "pySimplify", reinterpret_cast<PyObject*>(&pysimplify_type)) < 0) {
        Py_DECREF(&pysimplify_type);
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    static const char* const numpy_names[] = {"int32", "float64", "signedinteger", "unsignedinteger"};
    static const char* const time_names[] = {"time"};
    PyObject *module_dict, *modules, *test_dict = nullptr;
    int lineno = 0;

    if (recorded_module != nullptr) {
        if (recorded_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'decimora' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_interpreter_version() < 0) return -1;

    Py_INCREF(module);
    recorded_module = module;
    module_dict = PyModule_GetDict(module);
    Py_INCREF(module_dict);
    Py_XSETREF(module_globals, module_dict);
    if (builtins_module == nullptr) {
        builtins_module = PyImport_ImportModule("builtins");
        if (builtins_module == nullptr) { lineno = __LINE__; goto error; }
    }
    if (PyDict_SetItemString(module_dict, "__builtins__", builtins_module) < 0) { lineno = __LINE__; goto error; }
#if PY_VERSION_HEX < 0x03090000
    PyEval_InitThreads();  // automatic from 3.9 on, deprecated there
#endif
    modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "decimora") == nullptr &&
        PyDict_SetItemString(modules, "decimora", module) < 0) {
        lineno = __LINE__;
        goto error;
    }

    if (capture_builtins() < 0) { lineno = __LINE__; goto error; }
    if (ready_pysimplify_type(module) < 0) { lineno = __LINE__; goto error; }
    if (bind_import(module_dict, "numpy", "np") < 0) { lineno = __LINE__; goto error; }
    if (bind_from_import(module_dict, "numpy", numpy_names, 4) < 0) { lineno = __LINE__; goto error; }
    if (bind_from_import(module_dict, "time", time_names, 1) < 0) { lineno = __LINE__; goto error; }
    if (bind_import(module_dict, "trimesh", "tr") < 0) { lineno = __LINE__; goto error; }
    test_dict = PyDict_New();
    if (test_dict == nullptr) { lineno = __LINE__; goto error; }
    if (PyDict_SetItemString(module_dict, "__test__", test_dict) < 0) { lineno = __LINE__; goto error; }
    Py_DECREF(test_dict);
    return 0;

error:
    Py_XDECREF(test_dict);
    if (PyErr_Occurred()) {
        add_traceback("init decimora", lineno);
    } else {
        PyErr_SetString(PyExc_ImportError, "init decimora");
    }
    Py_CLEAR(recorded_module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "decimora", nullptr, 0, nullptr, module_slots,
                          nullptr,               nullptr,    nullptr};

}  // namespace

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// Before 3.9 PyMODINIT_FUNC carries no visibility of its own, and the module
// is built with hidden visibility by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_decimora(void);
#endif

PyMODINIT_FUNC PyInit_decimora(void) { return PyModuleDef_Init(&module_def); }
