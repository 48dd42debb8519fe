// Module creation and execution: the process-wide records, the interned
// names, the captured built-ins and the interpreter checks.
#include <cstring>

#include "binding.h"

namespace decimora_binding {

// Builds the module object and fills it in two phases. The interpreter gets a definition from the
// init function and runs its slots: module_create makes the object from the import spec, then
// module_exec binds names, imports and the class into it. Both steps work on the shared records,
// which hold the owning interpreter, the live module, its globals and the cached names and
// built-ins. Name lookups and the mesh methods read those records, so they depend on module_exec
// having run first.
ProcessRecords records;

int ready_pysimplify_type(PyObject* module);  // pysimplify.cpp

namespace {

// The order must follow the Name enumerators, because records.names is filled by position. The
// assertion below compares the counts, so two swapped texts would still compile.
const char* const kNameTexts[] = {
    "np",        "tr",      "int32",      "float64",        "time",     "array",    "zeros",    "Trimesh",
    "triangles", "to_kwargs", "faces",    "vertices",       "face_normals", "geometry", "values", "merge_vertices",
    "keys",      "copy",    "subok",      "dtype",          "__class__", "__name__"};
static_assert(sizeof(kNameTexts) / sizeof(kNameTexts[0]) == kNameCount, "one text per name");

// Each position is also the index into records.captured, read elsewhere through kPrint, kRound and
// kTypeError. The array size is fixed, so a text left out would leave a null pointer at the end.
const char* const kCapturedNames[kCapturedCount] = {"range",       "print",      "TypeError", "round",
                                                     "ImportError", "ValueError", "MemoryError", "enumerate",
                                                     "Ellipsis",    "id",         "IndexError"};

int64_t current_interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    static const char* const copied[][2] = {{"loader", "__loader__"},
                                            {"origin", "__file__"},
                                            {"parent", "__package__"},
                                            {"submodule_search_locations", "__path__"}};
    const int64_t interpreter = current_interpreter_id();
    // The value -1 alone does not prove failure, so the pending exception decides.
    if (interpreter == -1 && PyErr_Occurred()) return nullptr;
    // Here -1 means that no interpreter has claimed the process yet. The claim stays even if a
    // later step fails, so another interpreter is still refused afterwards.
    if (records.interpreter_id == -1) {
        records.interpreter_id = interpreter;
    } else if (records.interpreter_id != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated import gets the same object with a new reference; module_exec recognises the
    // pointer and returns at once.
    if (records.module != nullptr) {
        Py_INCREF(records.module);
        return records.module;
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!module_name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(module_name.get()));
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());
    for (const auto& pair : copied) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, pair[0]));
        if (!value) {
            // A spec may lack one of these attributes, which just leaves the module entry unset.
            // Any other error ends the creation.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        // A plain module has None as its search locations. Storing that as __path__ would make it
        // look like a package, so this one entry is dropped while None in the others is copied.
        if ((std::strcmp(pair[0], "submodule_search_locations") != 0 || value.get() != Py_None) &&
            PyDict_SetItemString(module_dict, pair[1], value.get()) < 0)
            return nullptr;
    }
    return module.release();
}

// Compares the major digit and the first minor digit of the version the
// module was compiled against with the running interpreter's.
int check_interpreter_version() {
    char compiled[4], running[4];
    // Three characters and the terminator fill the buffer: "3.8.10" becomes "3.8", and indexes 0
    // and 2 pick the digits around the dot.
    PyOS_snprintf(compiled, sizeof(compiled), "%.3s", PY_VERSION);
    PyOS_snprintf(running, sizeof(running), "%.3s", Py_GetVersion());
    if (compiled[0] == running[0] && compiled[2] == running[2]) return 0;
    // Returns 0 after an ordinary warning, but -1 when the warning filters turn it into an
    // exception, which then stops the import.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                            "decimora", running);
}

// `from <module_name> import <names...>` into the module namespace.
int bind_from_import(PyObject* module_dict, const char* module_name, const char* const* names, Py_ssize_t count) {
    Ref fromlist = Ref::steal(PyTuple_New(count));
    if (!fromlist) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyUnicode_FromString(names[i]);
        // The tuple may be dropped half filled here; its unset slots are null, which tuple
        // deallocation accepts.
        if (item == nullptr) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i, item);  // the tuple takes the reference
    }
    // Level 0 makes the import absolute. The tuple serves twice, as the from-list and as the keys
    // for the reads below.
    Ref source = Ref::steal(PyImport_ImportModuleLevel(module_name, module_dict, nullptr, fromlist.get(), 0));
    if (!source) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(source.get(), item));
        if (!value) {
            // A missing attribute becomes ImportError, as in the Python statement; other
            // exceptions pass through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Format(PyExc_ImportError, "cannot import name %S", item);
            return -1;
        }
        if (PyDict_SetItem(module_dict, item, value.get()) < 0) return -1;
    }
    return 0;
}

// `import <module_name> as <alias>` into the module namespace.
int bind_import(PyObject* module_dict, const char* module_name, const char* alias) {
    Ref imported = Ref::steal(PyImport_ImportModuleLevel(module_name, module_dict, nullptr, nullptr, 0));
    if (!imported) return -1;
    return PyDict_SetItemString(module_dict, alias, imported.get());
}

