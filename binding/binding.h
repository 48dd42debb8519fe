// decimora: what the files of the extension module share.
//
// Written against the CPython C API (3.8 and later; newer calls are guarded
// by PY_VERSION_HEX). NumPy and trimesh are reached only through their
// Python interfaces and the buffer protocol.
//
// Every method runs with the interpreter lock held, but it is not the only
// code that runs meanwhile: np.array, np.zeros, tr.Trimesh and the other
// Python code a method calls may release the lock, or run code that calls
// back into the module, and a run polls the pending signals, whose handlers
// run Python code too. So a method touches the shared store only in
// stretches that run no Python code, and checks there that the store is
// still what it prepared for.
//
// Error convention: every function that can fail returns NULL / -1 / false
// with a Python exception set. No C++ exception ever leaves the module.
#pragma once

#include "core.h"

namespace decimora_binding {

// ---------------------------------------------------------------------------
// Process-wide records and interned names (module.cpp). All are guarded by
// the interpreter lock.

// Names the methods look up or pass, interned once at the first import.
enum Name {
    kNameNp,
    kNameTr,
    kNameInt32,
    kNameFloat64,
    kNameTime,
    kNameArray,
    kNameZeros,
    kNameTrimesh,
    kNameTriangles,
    kNameToKwargs,
    kNameFaces,
    kNameVertices,
    kNameFaceNormals,
    kNameGeometry,
    kNameValues,
    kNameMergeVertices,
    kNameKeys,
    kNameCopy,
    kNameSubok,
    kNameDtype,
    kNameClass,
    kNameDunderName,
    kNameCount
};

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

struct ProcessRecords {
    // Identifier of the interpreter that first created the module; -1 until then.
    int64_t interpreter_id = -1;
    // The module object once an execution step has succeeded (strong reference).
    PyObject* module = nullptr;
    // Namespace the methods look their run-time names up in: the dictionary
    // of the module whose execution step ran last (strong reference).
    PyObject* globals = nullptr;
    // The builtins module, for names missing from `globals`.
    PyObject* builtins = nullptr;
    PyObject* names[kNameCount] = {};
    PyObject* captured[kCapturedCount] = {};
    // True while run_simplification works on the store. The run polls the
    // pending signals, whose handlers run Python code (and may let other
    // threads run); whatever they call must leave the store alone meanwhile.
    bool run_in_progress = false;
};

extern ProcessRecords records;

inline PyObject* name(Name n) { return records.names[n]; }

// ---------------------------------------------------------------------------
// Errors and interrupts (errors.cpp)

// Adds a traceback entry named `funcname` (file "decimora", line `lineno`)
// to the pending exception.
void add_traceback(const char* funcname, int lineno);

// True if the pending exception is a BaseException that is not an
// Exception (KeyboardInterrupt, SystemExit, ...): those are always raised.
bool pending_error_must_be_raised();

// Prints the pending exception as the interpreter prints an uncaught one,
// hands it to the unraisable hook with `context` as the object it occurred
// in, and clears it.
void report_and_clear(const char* context);

// RuntimeError for `method` called while a run works on the store.
void refuse_during_run(const char* method);

// ---------------------------------------------------------------------------
// Names (module.cpp)

// Looks `key` up in the module namespace, then in the built-ins. Returns a
// new reference, or NULL with NameError set.
Ref lookup_module_name(Name key);

// ---------------------------------------------------------------------------
// simplify_mesh's parameters (arguments.cpp)

// Positions in simplify_mesh's parameters (the option table's first rows).
constexpr int kMaxIterations = 3;
constexpr int kParameterCount = decimora::kSimplifyMeshOptions;

// Fills values[] (borrowed) from positional and keyword arguments; entries
// left NULL take their defaults.
bool bind_simplify_arguments(PyObject* args, PyObject* kwds, PyObject* values[kParameterCount]);

// Converts every bound value except max_iterations, in the fixed order.
bool convert_simplify_arguments(PyObject* const values[kParameterCount], decimora::SimplifyOptions* s);

// Converts max_iterations when it was given.
bool convert_max_iterations(PyObject* value, decimora::SimplifyOptions* s);

// ---------------------------------------------------------------------------
// Arrays (arrays.cpp)

// The first face value, in row order, that does not fit 32 bits.
struct WideFaceValue {
    int64_t row = -1;  // -1: none
    int column = 0;
    bool is_unsigned = false;
    long long value = 0;
    unsigned long long unsigned_value = 0;
};

// np.array(mesh.<attribute>, copy=True, subok=False, dtype=<module-level
// dtype name>), each name read in the order Python evaluates that call.
// With `wide` given, an integer source wider than 32 bits is searched
// (columns 0..2 of a 2-D source) for a value the conversion would wrap.
Ref fresh_array(PyObject* mesh, Name attribute, Name dtype_name, WideFaceValue* wide);

// Binds `view` to `array` as a 2-D strided, writable view of items `code` of
// `itemsize` bytes.
bool bind_view(View& view, PyObject* array, char code, Py_ssize_t itemsize, const char* type_text);

// Columns 0..2 of every row of a 2-D view, read in place.
bool setFacesNogil(const Py_buffer& faces, decimora::RowTable<int32_t>& rows);
bool setVerticesNogil(const Py_buffer& vertices, decimora::RowTable<double>& rows);

// Every corner must name a vertex row: 0 <= corner < vertex_count, and no
// value may have been wrapped into 32 bits. Runs no Python code.
bool validate_corners(const decimora::RowTable<int32_t>& face_rows, int64_t vertex_count, const WideFaceValue& wide);

// getMesh's three arrays (faces, vertices, face_normals), filled with the
// store as it stood at one instant during the call. New references in out[].
bool read_store(Ref out[3]);

// ---------------------------------------------------------------------------
// The store every pySimplify object works on (pysimplify.cpp): one for the
// process, as the class promises.
decimora::MeshStore& shared_store();

}  // namespace decimora_binding
