// Argument binding and the conversions of option values, driven by the
// engine's option table.
#include <algorithm>

#include "core.h"

namespace decimora_binding {

// Turns the Python arguments of a call into typed engine options in two stages. bind_arguments
// first sorts positional and keyword arguments into an array in parameter order, and
// convert_option then writes one value into the options field that its table row points to. The
// row's type selects the converter. A converter that fails returns false with a Python exception
// set and leaves its output untouched.
bool as_int32(PyObject* obj, int32_t* out) {
    Ref number;
    // Integers, including bool and other subclasses, are used directly. Other objects go through
    // their __int__ slot, so 2.9 becomes 2, while a string has no such slot and is refused.
    if (PyLong_Check(obj)) {
        number = Ref::borrow(obj);
    } else {
        PyNumberMethods* methods = Py_TYPE(obj)->tp_as_number;
        if (methods == nullptr || methods->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        number = Ref::steal(methods->nb_int(obj));
        if (!number) return false;
        PyTypeObject* type = Py_TYPE(number.get());
        if (!PyLong_CheckExact(number.get())) {
            if (!PyLong_Check(number.get())) {
                PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int", type->tp_name);
                return false;
            }
            // A subclass of int is still accepted after the warning, unless the warning filters
            // raise it as an exception.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                                 "strict subclass of int is deprecated, and may be removed in a future version of "
                                 "Python.",
                                 type->tp_name) < 0)
                return false;
        }
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    // Overflow of long long is reported through the flag without an exception, so it needs its own
    // test. The range test catches the rest: 2147483648 fits long long but is one above INT32_MAX.
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

namespace {

bool as_double(PyObject* obj, double* out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    double value = PyFloat_AsDouble(obj);
    // -1.0 is also a valid value, so only a pending exception marks failure.
    if (value == -1.0 && PyErr_Occurred()) return false;
    *out = value;
    return true;
}

bool as_truth(PyObject* obj, bool* out) {
    // The three singletons are settled by identity, with None counting as false. Other objects are
    // asked for their truth value, which can run Python code and fail.
    if (obj == Py_True || obj == Py_False || obj == Py_None) {
        *out = obj == Py_True;
        return true;
    }
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    *out = truth != 0;
    return true;
}

// The index of `obj` among the row's names: TypeError for what is not a
// string, ValueError naming every choice for a string that is none of them.
bool as_choice(const decimora::OptionRow& row, PyObject* obj, int32_t* out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be a string such as '%s', not %.200s", row.name, row.choices[0],
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // "'a', 'b' or 'c'", cut short if the names ever outgrow the buffer.
    char names[200];
    size_t used = 0;
    names[0] = '\0';
    // The list ends with a null pointer. One pass both searches and builds the error text, which
    // is discarded when a name matches.
    for (int32_t i = 0; row.choices[i] != nullptr; ++i) {
        if (PyUnicode_CompareWithASCIIString(obj, row.choices[i]) == 0) {
            *out = i;
            return true;
        }
        const char* joint = i == 0 ? "" : (row.choices[i + 1] == nullptr ? " or " : ", ");
        const int wrote = PyOS_snprintf(names + used, sizeof names - used, "%s'%s'", joint, row.choices[i]);
        // The return value is the length the full text would need, which can exceed the space
        // left. Capping at 199 keeps at least one byte for the terminator, so the size passed next
        // never wraps below zero.
        if (wrote > 0) used = std::min(sizeof names - 1, used + static_cast<size_t>(wrote));
    }
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", row.name, names, obj);
    return false;
}

}  // namespace

bool convert_option(const decimora::OptionRow& row, PyObject* value, decimora::SimplifyOptions* options) {
    switch (row.type) {
        case decimora::OptionType::integer:
            return as_int32(value, &(options->*row.integer));
        case decimora::OptionType::real:
            return as_double(value, &(options->*row.real));
        case decimora::OptionType::truth:
            return as_truth(value, &(options->*row.truth));
        case decimora::OptionType::choice:
            // A choice is stored as its index in the integer field, so the order of the row's
            // names defines the value the engine receives.
            return as_choice(row, value, &(options->*row.integer));
    }
    return true;
}

// The array must hold count entries and be null on entry: without keywords, slots past the
// positional arguments are not written. A null slot afterwards means the argument was not given.
// The stored pointers are borrowed from args and kwds.
bool bind_arguments(const char* method, PyObject* args, PyObject* kwds, const char* const* names, Py_ssize_t count,
                    Py_ssize_t max_positional, PyObject** values) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > max_positional) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", method,
                     "at most", max_positional, max_positional == 1 ? "" : "s", positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) return true;

    Py_ssize_t matched = 0;
    // Starts after the positional arguments, so a keyword that repeats one of them is not counted.
    // With two positional arguments and one keyword naming the first, matched stays 0 against a
    // size of 1, and the scan below reports the duplicate.
    for (Py_ssize_t i = positional; i < count; ++i) {
        values[i] = PyDict_GetItemString(kwds, names[i]);
        if (values[i] != nullptr) ++matched;
    }
    if (matched == PyDict_GET_SIZE(kwds)) return true;

    // Some key matched nothing: the first offending key in dict order decides.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", method);
            return false;
        }
        Py_ssize_t index = 0;
        while (index < count && PyUnicode_CompareWithASCIIString(key, names[index]) != 0) ++index;
        // An index below positional was already filled by position, and one equal to count matched
        // no name. Those in between are valid, and the scan moves on.
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", method, key);
            return false;
        }
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
            return false;
        }
    }
    return true;
}

}  // namespace decimora_binding
