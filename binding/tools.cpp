// decimora_tools._native: one call that copies arrays into a store of its
// own, simplifies with every option of the engine's option table, by the
// collapse order the `order` option names, and hands the packed result back
// as bytes.
//
// Each call owns its store, so calls on several threads, or one made from a
// signal handler while another runs, never meet. The interpreter lock is
// released while the arrays are copied in and the engine runs, and taken
// back to read the result out. Only the buffer protocol is used, no
// NumPy headers.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core.h"
#include "attributes.h"
#include "regions.h"

namespace decimora_binding {

namespace {

using decimora::kOptionCount;
using decimora::kOptionRows;

// The call's parameters: the two arrays, then the option table's rows.
constexpr int kVertices = 0;
constexpr int kFaces = 1;
constexpr int kArrays = 2;
// The optional corner tables, keywords after the options.
constexpr int kCornerWedges = kArrays + kOptionCount;
constexpr int kWedgeValues = kCornerWedges + 1;
constexpr int kAttributeWeights = kCornerWedges + 2;
constexpr int kFaceMaterial = kCornerWedges + 3;
constexpr int kParameters = kCornerWedges + 4;

struct ParameterNames {
    const char* names[kParameters];
    constexpr ParameterNames() : names() {
        names[kVertices] = "vertices";
        names[kFaces] = "faces";
        for (int i = 0; i < kOptionCount; ++i) names[kArrays + i] = kOptionRows[i].name;
        names[kCornerWedges] = "corner_wedges";
        names[kWedgeValues] = "wedge_values";
        names[kAttributeWeights] = "attribute_weights";
        names[kFaceMaterial] = "face_material";
    }
};
constexpr ParameterNames kParameterNames;

// The table's defaults, except that the call is quiet unless asked.
decimora::SimplifyOptions call_defaults() {
    decimora::SimplifyOptions options;
    options.verbose = false;
    return options;
}

bool parse_arguments(PyObject* args, PyObject* kwargs, PyObject* values[kParameters],
                     decimora::SimplifyOptions& options) {
    if (!bind_arguments("simplify", args, kwargs, kParameterNames.names, kParameters, kArrays, values)) return false;
    for (int i = 0; i < kArrays; ++i) {
        if (values[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "simplify() missing required argument '%s' (pos %d)",
                         kParameterNames.names[i], i + 1);
            return false;
        }
    }
    options = call_defaults();
    for (int i = 0; i < kOptionCount; ++i) {
        PyObject* value = values[kArrays + i];
        if (value != nullptr && !convert_option(kOptionRows[i], value, &options)) return false;
    }
    return true;
}

// A read-only, strided view of a 2-D table of three columns.
bool view_rows(PyObject* object, const char* what, View& view) {
    if (PyObject_GetBuffer(object, &view.buffer, PyBUF_RECORDS_RO) != 0) {
        view.buffer = Py_buffer{};
        PyErr_Format(PyExc_TypeError, "%s must be an array (an object with the buffer interface)", what);
        return false;
    }
    const Py_buffer& b = view.buffer;
    if (b.ndim != 2 || b.shape[1] != 3) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (n, 3)", what);
        return false;
    }
    return true;
}

// The views' element types and sizes, checked before anything is copied.
bool check_views(const Py_buffer& vb, const Py_buffer& fb) {
    if (!format_is(vb.format, vb.itemsize, 'd', 8)) {
        PyErr_SetString(PyExc_TypeError, "vertices must be float64");
        return false;
    }
    if (!format_is_int32_or_int64(fb.format, fb.itemsize)) {
        PyErr_SetString(PyExc_TypeError, "faces must be int32 or int64");
        return false;
    }
    return check_row_counts("simplify", vb.shape[0], fb.shape[0]);
}

template <typename T>
T read_item(const Py_buffer& b, Py_ssize_t row, int column) {
    T value;
    std::memcpy(&value, static_cast<const char*>(b.buf) + row * b.strides[0] + column * b.strides[1], sizeof value);
    return value;
}

// The first face value that names no vertex.
struct BadIndex {
    Py_ssize_t row = -1;  // -1: none
    long long value = 0;
};

// Face rows as the engine reads them; resize() leaves them to be filled.
using FaceRows = std::vector<decimora::FaceRow, decimora::DefaultInitialising<std::allocator<decimora::FaceRow>>>;

// Copies the faces into 32-bit rows, checking every index against the
// vertex count, in pieces shared with the engine's workers: the first bad
// value of the first piece that has one is the first in row order. Runs no
// Python code; may throw std::bad_alloc.
bool read_faces(const Py_buffer& b, Py_ssize_t vertex_count, int32_t threads, FaceRows& rows, BadIndex& bad) {
    const bool wide = b.itemsize == 8;
    const int64_t count = static_cast<int64_t>(b.shape[0]);
    rows.resize(static_cast<size_t>(count));
    decimora::Workers workers;
    workers.threads = threads;
    const decimora::Pieces pieces(count, decimora::piece_size_for(workers, count));
    std::vector<BadIndex> first_bad(static_cast<size_t>(pieces.count));
    decimora::for_each_piece(workers, pieces, [&](int32_t p) {
        for (int64_t i = pieces.begin(p); i < pieces.end(p); ++i) {
            const Py_ssize_t row = static_cast<Py_ssize_t>(i);
            for (int j = 0; j < 3; ++j) {
                const int64_t index = wide ? read_item<int64_t>(b, row, j) : int64_t{read_item<int32_t>(b, row, j)};
                if (index < 0 || index >= vertex_count) {
                    first_bad[static_cast<size_t>(p)] = {row, static_cast<long long>(index)};
                    return;
                }
                rows[static_cast<size_t>(i)][j] = static_cast<int32_t>(index);
            }
        }
    });
    for (const BadIndex& x : first_bad) {
        if (x.row < 0) continue;
        bad = x;
        return false;
    }
    return true;
}

// The corner tables of a call, checked and copied (the lock held).
struct Corners {
    bool given = false;
    std::vector<int32_t> corner_wedges;
    std::vector<double> wedge_values;
    int32_t channels = 0;
    std::vector<double> weights;
    std::vector<int32_t> face_material;
    bool has_material = false;
    decimora::RegionCorners tables;
};

// Reads the four corner arrays: all of corner_wedges, wedge_values and
// attribute_weights, or none of them; face_material may come with them.
bool read_corners(PyObject* const values[kParameters], Py_ssize_t face_rows, const decimora::SimplifyOptions& options,
                  Corners& corners) {
    PyObject* wedges = values[kCornerWedges];
    PyObject* wedge_values = values[kWedgeValues];
    PyObject* weights = values[kAttributeWeights];
    PyObject* material = values[kFaceMaterial];
    auto given = [](PyObject* o) { return o != nullptr && o != Py_None; };
    const int count = given(wedges) + given(wedge_values) + given(weights);
    if (count == 0 && !given(material)) return true;
    if (count != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "simplify() needs corner_wedges, wedge_values and attribute_weights together (face_material "
                        "may come with them)");
        return false;
    }
    if (options.order != static_cast<int32_t>(decimora::CollapseOrder::greedy)) {
        PyErr_SetString(PyExc_ValueError,
                        "simplify() got corner attributes with order='exact'; attributes are carried by the "
                        "greedy order only: give order='greedy'");
        return false;
    }
    View wv, vv, ww, mv;
    if (!view_table(wedges, "simplify", "corner_wedges", 2, face_rows, 3, 3, 'i', wv) ||
        !view_table(wedge_values, "simplify", "wedge_values", 2, -1, -1, decimora::kMaxAttributeChannels, 'd', vv))
        return false;
    const Py_ssize_t channels = vv.buffer.shape[1];
    if (!view_table(weights, "simplify", "attribute_weights", 1, channels, -1, -1, 'd', ww)) return false;
    if (given(material) && !view_table(material, "simplify", "face_material", 1, face_rows, -1, -1, 'i', mv))
        return false;
    const Py_ssize_t wedge_count = vv.buffer.shape[0];
    if (!read_index_table(wv.buffer, "simplify", "corner_wedges", 0, wedge_count, corners.corner_wedges) ||
        !read_finite_table(vv.buffer, "simplify", "wedge_values", false, corners.wedge_values) ||
        !read_finite_table(ww.buffer, "simplify", "attribute_weights", true, corners.weights))
        return false;
    if (given(material) &&
        !read_index_table(mv.buffer, "simplify", "face_material", INT32_MIN, 1LL + INT32_MAX, corners.face_material))
        return false;
    corners.given = true;
    corners.channels = static_cast<int32_t>(channels);
    corners.has_material = given(material);
    decimora::RegionCorners& t = corners.tables;
    t.corner_wedges = corners.corner_wedges.data();
    t.wedge_count = wedge_count;
    t.wedge_values = corners.wedge_values.data();
    t.channels = corners.channels;
    t.weights = corners.weights.data();
    t.face_material = corners.has_material ? corners.face_material.data() : nullptr;
    return true;
}

