// The repetition classes OneOrMore, ZeroOrMore and Exactly: every operation
// is the general form over the class's own kind.
#include "classes/combinators/support.hpp"

namespace qgx {

struct OneOrMoreClass : OneChildClass<OneOrMoreClass, OneOrMoreElement, one_or_more_parse_at, one_or_more_try_match_at,
                                      one_or_more_vtable> {
    static constexpr char kName[] = "OneOrMore";
    static constexpr ClassId kId = ClassId::OneOrMore;
};

struct ZeroOrMoreClass : OneChildClass<ZeroOrMoreClass, ZeroOrMoreElement, zero_or_more_parse_at,
                                       zero_or_more_try_match_at, zero_or_more_vtable> {
    static constexpr char kName[] = "ZeroOrMore";
    static constexpr ClassId kId = ClassId::ZeroOrMore;
};

namespace {

// The `count` argument of Exactly: an int (or subclass) read as unsigned
// 64-bit, anything else through __index__ first; values from 2**32 up to
// 2**64 - 1 give OverflowError "out of range integral type conversion
// attempted". Returns false with the error set (not yet wrapped).
bool convert_count(PyObject* obj, uint32_t& out) {
    unsigned long long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
        if (!index) return false;
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, msg::kCountOutOfRange);
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

struct ExactlyClass : CombinatorClass<ExactlyElement, exactly_parse_at, exactly_try_match_at, exactly_vtable> {
    static constexpr char kName[] = "Exactly";
    static constexpr ClassId kId = ClassId::Exactly;
    static constexpr const char* kSignature = "(expr, count)";
    static constexpr ArgumentDescriptor kNew{kName, "__new__", {"expr", "count"}, 2, 2};

    // `count` is converted before `expr` is looked at.
    static PyObject* construct(PyTypeObject* type, PyObject** slots) {
        uint32_t count = 0;
        if (!convert_count(slots[1], count)) {
            wrap_argument_error("count");
            return nullptr;
        }
        return construct_one_child<ExactlyElement>(type, slots[0], count);
    }
};

}  // namespace qgx

QGX_REGISTER_CLASS(OneOrMoreClass, kOneOrMoreClass)
QGX_REGISTER_CLASS(ZeroOrMoreClass, kZeroOrMoreClass)
QGX_REGISTER_CLASS(ExactlyClass, kExactlyClass)
