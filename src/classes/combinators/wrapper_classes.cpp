// The one-child classes that pass on, drop or join their child's result:
// Optional, Group, Suppress and Combine.
#include "classes/combinators/support.hpp"

namespace qgx {

struct OptionalClass
    : OneChildClass<OptionalClass, OptionalElement, optional_parse_at, optional_try_match_at, optional_vtable> {
    static constexpr char kName[] = "Optional";
    static constexpr ClassId kId = ClassId::Optional;

    // The child's try_match_at decides; parse_at only supplies the tokens of a
    // non-empty match. Never a match error.
    static PyObject* parse_string(Object* o, Text s) {
        const OptionalElement& r = rec(o);
        reset_depth_exceeded();
        TryMatchOutcome m = r.expr.try_match_at(s, 0);
        if (depth_exceeded()) return raise_plain_failure("");
        if (!m.matched || m.end == 0) return new_list(0);
        return run_parse_string(s, [&](Text t) { return optional_parse_from_start(r, t); });
    }
    static PyObject* matches(Object*, Text) { return bool_result(true); }
    static PyObject* parse_batch_count(Object*, PyObject* inputs) {
        return count_or_error(count_batch<false>(inputs, [](Text) { return true; }));
    }
};

// Group, Suppress and Combine match where their child matches, so their
// batch count is the child's.
template <class Self, class R, auto ParseAt, auto TryMatchAt, const ElementVTable* (*Table)()>
struct PassThroughClass : OneChildClass<Self, R, ParseAt, TryMatchAt, Table> {
    static PyObject* parse_batch_count(ElementObject* o, PyObject* inputs) {
        return count_batch_matches_shared(record_of<R>(o).expr, inputs);
    }
};

struct GroupClass : PassThroughClass<GroupClass, GroupElement, group_parse_at, group_try_match_at, group_vtable> {
    static constexpr char kName[] = "Group";
    static constexpr ClassId kId = ClassId::Group;
};

struct SuppressClass
    : PassThroughClass<SuppressClass, SuppressElement, suppress_parse_at, suppress_try_match_at, suppress_vtable> {
    static constexpr char kName[] = "Suppress";
    static constexpr ClassId kId = ClassId::Suppress;

    static PyObject* parse_string(Object* o, Text s) {
        reset_depth_exceeded();
        if (rec(o).expr.try_match_at(s, 0).matched) return new_list(0);
        return raise_plain_failure(msg::kNoMatchSuppressed);
    }

    // Every item evaluated (no reuse shortcuts); all matching items share one
    // empty list, each other item gets its own.
    static PyObject* parse_batch(Object* o, PyObject* inputs) {
        const SharedElement& child = rec(o).expr;
        // Each failing item gets a new list, so a collection can run between
        // items: the items go into a snapshot first, whose buffer becomes the
        // result, each slot holding its item until its result is in.
        Py_ssize_t n = PyList_GET_SIZE(inputs);
        if (n == 0) return new_list(0);
        BatchInputs snapshot;
        if (!snapshot.take(inputs, n)) return nullptr;
        OwnedRef out = OwnedRef::steal(snapshot.into_list());
        OwnedRef shared = OwnedRef::steal(new_list(0));
        PyObject** slots = reinterpret_cast<PyListObject*>(out.get())->ob_item;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = slots[i];
            Text t;
            if (!read_item_text(item, t)) return nullptr;
            PyObject* r;
            if (child.try_match_at(t, 0).matched) {
                r = shared.get();
                Py_INCREF(r);
            } else {
                r = new_list(0);
            }
            slots[i] = r;
            Py_DECREF(item);
        }
        return publish_list(out.release());
    }
};

struct CombineClass
    : PassThroughClass<CombineClass, CombineElement, combine_parse_at, combine_try_match_at, combine_vtable> {
    static constexpr char kName[] = "Combine";
    static constexpr ClassId kId = ClassId::Combine;
};

}  // namespace qgx

QGX_REGISTER_CLASS(OptionalClass, kOptionalClass)
QGX_REGISTER_CLASS(GroupClass, kGroupClass)
QGX_REGISTER_CLASS(SuppressClass, kSuppressClass)
QGX_REGISTER_CLASS(CombineClass, kCombineClass)
