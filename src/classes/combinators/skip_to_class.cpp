// The SkipTo class: the text up to the first position where its target
// matches. Every operation is the general form over the SkipTo kind.
#include "classes/combinators/support.hpp"

namespace qgx {

struct SkipToClass : OneChildClass<SkipToClass, SkipToElement, skip_to_parse_at, skip_to_try_match_at, skip_to_vtable> {
    static constexpr char kName[] = "SkipTo";
    static constexpr ClassId kId = ClassId::SkipTo;
};

}  // namespace qgx

QGX_REGISTER_CLASS(SkipToClass, kSkipToClass)
