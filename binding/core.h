// What the two extension modules share: owned references and buffer views,
// option parsing driven by the engine's option table, the array checks and
// their messages, the engine's stop hook and the mapping of a run's status
// to an exception.
//
// The `decimora` module (pySimplify, over the one store its objects share)
// and `decimora_tools._native` (a store per call) both link this code, so
// the same fault gets the same exception from both, except where
// pySimplify's messages are its own.
//
// Written against the CPython C API (3.8 and later). Error convention: every
// function that can fail returns NULL / false with a Python exception set.
#pragma once

#include <vector>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "engine.h"
#include "options.h"

namespace decimora_binding {

// ---------------------------------------------------------------------------
// An owned (strong) reference, released when it goes out of scope.

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (which may be NULL).
    static Ref steal(PyObject* object) { return Ref(object); }
    // Adds a reference of its own to a borrowed one.
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// A buffer export, released when it goes out of scope unless handed on.
struct View {
    Py_buffer buffer{};
    bool bound() const { return buffer.obj != nullptr; }
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (bound()) PyBuffer_Release(&buffer);
    }
};

// ---------------------------------------------------------------------------
// Options (options.cpp)

// 32-bit signed conversion: ints by value, anything else through __int__
// alone. Returns false with TypeError / OverflowError / a warning error set.
bool as_int32(PyObject* obj, int32_t* out);

// Sets the option of `row` in `options` from `value`, converted by the
// row's type: as_int32, float(), or truth.
bool convert_option(const decimora::OptionRow& row, PyObject* value, decimora::SimplifyOptions* options);

// Fills values[i] (borrowed) for names[i] from positional arguments (at
// most max_positional) and keywords; entries left NULL were not given.
// Errors name the method as Python's own argument parsing does.
bool bind_arguments(const char* method, PyObject* args, PyObject* kwds, const char* const* names, Py_ssize_t count,
                    Py_ssize_t max_positional, PyObject** values);

// ---------------------------------------------------------------------------
// Arrays (checks.cpp)

// Buffer format test: `format` describes one native-layout item of type
// `code` (as struct module codes) and `itemsize` is `expected_size`.
bool format_is(const char* format, Py_ssize_t itemsize, char code, Py_ssize_t expected_size);

// Whether the item is a native signed integer of 4 or 8 bytes.
bool format_is_int32_or_int64(const char* format, Py_ssize_t itemsize);

// The engine counts rows in 32 bits: OverflowError for what it cannot address.
bool check_row_counts(const char* method, Py_ssize_t vertex_rows, Py_ssize_t face_rows);

// ValueError for a face value that names no vertex.
void set_face_index_error(long long value, Py_ssize_t row, Py_ssize_t vertex_count);
void set_face_index_error_unsigned(unsigned long long value, Py_ssize_t row, Py_ssize_t vertex_count);

// A read-only view of an array of `ndim` dimensions (1 or 2) with `rows`
// rows (-1: any) and, for two, `columns` columns (-1: any, up to
// max_columns); its items must be of `code` ('d': float64, 'i': int32 or
// int64). Sets a message naming `what` and returns false otherwise.
bool view_table(PyObject* object, const char* method, const char* what, int ndim, Py_ssize_t rows,
                Py_ssize_t columns, Py_ssize_t max_columns, char code, View& view);

// The view's integers, row-major, each in [low, high) (a message naming
// the first outside, by row). Throws only std::bad_alloc (the lock held).
bool read_index_table(const Py_buffer& b, const char* method, const char* what, long long low, long long high,
                      std::vector<int32_t>& out);

// The view's doubles, row-major, every one finite (and >= 0 when asked);
// a message naming the first that is not.
bool read_finite_table(const Py_buffer& b, const char* method, const char* what, bool non_negative,
                       std::vector<double>& out);

// ---------------------------------------------------------------------------
// Runs (run.cpp)

// Sets a Python exception for the C++ exception being handled. Must be
// called from inside a catch block. An exception already pending wins.
void set_error_from_cpp_exception();

// The engine's stop hook, for should_stop with a StopHook (or nullptr when
// the caller holds the interpreter lock throughout) as its context. It runs
// the pending signal handlers; true, with their exception pending, when one
// of them raised.
//
// A run with the lock released saves its thread state in `released`. The
// hook then takes the lock back only on the main thread, the one thread on
// which handlers run, and releases it again before it returns: a handler
// may call into either module, and each call works on a store of its own.
// It does so at most once every kSignalPollInterval, so that a run never
// waits on the lock (which another thread may hold for a while) more than
// a few times a second; a signal is still answered within that interval
// and the engine's own bounded work between polls. Elsewhere it answers
// false at once. Worker threads never call it.
constexpr std::chrono::milliseconds kSignalPollInterval{20};

struct StopHook {
    PyThreadState* released = nullptr;
    bool on_main_thread = false;
    std::chrono::steady_clock::time_point next_poll{};  // with the lock released: no poll before this
};
bool stop_on_pending_signal(void* context);

// Whether the calling thread is the one that runs the signal handlers (the
// interpreter's main thread). Runs no Python code; must hold the lock.
bool on_main_thread();

// The exception for a run that did not end `ok`; `outcome` says what is
// left of the mesh. A stopped run raises what the signal handler raised.
void set_run_error(const char* method, decimora::RunStatus status, const char* outcome);

}  // namespace decimora_binding
