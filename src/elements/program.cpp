#include "elements/program.hpp"

#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "elements/chars.hpp"
#include "elements/forward.hpp"
#include "elements/literals.hpp"
#include "elements/positional.hpp"
#include "elements/run_memory.hpp"
#include "messages.hpp"

// The evaluator's small steps are forced inline in an optimised build; in an
// unoptimised one (the sanitizer build) forcing them would give every level
// of nesting the stack of all of them.
#if defined(__OPTIMIZE__)
#define QGX_HOT_INLINE [[gnu::always_inline]]
#else
#define QGX_HOT_INLINE
#endif

namespace qgx {

namespace {

// The operation of a node: the kind of its record. Terminals come first; a
// node from And on is a combinator, which enters a depth level.
enum class Op : uint8_t {
    Literal1,  // a Literal of one byte
    Literal,
    Keyword,
    CaselessLiteral,
    CaselessKeyword,
    Char,
    WordAscii,  // a Word with only ASCII members and no maximum: its byte run is the word
    Word,
    Regex,
    RegexDfa,  // a Regex with an anchored matcher: its table walked here
    RegexShape,  // a Regex of single-character atoms and a run (RegexShape): read here
    QuotedString,
    Empty,
    NoMatch,
    LineStart,
    LineEnd,
    StringStart,
    StringEnd,
    RestOfLine,
    Other,  // any other kind, through its interface table
    And,
    MatchFirst,
    ZeroOrMore,
    OneOrMore,
    Optional,
    Exactly,
    Group,
    Suppress,
    Combine,
    // Where its subtree is small, searched by the program; else through its
    // kind (which enters its own level).
    SkipTo,
    Forward,
};
constexpr Op kFirstCombinator = Op::And;

// The most nodes a small subtree holds, counted as a tree (a record used
// twice counts twice), so that running it without remembering outcomes costs
// at most this many calls.
constexpr uint32_t kSmallSubtree = 128;
// The most levels a small subtree has, and the stack each may take (frames
// are several times larger under the address sanitizer), kept free beyond
// the margin the depth entries keep.
constexpr uint32_t kSmallHeight = 32;
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kSmallLevelStack = 32 * 1024;
#else
constexpr uintptr_t kSmallLevelStack = 4 * 1024;
#endif

struct Node {
    Op op = Op::Other;
    uint8_t byte = 0;  // Literal1: its byte
    // A combinator whose whole subtree is small and reaches no Forward and
    // no kind outside the program: where the depth bound is `height` levels
    // away or more, nothing below can pass it, so the subtree runs on the
    // small-subtree machine (Machine below), without a depth entry per level.
    bool small = false;
    uint16_t height = 0;  // combinator levels from this node down, itself included
    // Inside a small subtree, where no level counts: the node that decides
    // in try mode (past Group, Suppress and Combine, which give their child's
    // outcome unchanged) and in parse mode (past Group).
    uint32_t try_id = 0, parse_id = 0;
    // Literal and Keyword of 2 to 8 bytes: their bytes as one word (first
    // byte lowest) and how many, for a compare of one load where 8 bytes of
    // the text remain.
    uint8_t word_len = 0;
    // ZeroOrMore, OneOrMore, Exactly of a fixed-width item (run_memory.hpp):
    // in try mode the repetition is the run of its matches.
    bool item_run = false;
    uint64_t word = 0, word_mask = 0;
    uint32_t a = 0;    // And, MatchFirst: the first of its kids; one-child kinds: the child's node
    uint32_t b = 0;    // And, MatchFirst: the number of kids
    // A small combinator with code of its own (Block): where it starts, in
    // try mode and in parse mode; 0 for none.
    uint32_t code_try = 0, code_parse = 0;
    // A Forward whose target was compiled into the program (a = its node,
    // b = 1): the slot's generation then, the target being run here only
    // while the slot is still at it.
    uint64_t generation = 0;
    const ElementHeader* rec = nullptr;
    const ElementVTable* vt = nullptr;
};

// The small-subtree machine's instructions (see Machine). A small subtree
// is compiled into a flat block per mode: its sequences are code in a row,
// its choices, options and repetitions entries on the machine's stack that
// a failure unwinds to, so that a step costs an instruction, not a call.
enum class Ins : uint8_t {
    End,         // the block matched: its end is the position
    TermTry,     // a: a terminal node, tested
    TermParse,   // a: a terminal node, parsed into the buffer
    SuppressTerm,  // a: a terminal node under Suppress in parse mode: tested; "Suppress: no match"
    // The commonest terminals, tested here (a: the node, as above):
    Byte,        // a one-byte Literal: `byte`
    ByteParse,
    SuppressByte,
    WordRun,     // a Word of ASCII members without a maximum: `word`, its record
    WordRunParse,
    Automaton,   // a Regex with an anchored matcher: `regex`, its record
    AutomatonParse,
    Sub,         // a: a small combinator with a block of its own, run there; mode: parse
    Choice,      // a: where to go on when what follows fails (Optional)
    Commit,      // a: where to go; the latest entry is done
    Alts,        // a: a MatchFirst node; b: its alternatives' starts in `alts`; mode: parse
    NoAlts,      // a MatchFirst of none: "No match found" in parse mode
    RepStart,    // a: a ZeroOrMore or OneOrMore node; b: where the loop ends; mode: parse
    RepNext,     // a: the loop's first instruction
    ItemRun,     // a: a ZeroOrMore or OneOrMore over a fixed-width item, in try mode: the run
    ExactlyStart,  // a: an Exactly node (count at least 1); mode: parse
    ExactlyNext,   // a: the loop's first instruction
    ExactlyRun,  // a: an Exactly over a fixed-width item, in try mode
    Suppressed,  // a Suppress in parse mode: a failure of what follows is "Suppress: no match" here
    Joined,      // a Combine in parse mode: where its text begins
    Pop,         // the latest entry (Suppressed) is done
    JoinedEnd,   // the latest entry (Joined) is done: the tokens since it become one text
    SkipTo,      // a: a SkipTo node; mode: parse
    Count,       // (the number of instructions)
};

struct Instruction {
    Ins op = Ins::End;
    bool parse = false;
    uint8_t byte = 0;
    uint32_t a = 0;
    union {
        uint32_t b = 0;
        const WordElement* word;
        const RegexElement* regex;
    };
};

}  // namespace

struct Program {
    std::vector<Node> nodes;  // nodes[0] is the record the program was made for
    std::vector<uint32_t> kids;
    // The small subtrees' blocks (code[0] is an End that no node starts at)
    // and the starts of each compiled choice's alternatives, followed by
    // where the choice ends.
    std::vector<Instruction> code;
    std::vector<uint32_t> alts;
};

namespace {

template <class R>
const R& rec_as(const Node& n) {
    return *static_cast<const R*>(n.rec);
}

// ---------------------------------------------------------------------------
// Compiling

Op op_of(const ElementHeader* rec) {
    switch (rec->kind) {
        case Kind::Literal:
            return static_cast<const LiteralElement*>(rec)->text.size() == 1 ? Op::Literal1 : Op::Literal;
        case Kind::Word: {
            const auto* w = static_cast<const WordElement*>(rec);
            return !w->high_members && w->max_len == 0 ? Op::WordAscii : Op::Word;
        }
        case Kind::Regex: {
            const auto* r = static_cast<const RegexElement*>(rec);
            return r->shape ? Op::RegexShape : r->dfa ? Op::RegexDfa : Op::Regex;
        }
        case Kind::Keyword: return Op::Keyword;
        case Kind::Char: return Op::Char;
        case Kind::CaselessLiteral: return Op::CaselessLiteral;
        case Kind::CaselessKeyword: return Op::CaselessKeyword;
        case Kind::QuotedString: return Op::QuotedString;
        case Kind::Empty: return Op::Empty;
        case Kind::NoMatch: return Op::NoMatch;
        case Kind::LineStart: return Op::LineStart;
        case Kind::LineEnd: return Op::LineEnd;
        case Kind::StringStart: return Op::StringStart;
        case Kind::StringEnd: return Op::StringEnd;
        case Kind::RestOfLine: return Op::RestOfLine;
        case Kind::And: return Op::And;
        case Kind::MatchFirst: return Op::MatchFirst;
        case Kind::ZeroOrMore: return Op::ZeroOrMore;
        case Kind::OneOrMore: return Op::OneOrMore;
        case Kind::Optional: return Op::Optional;
        case Kind::Exactly: return Op::Exactly;
        case Kind::Group: return Op::Group;
        case Kind::Suppress: return Op::Suppress;
        case Kind::Combine: return Op::Combine;
        case Kind::Forward: return Op::Forward;
        case Kind::SkipTo: return Op::SkipTo;
        case Kind::Other: return Op::Other;
    }
    return Op::Other;
}

// The children of a node, as node numbers.
template <class F>
void for_each_child(const Program& p, const Node& n, F&& f) {
    switch (n.op) {
        case Op::And:
        case Op::MatchFirst:
            for (uint32_t i = 0; i < n.b; ++i) f(p.kids[n.a + i]);
            break;
        case Op::ZeroOrMore:
        case Op::OneOrMore:
        case Op::Optional:
        case Op::Exactly:
        case Op::Group:
        case Op::Suppress:
        case Op::Combine:
        case Op::SkipTo:
            f(n.a);
            break;
        default:
            break;
    }
}

// Sets `height` and `small` of every combinator, children before parents,
// without recursion (the nodes form a graph without cycles: a cycle goes
// through a Forward, whose target is not part of the program).
void mark_small_subtrees(Program& p) {
    const size_t n = p.nodes.size();
    std::vector<uint32_t> size(n, 0);  // tree size, capped past kSmallSubtree
    std::vector<uint8_t> state(n, 0);  // 0 new, 1 on the stack, 2 done
    std::vector<uint32_t> stack;
    for (uint32_t root = 0; root < n; ++root) {
        if (state[root]) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            uint32_t id = stack.back();
            Node& node = p.nodes[id];
            if (state[id] == 0) {
                state[id] = 1;
                for_each_child(p, node, [&](uint32_t c) {
                    if (state[c] == 0) stack.push_back(c);
                });
                continue;
            }
            stack.pop_back();
            if (state[id] == 2) continue;
            state[id] = 2;
            // Children are done: a wrapper decides as the node its child
            // decides by.
            node.try_id = node.parse_id = id;
            if (node.op == Op::Group || node.op == Op::Suppress || node.op == Op::Combine)
                node.try_id = p.nodes[node.a].try_id;
            if (node.op == Op::Group) node.parse_id = p.nodes[node.a].parse_id;
            if (node.op < kFirstCombinator) {
                size[id] = 1;
                node.small = node.op != Op::Other;
                continue;
            }
            if (node.op == Op::Forward) {
                size[id] = kSmallSubtree + 1;
                continue;
            }
            uint64_t total = 1;
            uint32_t height = 0;
            bool small = true;
            for_each_child(p, node, [&](uint32_t c) {
                total += size[c];
                const Node& k = p.nodes[c];
                small = small && k.small;
                if (k.height > height) height = k.height;
            });
            size[id] = total > kSmallSubtree ? kSmallSubtree + 1 : static_cast<uint32_t>(total);
            node.height = static_cast<uint16_t>(height + 1 > 0xFFFF ? 0xFFFF : height + 1);
            node.small = small && total <= kSmallSubtree && height + 1 <= kSmallHeight;
        }
    }
}

// ---------------------------------------------------------------------------
// The small subtrees' blocks

// Inside its block a small subtree's nodes are code in a row, but a node
// reached from more than one place that is larger than this keeps a block
// of its own, run by a Sub instruction: the code stays within a fixed
// multiple of the nodes, however the subtrees share.
constexpr uint32_t kInlineShared = 8;

class BlockCompiler {
  public:
    explicit BlockCompiler(Program& p) : p_(p), nodes_(p.nodes) {}

