// Arrays in and out: the typed views setMesh reads, the search for face
// values that do not fit 32 bits, and the output arrays getMesh fills with
// one whole snapshot of the store.
#include <cstring>
#include <vector>

#include "binding.h"

using decimora::FaceRow;
using decimora::VertexRow;

namespace decimora_binding {

namespace {

// An integer item format that can hold values outside the 32-bit signed
// range: unsigned of 4 bytes, or either kind of 8.
struct WideFormat {
    bool is_unsigned;
    bool swapped;  // stored in the other byte order
};

bool wide_integer_format(const char* format, Py_ssize_t itemsize, WideFormat* out) {
    if (format == nullptr || (itemsize != 4 && itemsize != 8)) return false;
    const bool little_endian = PY_LITTLE_ENDIAN;
    bool swapped = false;
    if (format[0] == '@' || format[0] == '=') {
        ++format;
    } else if (format[0] == '<') {
        swapped = !little_endian;
        ++format;
    } else if (format[0] == '>' || format[0] == '!') {
        swapped = little_endian;
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') return false;
    const char code = format[0];
    const bool is_signed = std::strchr("bhilqn", code) != nullptr;
    const bool is_unsigned = std::strchr("BHILQN", code) != nullptr;
    if (!is_signed && !is_unsigned) return false;
    if (is_signed && itemsize == 4) return false;
    *out = {is_unsigned, swapped};
    return true;
}

template <typename U>
U byte_swapped(U v) {
    if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

// Whether the item holds a value outside [INT32_MIN, INT32_MAX]. U is the
// unsigned item type; signed items are offset so that one unsigned
// comparison tests both ends.
template <typename U, bool is_signed, bool swapped>
bool item_is_wide(const char* at) {
    U v;
    std::memcpy(&v, at, sizeof v);
    if (swapped) v = byte_swapped(v);
    if (is_signed) return static_cast<U>(v + (U{1} << 31)) > U{0xFFFFFFFFu};
    return v > U{0x7FFFFFFFu};
}

// Row-major search of columns 0..columns-1. Each row is tested whole, with
// no exit inside it, so that the usual case (nothing wide) stays a short
// loop without branches.
template <typename U, bool is_signed, bool swapped>
bool first_wide_item(const Py_buffer& b, Py_ssize_t columns, Py_ssize_t* row, int* column) {
    const char* base = static_cast<const char*>(b.buf);
    const Py_ssize_t row_stride = b.strides[0], column_stride = b.strides[1];
    for (Py_ssize_t i = 0; i < b.shape[0]; ++i) {
        const char* r = base + i * row_stride;
        bool wide = false;
        for (Py_ssize_t j = 0; j < columns; ++j) wide |= item_is_wide<U, is_signed, swapped>(r + j * column_stride);
        if (!wide) continue;
        for (Py_ssize_t j = 0; j < columns; ++j) {
            if (item_is_wide<U, is_signed, swapped>(r + j * column_stride)) {
                *row = i;
                *column = static_cast<int>(j);
                return true;
            }
        }
    }
    return false;
}

template <typename U>
bool first_wide_item(const Py_buffer& b, Py_ssize_t columns, const WideFormat& f, Py_ssize_t* row, int* column) {
    if (f.is_unsigned) {
        return f.swapped ? first_wide_item<U, false, true>(b, columns, row, column)
                         : first_wide_item<U, false, false>(b, columns, row, column);
    }
    return f.swapped ? first_wide_item<U, true, true>(b, columns, row, column)
                     : first_wide_item<U, true, false>(b, columns, row, column);
}

// Finds the first value of columns 0..2, in row order, of a 2-D integer
// source that np.array(..., dtype=int32) would wrap. Sources that are no
// such buffer (lists, int32 and narrower arrays) are left alone, so this
// costs nothing on the usual path. False only with an error that must be
// raised pending.
bool find_wide_value(PyObject* source, WideFaceValue* wide) {
    if (!PyObject_CheckBuffer(source)) return true;
    View view;
    if (PyObject_GetBuffer(source, &view.buffer, PyBUF_RECORDS_RO) < 0) {
        view.buffer = Py_buffer{};
        if (pending_error_must_be_raised()) return false;
        PyErr_Clear();
        return true;
    }
    const Py_buffer& b = view.buffer;
    WideFormat format;
    if (b.ndim != 2 || b.suboffsets != nullptr || !wide_integer_format(b.format, b.itemsize, &format)) return true;
    // Too many rows is refused before the values matter.
    if (b.shape[0] > decimora::kMaxTriangles) return true;
    const Py_ssize_t columns = b.shape[1] < 3 ? b.shape[1] : 3;
    Py_ssize_t row;
    int column;
    const bool found = b.itemsize == 4 ? first_wide_item<uint32_t>(b, columns, format, &row, &column)
                                       : first_wide_item<uint64_t>(b, columns, format, &row, &column);
    if (!found) return true;
    const char* at = static_cast<const char*>(b.buf) + row * b.strides[0] + column * b.strides[1];
    uint64_t bits;
    if (b.itemsize == 4) {
        uint32_t v;
        std::memcpy(&v, at, 4);
        bits = format.swapped ? byte_swapped(v) : v;
    } else {
        std::memcpy(&bits, at, 8);
        if (format.swapped) bits = byte_swapped(bits);
    }
    int64_t value;
    std::memcpy(&value, &bits, 8);
    wide->row = row;
    wide->column = column;
    wide->is_unsigned = format.is_unsigned;
    wide->unsigned_value = bits;
    wide->value = value;
    return true;
}

// np.zeros((rows, 3), dtype=<module-level dtype_name>).
Ref zeros_array(Py_ssize_t rows, Name dtype_name) {
    Ref np = lookup_module_name(kNameNp);
    if (!np) return Ref();
    Ref zeros = Ref::steal(PyObject_GetAttr(np.get(), name(kNameZeros)));
    if (!zeros) return Ref();
    Ref args = Ref::steal(Py_BuildValue("((nn))", rows, static_cast<Py_ssize_t>(3)));
    if (!args) return Ref();
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Ref();
    Ref dtype = lookup_module_name(dtype_name);
    if (!dtype || PyDict_SetItem(kwargs.get(), name(kNameDtype), dtype.get()) < 0) return Ref();
    return Ref::steal(PyObject_Call(zeros.get(), args.get(), kwargs.get()));
}

// A writable C-contiguous (rows, 3) buffer of items `code`, or false (with
// no exception set) when `obj` offers none.
bool acquire_output_buffer(PyObject* obj, Py_ssize_t rows, char code, Py_ssize_t itemsize, View& view) {
    if (!PyObject_CheckBuffer(obj)) return false;
    if (PyObject_GetBuffer(obj, &view.buffer, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        view.buffer = Py_buffer{};
        return false;
    }
    const Py_buffer& b = view.buffer;
    if (b.ndim == 2 && b.shape[0] == rows && b.shape[1] == 3 && format_is(b.format, b.itemsize, code, itemsize))
        return true;
    PyBuffer_Release(&view.buffer);
    view.buffer = Py_buffer{};
    return false;
}

// target[(i, j)] = value through the object's item assignment.
bool assign_item(PyObject* target, Py_ssize_t i, Py_ssize_t j, Ref value) {
    if (!value) return false;
    Ref index = Ref::steal(Py_BuildValue("(nn)", i, j));
    return index && PyObject_SetItem(target, index.get(), value.get()) == 0;
}

// The store's rows, copied out at one instant.
struct StoreRows {
    std::vector<FaceRow> faces;
    std::vector<VertexRow> vertices;
    std::vector<VertexRow> normals;
};

enum Output { kFaces, kVertices, kNormals, kOutputCount };

// The three arrays of one read, made by np.zeros, and the buffers of those
// that offer the right one (`direct`); the others are filled item by item.
struct OutputArrays {
    Ref arrays[kOutputCount];
    View views[kOutputCount];
    bool direct[kOutputCount] = {};
    Py_ssize_t face_rows = 0, vertex_rows = 0;

    bool all_direct() const { return direct[kFaces] && direct[kVertices] && direct[kNormals]; }
    void release_views() {
        for (View& view : views) {
            if (view.bound()) PyBuffer_Release(&view.buffer);
            view.buffer = Py_buffer{};
        }
    }
};

// np.zeros for faces, vertices and normals, in that order, then their buffers.
bool make_output_arrays(OutputArrays& out, Py_ssize_t face_rows, Py_ssize_t vertex_rows) {
    out.face_rows = face_rows;
    out.vertex_rows = vertex_rows;
    if (!(out.arrays[kFaces] = zeros_array(face_rows, kNameInt32))) return false;
    if (!(out.arrays[kVertices] = zeros_array(vertex_rows, kNameFloat64))) return false;
    if (!(out.arrays[kNormals] = zeros_array(face_rows, kNameFloat64))) return false;
    out.direct[kVertices] = acquire_output_buffer(out.arrays[kVertices].get(), vertex_rows, 'd', 8, out.views[kVertices]);
    out.direct[kFaces] = acquire_output_buffer(out.arrays[kFaces].get(), face_rows, 'i', 4, out.views[kFaces]);
    out.direct[kNormals] = acquire_output_buffer(out.arrays[kNormals].get(), face_rows, 'd', 8, out.views[kNormals]);
    return true;
}

template <typename Row>
void copy_rows(const View& view, const std::vector<Row>& rows) {
    if (!rows.empty()) std::memcpy(view.buffer.buf, rows.data(), rows.size() * sizeof(Row));
}

// Fills the arrays from rows taken for them: the buffers first, then (once
// they are released, as item assignment runs Python code) the others,
// vertices first, then faces and normals row by row, face item first.
bool fill_from_rows(OutputArrays& out, const StoreRows& rows) {
    if (out.direct[kVertices]) copy_rows(out.views[kVertices], rows.vertices);
    if (out.direct[kFaces]) copy_rows(out.views[kFaces], rows.faces);
    if (out.direct[kNormals]) copy_rows(out.views[kNormals], rows.normals);
    out.release_views();

    if (!out.direct[kVertices]) {
        PyObject* target = out.arrays[kVertices].get();
        for (size_t i = 0; i < rows.vertices.size(); ++i)
            for (int j = 0; j < 3; ++j)
                if (!assign_item(target, static_cast<Py_ssize_t>(i), j,
                                 Ref::steal(PyFloat_FromDouble(rows.vertices[i][j]))))
                    return false;
    }
    if (out.direct[kFaces] && out.direct[kNormals]) return true;
    for (size_t i = 0; i < rows.faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const Py_ssize_t row = static_cast<Py_ssize_t>(i);
            if (!out.direct[kFaces] &&
                !assign_item(out.arrays[kFaces].get(), row, k, Ref::steal(PyLong_FromLong(rows.faces[i][k]))))
                return false;
            if (!out.direct[kNormals] &&
                !assign_item(out.arrays[kNormals].get(), row, k, Ref::steal(PyFloat_FromDouble(rows.normals[i][k]))))
                return false;
        }
    }
    return true;
}

}  // namespace

Ref fresh_array(PyObject* mesh, Name attribute, Name dtype_name, WideFaceValue* wide) {
    Ref np = lookup_module_name(kNameNp);
    if (!np) return Ref();
    Ref array_fn = Ref::steal(PyObject_GetAttr(np.get(), name(kNameArray)));
    if (!array_fn) return Ref();
    Ref source = Ref::steal(PyObject_GetAttr(mesh, name(attribute)));
    if (!source) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, source.get()));
    if (!args) return Ref();
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), name(kNameCopy), Py_True) < 0 ||
        PyDict_SetItem(kwargs.get(), name(kNameSubok), Py_False) < 0)
        return Ref();
    Ref dtype = lookup_module_name(dtype_name);
    if (!dtype || PyDict_SetItem(kwargs.get(), name(kNameDtype), dtype.get()) < 0) return Ref();
    Ref result = Ref::steal(PyObject_Call(array_fn.get(), args.get(), kwargs.get()));
    if (result && wide != nullptr && !find_wide_value(source.get(), wide)) return Ref();
    return result;
}

