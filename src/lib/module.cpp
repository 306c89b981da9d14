// Module entry, population and the character-set functions.
#include <cstring>
#include <atomic>

#include "messages.hpp"
#include "python/batch_inputs.hpp"
#include "python/class_frame.hpp"

namespace qgx {

// `one_of`, from the combinators family; absent until it is built.
[[gnu::weak]] extern PyMethodDef kOneOfMethod;

// Uses the type's own tp_alloc slot when it has one, else PyType_GenericAlloc, asking for no extra
// items; a null result is handed to ensure_error rather than returned as is.
PyObject* allocate_instance(PyTypeObject* type) {
    allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (!alloc) alloc = PyType_GenericAlloc;
    PyObject* o = alloc(type, 0);
    if (!o) return ensure_error();
    return o;
}

// Raises TypeError for a type that may not be built from Python, naming it by the str of its
// __name__. If that name cannot be read or turned into a str, the error from that step is cleared
// and the fixed unknown-name text is used instead. Every path returns nullptr.
PyObject* reject_construction(PyTypeObject* type, PyObject*, PyObject*) {
    OwnedRef name = QGX_GET_ATTR(reinterpret_cast<PyObject*>(type), "__name__");
    OwnedRef text = name ? OwnedRef::steal(PyObject_Str(name.get())) : OwnedRef();
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, msg::kNoConstructor, msg::kUnknownTypeName);
        return nullptr;
    }
    // If the message itself cannot be made, that failure's error is left set in place of the
    // TypeError.
    OwnedRef m = OwnedRef::steal(PyUnicode_FromFormat(msg::kNoConstructorObject, text.get()));
    if (m) PyErr_SetObject(PyExc_TypeError, m.get());
    return nullptr;
}

// A failed conversion ends in throw_no_memory instead of a nullptr return, so count_or_error and
// the scan bodies pass the result on unchecked.
PyObject* count_result(uint64_t n) {
    PyObject* r = PyLong_FromUnsignedLongLong(n);
    if (!r) [[unlikely]] throw_no_memory();
    return r;
}

namespace {
// Whether every byte is below 0x80, a word at a time.
inline bool all_ascii(const char* p, Pos n) {
    // ORs all bytes together, eight at a time through memcpy (so no alignment is needed), then the
    // tail byte by byte; the text is ASCII when no byte lane has its high bit set. For n = 11, one
    // word covers bytes 0..7 and bytes 8, 9, 10 are read singly; n = 0 gives true.
    uint64_t seen = 0;
    Pos i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        seen |= w;
    }
    for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    return (seen & 0x8080808080808080ull) == 0;
}
}  // namespace

PyObject* new_str(const char* data, Pos n) {
    // ASCII text (most tokens) is copied into a str of its length at once.
    if (all_ascii(data, n)) [[likely]] return new_ascii_str(data, n);
    // A token cut inside a character (a kind that hands one over) must not end
    // the process: its partial characters are dropped. The decoder drops them
    // without making an exception object, so making a str never starts a
    // collection (batches read their inputs in place around it).
    PyObject* s = PyUnicode_DecodeUTF8(data, n, "ignore");
    // A null from the decoder ends in throw_no_memory, so callers get a str or an exception, never
    // nullptr.
    if (s) [[likely]] return s;
    throw_no_memory();
}

// A size above PY_SSIZE_T_MAX cannot be a Python length; it is refused with MemoryError before the
// cast to Py_ssize_t could make it negative.
bool check_result_size(uint64_t n) {
    if (n <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) return true;
    PyErr_NoMemory();
    return false;
}

// Unlike new_str and new_list, this form and new_sized_list return nullptr with the error set
// rather than throwing.
PyObject* new_sized_str(const char* data, uint64_t n) {
    if (!check_result_size(n)) return nullptr;
    PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(n), "ignore");
    return s ? s : ensure_error();
}

