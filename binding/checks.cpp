// The array checks both modules make, and their messages.
#include <cmath>
#include <cstring>

#include "core.h"

namespace decimora_binding {

// Buffer format test: `format` describes one native-layout item of type
// `code` (as struct module codes) and `itemsize` is `expected_size`.
bool format_is(const char* format, Py_ssize_t itemsize, char code, Py_ssize_t expected_size) {
    // The buffer protocol lets an exporter leave the format null to mean unsigned bytes, which
    // matches no code asked for here.
    if (format == nullptr || itemsize != expected_size) return false;
    char first = format[0];
    const bool little_endian = PY_LITTLE_ENDIAN;
    // Only a prefix that means this machine's byte order is skipped. A foreign one stays and fails
    // the length test below: on a little-endian machine "<i" becomes "i", while ">i" keeps two
    // characters and is refused.
    if (first == '@' || first == '=' || (first == '<' && little_endian) || (first == '>' && !little_endian) ||
        (first == '!' && !little_endian))
        ++format;
    // Exactly one code character may remain, so repeat counts such as "3d" and record formats are
    // refused too.
    if (format[0] == '\0' || format[1] != '\0') return false;
    if (format[0] == code) return true;
    // A 32-bit C long describes the same item as a 32-bit C int.
    return code == 'i' && format[0] == 'l' && sizeof(long) == 4;
}

// Signed items only. Each accepted code is tied to its size, so a reader can tell the two types
// apart by itemsize alone.
bool format_is_int32_or_int64(const char* format, Py_ssize_t itemsize) {
    if (format_is(format, itemsize, 'i', 4) || format_is(format, itemsize, 'q', 8)) return true;
    // The C long and Py_ssize_t codes, where they are 8 bytes.
    return (sizeof(long) == 8 && format_is(format, itemsize, 'l', 8)) ||
           (sizeof(Py_ssize_t) == 8 && format_is(format, itemsize, 'n', 8));
}

// Vertices are tested first, so they are the ones reported when both counts are too large. A count
// equal to its limit passes.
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

// Separate from the signed form because a value above the signed 64-bit range would print as
// negative there: 18446744073709551615 would read as -1.
void set_face_index_error_unsigned(unsigned long long value, Py_ssize_t row, Py_ssize_t vertex_count) {
    PyErr_Format(PyExc_ValueError, "face index %llu in face row %zd is out of range for %zd vertices", value, row,
                 vertex_count);
}

namespace {

// Item (row, column) of a 1-D or 2-D view.
const char* item_at(const Py_buffer& b, Py_ssize_t row, Py_ssize_t column) {
    // Strides are in bytes and may be negative or leave gaps, so items are not assumed to be
    // adjacent.
    const char* p = static_cast<const char*>(b.buf) + row * b.strides[0];
    // A 1-D view has no strides[1] to read.
    return b.ndim == 2 ? p + column * b.strides[1] : p;
}

Py_ssize_t columns_of(const Py_buffer& b) { return b.ndim == 2 ? b.shape[1] : 1; }

}  // namespace

// A negative `rows` or `columns` accepts any count, though `max_columns` still caps a 2-D view.
// Code 'd' asks for float64, any other code for either integer type. On success `view` stays bound
// for the table readers.
bool view_table(PyObject* object, const char* method, const char* what, int ndim, Py_ssize_t rows,
                Py_ssize_t columns, Py_ssize_t max_columns, char code, View& view) {
    // Read-only and strided sources are accepted. Exporters that need suboffsets must refuse this
    // request, so item_at can work from strides alone.
    if (PyObject_GetBuffer(object, &view.buffer, PyBUF_RECORDS_RO) != 0) {
        view.buffer = Py_buffer{};
        // Replaces the exception PyObject_GetBuffer set.
        PyErr_Format(PyExc_TypeError, "%s() got %s that is not an array (an object with the buffer interface)",
                     method, what);
        return false;
    }
    const Py_buffer& b = view.buffer;
    const bool type_ok = code == 'd' ? format_is(b.format, b.itemsize, 'd', 8)
                                     : format_is_int32_or_int64(b.format, b.itemsize);
    if (!type_ok) {
        PyErr_Format(PyExc_TypeError, "%s() got %s of the wrong type; it must be %s", method, what,
                     code == 'd' ? "float64" : "int32 or int64");
        return false;
    }
    // The dimension count is compared first, so shape[1] is read only when it exists. With rows
    // and columns -1 and max_columns 3, shape (7, 2) passes and (7, 4) fails.
    const bool shape_ok = b.ndim == ndim && (rows < 0 || b.shape[0] == rows) &&
                          (ndim == 1 || ((columns < 0 || b.shape[1] == columns) && b.shape[1] <= max_columns));
    if (!shape_ok) {
        if (ndim == 1) {
            PyErr_Format(PyExc_ValueError, "%s() got %s of the wrong shape; it must have shape (%zd,)", method, what,
                         rows);
        } else if (columns >= 0) {
            PyErr_Format(PyExc_ValueError, "%s() got %s of the wrong shape; it must have shape (%zd, %zd)", method,
                         what, rows, columns);
        } else {
            PyErr_Format(PyExc_ValueError, "%s() got %s of the wrong shape; it must have shape (n, k), k <= %zd",
                         method, what, max_columns);
        }
        return false;
    }
    return true;
}

// Needs a view that view_table accepted as integer, and bounds that keep values within int32.
// `out` is filled row by row; after a failure it has its full size but only the items before the
// bad one are written.
bool read_index_table(const Py_buffer& b, const char* method, const char* what, long long low, long long high,
                      std::vector<int32_t>& out) {
    const Py_ssize_t rows = b.shape[0], columns = columns_of(b);
    out.resize(static_cast<size_t>(rows * columns));
    const bool wide = b.itemsize == 8;
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < columns; ++j) {
            long long value;
            if (wide) {
                int64_t x;
                // Copied bytewise because a strided item need not be aligned.
                std::memcpy(&x, item_at(b, i, j), sizeof x);
                value = x;
            } else {
                int32_t x;
                std::memcpy(&x, item_at(b, i, j), sizeof x);
                value = x;
            }
            // Compared at 64 bits before narrowing; 4294967296 would otherwise become 0 and pass.
            if (value < low || value >= high) {
                PyErr_Format(PyExc_ValueError, "%s() got %s with %lld in row %zd; each must be in [%lld, %lld)",
                             method, what, value, i, low, high);
                return false;
            }
            out[static_cast<size_t>(i * columns + j)] = static_cast<int32_t>(value);
        }
    }
    return true;
}

bool read_finite_table(const Py_buffer& b, const char* method, const char* what, bool non_negative,
                       std::vector<double>& out) {
    const Py_ssize_t rows = b.shape[0], columns = columns_of(b);
    out.resize(static_cast<size_t>(rows * columns));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        for (Py_ssize_t j = 0; j < columns; ++j) {
            double x;
            std::memcpy(&x, item_at(b, i, j), sizeof x);
            // NaN compares false with everything, so the sign test alone would let it through.
            // Negative zero counts as not negative.
            if (!std::isfinite(x) || (non_negative && x < 0)) {
                // PyErr_Format has no floating-point conversion, so the value goes in as a Python
                // float through %R. The temporary Ref lives until the call returns.
                PyErr_Format(PyExc_ValueError, "%s() got %s with %R in row %zd; each must be finite%s", method, what,
                             Ref::steal(PyFloat_FromDouble(x)).get(), i, non_negative ? " and not negative" : "");
                return false;
            }
            out[static_cast<size_t>(i * columns + j)] = x;
        }
    }
    return true;
}

}  // namespace decimora_binding
