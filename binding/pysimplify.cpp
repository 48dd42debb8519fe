// The pySimplify type and its methods: setMesh loads a mesh into the store,
// simplify_mesh runs the engine on it, getMesh reads it back.
#include <cstring>

#include "binding.h"

namespace decimora_binding {

namespace {

const char kReduceRefusal[] = "no default __reduce__ due to non-trivial __cinit__";

// The one store of the process, from library load to unload.
decimora::MeshStore the_store;

struct PySimplifyObject {
    PyObject_HEAD
    // Typed 2-D views onto the arrays of the last setMesh; bound while
    // `.obj` is not NULL, which keeps the viewed array alive.
    Py_buffer faces_view;
    Py_buffer vertices_view;
    // Meshes loaded through this object, so that a call can tell whether
    // another one (re-entered, or on another thread) loaded while it ran.
    uint64_t loads;
};

PyObject* pysimplify_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o;
    if (!(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        o = type->tp_alloc(type, 0);
    } else {
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!no_args) return nullptr;
        o = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
    }
    if (o == nullptr) return nullptr;
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    std::memset(&self->faces_view, 0, sizeof(Py_buffer));
    std::memset(&self->vertices_view, 0, sizeof(Py_buffer));
    self->loads = 0;
    return o;
}

// A Python subclass's finalizer has already been run by the interpreter's
// subclass deallocation before this is reached; the class itself has none.
void pysimplify_dealloc(PyObject* o) {
    PySimplifyObject* self = reinterpret_cast<PySimplifyObject*>(o);
    if (self->faces_view.obj != nullptr) PyBuffer_Release(&self->faces_view);
    if (self->vertices_view.obj != nullptr) PyBuffer_Release(&self->vertices_view);
    Py_TYPE(o)->tp_free(o);
}

// Moves `view` into the object's `slot`; the view it replaces is released
// afterwards, since releasing may run Python code that reads the slot.
void adopt_view(Py_buffer& slot, View& view) {
    if (!view.bound()) return;
    Py_buffer replaced = slot;
    slot = view.buffer;
    view.buffer = Py_buffer{};
    if (replaced.obj != nullptr) PyBuffer_Release(&replaced);
}

// ---------------------------------------------------------------------------
// setMesh

// tr.Trimesh(**tr.triangles.to_kwargs(mesh.triangles)), each name read in
// the order Python evaluates that call.
Ref rebuild_from_triangles(PyObject* mesh) {
    Ref tr = lookup_module_name(kNameTr);
    if (!tr) return Ref();
    Ref trimesh_class = Ref::steal(PyObject_GetAttr(tr.get(), name(kNameTrimesh)));
    if (!trimesh_class) return Ref();
    Ref triangles_module = Ref::steal(PyObject_GetAttr(tr.get(), name(kNameTriangles)));
    if (!triangles_module) return Ref();
    Ref to_kwargs = Ref::steal(PyObject_GetAttr(triangles_module.get(), name(kNameToKwargs)));
    if (!to_kwargs) return Ref();
    Ref triangles = Ref::steal(PyObject_GetAttr(mesh, name(kNameTriangles)));
    if (!triangles) return Ref();
    Ref mapping = Ref::steal(PyObject_CallFunctionObjArgs(to_kwargs.get(), triangles.get(), nullptr));
    if (!mapping) return Ref();
    Ref kwargs;
    if (PyDict_Check(mapping.get())) {
        kwargs = Ref::steal(PyDict_Copy(mapping.get()));
    } else if (mapping.get() != Py_None && PyObject_HasAttr(mapping.get(), name(kNameKeys))) {
        kwargs = Ref::steal(PyDict_New());
        if (kwargs && PyDict_Merge(kwargs.get(), mapping.get(), 1) < 0) kwargs = Ref();
    } else {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(mapping.get())->tp_name);
    }
    if (!kwargs) return Ref();
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return Ref();
    return Ref::steal(PyObject_Call(trimesh_class.get(), no_args.get(), kwargs.get()));
}

// The refusal of first_scene_geometry, with the failure being handled as
// `except:` would: it is the exception being handled while the two lines
// are printed and the bare TypeError is raised.
void refuse_scene(PyObject* in_hand) {
    PyObject *caught_type, *caught_value, *caught_tb;
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&caught_type, &caught_value, &caught_tb);
    PyErr_NormalizeException(&caught_type, &caught_value, &caught_tb);
    if (caught_tb != nullptr && caught_value != nullptr) PyException_SetTraceback(caught_value, caught_tb);
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetExcInfo(caught_type, caught_value, caught_tb);  // steals the caught exception
    PyObject* print = records.captured[kPrint];
    [&] {
        Ref printed = Ref::steal(PyObject_CallFunction(
            print, "s", "You have to pass a Trimesh object having either faces and vertices or triangles"));
        if (!printed) return;
        Ref cls = Ref::steal(PyObject_GetAttr(in_hand, name(kNameClass)));
        if (!cls) return;
        Ref class_name = Ref::steal(PyObject_GetAttr(cls.get(), name(kNameDunderName)));
        if (!class_name) return;
        printed = Ref::steal(PyObject_CallFunction(print, "sO", "not", class_name.get()));
        if (!printed) return;
        PyErr_SetNone(records.captured[kTypeError]);
    }();
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);  // steals the saved one back
}