    // Gives a block in both modes to every small combinator that may be
    // entered from outside its subtree (the root, a member of a root
    // sequence, a child of a larger node, a SkipTo's target), and to every
    // larger one that several small parents share.
    void run() {
        const size_t n = nodes_.size();
        shared_refs_.assign(n, 0);
        tree_.assign(n, 0);
        entry_.assign(n, 0);
        own_.assign(n, 0);
        entry_[0] = 1;
        for (uint32_t id = 0; id < n; ++id) {
            const Node& node = nodes_[id];
            const bool inlines = node.small && node.op != Op::SkipTo;
            for_each_child(p_, node, [&](uint32_t c) {
                if (inlines) ++shared_refs_[c];
                if (!inlines || (id == 0 && node.op == Op::And)) entry_[c] = 1;
            });
            if (node.op == Op::Forward && node.b) entry_[node.a] = 1;
        }
        tree_sizes();
        p_.code.push_back(Instruction{});  // offset 0: no block starts here
        for (uint32_t id = 0; id < n; ++id) {
            if (!nodes_[id].small || !combinator(id)) continue;
            own_[id] = shared_refs_[id] >= 2 && tree_[id] > kInlineShared;
        }
        for (uint32_t id = 0; id < n; ++id) {
            if (!nodes_[id].small || !combinator(id) || !(own_[id] || entry_[id])) continue;
            nodes_[id].code_try = block(id, false);
            nodes_[id].code_parse = block(id, true);
        }
    }

  private:
    bool combinator(uint32_t id) const { return nodes_[id].op >= kFirstCombinator; }

    // Tree sizes of the small nodes, children first (capped: small subtrees
    // hold at most kSmallSubtree).
    void tree_sizes() {
        std::vector<uint8_t> state(nodes_.size(), 0);
        std::vector<uint32_t> stack;
        for (uint32_t root = 0; root < nodes_.size(); ++root) {
            if (state[root]) continue;
            stack.push_back(root);
            while (!stack.empty()) {
                const uint32_t id = stack.back();
                if (state[id] == 0) {
                    state[id] = 1;
                    for_each_child(p_, nodes_[id], [&](uint32_t c) {
                        if (state[c] == 0) stack.push_back(c);
                    });
                    continue;
                }
                stack.pop_back();
                if (state[id] == 2) continue;
                state[id] = 2;
                uint64_t total = 1;
                if (nodes_[id].small && nodes_[id].op != Op::SkipTo)
                    for_each_child(p_, nodes_[id], [&](uint32_t c) { total += tree_[c]; });
                tree_[id] = total > kSmallSubtree ? kSmallSubtree + 1 : static_cast<uint32_t>(total);
            }
        }
    }

    uint32_t here() const { return static_cast<uint32_t>(p_.code.size()); }
    uint32_t put(Ins op, bool parse, uint32_t a = 0, uint32_t b = 0) {
        Instruction ins;
        ins.op = op;
        ins.parse = parse;
        ins.a = a;
        ins.b = b;
        p_.code.push_back(ins);
        return here() - 1;
    }

    // A terminal: the commonest are instructions of their own.
    void terminal(uint32_t id, bool parse) {
        const Node& node = nodes_[id];
        Instruction& ins = p_.code[put(parse ? Ins::TermParse : Ins::TermTry, parse, id)];
        switch (node.op) {
            case Op::Literal1:
                ins.op = parse ? Ins::ByteParse : Ins::Byte;
                ins.byte = node.byte;
                return;
            case Op::WordAscii:
                ins.op = parse ? Ins::WordRunParse : Ins::WordRun;
                ins.word = static_cast<const WordElement*>(node.rec);
                return;
            case Op::RegexDfa:
                ins.op = parse ? Ins::AutomatonParse : Ins::Automaton;
                ins.regex = static_cast<const RegexElement*>(node.rec);
                return;
            default:
                return;
        }
    }

    uint32_t block(uint32_t id, bool parse) {
        const uint32_t start = here();
        body(id, parse, true);
        put(Ins::End, parse);
        return start;
    }

