// Traceback entries, unraisable reports and the refusal of calls during a run.
#include "binding.h"

#include <frameobject.h>

namespace decimora_binding {

void add_traceback(const char* funcname, int lineno) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref fresh_globals;
    PyObject* globals = records.globals;
    if (globals == nullptr) {
        fresh_globals = Ref::steal(PyDict_New());
        globals = fresh_globals.get();
    }
    Ref code, frame;
    if (globals != nullptr) code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("decimora", funcname, lineno)));
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    }
    if (!frame) {
        // Could not build the entry: keep the original exception as it was.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
#if PY_VERSION_HEX < 0x030B0000
    // The frame struct is public before 3.11; later versions take the line
    // from the code object's first line.
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = lineno;
#endif
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

bool pending_error_must_be_raised() {
    PyObject* type = PyErr_Occurred();
    return type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

void report_and_clear(const char* context) {
    PyObject *type, *value, *tb;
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
    Ref context_text = Ref::steal(PyUnicode_FromString(context));
    if (!context_text) {
        // Out of memory for the context text: the hook reports without it.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    PyErr_WriteUnraisable(context_text.get());
}

void refuse_during_run(const char* method) {
    PyErr_Format(PyExc_RuntimeError,
                 "%s() cannot run while simplify_mesh() works on the mesh (called from a signal handler, or from a "
                 "thread that one let run)",
                 method);
}

}  // namespace decimora_binding
