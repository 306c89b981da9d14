// The Regex iteration read through the scan plan: step for step what the
// engine's own iteration gives, on chosen and generated patterns and on
// texts with characters above U+007F; which plan each pattern gets; the
// walks' work bound; the literals read from the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "elements/chars.hpp"
#include "elements/first_bytes.hpp"
#include "elements/regex_scan.hpp"
#include "lib/replaced_text.hpp"

using namespace qgx;

namespace {

Rc<RegexElement> build(const std::string& p) {
    RegexBuildOutcome b = make_regex_element(Text(p));
    EXPECT_TRUE(b.element) << p << ": " << b.error;
    return b.element;
}

std::vector<Span> engine_spans(const RegexElement& r, Text t) {
    std::vector<Span> out;
    r.unanchored_regex->for_each_match(t, [&](Pos a, Pos e) { out.push_back({a, e}); });
    return out;
}

std::vector<Span> scan_spans(const RegexElement& r, Text t) {
    std::vector<Span> out;
    for_each_scan_match(r, *r.scan, t, [&](Pos a, Pos e) { out.push_back({a, e}); });
    return out;
}

std::string show(const std::vector<Span>& v) {
    std::string s;
    for (const Span& x : v) {
        s.push_back('[');
        s.append(std::to_string(x.start));
        s.push_back(',');
        s.append(std::to_string(x.end));
        s.push_back(')');
    }
    return s;
}

// Every text, whole and as each of its suffixes (so that each step begins
// after every kind of byte): the plan's iteration is the engine's.
void expect_engine_iteration(const std::string& p, const std::vector<std::string>& texts) {
    Rc<RegexElement> r = build(p);
    if (!r || !r->scan || r->scan->reading == RegexScanPlan::Reading::Shape) return;
    for (const std::string& s : texts) {
        for (size_t cut = 0; cut <= s.size(); cut += 1 + s.size() / 8) {
            Text t(std::string_view(s).substr(cut));
            if (!on_boundary(Text(s), static_cast<Pos>(cut))) continue;
            ASSERT_EQ(show(scan_spans(*r, t)), show(engine_spans(*r, t)))
                << "/" << p << "/ on '" << std::string(t.data, t.len) << "'";
        }
    }
}

const std::vector<std::string> kPieces = {
    "word", "words", "wordy", "xword", "term", "term.", " ", ", ", "\n", "\n\n", "a", "ab", "b", "ba",
    "\xc3\xa9", "\xc3\xa9word", "word\xc3\xa9", "\xe6\x97\xa5", "_", "1", "2024-01-02", "-", "ERROR", "ERR",
    "http://a.b/c", "http:", "bob@ex.org", "user@", "@x", "x@y.z", "DEBUG", "INFO", "WARNx", "FATAL ", "aab",
    "\xc2\xa0", "\xe2\x80\x83", "Word", "wordword", "a\xcc\x81", "\xf0\x9f\x98\x80",
};

std::vector<std::string> texts(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<std::string> out = {"", "word", "\xc3\xa9", " word ", "\n\nab\n", "aab aab", "ab ab ab"};
    for (int i = 0; i < count; ++i) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) s += kPieces[rng() % kPieces.size()];
        out.push_back(s);
    }
    return out;
}