    // The code of node `id` in one mode (a small subtree is at most
    // kSmallHeight levels deep, so this recursion is bounded).
    void body(uint32_t id, bool parse, bool top = false) {
        const Node& node = nodes_[id];
        if (!combinator(id)) {
            terminal(id, parse);
            return;
        }
        if (own_[id] && !top) {
            put(Ins::Sub, parse, id);
            return;
        }
        switch (node.op) {
            case Op::And:
                for (uint32_t i = 0; i < node.b; ++i) body(p_.kids[node.a + i], parse);
                return;
            case Op::MatchFirst: {
                if (node.b == 0) {
                    put(Ins::NoAlts, parse, id);
                    return;
                }
                const uint32_t table = static_cast<uint32_t>(p_.alts.size());
                p_.alts.resize(p_.alts.size() + node.b + 1);
                put(Ins::Alts, parse, id, table);
                std::vector<uint32_t> commits;
                for (uint32_t i = 0; i < node.b; ++i) {
                    p_.alts[table + i] = here();
                    body(p_.kids[node.a + i], parse);
                    commits.push_back(put(Ins::Commit, parse));
                }
                p_.alts[table + node.b] = here();
                for (uint32_t c : commits) p_.code[c].a = here();
                return;
            }
            case Op::Optional: {
                const uint32_t choice = put(Ins::Choice, parse);
                body(node.a, parse);
                const uint32_t commit = put(Ins::Commit, parse);
                p_.code[choice].a = p_.code[commit].a = here();
                return;
            }
            case Op::ZeroOrMore:
            case Op::OneOrMore: {
                if (!parse && node.item_run) {
                    if (node.op == Op::OneOrMore) body(node.a, false);
                    put(Ins::ItemRun, false, id);
                    return;
                }
                const uint32_t start = put(Ins::RepStart, parse, id);
                const uint32_t loop = here();
                body(node.a, parse);
                put(Ins::RepNext, parse, loop);
                p_.code[start].b = here();
                return;
            }
            case Op::Exactly: {
                if (static_cast<const ExactlyElement*>(node.rec)->count == 0) return;
                if (!parse && node.item_run) {
                    put(Ins::ExactlyRun, false, id);
                    return;
                }
                put(Ins::ExactlyStart, parse, id);
                const uint32_t loop = here();
                body(node.a, parse);
                put(Ins::ExactlyNext, parse, loop);
                return;
            }
            case Op::Group:
                body(node.a, parse);
                return;
            case Op::Suppress: {
                if (!parse) {
                    body(node.a, false);
                    return;
                }
                const uint32_t decides = nodes_[node.a].try_id;
                if (!combinator(decides)) {
                    Instruction& ins = p_.code[put(Ins::SuppressTerm, true, decides)];
                    if (nodes_[decides].op == Op::Literal1) {
                        ins.op = Ins::SuppressByte;
                        ins.byte = nodes_[decides].byte;
                    }
                    return;
                }
                // The child is tested, not parsed: its tokens are never made.
                put(Ins::Suppressed, true);
                body(node.a, false);
                put(Ins::Pop, true);
                return;
            }
            case Op::Combine:
                if (!parse) {
                    body(node.a, false);
                    return;
                }
                put(Ins::Joined, true);
                body(node.a, true);
                put(Ins::JoinedEnd, true);
                return;
            case Op::SkipTo:
                put(Ins::SkipTo, parse, id);
                return;
            default:  // a Forward or an outside kind is never small
                return;
        }
    }

    Program& p_;
    std::vector<Node>& nodes_;
    std::vector<uint32_t> shared_refs_;  // references from small parents whose blocks would hold it
    std::vector<uint32_t> tree_;
    std::vector<uint8_t> entry_;  // entered from outside a small subtree
    std::vector<uint8_t> own_;    // run from its small parents' blocks by a Sub, not held in them
};

// Compiles the records reachable from the root, each once (a record shared
// by several parents is one node), without recursion: a grammar may nest a
// hundred thousand wrappers.
std::unique_ptr<Program> compile(const ElementHeader* root, const ElementVTable* root_vt) {
    auto prog = std::make_unique<Program>();
    std::unordered_map<const ElementHeader*, uint32_t> ids;
    std::vector<uint32_t> work;
    auto id_of = [&](const ElementHeader* rec, const ElementVTable* v) -> uint32_t {
        auto [it, fresh] = ids.try_emplace(rec, static_cast<uint32_t>(prog->nodes.size()));
        if (fresh) {
            if (prog->nodes.size() >= UINT32_MAX) throw std::bad_alloc();
            Node n;
            n.rec = rec;
            n.vt = v;
            n.op = op_of(rec);
            if (n.op == Op::Literal1) n.byte = static_cast<const LiteralElement*>(rec)->first_byte;
            if (n.op == Op::Literal || n.op == Op::Keyword) {
                std::string_view bytes = n.op == Op::Literal ? static_cast<const LiteralElement*>(rec)->text.view()
                                                             : static_cast<const KeywordElement*>(rec)->text.view();
                if (bytes.size() >= 2 && bytes.size() <= 8) {
                    n.word_len = static_cast<uint8_t>(bytes.size());
                    std::memcpy(&n.word, bytes.data(), bytes.size());
                    // The word's bytes within a load of 8, read from memory
                    // as the text is: the low ones on a little-endian machine.
                    const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
                    std::memcpy(&n.word_mask, ones, bytes.size());
                }
            }
            prog->nodes.push_back(n);
            work.push_back(it->second);
        }
        return it->second;
    };
    auto kids_of = [&](Node& n, const std::vector<SharedElement>& exprs) {
        n.a = static_cast<uint32_t>(prog->kids.size());
        n.b = static_cast<uint32_t>(exprs.size());
        prog->kids.resize(prog->kids.size() + exprs.size());
        for (size_t i = 0; i < exprs.size(); ++i) {
            uint32_t k = id_of(exprs[i].record(), exprs[i].vtable());
            prog->kids[n.a + i] = k;
        }
    };
    id_of(root, root_vt);
    while (!work.empty()) {
        uint32_t id = work.back();
        work.pop_back();
        Node n = prog->nodes[id];  // a copy: adding nodes moves the vector
        switch (children_of(n.rec->kind)) {
            case Children::Members:
                kids_of(n, static_cast<const ChainElement*>(n.rec)->exprs);
                break;
            case Children::One: {
                const SharedElement& c = rec_as<OneChildElement>(n).expr;
                n.a = id_of(c.record(), c.vtable());
                break;
            }
            case Children::Slot: {
                // The target now in the slot is compiled too, with the slot's
                // generation: a recursive grammar is one program, and a slot
                // set since runs its new target through that one's own.
                const auto& f = rec_as<ForwardElement>(n);
                ReadGuard g(f.lock);
                if (f.expr) {
                    n.generation = f.generation.load(std::memory_order_relaxed);
                    n.a = id_of(f.expr.record(), f.expr.vtable());
                    n.b = 1;
                }
                break;
            }
            case Children::None:
                break;
        }
        prog->nodes[id] = n;
    }
    mark_small_subtrees(*prog);
    for (Node& n : prog->nodes) {
        if (n.op != Op::ZeroOrMore && n.op != Op::OneOrMore && n.op != Op::Exactly) continue;
        const Node& c = prog->nodes[n.a];
        n.item_run = static_cast<bool>(run_item(c.rec, c.vt));
    }
    BlockCompiler(*prog).run();
    return prog;
}

// ---------------------------------------------------------------------------
// Running

// One program on one text. Every combinator node does what its kind does in
// structure.cpp (and forward.cpp), in the same order, entering a MatchDepth
// and consulting the memo at the same places.
class Runner {
  public:
    Runner(const Program& p, Text t)
        : nodes_(p.nodes.data()), kids_(p.kids.data()), code_(p.code.data()), alts_(p.alts.data()), t_(t) {}

    // The root run as a small subtree, its fit already checked; the calls
    // are left in `calls`.
    TryMatchOutcome try_root_small(Pos pos, uint64_t& calls) {
        TryMatchOutcome o = small_try(0, pos);
        calls += small_calls_;
        small_calls_ = 0;
        return o;
    }
    static bool root_fits(const Program& p) {
        const Node& n = p.nodes[0];
        return n.small && small_fits(n);
    }

    // The root of a program: a small one runs on the machine, without depth
    // entries (and without it, where it is a wrapper over a terminal).
    TryMatchOutcome try_root(Pos pos) {
        const Node& n = nodes_[0];
        if (n.small && small_fits(n)) {
            TryMatchOutcome o = small_try(0, pos);
            account_small(n);
            return o;
        }
        return child_try(0, pos);
    }
    bool parse_root(Pos pos, Into& in) {
        const Node& n = nodes_[0];
        if (n.small && small_fits(n)) {
            bool ok = small_parse(0, pos, in);
            account_small(n);
            return ok;
        }
        return child_parse(0, pos, in);
    }

    // The members of the And at the root, in turn, at the present depth (the
    // sequence enters no level of its own): each is tried as its own record's
    // program tries it, and its end goes to `ends` when that is given.
    TryMatchOutcome member_ends(Pos pos, Pos* ends) {
        const Node& n = nodes_[0];
        Pos current = pos;
        for (uint32_t i = 0; i < n.b; ++i) {
            const uint32_t id = kid(n, i);
            const Node& m = nodes_[id];
            TryMatchOutcome o;
            if (m.op < kFirstCombinator) {
                o = terminal_try(m, current);
            } else if (m.small && small_fits(m)) {
                o = small_try(id, current);  // as a small root runs
                account_small(m);
            } else {
                o = try_combinator(m, current);
            }
            if (!o.matched) return o;
            current = o.end;
            if (ends) ends[i] = current;
        }
        return TryMatchOutcome::yes(current);
    }

  public:
    // Whether the small subtree at `n` can run without depth entries here:
    // the match is not being abandoned, its levels all fit below the bound,
    // and the stack has room for them beyond the margin the entries keep.
    static bool small_fits(const Node& n) {
        MatchDepthState& s = tls_match_depth;
        if (s.aborting || s.depth + n.height > kMaxMatchDepth) return false;
        if (s.stack_high == 0) find_stack_bounds(s);
        uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        return !(sp >= s.stack_low && sp < s.stack_floor + n.height * kSmallLevelStack);
    }