// What a call of either order gives back besides the status.
struct CallResult {
    decimora::MeshStore store;          // the exact order's packed result
    decimora::RunReport exact;          // the exact order's report
    decimora::RegionOutput greedy_mesh;  // the greedy order's result
    decimora::RegionReport greedy;      // the greedy order's report
};

int stop_regions(void* context) { return stop_on_pending_signal(context) ? 1 : 0; }

// The vertices as consecutive x, y, z doubles: the buffer itself when it is
// laid out so, else a copy into `copy`. Runs no Python code; may throw
// std::bad_alloc.
const double* contiguous_positions(const Py_buffer& b, std::vector<double>& copy) {
    if (b.strides[1] == static_cast<Py_ssize_t>(sizeof(double)) &&
        b.strides[0] == static_cast<Py_ssize_t>(3 * sizeof(double)))
        return static_cast<const double*>(b.buf);
    copy.resize(static_cast<size_t>(b.shape[0]) * 3);
    for (Py_ssize_t i = 0; i < b.shape[0]; ++i)
        for (int j = 0; j < 3; ++j) copy[static_cast<size_t>(i) * 3 + j] = read_item<double>(b, i, j);
    return copy.data();
}

// The copies of the caller's arrays a greedy run reads in its setup alone.
struct InputCopies {
    FaceRows* faces;
    std::vector<double>* positions;
};