TEST(RegexScan, IterationIsTheEnginesOnChosenPatterns) {
    const char* patterns[] = {
        // Word boundaries: a literal the boundaries stand around, literal
        // sets, and the boundary next to characters above U+007F.
        "\\bword\\b", "\\b(?:word|term)\\b", "\\bword", "word\\b", "\\Bord\\b", "\\b\\w+\\b", "(?-u:\\b)word(?-u:\\b)",
        "\\b[a-z]+@[a-z]+\\b", "(?:DEBUG|INFO|WARN|ERROR|FATAL)\\b", "\\b\xc3\xa9", "\xc3\xa9\\b", "\\B\\w\\B",
        // The engine's own readings where a step starts on a match whose
        // boundary needs the text before it, and of boundaries next to line
        // anchors (left to the engine).
        "a|\\Bb", "x|\\b\\.", "a\\b|\\Bb", "b|^a", "a|(?m)^b", "(?m)^\\w+", "^a|b", "^\\w+", "\\Aab|b",
        "\\b(?m:^)p", "a(?m:$)\\b\\nb", "\\b\\w+$",
        // No assertion reads the text before.
        "[^\\n]+(?:\\n[^\\n]+)*", "[^\\n]*ERROR[^\\n]*", "[^\\n]*ERR[^\\n]*", "https?://[a-z./]+|[a-z0-9._-]+@[a-z0-9-]+(?:\\.[a-z0-9-]+)+",
        "[0-9]{4}-[0-9]{2}-[0-9]{2}", "a+b", "(?:ab|a)c", "a*", "a*?", "x*", "(?:a|b)*c", "[^a]", "(?s).",
        ".+", "\\w+@\\w+", "[a-z]+@", "(?:foo|bar)\\d+", "ab|a", "(?:a|ab)(?:c|bcd)", "a.*qxyz|bxyz", "wor|word",
        "(?m)$", "(?m)a$", "a$", "\\n\\n", "(?:\\r?\\n){2,}", "[ \\t]+", "\xe6\x97\xa5+", "\\d{2,}",
    };
    std::vector<std::string> ts = texts(3, 300);
    for (const char* p : patterns) expect_engine_iteration(p, ts);
}

// Random patterns from atoms, looks, repetitions and alternations.
TEST(RegexScan, IterationIsTheEnginesOnGeneratedPatterns) {
    const char* atoms[] = {"a", "b", "w", "o", "rd", "word", "\xc3\xa9", ".", "\\w", "\\d", "\\s", "[ab]", "[^a]",
                           "\\n", " ", "-", "@", "\\b", "\\B", "^", "$", "(?m:^)", "(?m:$)", "(?-u:\\b)", ""};
    const char* reps[] = {"", "", "", "", "*", "+", "?", "{0,2}", "*?", "+?", "{2}"};
    std::mt19937 rng(11);
    auto pick = [&](auto& arr) { return std::string(arr[rng() % (sizeof(arr) / sizeof(arr[0]))]); };
    // Built by appending (the compiler misreads a chain of concatenations).
    auto group = [](const std::string& inner) {
        std::string g("(?:");
        g.append(inner);
        g.push_back(')');
        return g;
    };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        std::string out;
        int items = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < items; ++i) {
            std::string item = depth > 0 && rng() % 3 == 0 ? group(gen(depth - 1)) : pick(atoms);
            std::string rep = pick(reps);
            if (!rep.empty()) item = group(item);
            out.append(item);
            out.append(rep);
        }
        if (rng() % 3 == 0) {
            out.push_back('|');
            out.append(gen(depth > 0 ? depth - 1 : 0));
        }
        return out;
    };
    std::vector<std::string> ts = texts(5, 40);
    int planned = 0;
    for (int i = 0; i < 1500; ++i) {
        std::string p = gen(2);
        Rc<RegexElement> r = build(p);
        if (r && r->scan) ++planned;
        expect_engine_iteration(p, ts);
        if (HasFatalFailure()) return;
    }
    // The generator reaches the plans, not only the engine's iteration (the
    // plain build makes none).
    if (!kPlainPaths) {
        EXPECT_GT(planned, 150);
    }
}