  private:
    // What a small subtree's run leaves in the depth state: its calls, and
    // (an upper bound of) the deepest level it reached.
    void account_small(const Node& n) {
        MatchDepthState& s = tls_match_depth;
        s.calls += small_calls_;
        small_calls_ = 0;
        uint32_t reached = s.depth + n.height;
        if (reached > s.peak) s.peak = reached;
    }

    // ---------------------------------------------------------------------
    // The small-subtree machine. A small subtree holds no Forward and no
    // kind outside the program and fits below the depth bound wherever it
    // is run (small_fits), so none of its levels is entered, remembered or
    // abandoned: it runs as code, the kinds' steps in the same order. A
    // sequence is its members' code in a row; a choice, an option and a
    // repetition leave an entry on a stack of the run's own, to which a
    // failure unwinds (restoring the position and the buffer); an entry of
    // Suppress gives a failure through it its own message, as the kind does.
    // A run leaves the buffer as it found it when it fails.

    // Node `id` (small) tried: a terminal (past wrappers) here, else its block.
    QGX_HOT_INLINE TryMatchOutcome small_try(uint32_t id, Pos pos) {
        const Node& n = nodes_[id];
        const Node& d = nodes_[n.try_id];
        if (d.op < kFirstCombinator) return terminal_try(d, pos);
        Pos end = 0;
        return machine(n.code_try, pos, nullptr, end) ? TryMatchOutcome::yes(end) : TryMatchOutcome::no();
    }
    QGX_HOT_INLINE bool small_parse(uint32_t id, Pos pos, Into& in) {
        const Node& n = nodes_[id];
        const Node& d = nodes_[n.parse_id];
        if (d.op < kFirstCombinator) return terminal_parse(d, pos, in);
        if (d.op == Op::Suppress && nodes_[d.try_id].op < kFirstCombinator) {
            // A suppressed terminal (a separator) is tested here.
            ++small_calls_;
            const TryMatchOutcome m = terminal_try(nodes_[d.try_id], pos);
            return m.matched ? in.done(m.end) : in.failed(msg::kSuppressNoMatch, pos);
        }
        Pos end = 0;
        if (!machine(n.code_parse, pos, &in, end)) return false;
        return in.done(end);
    }

    // An entry of the machine's stack.
    enum class Entry : uint8_t { Choice, Alts, Rep, Exactly, Suppressed, Joined };
    struct Frame {
        Entry kind;
        bool parse;
        bool more;   // Rep: one repetition advanced; Alts: the last alternative runs as the last resort
        bool first;  // Rep: a OneOrMore in try mode before its first match
        bool table;  // Alts: the candidates are those of a byte's bucket
        uint32_t node;
        Pos pos;        // where the entry's step began (Rep: the repetition now running)
        uint32_t mark;  // the buffer's size there
        // Choice: where to go on. Alts: the next candidate, the candidates'
        // end, the alternatives' starts (in alts_). Rep: where the loop
        // ends, where the repetition began. Exactly: repetitions left.
        uint32_t x, y, z;
    };
    // A run holds at most one entry per level of its subtree.
    static constexpr uint32_t kMaxFrames = kSmallHeight + 2;