void free_input_copies(void* context) {
    const InputCopies& copies = *static_cast<const InputCopies*>(context);
    FaceRows().swap(*copies.faces);
    std::vector<double>().swap(*copies.positions);
}

// The greedy order on the checked face rows, a copy that no other thread
// can change between the check and the run's reads. Frees them, and any copy
// of the positions, once the run no longer reads them. Runs no Python code.
decimora::RegionStatus run_greedy(const Py_buffer& vb, FaceRows& face_rows,
                                  const decimora::SimplifyOptions& options, const Corners& corners, StopHook& hook,
                                  CallResult& result) {
    std::vector<double> positions;
    const double* xyz = contiguous_positions(vb, positions);
    const int64_t face_count = static_cast<int64_t>(face_rows.size());
    const int32_t* faces = face_rows.empty() ? nullptr : face_rows.data()->data();
    InputCopies copies{&face_rows, &positions};
    decimora::RegionOptions region;
    region.target_triangles = options.target_count < 0 ? 0 : options.target_count;
    region.preserve_border = options.preserve_border;
    region.keep_manifold = options.keep_manifold;
    region.slide_border = options.border == static_cast<int32_t>(decimora::BorderMode::slide);
    if (corners.given && region.slide_border) {  // the attribute run's free borders slide: see settle_border
        region.preserve_border = false;
        region.slide_border = false;
    }
    region.threads = options.threads;
    region.should_stop = stop_regions;
    region.stop_context = &hook;
    if (corners.given) region.corners = &corners.tables;
    region.input_spent = free_input_copies;
    region.input_context = &copies;
    return decimora::simplify_regions(xyz, vb.shape[0], faces, face_count, region, result.greedy_mesh,
                                      result.greedy);
}