// The arrays np.array makes pass every check but the dimension count; the
// others matter only when `np` is rebound to something that makes other
// objects. On refusal the view stays unbound.
bool bind_view(View& view, PyObject* array, char code, Py_ssize_t itemsize, const char* type_text) {
    View fresh;
    if (PyObject_GetBuffer(array, &fresh.buffer, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE) < 0) {
        fresh.buffer = Py_buffer{};
        return false;
    }
    const Py_buffer& b = fresh.buffer;
    if (b.ndim != 2) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 2, b.ndim);
        return false;
    }
    if (!format_is(b.format, b.itemsize, code, itemsize)) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got format '%s' of %zd bytes",
                     type_text, b.format != nullptr ? b.format : "B", b.itemsize);
        return false;
    }
    if (view.bound()) PyBuffer_Release(&view.buffer);
    view.buffer = fresh.buffer;
    fresh.buffer = Py_buffer{};
    return true;
}

namespace {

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

}  // namespace

bool setFacesNogil(const Py_buffer& faces, decimora::RowTable<int32_t>& rows) { return rows_of_view(faces, rows); }

bool setVerticesNogil(const Py_buffer& vertices, decimora::RowTable<double>& rows) {
    return rows_of_view(vertices, rows);
}

bool validate_corners(const decimora::RowTable<int32_t>& face_rows, int64_t vertex_count, const WideFaceValue& wide) {
    const Py_ssize_t vertices = static_cast<Py_ssize_t>(vertex_count);
    for (int64_t i = 0; i < face_rows.rows; ++i) {
        for (int k = 0; k < 3; ++k) {
            const Py_ssize_t row = static_cast<Py_ssize_t>(i);
            if (i == wide.row && k == wide.column) {
                if (wide.is_unsigned) {
                    set_face_index_error_unsigned(wide.unsigned_value, row, vertices);
                } else {
                    set_face_index_error(wide.value, row, vertices);
                }
                return false;
            }
            const int32_t corner = face_rows.at(i, k);
            if (corner < 0 || corner >= vertex_count) {
                set_face_index_error(corner, row, vertices);
                return false;
            }
        }
    }
    return true;
}

