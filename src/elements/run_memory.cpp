/*
 * Classifies a record as a fixed-width run item and remembers, per item and per phase (the start
 * modulo the width), the longest run of its consecutive matches read within one operation.
 * remembered_phase_run_end finds or makes the phase's entry through RememberedPhases::of in the
 * current context's scratch, answers from a known run, or reads the run with fixed_run_read and
 * records it. Without a context, or when the table cannot grow, the run is read each time.
 */
#include "elements/run_memory.hpp"

#include <new>

#include "elements/literals.hpp"

namespace qgx {

RunItem run_item(const ElementHeader* rec, const ElementVTable* vt) noexcept {
    RunItem item;
    Pos width = 0;
    switch (rec->kind) {
        case Kind::Char:
            item.table = static_cast<const CharElement*>(rec)->members.flags;
            item.bytes = true;
            width = 1;
            break;
        case Kind::Literal: {
            const auto* l = static_cast<const LiteralElement*>(rec);
            width = l->text.size();
            item.byte = l->first_byte;
            item.bytes = width == 1;
            break;
        }
        case Kind::Keyword:
            // A one-byte keyword also looks at the byte after it: not a run of bytes.
            width = static_cast<const KeywordElement*>(rec)->match_len;
            break;
        case Kind::CaselessLiteral:
            width = static_cast<const CaselessLiteralElement*>(rec)->lower_text.size();
            break;
        case Kind::CaselessKeyword:
            width = static_cast<const CaselessKeywordElement*>(rec)->match_len;
            break;
        default:  // no other kind matches a fixed width decided by its own bytes
            break;
    }
    // Kinds not listed, and an empty text, give an empty item, which tests false.
    if (width == 0) return RunItem{};
    item.record = rec;
    item.vt = vt;
    item.width = width;
    return item;
}

RememberedPhases::Run* RememberedPhases::of(Pos phase) noexcept {
    // Doubles from 8 slots before an insert would pass half full, so the size stays a power of two
    // for the mask and a linear probe always meets a free slot; e.g. 8 slots with 4 used grows to
    // 16.
    if (runs.empty() || (used + 1) * 2 > runs.size()) {
        std::vector<Run> fresh;
        try {
            fresh.resize(runs.empty() ? 8 : runs.size() * 2);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        const size_t mask = fresh.size() - 1;
        for (const Run& r : runs) {
            if (!r.used) continue;
            size_t i = (r.phase * size_t{0x9E3779B1u}) & mask;
            while (fresh[i].used) i = (i + 1) & mask;
            fresh[i] = r;
        }
        runs.swap(fresh);
    }
    const size_t mask = runs.size() - 1;
    size_t i = (phase * size_t{0x9E3779B1u}) & mask;
    while (runs[i].used && runs[i].phase != phase) i = (i + 1) & mask;
    if (!runs[i].used) {
        runs[i] = Run{phase, 0, 0, true, false};
        ++used;
    }
    return &runs[i];
}

Pos remembered_phase_run_end(const RunItem& item, Text t, Pos from, Pos at) noexcept {
    RememberedPhases::Run* slot = nullptr;
    if (MatchContext* c = current_context())
        if (RememberedPhases* m = c->scratch<RememberedPhases>(item.record, t)) slot = m->of(at % item.width);
    if (slot && slot->known && slot->from <= at && at <= slot->end) return slot->end;
    // A known run ahead of `at` in the same phase: reading reaches its start
    // unless an item fails before, and then ends where it ends.
    const bool ahead = slot && slot->known && at < slot->from;
    const Pos end = fixed_run_read(item, t, at, ahead ? slot->from : t.len);
    // Counts items tested, not bytes.
    tls_long_run_bytes += (end - at) / item.width;
    if (!slot) return end;
    // Reading met the known run's start, so the run goes on to its remembered end; only its start
    // moves back to `from`.
    if (ahead && end == slot->from) {
        slot->from = from;
        return slot->end;
    }
    // Otherwise the new run replaces the phase's remembered one.
    slot->from = from;
    slot->end = end;
    slot->known = true;
    return end;
}

}  // namespace qgx