// Copies the arrays in and runs the chosen order on them, with the lock
// released throughout: the views keep the arrays' memory alive and of one
// size meanwhile (a thread that writes into them while the call copies them
// gives it whatever it finds). True with the run ended `ok`, else false with
// the exception set once the lock is back.
bool load_and_run(const Py_buffer& vb, const Py_buffer& fb, decimora::SimplifyOptions& options,
                  const Corners& corners, CallResult& result) {
    const bool greedy = options.order == static_cast<int32_t>(decimora::CollapseOrder::greedy);
    StopHook hook;
    hook.on_main_thread = on_main_thread();
    options.should_stop = stop_on_pending_signal;
    options.stop_context = &hook;
    decimora::RunStatus status = decimora::RunStatus::ok;
    decimora::RegionStatus region_status = decimora::RegionStatus::ok;
    BadIndex bad;
    std::exception_ptr failure;
    hook.released = PyEval_SaveThread();
    try {
        FaceRows face_rows;
        if (read_faces(fb, vb.shape[0], options.threads, face_rows, bad)) {
            if (greedy) {
                region_status = run_greedy(vb, face_rows, options, corners, hook, result);
            } else {
                const decimora::RowTable<double> vertex_table{static_cast<const char*>(vb.buf), vb.shape[0],
                                                              vb.strides[0], vb.strides[1]};
                decimora::load_mesh(result.store, vertex_table,
                                    decimora::RowTable<int32_t>{reinterpret_cast<const char*>(face_rows.data()),
                                                                static_cast<int64_t>(face_rows.size()),
                                                                static_cast<int64_t>(sizeof(decimora::FaceRow)), 4});
                FaceRows().swap(face_rows);
                status = decimora::run_simplification(result.store, options, &result.exact);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(hook.released);
    hook.released = nullptr;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            set_error_from_cpp_exception();
        }
        return false;
    }
    if (bad.row >= 0) {
        set_face_index_error(bad.value, bad.row, vb.shape[0]);
        return false;
    }
    switch (region_status) {
        case decimora::RegionStatus::ok:
            break;
        case decimora::RegionStatus::out_of_memory:
            status = decimora::RunStatus::out_of_memory;
            break;
        case decimora::RegionStatus::stopped:
            status = decimora::RunStatus::interrupted;
            break;
        case decimora::RegionStatus::invalid_input:
            // The corners and the corner tables were checked above: what is
            // left is a position.
            PyErr_SetString(PyExc_ValueError,
                            "simplify() got a vertex position that is NaN or infinite; the greedy order needs "
                            "finite positions");
            return false;
    }
    if (status == decimora::RunStatus::ok) return true;
    set_run_error("simplify", status, "no result is returned");
    return false;
}

const char* status_name(decimora::RunStatus status) {
    switch (status) {
        case decimora::RunStatus::ok: return "ok";
        case decimora::RunStatus::out_of_memory: return "out_of_memory";
        case decimora::RunStatus::interrupted: return "interrupted";
    }
    return "unknown";
}

Ref new_bytes(size_t size, char** data) {
    Ref out = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (out) *data = PyByteArray_AS_STRING(out.get());
    return out;
}

// The result as (vertex bytes, face bytes, status, passes, collapses,
// largest quadric error, order, shortfall): passes are the greedy order's
// rounds, and shortfall names what stopped the greedy order above its
// target (None otherwise).
PyObject* result_tuple(const CallResult& result, const decimora::SimplifyOptions& options, const Corners& corners) {
    const bool greedy = options.order == static_cast<int32_t>(decimora::CollapseOrder::greedy);
    const size_t vertex_count = greedy ? result.greedy_mesh.vertices.size() / 3 : result.store.vertices.size();
    const size_t face_count = greedy ? result.greedy_mesh.faces.size() / 3 : result.store.triangles.size();
    char* vertex_data = nullptr;
    char* face_data = nullptr;
    Ref vertex_bytes = new_bytes(vertex_count * 3 * sizeof(double), &vertex_data);
    if (!vertex_bytes) return nullptr;
    Ref face_bytes = new_bytes(face_count * 3 * sizeof(int32_t), &face_data);
    if (!face_bytes) return nullptr;
    if (greedy) {
        if (vertex_count > 0)
            std::memcpy(vertex_data, result.greedy_mesh.vertices.data(), vertex_count * 3 * sizeof(double));
        if (face_count > 0)
            std::memcpy(face_data, result.greedy_mesh.faces.data(), face_count * 3 * sizeof(int32_t));
        const char* shortfall =
            result.greedy.shortfall == decimora::ShortfallReason::guards ? "guards" : nullptr;
        if (corners.given) {
            const decimora::RegionOutput& m = result.greedy_mesh;
            char* wedge_data = nullptr;
            char* value_data = nullptr;
            char* material_data = nullptr;
            Ref wedge_bytes = new_bytes(m.corner_wedges.size() * sizeof(int32_t), &wedge_data);
            if (!wedge_bytes) return nullptr;
            Ref value_bytes = new_bytes(m.wedge_values.size() * sizeof(double), &value_data);
            if (!value_bytes) return nullptr;
            Ref material_bytes = corners.has_material
                                     ? new_bytes(m.face_material.size() * sizeof(int32_t), &material_data)
                                     : Ref::borrow(Py_None);
            if (!material_bytes) return nullptr;
            if (!m.corner_wedges.empty())
                std::memcpy(wedge_data, m.corner_wedges.data(), m.corner_wedges.size() * sizeof(int32_t));
            if (!m.wedge_values.empty())
                std::memcpy(value_data, m.wedge_values.data(), m.wedge_values.size() * sizeof(double));
            if (corners.has_material && !m.face_material.empty())
                std::memcpy(material_data, m.face_material.data(), m.face_material.size() * sizeof(int32_t));
            return Py_BuildValue("(NNsiLdszNNN)", vertex_bytes.release(), face_bytes.release(),
                                 status_name(decimora::RunStatus::ok), result.greedy.rounds,
                                 static_cast<long long>(result.greedy.collapses), result.greedy.max_quadric_error,
                                 decimora::kOrderNames[options.order], shortfall, wedge_bytes.release(),
                                 value_bytes.release(), material_bytes.release());
        }
        return Py_BuildValue("(NNsiLdsz)", vertex_bytes.release(), face_bytes.release(),
                             status_name(decimora::RunStatus::ok), result.greedy.rounds,
                             static_cast<long long>(result.greedy.collapses), result.greedy.max_quadric_error,
                             decimora::kOrderNames[options.order], shortfall);
    }
    decimora::write_vertices(result.store, reinterpret_cast<double*>(vertex_data));
    decimora::write_faces(result.store, reinterpret_cast<int32_t*>(face_data));
    return Py_BuildValue("(NNsiLdsz)", vertex_bytes.release(), face_bytes.release(),
                         status_name(decimora::RunStatus::ok), result.exact.passes,
                         static_cast<long long>(result.exact.collapses), result.exact.max_collapse_cost,
                         decimora::kOrderNames[options.order], static_cast<const char*>(nullptr));
}

// Settles the border mode of a call: 'auto' becomes slide on the greedy
// order and lock on the exact one, and free with preserve_border false;
// preserve_border then says whether border vertices stay. A mode that
// preserve_border or the order contradicts is refused (ValueError). The
// attribute run's free borders already slide (a border vertex goes only
// along its border edge, onto the other end), so there slide runs as free.
bool settle_border(decimora::SimplifyOptions& options) {
    using decimora::BorderMode;
    const bool greedy = options.order == static_cast<int32_t>(decimora::CollapseOrder::greedy);
    BorderMode mode = static_cast<BorderMode>(options.border);
    const char* problem = nullptr;
    if (mode == BorderMode::automatic) {
        mode = !options.preserve_border ? BorderMode::free : greedy ? BorderMode::slide : BorderMode::lock;
    } else if (!options.preserve_border && mode != BorderMode::free) {
        problem = "simplify() got preserve_border=False, which frees open borders, with border='%s'; give one of them";
    } else if (mode == BorderMode::slide && !greedy) {
        problem = "simplify() got border='%s' with order='exact'; that order locks or frees borders: give "
                  "border='lock' or 'free', or order='greedy'";
    }
    if (problem != nullptr) {
        PyErr_Format(PyExc_ValueError, problem, decimora::kBorderNames[options.border]);
        return false;
    }
    options.border = static_cast<int32_t>(mode);
    options.preserve_border = mode != BorderMode::free;
    return true;
}

PyObject* simplify(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* values[kParameters] = {};
    decimora::SimplifyOptions options;
    if (!parse_arguments(args, kwargs, values, options)) return nullptr;
    if (options.order == static_cast<int32_t>(decimora::CollapseOrder::greedy) && options.lossless) {
        PyErr_SetString(PyExc_ValueError,
                        "simplify() got lossless=True with order='greedy': lossless fixes the threshold of the "
                        "exact order's passes, which the greedy order has not; give order='exact'");
        return nullptr;
    }
    View vertices, faces;
    if (!view_rows(values[kVertices], "vertices", vertices) || !view_rows(values[kFaces], "faces", faces) ||
        !check_views(vertices.buffer, faces.buffer))
        return nullptr;
    Corners corners;
    try {
        if (!read_corners(values, faces.buffer.shape[0], options, corners)) return nullptr;
    } catch (...) {
        set_error_from_cpp_exception();
        return nullptr;
    }
    if (!settle_border(options)) return nullptr;
    CallResult result;
    // The copy in and out share out as the run does.
    result.store.workers.threads = decimora::resolve_thread_count(options.threads);
    if (!load_and_run(vertices.buffer, faces.buffer, options, corners, result)) return nullptr;
    return result_tuple(result, options, corners);
}

// "simplify(vertices, faces, *, target_count=100, ...)\n--\n\n" and the
// description, from the option table; made once, at the first import.
std::string signature_text() {
    const decimora::SimplifyOptions defaults = call_defaults();
    std::string text = "simplify(vertices, faces, *";
    std::string lines;
    for (const decimora::OptionRow& row : kOptionRows) {
        text += ", ";
        text += row.name;
        text += "=";
        char value[32];
        switch (row.type) {
            case decimora::OptionType::integer:
                PyOS_snprintf(value, sizeof value, "%d", static_cast<int>(defaults.*row.integer));
                break;
            case decimora::OptionType::real: {
                char* repr = PyOS_double_to_string(defaults.*row.real, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
                PyOS_snprintf(value, sizeof value, "%s", repr != nullptr ? repr : "?");
                PyMem_Free(repr);
                break;
            }
            case decimora::OptionType::truth:
                PyOS_snprintf(value, sizeof value, "%s", defaults.*row.truth ? "True" : "False");
                break;
            case decimora::OptionType::choice:
                PyOS_snprintf(value, sizeof value, "'%s'", row.choices[defaults.*row.integer]);
                break;
        }
        text += value;
        lines += "  ";
        lines += row.name;
        lines += ": ";
        lines += row.doc;
        lines += "\n";
    }
    text += ", corner_wedges=None, wedge_values=None, attribute_weights=None, face_material=None)\n--\n\n";
    text +=
        "Simplify the (n, 3) float64 vertices and (m, 3) int32/int64 faces in a store of this call's own.\n"
        "Returns (vertex bytes, face bytes, status, passes, collapses, largest quadric error, order,\n"
        "shortfall): float64 and int32 rows of three; passes are the greedy order's rounds, and shortfall\n"
        "is 'guards' when the greedy order stopped above the target because no collapse left passed the\n"
        "fold test, the manifold guard and the border locks (else None). The interpreter lock is released\n"
        "during the run; a signal handler that raises (Ctrl-C) stops it and its exception is raised.\n"
        "With corner_wedges ((m, 3) int: each corner's wedge), wedge_values ((w, k) float64, k <= 16) and\n"
        "attribute_weights ((k,) float64, times the bounding-box diagonal), and optionally face_material\n"
        "((m,) int), the greedy order keeps the caller's vertices as the topology, prices attributes, keeps\n"
        "seams and material borders, and the result adds (corner wedge bytes, wedge value bytes, face\n"
        "material bytes or None): int32 rows of three, float64 rows of k, int32 per face.\n\n";
    text += lines;
    return text;
}

// The option table as ((name, type, default, doc), ...), type being int,
// float or bool: what the Python side's list of options is checked against.
PyObject* options(PyObject*, PyObject*) {
    const decimora::SimplifyOptions defaults = call_defaults();
    Ref rows = Ref::steal(PyTuple_New(kOptionCount));
    if (!rows) return nullptr;
    for (int i = 0; i < kOptionCount; ++i) {
        const decimora::OptionRow& row = kOptionRows[i];
        PyObject* type = nullptr;
        Ref value;
        switch (row.type) {
            case decimora::OptionType::integer:
                type = reinterpret_cast<PyObject*>(&PyLong_Type);
                value = Ref::steal(PyLong_FromLong(defaults.*row.integer));
                break;
            case decimora::OptionType::real:
                type = reinterpret_cast<PyObject*>(&PyFloat_Type);
                value = Ref::steal(PyFloat_FromDouble(defaults.*row.real));
                break;
            case decimora::OptionType::truth:
                type = reinterpret_cast<PyObject*>(&PyBool_Type);
                value = Ref::borrow(defaults.*row.truth ? Py_True : Py_False);
                break;
            case decimora::OptionType::choice:
                type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
                value = Ref::steal(PyUnicode_FromString(row.choices[defaults.*row.integer]));
                break;
        }
        if (!value) return nullptr;
        PyObject* entry = Py_BuildValue("(sOOs)", row.name, type, value.get(), row.doc);
        if (entry == nullptr) return nullptr;
        PyTuple_SET_ITEM(rows.get(), i, entry);  // the tuple takes the reference
    }
    return rows.release();
}

std::string simplify_doc;

PyMethodDef methods[] = {
    {"simplify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(simplify)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"options", options, METH_NOARGS,
     "options()\n--\n\nThe engine's options as ((name, type, default, doc), ...), in the order simplify() lists them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "Engine access for decimora_tools (a store per call).", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace decimora_binding

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// Before 3.9 PyMODINIT_FUNC carries no visibility of its own, and the module
// is built with hidden visibility by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void);
#endif

PyMODINIT_FUNC PyInit__native(void) {
    using namespace decimora_binding;
    if (methods[0].ml_doc == nullptr) {
        try {
            simplify_doc = signature_text();
        } catch (...) {
            set_error_from_cpp_exception();
            return nullptr;
        }
        methods[0].ml_doc = simplify_doc.c_str();
    }
    return PyModuleDef_Init(&module_def);
}