// The first geometry of a scene, after its merge_vertices(). On any failure
// prints the two refusal lines and raises a bare TypeError whose context is
// the failure.
Ref first_scene_geometry(PyObject* scene) {
    Ref first;
    [&] {
        Ref geometry = Ref::steal(PyObject_GetAttr(scene, name(kNameGeometry)));
        if (!geometry) return;
        Ref values = Ref::steal(PyObject_CallMethodObjArgs(geometry.get(), name(kNameValues), nullptr));
        if (!values) return;
        Ref listed = Ref::steal(PySequence_List(values.get()));
        if (!listed) return;
        first = Ref::steal(PySequence_GetItem(listed.get(), 0));
        if (!first) return;
        Ref merged = Ref::steal(PyObject_CallMethodObjArgs(first.get(), name(kNameMergeVertices), nullptr));
        if (!merged) return;
    }();
    if (!PyErr_Occurred()) return first;
    refuse_scene(first ? first.get() : scene);
    return Ref();
}

// Attribute test that counts any failure of the fetch as absence.
bool has_attribute(PyObject* obj, Name attribute) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name(attribute)));
    if (!value) PyErr_Clear();
    return static_cast<bool>(value);
}

// Brings the argument to an object with `faces` and `vertices`. The presence
// tests fetch and drop the attribute; the chosen path reads it again, as the
// steps that use it do.
Ref mesh_with_faces(PyObject* mesh) {
    if (has_attribute(mesh, kNameTriangles)) return rebuild_from_triangles(mesh);
    if (has_attribute(mesh, kNameFaces)) return Ref::borrow(mesh);
    return first_scene_geometry(mesh);
}

// Converts the argument's arrays and loads them. The arrays are bound to
// views of this call's own until the load: Python code runs in between
// (np.array, trimesh), and whatever it loads meanwhile, through this object
// or another, must not mix with this call's arrays. A call that fails keeps
// the arrays it bound (faces, or both) on the object, unless another call
// loaded through it in the meantime.
bool set_mesh(PySimplifyObject* self, PyObject* arg, int* lineno) {
    const uint64_t loads_before = self->loads;
    View faces_view, vertices_view;
    struct KeepOnFailure {
        PySimplifyObject* self;
        uint64_t loads_before;
        View& faces;
        View& vertices;
        ~KeepOnFailure() {
            if (self->loads != loads_before) return;
            // The failure's exception is put aside while the replaced views
            // are released.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            adopt_view(self->faces_view, faces);
            adopt_view(self->vertices_view, vertices);
            PyErr_Restore(type, value, tb);
        }
    } keep{self, loads_before, faces_view, vertices_view};

    Ref mesh = mesh_with_faces(arg);
    if (!mesh) return *lineno = __LINE__, false;
    WideFaceValue wide;
    Ref faces_array = fresh_array(mesh.get(), kNameFaces, kNameInt32, &wide);
    if (!faces_array) return *lineno = __LINE__, false;
    if (!bind_view(faces_view, faces_array.get(), 'i', 4, "int32")) return *lineno = __LINE__, false;
    Ref vertices_array = fresh_array(mesh.get(), kNameVertices, kNameFloat64, nullptr);
    if (!vertices_array) return *lineno = __LINE__, false;
    if (!bind_view(vertices_view, vertices_array.get(), 'd', 8, "float64")) return *lineno = __LINE__, false;

    // From here to the end of the load no Python code runs. The rows are
    // read in place from this call's views, which own their arrays.
    const Py_buffer& faces = faces_view.buffer;
    const Py_buffer& vertices = vertices_view.buffer;
    if (!check_row_counts("setMesh", vertices.shape[0], faces.shape[0])) return *lineno = __LINE__, false;
    decimora::RowTable<int32_t> face_rows;
    decimora::RowTable<double> vertex_rows;
    if (!setFacesNogil(faces, face_rows)) return *lineno = __LINE__, false;
    if (!setVerticesNogil(vertices, vertex_rows)) return *lineno = __LINE__, false;
    if (!validate_corners(face_rows, vertex_rows.rows, wide)) return *lineno = __LINE__, false;
    if (records.run_in_progress) {
        refuse_during_run("setMesh");
        return *lineno = __LINE__, false;
    }
    try {
        // Reserves before clearing: a failure leaves the store as it was.
        decimora::load_mesh(shared_store(), vertex_rows, face_rows);
    } catch (...) {
        set_error_from_cpp_exception();
        return *lineno = __LINE__, false;
    }
    // This call loaded last: its views replace whatever the object holds.
    self->loads += 1;
    adopt_view(self->faces_view, faces_view);
    adopt_view(self->vertices_view, vertices_view);
    return true;
}