    // Runs the block at `start` from `pos`: true with the end in `end`, or
    // false. `in`: the buffer and failure record of a block in parse mode
    // (null for one in try mode, which may only hold try-mode code).
    [[gnu::noinline]] bool machine(uint32_t start, Pos pos, Into* in, Pos& end) {
        Frame stack[kMaxFrames];
        uint32_t sp = 0;
        const Instruction* ip = code_ + start;
        const uint32_t mark0 = in ? in->out.size() : 0;
        Pos p = pos;
        auto mark = [&]() -> uint32_t { return in ? in->out.size() : 0; };
        auto cut_to = [&](uint32_t m) {
            if (in) in->out.truncate(m);
        };
        auto enter = [&](Entry kind, bool parse, uint32_t node, uint32_t x, uint32_t y, uint32_t z) -> Frame& {
            Frame& f = stack[sp++];
            f.kind = kind;
            f.parse = parse;
            f.more = f.first = f.table = false;
            f.node = node;
            f.pos = p;
            f.mark = mark();
            f.x = x;
            f.y = y;
            f.z = z;
            return f;
        };
        WorkTicks ticks;
        // Threaded dispatch: each instruction jumps to the next one's code
        // through this table (in the order of Ins), not back to one switch.
        static const void* const kCode[] = {
            &&op_End, &&op_TermTry, &&op_TermParse, &&op_SuppressTerm, &&op_Byte, &&op_ByteParse, &&op_SuppressByte,
            &&op_WordRun, &&op_WordRunParse, &&op_Automaton, &&op_AutomatonParse, &&op_Sub, &&op_Choice, &&op_Commit,
            &&op_Alts, &&op_NoAlts, &&op_RepStart, &&op_RepNext, &&op_ItemRun, &&op_ExactlyStart, &&op_ExactlyNext,
            &&op_ExactlyRun, &&op_Suppressed, &&op_Joined, &&op_Pop, &&op_JoinedEnd, &&op_SkipTo
        };
        static_assert(sizeof(kCode) / sizeof(kCode[0]) == static_cast<size_t>(Ins::Count));
#define QGX_NEXT goto* kCode[static_cast<uint8_t>(ip->op)]
        QGX_NEXT;
        op_End:
            end = p;
            return true;
        op_TermTry: {
            TryMatchOutcome o = terminal_try(nodes_[ip->a], p);
            if (!o.matched) goto fail;
            p = o.end;
            ++ip;
            QGX_NEXT;
        }
        op_TermParse:
            if (!terminal_parse(nodes_[ip->a], p, *in)) goto fail;
            p = in->end;
            ++ip;
            QGX_NEXT;
        op_Byte:
            if (p >= t_.len || t_.at(p) != ip->byte) goto fail;
            ++p;
            ++ip;
            QGX_NEXT;
        op_ByteParse:
            if (p >= t_.len || t_.at(p) != ip->byte) {
                in->failed_stored(rec_as<LiteralElement>(nodes_[ip->a]).message, p);
                goto fail;
            }
            in->out.push_span(p, 1);  // the literal's byte is its text as built
            ++p;
            ++ip;
            QGX_NEXT;
        op_SuppressByte:
            ++small_calls_;
            if (p >= t_.len || t_.at(p) != ip->byte) {
                in->failed(msg::kSuppressNoMatch, p);
                goto fail;
            }
            ++p;
            ++ip;
            QGX_NEXT;
        op_WordRun:
        op_WordRunParse: {
            // Every member is ASCII: a run of member bytes begins and
            // ends on character boundaries, and the byte run is the word.
            const WordElement& r = *ip->word;
            const Pos e = word_run_end(r, t_, p);
            if (e == p || (r.min_len != 0 && e - p < r.min_len)) {
                if (ip->parse) in->failed_stored(r.message, p);
                goto fail;
            }
            if (ip->parse) in->out.push_span(p, e - p);
            p = e;
            ++ip;
            QGX_NEXT;
        }
        op_Automaton:
        op_AutomatonParse: {
            const RegexElement& r = *ip->regex;
            DfaCursor c;
            int64_t e = regex_automaton_prefix(r, t_, p, c);
            if (e < 0 && e != kShapeNoMatch) [[unlikely]] {
                // Past the first bytes, or at a byte only the engine decides.
                TryMatchOutcome o = regex_try_match_at(r, t_, p);
                e = o.matched ? int64_t{o.end} : kShapeNoMatch;
            }
            if (e == kShapeNoMatch) {
                if (ip->parse) in->failed_stored(r.message, p);
                goto fail;
            }
            if (ip->parse) in->out.push_span(p, static_cast<Pos>(e) - p);
            p = static_cast<Pos>(e);
            ++ip;
            QGX_NEXT;
        }
        op_SuppressTerm: {
            ++small_calls_;
            TryMatchOutcome o = terminal_try(nodes_[ip->a], p);
            if (!o.matched) {
                in->failed(msg::kSuppressNoMatch, p);
                goto fail;
            }
            p = o.end;
            ++ip;
            QGX_NEXT;
        }
        op_Sub: {
            const Node& n = nodes_[ip->a];
            Pos e = 0;
            if (!machine(ip->parse ? n.code_parse : n.code_try, p, ip->parse ? in : nullptr, e)) goto fail;
            p = e;
            ++ip;
            QGX_NEXT;
        }
        op_Choice:
            ++small_calls_;
            enter(Entry::Choice, ip->parse, 0, ip->a, 0, 0);
            ++ip;
            QGX_NEXT;
        op_Commit:
            --sp;
            ip = code_ + ip->a;
            QGX_NEXT;
        op_Alts: {
            ++small_calls_;
            const Node& n = nodes_[ip->a];
            const uint32_t* targets = alts_ + ip->b;
            const AlternativeDispatch* d = rec_as<MatchFirstElement>(n).dispatch();
            if (!d) {
                enter(Entry::Alts, ip->parse, ip->a, 1, n.b, ip->b);
                ip = code_ + targets[0];
                QGX_NEXT;
            }
            // Only the alternatives that can match at this byte are
            // tried, each once. When none matches, the failure is the
            // last alternative's, as without the table: in parse mode
            // it is tried last when it was not among them (it fails
            // at once, by its first byte).
            const unsigned b = p < t_.len ? t_.at(p) : 256u;
            const uint32_t k = d->start[b], e = d->start[b + 1];
            if (d->one_byte_literals) {
                // The first of the byte's literals matches there;
                // with none, the last one fails there.
                if (k < e) {
                    if (ip->parse) in->out.push_span(p, 1);  // the literal's one byte, as built
                    ++p;
                    ip = code_ + targets[n.b];
                    QGX_NEXT;
                }
                if (ip->parse)
                    in->failed_stored(rec_as<LiteralElement>(nodes_[kid(n, n.b - 1)]).message, p);
                goto fail;
            }
            if (k == e) {
                if (!ip->parse) goto fail;
                enter(Entry::Alts, true, ip->a, 0, 0, ip->b).more = true;
                ip = code_ + targets[n.b - 1];
                QGX_NEXT;
            }
            enter(Entry::Alts, ip->parse, ip->a, k + 1, e, ip->b).table = true;
            ip = code_ + targets[d->items[k]];
            QGX_NEXT;
        }
        op_NoAlts:
            if (ip->parse) in->failed(msg::kNoMatchFound, p);
            goto fail;
        op_RepStart: {
            ++small_calls_;
            // Try mode: a OneOrMore's first match may be of zero width.
            enter(Entry::Rep, ip->parse, ip->a, ip->b, p, 0).first =
                !ip->parse && nodes_[ip->a].op == Op::OneOrMore;
            if (ticks.step()) [[unlikely]]
                goto stopped;
            ++ip;
            QGX_NEXT;
        }
        op_RepNext: {
            Frame& f = stack[sp - 1];
            if (p == f.pos && !f.first) {
                // A zero-width repetition ends the loop, its tokens dropped.
                cut_to(f.mark);
                --sp;
                if (f.parse && !f.more && nodes_[f.node].op == Op::OneOrMore) {
                    in->failed(msg::kExpectedAtLeastOne, f.y);
                    goto fail;
                }
                ip = code_ + f.x;
                QGX_NEXT;
            }
            f.first = false;
            f.more = true;
            f.pos = p;
            f.mark = mark();
            if (ticks.step()) [[unlikely]]
                goto stopped;
            ip = code_ + ip->a;
            QGX_NEXT;
        }
        op_ItemRun:
            ++small_calls_;
            p = repeated_end(nodes_[ip->a], p, t_.len);
            ++ip;
            QGX_NEXT;
        op_ExactlyStart:
            ++small_calls_;
            enter(Entry::Exactly, ip->parse, ip->a, rec_as<ExactlyElement>(nodes_[ip->a]).count, 0, 0);
            if (work_tick()) [[unlikely]]
                goto stopped;
            ++ip;
            QGX_NEXT;
        op_ExactlyNext: {
            Frame& f = stack[sp - 1];
            if (p == f.pos) {
                if (f.parse) in->failed(msg::kNoProgressExactly, f.pos);
                goto fail;
            }
            if (--f.x == 0) {
                --sp;
                ++ip;
                QGX_NEXT;
            }
            f.pos = p;
            if (work_tick()) [[unlikely]]
                goto stopped;
            ip = code_ + ip->a;
            QGX_NEXT;
        }
        op_ExactlyRun: {
            ++small_calls_;
            const Node& n = nodes_[ip->a];
            const Node& c = nodes_[n.a];
            const RunItem item = run_item(c.rec, c.vt);
            const uint64_t span = uint64_t{rec_as<ExactlyElement>(n).count} * item.width;
            if (p > t_.len || t_.len - p < span) goto fail;
            const Pos limit = p + static_cast<Pos>(span);
            if (item_run_end(item, t_, p, limit) != limit) goto fail;
            p = limit;
            ++ip;
            QGX_NEXT;
        }
        op_Suppressed:
            ++small_calls_;
            enter(Entry::Suppressed, true, 0, 0, 0, 0);
            ++ip;
            QGX_NEXT;
        op_Joined:
            ++small_calls_;
            enter(Entry::Joined, true, 0, 0, 0, 0);
            ++ip;
            QGX_NEXT;
        op_Pop:
            --sp;
            ++ip;
            QGX_NEXT;
        op_JoinedEnd: {
            const Frame& f = stack[--sp];
            // The child's tokens give way to the one joined text.
            in->out.truncate(f.mark);
            in->out.push(cut_token(t_, f.pos, p));
            ++ip;
            QGX_NEXT;
        }
        op_SkipTo: {
            ++small_calls_;
            Pos found = 0;
            if (!skip_search(nodes_[ip->a], p, found)) {
                if (ip->parse) in->failed(msg::kSkipToNotFound, p);
                goto fail;
            }
            if (ip->parse) in->out.push(cut_token(t_, p, found));
            p = found;
            ++ip;
            QGX_NEXT;
        }
        stopped : {
            // Interrupted in a repetition, which fails (the operation drops it).
            const Frame& f = stack[--sp];
            if (f.parse) in->failed(msg::kRecursionLimitFailure, f.kind == Entry::Rep ? f.y : f.pos);
        }
        fail:
            // Back to the latest entry that goes on after a failure.
            for (;;) {
                if (sp == 0) {
                    cut_to(mark0);
                    return false;
                }
                Frame& f = stack[sp - 1];
                if (f.kind == Entry::Suppressed) {
                    --sp;
                    in->failed(msg::kSuppressNoMatch, f.pos);
                    continue;
                }
                if (f.kind == Entry::Exactly || f.kind == Entry::Joined) {
                    --sp;
                    continue;
                }
                p = f.pos;
                cut_to(f.mark);
                if (f.kind == Entry::Choice) {
                    --sp;
                    ip = code_ + f.x;
                    break;
                }
                if (f.kind == Entry::Rep) {
                    --sp;
                    if (f.first) continue;  // a OneOrMore's first try must match
                    if (f.parse && !f.more && nodes_[f.node].op == Op::OneOrMore) {
                        in->failed(msg::kExpectedAtLeastOne, f.y);
                        continue;
                    }
                    ip = code_ + f.x;
                    break;
                }
                // Alts: the next candidate, if any.
                const Node& n = nodes_[f.node];
                const uint32_t* targets = alts_ + f.z;
                if (f.more) {  // the last alternative failed: its failure is the choice's
                    --sp;
                    continue;
                }
                if (!f.table) {
                    if (f.x < f.y) {
                        ip = code_ + targets[f.x++];
                        break;
                    }
                    --sp;
                    continue;
                }
                const AlternativeDispatch* d = rec_as<MatchFirstElement>(n).dispatch();
                if (d->items[f.x - 1] == n.b - 1) {  // the last alternative, among them, failed
                    --sp;
                    continue;
                }
                if (f.x < f.y) {
                    ip = code_ + targets[d->items[f.x++]];
                    break;
                }
                if (!f.parse) {
                    --sp;
                    continue;
                }
                f.more = true;
                ip = code_ + targets[n.b - 1];
                break;
            }
        QGX_NEXT;
#undef QGX_NEXT
    }

    // ---------------------------------------------------------------------
    // The nodes outside small subtrees, one call per level: each enters a
    // depth level and consults the memo where its kind does.

    // A node: a terminal, a small subtree and a combinator each by a call of
    // its own, so that a level's frame holds only what its own kind needs.
    QGX_HOT_INLINE TryMatchOutcome child_try(uint32_t id, Pos pos) {
        const Node& n = nodes_[id];
        if (n.op < kFirstCombinator) return terminal_try_here(n, pos);
        if (n.small) return small_try_here(n, pos);
        return try_combinator(n, pos);
    }
    QGX_HOT_INLINE bool child_parse(uint32_t id, Pos pos, Into& in) {
        const Node& n = nodes_[id];
        if (n.op < kFirstCombinator) return terminal_parse_here(n, pos, in);
        if (n.small) return small_parse_here(n, pos, in);
        return parse_combinator(n, pos, in);
    }
    uint32_t id_of(const Node& n) const { return static_cast<uint32_t>(&n - nodes_); }

