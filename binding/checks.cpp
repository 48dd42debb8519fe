// The array checks both modules make, and their messages.
#include "core.h"

namespace decimora_binding {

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

bool format_is_int32_or_int64(const char* format, Py_ssize_t itemsize) {
    if (format_is(format, itemsize, 'i', 4) || format_is(format, itemsize, 'q', 8)) return true;
    // The C long and Py_ssize_t codes, where they are 8 bytes.
    return (sizeof(long) == 8 && format_is(format, itemsize, 'l', 8)) ||
           (sizeof(Py_ssize_t) == 8 && format_is(format, itemsize, 'n', 8));
}

bool check_row_counts(const char* method, Py_ssize_t vertex_rows, Py_ssize_t face_rows) {
    if (vertex_rows > decimora::kMaxVertices) {
        PyErr_Format(PyExc_OverflowError, "%s() got %zd vertex rows; at most %lld are supported", method, vertex_rows,
                     static_cast<long long>(decimora::kMaxVertices));
        return false;
    }
    if (face_rows > decimora::kMaxTriangles) {
        PyErr_Format(PyExc_OverflowError, "%s() got %zd face rows; at most %lld are supported", method, face_rows,
                     static_cast<long long>(decimora::kMaxTriangles));
        return false;
    }
    return true;
}

void set_face_index_error(long long value, Py_ssize_t row, Py_ssize_t vertex_count) {
    PyErr_Format(PyExc_ValueError, "face index %lld in face row %zd is out of range for %zd vertices", value, row,
                 vertex_count);
}

void set_face_index_error_unsigned(unsigned long long value, Py_ssize_t row, Py_ssize_t vertex_count) {
    PyErr_Format(PyExc_ValueError, "face index %llu in face row %zd is out of range for %zd vertices", value, row,
                 vertex_count);
}

}  // namespace decimora_binding
