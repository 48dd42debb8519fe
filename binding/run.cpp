// A run's edges with Python: the mapping of C++ exceptions, the stop hook
// and the exception for a run that did not end well.
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "core.h"

#if PY_VERSION_HEX >= 0x030D0000
// Still exported, but declared only in the internal headers from 3.13 on.
extern "C" int _PyOS_IsMainThread(void);
#endif

namespace decimora_binding {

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

bool stop_on_pending_signal(void* context) {
    StopHook* hook = static_cast<StopHook*>(context);
    // The caller holds the lock: when no signal is pending this is one
    // atomic load.
    if (hook == nullptr || hook->released == nullptr) return PyErr_CheckSignals() < 0;
    if (!hook->on_main_thread) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < hook->next_poll) return false;
    hook->next_poll = now + kSignalPollInterval;
    PyEval_RestoreThread(hook->released);
    const bool stop = PyErr_CheckSignals() < 0;
    hook->released = PyEval_SaveThread();
    return stop;
}

bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

void set_run_error(const char* method, decimora::RunStatus status, const char* outcome) {
    switch (status) {
        case decimora::RunStatus::ok:
            return;
        case decimora::RunStatus::interrupted:
            if (PyErr_Occurred()) return;  // what the handler raised
            PyErr_Format(PyExc_RuntimeError, "%s() was stopped", method);
            return;
        case decimora::RunStatus::out_of_memory:
            PyErr_Format(PyExc_MemoryError, "%s() ran out of memory; %s", method, outcome);
            return;
    }
}

}  // namespace decimora_binding