PyObject* new_sized_list(uint64_t n) {
    if (!check_result_size(n)) return nullptr;
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    return l ? l : ensure_error();
}

PyObject* new_list(Py_ssize_t n) {
    PyObject* l = PyList_New(n);
    if (!l) [[unlikely]] throw_no_memory();
    return l;
}

// The first growth moves from the inline array to PyMem storage, copying the n_ held pointers;
// later growths reallocate. The size check keeps n * sizeof(PyObject*) from overflowing. On
// failure bad_alloc is thrown and items_ and cap_ are left unchanged.
void PendingRefs::grow_to(size_t n) {
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
    void* p = items_ == inline_ ? PyMem_Malloc(n * sizeof(PyObject*)) : PyMem_Realloc(items_, n * sizeof(PyObject*));
    if (!p) throw std::bad_alloc();
    if (items_ == inline_) std::memcpy(p, inline_, n_ * sizeof(PyObject*));
    items_ = static_cast<PyObject**>(p);
    cap_ = n;
}

// Capacity doubles; if that throws, the reference `o` that was about to be stored would be lost,
// so it is dropped before the exception goes on.
void PendingRefs::grow_or_release(PyObject* o) {
    try {
        grow_to(cap_ * 2);
    } catch (...) {
        Py_DECREF(o);
        throw;
    }
}

// The references move to the list, so n_ is set to 0 to keep this holder from dropping them again;
// the buffer itself stays here.
PyObject* PendingRefs::into_hidden_list() {
    PyObject* list = new_hidden_list(static_cast<Py_ssize_t>(n_));
    if (n_) std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, items_, n_ * sizeof(PyObject*));
    n_ = 0;
    return list;
}

PyObject* PendingRefs::into_list() {
    const auto n = static_cast<Py_ssize_t>(n_);
    // The inline array lives inside this object, so it cannot be handed to a list and is copied
    // instead.
    if (items_ == inline_) {
        PyObject* list = new_list(n);
        if (n_) std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, items_, n_ * sizeof(PyObject*));
        n_ = 0;
        return list;
    }
    // The buffer is a list's own kind of storage (PyMem, a pointer per slot),
    // so it becomes the list's, without a copy; room the list will not use
    // is given back first.
    if (n_ < cap_ / 2)
        if (void* fit = PyMem_Realloc(items_, (n_ ? n_ : 1) * sizeof(PyObject*))) {
            items_ = static_cast<PyObject**>(fit);
            cap_ = n_;
        }
    PyObject* list = new_list(0);
    adopt_buffer(list, items_, n);
    // After adopt_buffer the list owns the heap buffer, so this holder goes back to its empty
    // inline array.
    items_ = inline_;
    n_ = 0;
    cap_ = kInline;
    return list;
}