PyObject* pysimplify_setMesh(PyObject* o, PyObject* arg) {
    int lineno = 0;
    if (set_mesh(reinterpret_cast<PySimplifyObject*>(o), arg, &lineno)) Py_RETURN_NONE;
    add_traceback("decimora.pySimplify.setMesh", lineno);
    return nullptr;
}

// ---------------------------------------------------------------------------
// getMesh

PyObject* get_mesh(int* lineno) {
    Ref arrays[3];  // faces, vertices, face_normals
    if (!read_store(arrays)) return *lineno = __LINE__, nullptr;
    Ref tr = lookup_module_name(kNameTr);
    if (!tr) return *lineno = __LINE__, nullptr;
    Ref trimesh_class = Ref::steal(PyObject_GetAttr(tr.get(), name(kNameTrimesh)));
    if (!trimesh_class) return *lineno = __LINE__, nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return *lineno = __LINE__, nullptr;
    if (PyDict_SetItem(kwargs.get(), name(kNameVertices), arrays[1].get()) < 0 ||
        PyDict_SetItem(kwargs.get(), name(kNameFaces), arrays[0].get()) < 0 ||
        PyDict_SetItem(kwargs.get(), name(kNameFaceNormals), arrays[2].get()) < 0)
        return *lineno = __LINE__, nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return *lineno = __LINE__, nullptr;
    PyObject* result = PyObject_Call(trimesh_class.get(), no_args.get(), kwargs.get());
    if (result == nullptr) *lineno = __LINE__;
    return result;
}

PyObject* pysimplify_getMesh(PyObject*, PyObject*) {
    int lineno = 0;
    PyObject* result = get_mesh(&lineno);
    if (result == nullptr) add_traceback("decimora.pySimplify.getMesh", lineno);
    return result;
}

// ---------------------------------------------------------------------------
// simplify_mesh

// The module-level `time`, called with no arguments.
Ref current_time() {
    Ref time_fn = lookup_module_name(kNameTime);
    if (!time_fn) return Ref();
    return Ref::steal(PyObject_CallObject(time_fn.get(), nullptr));
}

// After the run: "simplified mesh in {} seconds " with the elapsed time
// rounded to 4 digits, printed through the captured print.
bool print_timing_line(PyObject* start, Py_ssize_t face_count, int32_t target_count) {
    Ref end = current_time();
    if (!end) return false;
    Ref elapsed = Ref::steal(PyNumber_Subtract(end.get(), start));
    if (!elapsed) return false;
    Ref rounded = Ref::steal(PyObject_CallFunction(records.captured[kRound], "Oi", elapsed.get(), 4));
    if (!rounded) return false;
    Ref pattern = Ref::steal(PyUnicode_FromString("simplified mesh in {} seconds "));
    if (!pattern) return false;
    Ref text = Ref::steal(
        PyObject_CallMethod(pattern.get(), "format", "Oni", rounded.get(), face_count, static_cast<int>(target_count)));
    if (!text) return false;
    Ref printed = Ref::steal(PyObject_CallFunctionObjArgs(records.captured[kPrint], text.get(), nullptr));
    return static_cast<bool>(printed);
}

// Raises what went wrong; a run that was stopped or ran out of memory
// leaves the store packed. Returns false with the exception set.
bool simplify(PySimplifyObject* self, PyObject* args, PyObject* kwds, int* lineno) {
    PyObject* values[kParameterCount] = {};
    decimora::SimplifyOptions s;
    if (!bind_simplify_arguments(args, kwds, values)) return *lineno = __LINE__, false;
    if (!convert_simplify_arguments(values, &s)) return *lineno = __LINE__, false;
    // The engine refreshes the topology every update_rate iterations.
    if (s.update_rate == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "simplify_mesh() update_rate must not be 0: the topology is refreshed every "
                        "update_rate iterations");
        return *lineno = __LINE__, false;
    }
    if (self->faces_view.obj == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return *lineno = __LINE__, false;
    }
    Ref start = current_time();
    if (!start) return *lineno = __LINE__, false;
    if (!convert_max_iterations(values[kMaxIterations], &s)) return *lineno = __LINE__, false;
    if (records.run_in_progress) {
        refuse_during_run("simplify_mesh");
        return *lineno = __LINE__, false;
    }

    // The run polls the pending signals; a handler that raises stops it.
    s.should_stop = stop_on_pending_signal;
    decimora::RunStatus status;
    records.run_in_progress = true;
    try {
        status = decimora::run_simplification(shared_store(), s);
    } catch (...) {
        records.run_in_progress = false;
        set_error_from_cpp_exception();
        return *lineno = __LINE__, false;
    }
    records.run_in_progress = false;
    if (status != decimora::RunStatus::ok) {
        set_run_error("simplify_mesh", status, "the mesh holds the packed result reached so far");
        return *lineno = __LINE__, false;
    }

    // The mesh is simplified: from here on errors are reported, not raised,
    // except those that ask the program to stop (KeyboardInterrupt, SystemExit).
    if (!print_timing_line(start.get(), self->faces_view.shape[0], s.target_count)) {
        if (pending_error_must_be_raised()) return *lineno = __LINE__, false;
        add_traceback("decimora.pySimplify.simplify_mesh", __LINE__);
        report_and_clear("decimora.pySimplify.simplify_mesh");
    }
    return true;
}