    [[gnu::noinline]] TryMatchOutcome terminal_try_here(const Node& n, Pos pos) { return terminal_try(n, pos); }
    [[gnu::noinline]] bool terminal_parse_here(const Node& n, Pos pos, Into& in) {
        return terminal_parse(n, pos, in);
    }
    // A small subtree entered from a larger node.
    [[gnu::noinline]] TryMatchOutcome small_try_here(const Node& n, Pos pos) {
        if (!small_fits(n)) return try_combinator(n, pos);
        TryMatchOutcome o = small_try(id_of(n), pos);
        account_small(n);
        return o;
    }
    [[gnu::noinline]] bool small_parse_here(const Node& n, Pos pos, Into& in) {
        if (!small_fits(n)) return parse_combinator(n, pos, in);
        bool ok = small_parse(id_of(n), pos, in);
        account_small(n);
        return ok;
    }

    // The combinator at a node, one call per level (a small one past the
    // bound's reach from here).
    [[gnu::noinline]] TryMatchOutcome try_combinator(const Node& n, Pos pos) {
        if (n.op == Op::Exactly && rec_as<ExactlyElement>(n).count == 0) return TryMatchOutcome::yes(pos);
        if (n.op == Op::SkipTo) return n.vt->try_match_at(n.rec, t_, pos);
        MatchDepth depth;
        if (!depth.ok()) return TryMatchOutcome::no();
        if (depth.memo_on()) [[unlikely]]
            return try_remembered(n, pos);
        return try_body(n, pos);
    }
    [[gnu::noinline]] bool parse_combinator(const Node& n, Pos pos, Into& in) {
        if (n.op == Op::Exactly && rec_as<ExactlyElement>(n).count == 0) return in.done(pos);
        if (n.op == Op::SkipTo) return table_parse(n.rec, n.vt, pos, in);
        MatchDepth depth;
        if (!depth.ok()) return in.failed(msg::kRecursionLimitFailure, pos);
        if (depth.memo_on()) [[unlikely]]
            return parse_remembered(n, pos, in);
        return parse_body(n, pos, in);
    }

    QGX_HOT_INLINE TryMatchOutcome terminal_try(const Node& n, Pos pos) {
        const Text t = t_;
        switch (n.op) {
            case Op::Literal1:
                return pos < t.len && t.at(pos) == n.byte ? TryMatchOutcome::yes(pos + 1) : TryMatchOutcome::no();
            case Op::Literal:
                if (n.word_len && pos <= t.len && t.len - pos >= 8) {
                    return word_matches(n, t, pos) ? TryMatchOutcome::yes(pos + n.word_len) : TryMatchOutcome::no();
                }
                return literal_try_match_at(rec_as<LiteralElement>(n), t, pos);
            case Op::Keyword:
                if (n.word_len && pos <= t.len && t.len - pos >= 8) {
                    const Pos end = pos + n.word_len;
                    if (!word_matches(n, t, pos) ||
                        (end < t.len && rec_as<KeywordElement>(n).identifier_chars.has(t.at(end))))
                        return TryMatchOutcome::no();
                    return TryMatchOutcome::yes(end);
                }
                return keyword_try_match_at(rec_as<KeywordElement>(n), t, pos);
            case Op::CaselessLiteral:
                return caseless_literal_try_match_at(rec_as<CaselessLiteralElement>(n), t, pos);
            case Op::CaselessKeyword:
                return caseless_keyword_try_match_at(rec_as<CaselessKeywordElement>(n), t, pos);
            case Op::Char:
                return char_try_match_at(rec_as<CharElement>(n), t, pos);
            case Op::WordAscii:
            case Op::Word:
                return word_try_match_at(rec_as<WordElement>(n), t, pos);
            case Op::Regex:
                return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
            case Op::RegexShape: {
                // The bytes decide but beside a character only the engine knows.
                const int64_t e = regex_shape_end(*rec_as<RegexElement>(n).shape, t, pos);
                if (e >= 0) return TryMatchOutcome::yes(static_cast<Pos>(e));
                if (e == kShapeNoMatch) return TryMatchOutcome::no();
                return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
            }
            case Op::RegexDfa: {
                // The walk over the first bytes decides almost every match;
                // past them, or at a byte only the engine decides, the kind goes on.
                DfaCursor c;
                const int64_t e = regex_automaton_prefix(rec_as<RegexElement>(n), t, pos, c);
                if (e >= 0) return TryMatchOutcome::yes(static_cast<Pos>(e));
                if (e == kShapeNoMatch) return TryMatchOutcome::no();
                return regex_try_match_at(rec_as<RegexElement>(n), t, pos);
            }
            case Op::QuotedString:
                return quoted_string_try_match_at(rec_as<QuotedStringElement>(n), t, pos);
            case Op::Empty:
                return TryMatchOutcome::yes(pos);
            case Op::NoMatch:
                return TryMatchOutcome::no();
            case Op::LineStart:
                return line_start_try_match_at(rec_as<LineStartElement>(n), t, pos);
            case Op::LineEnd:
                return line_end_try_match_at(rec_as<LineEndElement>(n), t, pos);
            case Op::StringStart:
                return string_start_try_match_at(rec_as<StringStartElement>(n), t, pos);
            case Op::StringEnd:
                return string_end_try_match_at(rec_as<StringEndElement>(n), t, pos);
            case Op::RestOfLine:
                return rest_of_line_try_match_at(rec_as<RestOfLineElement>(n), t, pos);
            default:
                return n.vt->try_match_at(n.rec, t, pos);
        }
    }

    QGX_HOT_INLINE static bool word_matches(const Node& n, Text t, Pos pos) {
        uint64_t w;
        std::memcpy(&w, t.data + pos, 8);
        return ((w ^ n.word) & n.word_mask) == 0;
    }

    // The kinds whose parse_at hands out their prebuilt token (a view: the
    // record outlives the operation) and their stored message.
    template <class R>
    bool prebuilt(const R& r, TryMatchOutcome m, Pos pos, Into& in) {
        if (!m.matched) return in.failed_stored(r.message, pos);
        if constexpr (std::is_same_v<R, LiteralElement> || std::is_same_v<R, KeywordElement>) {
            // The text as built is the bytes just matched.
            in.out.push_span(pos, m.end - pos);
            return in.done(m.end);
        }
        // Shares, not views: a callback that runs while the results are made
        // may retarget a Forward and free the record.
        for (const SharedText& s : r.tokens) in.out.push(s);
        return in.done(m.end);
    }

    // Any kind through its table; its tokens are shared into the buffer.
    bool table_parse(const ElementHeader* rec, const ElementVTable* vt, Pos pos, Into& in) {
        ParseOutcome o = vt->parse_at(rec, t_, pos);
        if (!o.ok) {
            in.fail = std::move(o.failure);
            return false;
        }
        for (const SharedText& s : o.tokens) in.out.push(s);
        return in.done(o.end);
    }

