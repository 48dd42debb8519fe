// simplify_mesh's argument binding and the conversions of its ten values.
#include "binding.h"

namespace decimora_binding {

namespace {

const char* const kParameterNames[kParameterCount] = {
    "target_count", "update_rate", "aggressiveness",     "max_iterations", "verbose",
    "lossless",     "threshold_lossless", "alpha", "K",   "preserve_border"};

}  // namespace

bool as_int32(PyObject* obj, int32_t* out) {
    Ref number;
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

}  // namespace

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

bool convert_simplify_arguments(PyObject* const values[kParameterCount], decimora::SimplifyOptions* s) {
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

}  // namespace decimora_binding