TEST(RegexScan, PlanOfEachPattern) {
    using R = RegexScanPlan::Reading;
    struct {
        const char* pattern;
        bool planned;
        R reading;
        size_t literals;  // scanners of its own per literal or alternative
    } cases[] = {
        {"\\bword\\b", true, R::Context, 0},          // the text's literal "word"
        {"\\b(?:word|term)\\b", true, R::Context, 2},  // one scanner per literal
        {"(?:DEBUG|INFO|WARN|ERROR|FATAL)\\b", true, R::Context, 5},
        {"https?://[a-z]+|[a-z]+@[a-z]+", true, R::Anchored, 2},  // one per alternative
        {"[^\\n]+(?:\\n[^\\n]+)*", true, R::Anchored, 0},
        {"[^\\n]*ERROR[^\\n]*", true, R::Anchored, 0},
        {"[0-9]{4}-[0-9]{2}-[0-9]{2}", true, R::Shape, 0},
        // The engine searches these by literals, or backwards from the end
        // or from a suffix: their iteration stays the engine's.
        {"abc|abd", false, R::Anchored, 0},
        {"(?:a|ab)(?:c|bcd)", false, R::Anchored, 0},
        {"a.*qxyz|bxyz", false, R::Anchored, 0},
        {"a+$", false, R::Anchored, 0},
        // An empty match with an assertion that reads the text before; a
        // start anchor; word boundaries with an end anchor.
        {"\\b", false, R::Anchored, 0},
        {"^|a", false, R::Anchored, 0},
        {"(?m)^\\w+", false, R::Anchored, 0},
        {"\\bab|c$", false, R::Anchored, 0},
        // An exact class is read byte by byte.
        {"[abc]", false, R::Anchored, 0},
        // The engine passes over the text by its own literal prefixes, and
        // the filter would leave every vowel.
        {"[aeiou]{2,}", false, R::Anchored, 0},
    };
    for (const auto& c : cases) {
        Rc<RegexElement> r = build(c.pattern);
        ASSERT_TRUE(r);
        if (kPlainPaths) {
            EXPECT_FALSE(r->scan) << c.pattern;
            continue;
        }
        ASSERT_EQ(r->scan != nullptr, c.planned) << c.pattern;
        if (!r->scan) continue;
        EXPECT_EQ(r->scan->reading, c.reading) << c.pattern;
        EXPECT_EQ(r->scan->each.size(), c.literals) << c.pattern;
    }
}

TEST(RegexScan, LiteralsReadFromTheProgram) {
    struct {
        const char* pattern;
        std::vector<std::string> literals;
    } cases[] = {
        {"\\b(?:word|term)\\b", {"word", "term"}},
        {"\\bword\\b", {"word"}},
        {"(?:foo|bar)\\d+", {"foo", "bar"}},
        {"\\b\xc3\xa9t\xc3\xa9\\b", {"\xc3\xa9t\xc3\xa9"}},
        // Too many to search one by one, or a match that may be empty.
        {"[a-z]+@", {}},
        {"\\ba?", {}},
        {"[^\\n]+", {}},
    };
    for (const auto& c : cases) {
        Rc<RegexElement> r = build(c.pattern);
        ASSERT_TRUE(r);
        if (kPlainPaths) continue;
        std::vector<std::string> got = r->unanchored_regex->scan_info().literals;
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.literals;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.pattern;
    }
}

// Candidates whose walks read far and fail: the walks stop at their bound
// (counted, not timed) and the engine takes the steps, with the same matches.
TEST(RegexScan, WalksStayWithinTheirBound) {
    if (kPlainPaths) return;
    Rc<RegexElement> r = build("a[^\\n]*ERROR[^\\n]*b");
    ASSERT_TRUE(r && r->scan);
    for (Pos n : {Pos{1000}, Pos{20000}, Pos{200000}}) {
        std::string s(n, 'a');
        s += "ERRORc\na ERROR b\n";
        Text t(s);
        RegexScanState st(*r->scan);
        IterationRule rule;
        std::vector<Span> got;
        while (rule.from <= t.len) {
            RegexFound m = regex_scan_step(*r, *r->scan, t, static_cast<Pos>(rule.from), st);
            if (!m.found) break;
            if (rule.take(t, m)) got.push_back({m.start, m.end});
        }
        EXPECT_LE(st.walked, RegexScanState::kWalkSlack + RegexScanState::kWalkFactor * t.len);
        EXPECT_EQ(show(got), show(engine_spans(*r, t)));
    }
}

}  // namespace