PyObject* pysimplify_simplify_mesh(PyObject* o, PyObject* args, PyObject* kwds) {
    int lineno = 0;
    if (simplify(reinterpret_cast<PySimplifyObject*>(o), args, kwds, &lineno)) Py_RETURN_NONE;
    add_traceback("decimora.pySimplify.simplify_mesh", lineno);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Pickling hooks: always refused

PyObject* pysimplify_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, kReduceRefusal);
    return nullptr;
}

PyObject* pysimplify_setstate(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, kReduceRefusal);
    return nullptr;
}

const char kSimplifyMeshDoc[] =
    "Simplify mesh\n"
    "\n"
    "            Parameters\n"
    "            ----------\n"
    "            target_count : int\n"
    "                Target number of triangles, not used if lossless is True\n"
    "            update_rate : int\n"
    "                Number of iterations between each update. \n"
    "                If lossless flag is set to True, rate is 1\n"
    "            aggressiveness : float\n"
    "                Parameter controlling the growth rate of the threshold at each \n"
    "                iteration when lossless is False. \n"
    "            max_iterations : int\n"
    "                Maximal number of iterations \n"
    "            verbose : bool\n"
    "                control verbosity\n"
    "            lossless : bool\n"
    "                Use the lossless simplification method \n"
    "            threshold_lossless : float\n"
    "                Maximal error after which a vertex is not deleted, only for \n"
    "                lossless method. \n"
    "            alpha : float \n"
    "                Parameter for controlling the threshold growth\n"
    "            K : int \n"
    "                Parameter for controlling the thresold growth\n"
    "            preserve_border : Bool\n"
    "                Flag for preserving vertices on open border\n"
    "\n"
    "            Note\n"
    "            ----\n"
    "            threshold = alpha*pow( iteration + K, agressiveness)\n"
    "        ";

PyMethodDef pysimplify_methods[] = {
    {"getMesh", pysimplify_getMesh, METH_NOARGS, nullptr},
    {"setMesh", pysimplify_setMesh, METH_O, nullptr},
    {"simplify_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pysimplify_simplify_mesh)),
     METH_VARARGS | METH_KEYWORDS, kSimplifyMeshDoc},
    {"__reduce__", pysimplify_reduce, METH_NOARGS, nullptr},
    {"__setstate__", pysimplify_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Static type: only the header is initialised here, the slots are filled in
// by describe_pysimplify_type() before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject pysimplify_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

void describe_pysimplify_type() {
    PyTypeObject& t = pysimplify_type;
    t.tp_name = "decimora.pySimplify";
    t.tp_basicsize = sizeof(PySimplifyObject);
    t.tp_dealloc = pysimplify_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_methods = pysimplify_methods;
    t.tp_new = pysimplify_new;
}

}  // namespace

decimora::MeshStore& shared_store() { return the_store; }

// The class is made ready once per process; its pickling hooks come from
// the method table and must be the class's own attributes.
int ready_pysimplify_type(PyObject* module) {
    if (pysimplify_type.tp_name == nullptr) describe_pysimplify_type();
    if (PyType_Ready(&pysimplify_type) < 0) return -1;
    PyObject* type_dict = pysimplify_type.tp_dict;
    if (type_dict == nullptr || PyDict_GetItemString(type_dict, "__reduce__") == nullptr ||
        PyDict_GetItemString(type_dict, "__setstate__") == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", pysimplify_type.tp_name);
        return -1;
    }
    PyType_Modified(&pysimplify_type);
    Py_INCREF(&pysimplify_type);
    if (PyModule_AddObject(module, "pySimplify", reinterpret_cast<PyObject*>(&pysimplify_type)) < 0) {
        Py_DECREF(&pysimplify_type);
        return -1;
    }
    return 0;
}

}  // namespace decimora_binding