namespace {

constexpr char kNums[] = "0123456789";
constexpr char kHexnums[] = "0123456789abcdefABCDEF";
constexpr char kAlphas[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kAlphanums[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kAlphasUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char kAlphasLower[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kPrintables[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// Each instantiation returns a new str of one character set.
template <const char* S>
PyObject* charset(PyObject*, PyObject*) {
    return PyUnicode_FromString(S);
}

// Docstrings of the form "name()\n--\n\n" give each function a text signature with no parameters,
// matching METH_NOARGS.
PyMethodDef kCharsetFunctions[] = {
    {"alphas", &charset<kAlphas>, METH_NOARGS, "alphas()\n--\n\n"},
    {"alphanums", &charset<kAlphanums>, METH_NOARGS, "alphanums()\n--\n\n"},
    {"nums", &charset<kNums>, METH_NOARGS, "nums()\n--\n\n"},
    {"printables", &charset<kPrintables>, METH_NOARGS, "printables()\n--\n\n"},
    {"hexnums", &charset<kHexnums>, METH_NOARGS, "hexnums()\n--\n\n"},
    {"alphas_upper", &charset<kAlphasUpper>, METH_NOARGS, "alphas_upper()\n--\n\n"},
    {"alphas_lower", &charset<kAlphasLower>, METH_NOARGS, "alphas_lower()\n--\n\n"},
};

// No methods are listed here: classes and functions are added to the module by populate_module.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "quillgramx", "quillgramx module", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The id of the first interpreter to import the module; -1 until then.
std::atomic<int64_t> main_interpreter_id{-1};
PyObject* module_cell = nullptr;  // filled once, kept for the life of the process

// Appends `name` to the module's __all__, creating the list when the attribute is missing, then
// sets the attribute; an __all__ that is not a list is an error.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = OwnedRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        set_type_mismatch_error(all.get(), "PyList");
        return false;
    }
    if (PyList_Append(all.get(), name) < 0) return false;
    return PyObject_SetAttr(module, name, value) == 0;
}

bool add_function_to_module(PyObject* module, PyObject* function) {
    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(function, "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        set_type_mismatch_error(name.get(), "PyString");
        return false;
    }
    return add_to_module(module, name.get(), function);
}

// Binds the function to the module as its self, with the module's name as its __module__.
OwnedRef new_module_function(PyObject* module, PyMethodDef* def) {
    OwnedRef modname = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!modname) return {};
    return OwnedRef::steal(PyCMethod_New(def, module, modname.get(), nullptr));
}

// Adds the classes this build holds, then the character-set functions, one_of when it is linked
// in, then __version__. Any failure returns false at once and leaves the module partly filled.
bool populate_module(PyObject* module) {
    for (int i = 0; i < kClassCount; ++i) {
        ClassId id = static_cast<ClassId>(i);
        const ClassDef* def = class_def(id);
        if (!def) continue;  // a family this build does not hold
        PyTypeObject* type = get_class_type_object(id);
        if (!type) return false;
        OwnedRef name = OwnedRef::steal(PyUnicode_FromString(def->name));
        if (!name || !add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type))) return false;
    }
    for (PyMethodDef& def : kCharsetFunctions) {
        OwnedRef f = new_module_function(module, &def);
        if (!f || !add_function_to_module(module, f.get())) return false;
    }
    // An undefined weak symbol has a null address, so this test tells whether one_of is present in
    // the build.
    if (&kOneOfMethod) {
        OwnedRef f = new_module_function(module, &kOneOfMethod);
        if (!f || !add_function_to_module(module, f.get())) return false;
    }
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString("__version__"));
    OwnedRef version = OwnedRef::steal(PyUnicode_FromString("0.2.0"));
    return name && version && add_to_module(module, name.get(), version.get());
}

PyObject* init_module() {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return ensure_error();
    int64_t expected = -1;
    // The exchange stores `id` only while the cell holds -1; otherwise `expected` receives the
    // stored id. A later import from interpreter 0, after interpreter 0 came first, fails the
    // exchange but matches and goes on; one from interpreter 3 gets ImportError.
    if (!main_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError, msg::kSubinterpreters);
        return nullptr;
    }
    // Later imports get the same module object, with a new reference for the caller while
    // module_cell keeps its own.
    if (module_cell) {
        Py_INCREF(module_cell);
        return module_cell;
    }
    PyObject* module = PyModule_Create2(&kModuleDef, 1013);
    if (!module) return ensure_error();
    if (!populate_module(module)) {
        Py_DECREF(module);
        return ensure_error();
    }
    if (module_cell) {
        Py_DECREF(module);  // a nested import stored one meanwhile
    } else {
        module_cell = module;
    }
    // One reference stays in module_cell for the life of the process; this one goes to the caller.
    Py_INCREF(module_cell);
    return module_cell;
}

}  // namespace
}  // namespace qgx

// The entry point the interpreter finds by the module's name; all the work is in init_module.
PyMODINIT_FUNC PyInit_quillgramx() { return qgx::init_module(); }