bool read_store(Ref out[3]) {
    const decimora::MeshStore& store = shared_store();
    OutputArrays first, again;
    OutputArrays* arrays = &first;
    if (!make_output_arrays(first, static_cast<Py_ssize_t>(store.triangles.size()),
                            static_cast<Py_ssize_t>(store.vertices.size())))
        return false;

    // np.zeros ran Python code, which may have let other threads, or code
    // called back from it, change the store. From here to the end of the
    // copy no Python code runs: the result is the store at this instant.
    if (records.run_in_progress) {
        refuse_during_run("getMesh");
        return false;
    }
    const bool same_sizes = static_cast<Py_ssize_t>(store.triangles.size()) == first.face_rows &&
                            static_cast<Py_ssize_t>(store.vertices.size()) == first.vertex_rows;
    if (same_sizes && first.all_direct()) {
        decimora::write_vertices(store, static_cast<double*>(first.views[kVertices].buffer.buf));
        decimora::write_faces_and_normals(store, static_cast<int32_t*>(first.views[kFaces].buffer.buf),
                                          static_cast<double*>(first.views[kNormals].buffer.buf));
        first.release_views();
    } else {
        // Item assignment runs Python code, and so does making the arrays
        // anew: the rows they get are taken now.
        StoreRows rows;
        try {
            rows.faces = decimora::collect_faces(store);
            rows.vertices = decimora::collect_vertices(store);
            rows.normals = decimora::collect_normals(store);
        } catch (...) {
            set_error_from_cpp_exception();
            return false;
        }
        if (!same_sizes) {
            first.release_views();
            for (Ref& array : first.arrays) array = Ref();
            arrays = &again;
            if (!make_output_arrays(again, static_cast<Py_ssize_t>(rows.faces.size()),
                                    static_cast<Py_ssize_t>(rows.vertices.size())))
                return false;
        }
        if (!fill_from_rows(*arrays, rows)) return false;
    }
    for (int k = 0; k < kOutputCount; ++k) out[k] = std::move(arrays->arrays[k]);
    return true;
}

}  // namespace decimora_binding