    QGX_HOT_INLINE bool terminal_parse(const Node& n, Pos pos, Into& in) {
        const Text t = t_;
        switch (n.op) {
            case Op::Literal1:
            case Op::Literal:
                return prebuilt(rec_as<LiteralElement>(n), terminal_try(n, pos), pos, in);
            case Op::Keyword:
                return prebuilt(rec_as<KeywordElement>(n), terminal_try(n, pos), pos, in);
            case Op::CaselessLiteral:
                return prebuilt(rec_as<CaselessLiteralElement>(n), terminal_try(n, pos), pos, in);
            case Op::CaselessKeyword:
                return prebuilt(rec_as<CaselessKeywordElement>(n), terminal_try(n, pos), pos, in);
            case Op::Char: {
                const auto& r = rec_as<CharElement>(n);
                if (!char_try_match_at(r, t, pos).matched) return in.failed_stored(r.message, pos);
                CharSpan s = char_text_span(t, pos);
                in.out.push_span(s.start, s.end - s.start);
                return in.done(pos + 1);
            }
            case Op::WordAscii: {
                // Every member is ASCII: a run of member bytes begins and ends
                // on character boundaries, and the byte run is the word.
                const auto& r = rec_as<WordElement>(n);
                Pos end = word_run_end(r, t, pos);
                if (end == pos || (r.min_len != 0 && end - pos < r.min_len)) return in.failed_stored(r.message, pos);
                in.out.push_span(pos, end - pos);
                return in.done(end);
            }
            case Op::Word:
                return spanned(rec_as<WordElement>(n).message, terminal_try(n, pos), pos, in);
            case Op::Regex:
            case Op::RegexDfa:
            case Op::RegexShape:
                return spanned(rec_as<RegexElement>(n).message, terminal_try(n, pos), pos, in);
            case Op::QuotedString: {
                const auto& r = rec_as<QuotedStringElement>(n);
                const Pos end = quoted_string_close(r, t, pos);
                if (!end) return in.failed_stored(r.message, pos);
                const Pos from = r.unquote ? pos + r.quote_len : pos;
                const Pos to = r.unquote ? end - r.quote_len : end;
                in.out.push_span(from, to - from);
                return in.done(end);
            }
            case Op::RestOfLine: {
                // A line that would begin inside a character begins at the next one.
                const auto& r = rec_as<RestOfLineElement>(n);
                if (pos > t.len) return in.failed_stored(r.message, pos);
                const Pos end = find_newline(t, pos);
                Pos start = pos;
                while (start < end && is_continuation(t.at(start))) ++start;
                in.out.push_span(start, end - start);
                return in.done(end);
            }
            case Op::LineEnd: {
                const TryMatchOutcome m = terminal_try(n, pos);
                if (!m.matched) return in.failed(msg::kExpectedLineEnd, pos);
                in.out.push(SharedText::view("\n", 1));  // a newline also at the end of the text
                return in.done(m.end);
            }
            case Op::Empty:
                return in.done(pos);
            case Op::NoMatch:
                return in.failed(msg::kNoMatchNever, pos);
            case Op::LineStart:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedLineStart, pos);
            case Op::StringStart:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedStringStart, pos);
            case Op::StringEnd:
                return terminal_try(n, pos).matched ? in.done(pos) : in.failed(msg::kExpectedStringEnd, pos);
            case Op::Other:
            default:
                return table_parse(n.rec, n.vt, pos, in);
        }
    }

    // A kind whose one token is the text it matched.
    QGX_HOT_INLINE static bool spanned(const SharedText& message, TryMatchOutcome m, Pos pos, Into& in) {
        if (!m.matched) return in.failed_stored(message, pos);
        in.out.push_span(pos, m.end - pos);
        return in.done(m.end);
    }

    // A Forward's target (read under its lock): the one compiled here while
    // the slot still holds it, else the target's own program. Either runs
    // as that program's root would.
    TryMatchOutcome try_target(const Node& n, const ForwardElement& f, Pos pos) {
        if (n.b && f.generation.load(std::memory_order_relaxed) == n.generation) return child_try(n.a, pos);
        const SharedElement& e = f.expr;
        if (const CompositeHeader* c = composite_of(e))
            if (const Program* q = program_for(*c, e.vtable())) return Runner(*q, t_).try_root(pos);
        return e.try_match_at(t_, pos);
    }
    bool parse_target(const Node& n, const ForwardElement& f, Pos pos, Into& in) {
        if (n.b && f.generation.load(std::memory_order_relaxed) == n.generation) return child_parse(n.a, pos, in);
        const SharedElement& e = f.expr;
        if (const CompositeHeader* c = composite_of(e))
            if (const Program* q = program_for(*c, e.vtable())) return Runner(*q, t_).parse_root(pos, in);
        return table_parse(e.record(), e.vtable(), pos, in);
    }

    uint32_t kid(const Node& n, uint32_t i) const { return kids_[n.a + i]; }

    // Each step of a repetition is a step of a long loop: the check for
    // signals, whose interruption fails the repetition (inside a small
    // subtree too, where the abandon flag is not read).
    TryMatchOutcome repeat_try(uint32_t child, Pos current) {
        WorkTicks ticks;
        for (;;) {
            if (ticks.step()) [[unlikely]]
                return TryMatchOutcome::no();
            TryMatchOutcome m = child_try(child, current);
            if (!m.matched) return depth_aborting() ? m : TryMatchOutcome::yes(current);
            if (m.end == current) return m;
            current = m.end;
        }
    }

    // A repetition of a fixed-width item (item_run) from `from`, as
    // repeat_try gives it: the run read once per operation.
    Pos repeated_end(const Node& n, Pos from, Pos limit) {
        const Node& c = nodes_[n.a];
        return item_run_end(run_item(c.rec, c.vt), t_, from, limit);
    }
    TryMatchOutcome item_run_try(const Node& n, Pos from) {
        const Pos end = repeated_end(n, from, t_.len);
        return depth_aborting() ? TryMatchOutcome::no() : TryMatchOutcome::yes(end);
    }

    QGX_HOT_INLINE TryMatchOutcome try_body(const Node& n, Pos pos) {
        switch (n.op) {
            case Op::Forward: {
                const auto& f = rec_as<ForwardElement>(n);
                ReadGuard g(f.lock);
                if (!f.expr) return TryMatchOutcome::no();
                return forward_try_through(f, t_, pos, [&] { return try_target(n, f, pos); });
            }
            case Op::And: {
                Pos current = pos;
                for (uint32_t i = 0; i < n.b; ++i) {
                    TryMatchOutcome o = child_try(kid(n, i), current);
                    if (!o.matched) return o;
                    current = o.end;
                }
                return TryMatchOutcome::yes(current);
            }
            case Op::MatchFirst: {
                const auto& r = rec_as<MatchFirstElement>(n);
                if (const AlternativeDispatch* d = match_first_table_here(r)) {
                    unsigned b = pos < t_.len ? t_.at(pos) : 256u;
                    for (uint32_t k = d->start[b]; k < d->start[b + 1]; ++k) {
                        TryMatchOutcome o = child_try(kid(n, d->items[k]), pos);
                        if (o.matched || depth_aborting()) return o;
                    }
                    return TryMatchOutcome::no();
                }
                for (uint32_t i = 0; i < n.b; ++i) {
                    TryMatchOutcome o = child_try(kid(n, i), pos);
                    if (o.matched || depth_aborting()) return o;
                }
                return TryMatchOutcome::no();
            }
            case Op::ZeroOrMore:
                if (n.item_run) return item_run_try(n, pos);
                return repeat_try(n.a, pos);
            case Op::OneOrMore: {
                TryMatchOutcome first = child_try(n.a, pos);
                if (!first.matched) return first;
                if (n.item_run) return item_run_try(n, first.end);
                return repeat_try(n.a, first.end);
            }
            case Op::Optional: {
                TryMatchOutcome o = child_try(n.a, pos);
                if (o.matched) return o;
                return depth_aborting() ? o : TryMatchOutcome::yes(pos);
            }
            case Op::Exactly: {
                Pos current = pos;
                const uint32_t count = rec_as<ExactlyElement>(n).count;
                if (n.item_run) {
                    const Node& c = nodes_[n.a];
                    const RunItem item = run_item(c.rec, c.vt);
                    const uint64_t span = uint64_t{count} * item.width;
                    if (pos > t_.len || t_.len - pos < span) return TryMatchOutcome::no();
                    const Pos limit = pos + static_cast<Pos>(span);
                    return item_run_end(item, t_, pos, limit) == limit ? TryMatchOutcome::yes(limit) : TryMatchOutcome::no();
                }
                for (uint32_t i = 0; i < count; ++i) {
                    if (work_tick()) [[unlikely]]
                        return TryMatchOutcome::no();
                    TryMatchOutcome o = child_try(n.a, current);
                    if (!o.matched || o.end == current) return TryMatchOutcome::no();
                    current = o.end;
                }
                return TryMatchOutcome::yes(current);
            }
            case Op::SkipTo: {
                // Reached only inside a small subtree (see try_combinator).
                Pos found = 0;
                if (!skip_search(n, pos, found)) return TryMatchOutcome::no();
                return TryMatchOutcome::yes(found);
            }
            default:  // Group, Suppress, Combine: the child's outcome unchanged
                return child_try(n.a, pos);
        }
    }

    // A SkipTo's search inside a small subtree, its target tested here.
    bool skip_search(const Node& n, Pos pos, Pos& found) {
        struct Test {
            Runner* self;
            uint32_t target;
            static TryMatchOutcome at(void* c, Pos q) {
                Test& t = *static_cast<Test*>(c);
                return t.self->small_try(t.target, q);
            }
        } test{this, n.a};
        return skip_to_search_fitting(rec_as<SkipToElement>(n), t_, pos, found, nodes_[n.a].height, &Test::at,
                                      &test);
    }

    // Past the text's budget: the outcome through the memo. A Forward holds
    // its lock over the lookup, as its kind does.
    [[gnu::noinline]] TryMatchOutcome try_remembered(const Node& n, Pos pos) {
        if (n.op == Op::Forward) {
            const auto& f = rec_as<ForwardElement>(n);
            ReadGuard g(f.lock);
            if (!f.expr) return TryMatchOutcome::no();
            return memo_try(n.rec, t_, pos,
                            [&] { return forward_try_through(f, t_, pos, [&] { return try_target(n, f, pos); }); });
        }
        return memo_try(n.rec, t_, pos, [&] { return try_body(n, pos); });
    }

    // The repetition loop of ZeroOrMore and OneOrMore.
    struct Repeated {
        Pos end;
        bool any;
        bool stopped;  // interrupted
    };
    Repeated repeat_parse(uint32_t child, Pos pos, Into& in) {
        Pos current = pos;
        bool any = false;
        WorkTicks ticks;
        for (;;) {
            if (ticks.step()) [[unlikely]]
                return {current, any, true};
            const uint32_t mark = in.out.size();
            if (!child_parse(child, current, in)) break;
            if (in.end == current) {  // a zero-width success ends it, its tokens dropped
                in.out.truncate(mark);
                break;
            }
            current = in.end;
            any = true;
        }
        return {current, any, false};
    }

    QGX_HOT_INLINE bool parse_body(const Node& n, Pos pos, Into& in) {
        switch (n.op) {
            case Op::Suppress: {
                // The child's outcome comes from its try_match_at, which remembers its own.
                TryMatchOutcome m = child_try(n.a, pos);
                if (!m.matched) return in.failed(msg::kSuppressNoMatch, pos);
                return in.done(m.end);
            }
            case Op::Forward: {
                const auto& f = rec_as<ForwardElement>(n);
                ReadGuard g(f.lock);
                if (!f.expr) return in.failed(msg::kForwardNotInitialized, pos);
                return parse_target(n, f, pos, in);
            }
            case Op::And: {
                const uint32_t mark = in.out.size();
                Pos current = pos;
                for (uint32_t i = 0; i < n.b; ++i) {
                    if (!child_parse(kid(n, i), current, in)) {
                        in.out.truncate(mark);
                        return false;
                    }
                    current = in.end;
                }
                return in.done(current);
            }
            case Op::MatchFirst: {
                if (n.b == 0) return in.failed(msg::kNoMatchFound, pos);
                const auto& r = rec_as<MatchFirstElement>(n);
                const uint32_t last_index = n.b - 1;
                if (const AlternativeDispatch* d = match_first_table_here(r)) {
                    unsigned b = pos < t_.len ? t_.at(pos) : 256u;
                    if (d->one_byte_literals) {
                        if (d->start[b] < d->start[b + 1]) {
                            in.out.push_span(pos, 1);  // the literal's one byte, as built
                            return in.done(pos + 1);
                        }
                        return in.failed_stored(rec_as<LiteralElement>(nodes_[kid(n, last_index)]).message, pos);
                    }
                    for (uint32_t k = d->start[b]; k < d->start[b + 1]; ++k) {
                        uint32_t i = d->items[k];
                        if (child_parse(kid(n, i), pos, in)) return true;
                        if (depth_aborting() || i == last_index) return false;
                    }
                    return child_parse(kid(n, last_index), pos, in);
                }
                for (uint32_t i = 0; i < n.b; ++i) {
                    // A failure overwrites the one before: the last alternative's stays.
                    if (child_parse(kid(n, i), pos, in)) return true;
                    if (depth_aborting()) return false;
                }
                return false;
            }
            case Op::ZeroOrMore:
            case Op::OneOrMore: {
                const uint32_t mark = in.out.size();
                Repeated rep = repeat_parse(n.a, pos, in);
                if (depth_aborting() || rep.stopped) [[unlikely]] {
                    in.out.truncate(mark);
                    return in.failed(msg::kRecursionLimitFailure, pos);
                }
                if (n.op == Op::OneOrMore && !rep.any) return in.failed(msg::kExpectedAtLeastOne, pos);
                return in.done(rep.end);
            }
            case Op::Optional:
                if (child_parse(n.a, pos, in)) return true;
                if (depth_aborting()) return false;  // the child's failure
                return in.done(pos);
            case Op::Exactly: {
                const uint32_t mark = in.out.size();
                const uint32_t count = rec_as<ExactlyElement>(n).count;
                Pos current = pos;
                for (uint32_t i = 0; i < count; ++i) {
                    if (work_tick() || !child_parse(n.a, current, in)) {
                        in.out.truncate(mark);
                        return false;
                    }
                    if (in.end == current) {
                        in.out.truncate(mark);
                        return in.failed(msg::kNoProgressExactly, current);
                    }
                    current = in.end;
                }
                return in.done(current);
            }
            case Op::Combine: {
                const uint32_t mark = in.out.size();
                if (!child_parse(n.a, pos, in)) return false;
                in.out.truncate(mark);  // the child's tokens give way to the one joined text
                in.out.push(cut_token(t_, pos, in.end));
                return true;
            }
            case Op::SkipTo: {
                Pos found = 0;
                if (!skip_search(n, pos, found)) return in.failed(msg::kSkipToNotFound, pos);
                in.out.push(cut_token(t_, pos, found));
                return in.done(found);
            }
            default:  // Group
                return child_parse(n.a, pos, in);
        }
    }

    // Past the text's budget: the outcome through the memo. MatchFirst
    // without alternatives and Suppress make their outcome without one (their
    // kinds do not remember theirs), and a Forward holds its lock over the
    // lookup, as its kind does.
    [[gnu::noinline]] bool parse_remembered(const Node& n, Pos pos, Into& in) {
        switch (n.op) {
            case Op::MatchFirst:
                if (n.b == 0) return in.failed(msg::kNoMatchFound, pos);
                break;
            case Op::Suppress:
                return parse_body(n, pos, in);
            case Op::Forward: {
                const auto& f = rec_as<ForwardElement>(n);
                ReadGuard g(f.lock);
                if (!f.expr) return in.failed(msg::kForwardNotInitialized, pos);
                return memo_into(n.rec, t_, pos, in, [&] { return parse_target(n, f, pos, in); });
            }
            default:
                break;
        }
        return memo_into(n.rec, t_, pos, in, [&] { return parse_body(n, pos, in); });
    }

    const Node* nodes_;
    const uint32_t* kids_;
    const Instruction* code_;
    const uint32_t* alts_;
    Text t_;
    uint64_t small_calls_ = 0;
};