int capture_builtins() {
    for (int i = 0; i < kCapturedCount; ++i) {
        // Slots filled by an earlier attempt that failed later on are kept, so a retry neither
        // leaks nor replaces them.
        if (records.captured[i] != nullptr) continue;
        PyObject* value = PyObject_GetAttrString(records.builtins, kCapturedNames[i]);
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", kCapturedNames[i]);
            }
            return -1;
        }
        records.captured[i] = value;  // kept for the process
    }
    return 0;
}

int intern_names() {
    for (int i = 0; i < kNameCount; ++i) {
        if (records.names[i] != nullptr) continue;
        records.names[i] = PyUnicode_InternFromString(kNameTexts[i]);  // kept for the process
        if (records.names[i] == nullptr) return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    static const char* const numpy_names[] = {"int32", "float64", "signedinteger", "unsignedinteger"};
    static const char* const time_names[] = {"time"};
    // Zero means success. A failing step stores its own line here, which later goes into the
    // traceback.
    int lineno = 0;

    if (records.module != nullptr) {
        if (records.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'decimora' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_interpreter_version() < 0) return -1;

    Py_INCREF(module);
    // Recorded before the imports below run, so that a nested import of this module meets the same
    // object instead of creating a second one.
    records.module = module;
    PyObject* module_dict = PyModule_GetDict(module);
    Py_INCREF(module_dict);
    // PyModule_GetDict lends its result, hence the extra reference above. The macro stores the new
    // dictionary before releasing one left by a failed attempt.
    Py_XSETREF(records.globals, module_dict);
    // The steps sit in a lambda so that each can leave early and still reach the shared error
    // handling below.
    [&] {
        if (intern_names() < 0) return void(lineno = __LINE__);
        if (records.builtins == nullptr) {
            records.builtins = PyImport_ImportModule("builtins");
            if (records.builtins == nullptr) return void(lineno = __LINE__);
        }
        if (PyDict_SetItemString(module_dict, "__builtins__", records.builtins) < 0) return void(lineno = __LINE__);
#if PY_VERSION_HEX < 0x03090000
        PyEval_InitThreads();  // automatic from 3.9 on, deprecated there
#endif
        PyObject* modules = PyImport_GetModuleDict();
        // Registers the module under its plain name if nothing is there yet; an existing entry is
        // left alone.
        if (PyDict_GetItemString(modules, "decimora") == nullptr &&
            PyDict_SetItemString(modules, "decimora", module) < 0)
            return void(lineno = __LINE__);
        // Needs records.builtins, which was set above.
        if (capture_builtins() < 0) return void(lineno = __LINE__);
        if (ready_pysimplify_type(module) < 0) return void(lineno = __LINE__);
        if (bind_import(module_dict, "numpy", "np") < 0) return void(lineno = __LINE__);
        if (bind_from_import(module_dict, "numpy", numpy_names, 4) < 0) return void(lineno = __LINE__);
        // This binds the function, not the module, under the name `time`; simplify_mesh looks it
        // up there to time its run.
        if (bind_from_import(module_dict, "time", time_names, 1) < 0) return void(lineno = __LINE__);
        if (bind_import(module_dict, "trimesh", "tr") < 0) return void(lineno = __LINE__);
        Ref test_dict = Ref::steal(PyDict_New());
        if (!test_dict || PyDict_SetItemString(module_dict, "__test__", test_dict.get()) < 0)
            return void(lineno = __LINE__);
    }();
    if (lineno == 0) return 0;

    if (PyErr_Occurred()) {
        add_traceback("init decimora", lineno);
    } else {
        PyErr_SetString(PyExc_ImportError, "init decimora");
    }
    // Forgetting the module lets a later import start again. The interned names, built-ins and
    // interpreter id stay recorded.
    Py_CLEAR(records.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr}};

// The size 0 means no per-module state, since the state lives in records; multi-phase
// initialisation does not accept a negative size.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "decimora", nullptr, 0, nullptr, module_slots,
                          nullptr,               nullptr,    nullptr};

}  // namespace

// Follows Python's order for a global name: module namespace first, then built-ins. The lookup is
// repeated on each call, so rebinding `tr` or `time` in the module takes effect. An empty Ref
// means that an exception is set.
Ref lookup_module_name(Name key_name) {
    PyObject* key = name(key_name);
    if (records.globals != nullptr) {
        PyObject* found = PyDict_GetItemWithError(records.globals, key);
        if (found != nullptr) return Ref::borrow(found);
        // A null result without an exception just means the key is absent, and the search goes on
        // to the built-ins.
        if (PyErr_Occurred()) return Ref();
    }
    if (records.builtins != nullptr) {
        Ref found = Ref::steal(PyObject_GetAttr(records.builtins, key));
        if (found) return found;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return Ref();
}

}  // namespace decimora_binding

#if PY_VERSION_HEX < 0x03090000 && defined(__GNUC__)
// Before 3.9 PyMODINIT_FUNC carries no visibility of its own, and the module
// is built with hidden visibility by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_decimora(void);
#endif

PyMODINIT_FUNC PyInit_decimora(void) { return PyModuleDef_Init(&decimora_binding::module_def); }