// Throws std::bad_alloc when the program cannot be made, leaving the record
// without one (the next call tries again).
[[gnu::noinline]] const Program* build_program(const CompositeHeader& r, const ElementVTable* vt) {
    std::unique_ptr<Program> made = compile(&r, vt);
    const uintptr_t value = reinterpret_cast<uintptr_t>(made.get());
    const uintptr_t now = publish_derived(r, r.program, value);
    if (now == value) return made.release();
    return reinterpret_cast<const Program*>(now);  // another thread published first; ours is freed
}

}  // namespace

const Program* program_for_first_call(const CompositeHeader& r, const ElementVTable* vt) {
    if (tls_programs_off) return nullptr;
    uintptr_t s = r.program.load(std::memory_order_acquire);
    if (s != 0) return reinterpret_cast<const Program*>(s);
    return build_program(r, vt);
}

bool program_parse(const Program& p, Text t, Pos pos, Into& in) { return Runner(p, t).parse_root(pos, in); }

TryMatchOutcome program_try(const Program& p, Text t, Pos pos) { return Runner(p, t).try_root(pos); }

TryMatchOutcome program_member_ends(const Program& p, Text t, Pos pos, Pos* ends) {
    return Runner(p, t).member_ends(pos, ends);
}

ProgramScan::ProgramScan(const Program& p, Text t) noexcept : program_(p), text_(t), small_(Runner::root_fits(p)) {}

ProgramScan::~ProgramScan() {
    MatchDepthState& s = tls_match_depth;
    s.calls += calls_;
    if (small_) {
        uint32_t reached = s.depth + program_.nodes[0].height;
        if (reached > s.peak) s.peak = reached;
    }
}

TryMatchOutcome ProgramScan::operator()(Text t, Pos pos) {
    if (small_ && t.data == text_.data) [[likely]] return Runner(program_, t).try_root_small(pos, calls_);
    return Runner(program_, t).try_root(pos);
}

void release_program(const Program* p) noexcept { delete p; }

size_t program_size(const Program& p) noexcept { return p.nodes.size(); }

CompositeHeader::~CompositeHeader() {
    uintptr_t s = program.load(std::memory_order_relaxed);
    if (s != 0) release_program(reinterpret_cast<const Program*>(s));
}

ProgramsOff::ProgramsOff() noexcept : saved_(tls_programs_off) { tls_programs_off = true; }
ProgramsOff::~ProgramsOff() { tls_programs_off = saved_; }

}  // namespace qgx
