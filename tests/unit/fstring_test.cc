// Counted strings: search, tokens, copies, growth, hashing, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fstring.h"

namespace {

// Frees the pool even when a failed ASSERT leaves the test early. Strings made from the pool are
// valid only as long as the guard.
struct PoolGuard {
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    ~PoolGuard() { memory_pool_delete(pool); }
};

// A counted string over a copy of text, with room for capacity bytes.
f_str_t *make(memory_pool_t *pool, const std::string &text, size_t capacity = 0)
{
    // With the default capacity the string is exactly full. A capacity below the text length is
    // raised to it, so the copy below fits.
    f_str_t *s = fstralloc(pool, std::max(capacity, text.size()));
    memcpy(s->begin, text.data(), text.size());
    s->len = text.size();
    return s;
}

std::string str(const f_str_t *s)
{
    // Uses the stored length, so NUL bytes inside the text are kept and no terminator is needed.
    return std::string(s->begin, s->len);
}

} // namespace

TEST(Fstring, CharacterAndSubstringSearch)
{
    PoolGuard g;
    struct Case {
        // A std::string and not a C string, because the last row holds a NUL in the middle and
        // needs its length of 3 given explicitly.
        std::string text;
        char c;
        ssize_t first, last;
    } chr[] = {
        {"abca", 'a', 0, 3},
        {"", 'a', -1, -1},
        {"xyz", 'a', -1, -1},
        {std::string("a\0b", 3), '\0', 1, 1},
    };
    for (const auto &c : chr) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fstrchr(make(g.pool, c.text), c.c), c.first);
        EXPECT_EQ(fstrrchr(make(g.pool, c.text), c.c), c.last);
    }

    struct SubCase {
        const char *text, *pattern;
        // In "xaaab" the pattern "aab" fails at 1 after two matching letters and is found at 2, so
        // the search must go back into bytes it has already compared. An empty pattern matches at
        // 0, and one longer than the text gives -1.
        ssize_t exact, icase;
    } sub[] = {
        {"xaaab", "aab", 2, 2},
        {"abcabd", "abd", 3, 3},
        {"ab", "abc", -1, -1},
        {"xAaB", "aab", -1, 1},
        {"abc", "", 0, 0},
        {"abc", "c", 2, 2},
    };
    for (const auto &c : sub) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        EXPECT_EQ(fstrstr(make(g.pool, c.text), make(g.pool, c.pattern)), c.exact);
        EXPECT_EQ(fstrstri(make(g.pool, c.text), make(g.pool, c.pattern)), c.icase);
    }
}

TEST(Fstring, TokensIncludeEmptyWordsAndEndWithMinusOne)
{
    PoolGuard g;
    struct Case {
        const char *text, *sep;
        // An empty word counts between two separators, as in "a,,b", but not after a final one:
        // "a," yields one word and then -1. An empty text yields -1 straight away.
        std::vector<std::pair<int, std::string>> steps; // result and word
    } cases[] = {
        {"a,,b", ",", {{1, "a"}, {1, ""}, {0, "b"}}},
        {"one two;three", " ;", {{1, "one"}, {1, "two"}, {0, "three"}}},
        {"a,", ",", {{1, "a"}}},
        {"", ",", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        f_str_t *text = make(g.pool, c.text);
        f_tok_t tok{};
        for (const auto &[res, word] : c.steps) {
            // A failed step ends the test, because tok carries the position from call to call and
            // later words would mean nothing.
            ASSERT_EQ(fstrtok(text, c.sep, &tok), res);
            EXPECT_EQ(str(&tok.word), word);
        }
        EXPECT_EQ(fstrtok(text, c.sep, &tok), -1);
    }
    // A NUL byte in the text is an ordinary byte, not a separator.
    f_str_t *nul = make(g.pool, std::string("a\0b,c", 5));
    // A new text needs a zeroed token, since the old one holds a position in the previous text.
    f_tok_t tok{};
    EXPECT_EQ(fstrtok(nul, ",", &tok), 1);
    EXPECT_EQ(tok.word.len, 3u);
}

TEST(Fstring, CopiesRefuseWhatDoesNotFitAndLeaveTheTargetAlone)
{
    PoolGuard g;
    struct Case {
        const char *name;
        std::string dest;
        size_t cap;
        std::string src;
        // Selects fstrcat when true and fstrcpy when false. The result is the number of bytes
        // added or copied, and 0 means refusal.
        bool append;
        size_t ret;
        std::string after;
    } cases[] = {
        {"copy too long", "xy", 3, "abcd", false, 0, "xy"},
        {"copy fits", "xy", 3, "abc", false, 3, "abc"},
        {"append fits exactly", "ab", 4, "cd", true, 2, "abcd"},
        {"append one too many", "ab", 4, "cde", true, 0, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The capacity decides each case: 4 bytes into 3 are refused, 2 + 2 fill 4 exactly, and 2
        // + 3 are one too many. A refusal is complete, with no part of the source copied.
        f_str_t *d = make(g.pool, c.dest, c.cap);
        f_str_t *s = make(g.pool, c.src);
        EXPECT_EQ(c.append ? fstrcat(d, s) : fstrcpy(d, s), c.ret);
        EXPECT_EQ(str(d), c.after);
        EXPECT_EQ(d->size, c.cap);
    }

    f_str_t *full = make(g.pool, "ab", 2);
    EXPECT_EQ(fstrpush(full, 'c'), 0);
    f_str_t *room = make(g.pool, "ab", 5);
    EXPECT_EQ(fstrpush(room, 'c'), 1);
    EXPECT_EQ(fstrpush_unichar(room, 0x20AC), 0); // the euro sign needs 3 bytes, 2 are free
    // The string holds 3 of 5 bytes here, and U+00E9 takes 2, stored as C3 A9, so it fits exactly.
    EXPECT_EQ(fstrpush_unichar(room, 0xE9), 2);
    EXPECT_EQ(str(room), "abc\xC3\xA9");
}

TEST(Fstring, StripTruncateGrowAndTerminate)
{
    PoolGuard g;
    struct Case {
        std::string in, out;
    } strip[] = {{"  ab  ", "ab"}, {"\t\r\n", ""}, {"a b", "a b"}, {"", ""}};
    for (const auto &c : strip) {
        // A capacity above every text length shows that stripping changes the length and leaves
        // the size alone.
        f_str_t *s = make(g.pool, c.in, 10);
        fstrstrip(s);
        EXPECT_EQ(str(s), c.out);
        EXPECT_EQ(s->size, 10u);
    }

    f_str_t *s = make(g.pool, "abc", 8);
    f_str_t *t = fstrtruncate(g.pool, s);
    // Spare room forces a new string, and s itself keeps its capacity of 8. The result is exactly
    // full, so truncating it again returns the same pointer. Callers have to use the returned
    // pointer in both cases.
    EXPECT_NE(t, s);
    EXPECT_EQ(str(t), "abc");
    EXPECT_EQ(t->size, 3u);
    EXPECT_EQ(fstrtruncate(g.pool, t), t);
    EXPECT_EQ(fstrtruncate(g.pool, nullptr), nullptr);

    f_str_t *empty = make(g.pool, "", 4);
    // An empty string comes back as it is, even for a request of 100, so the caller cannot take
    // the new room for granted.
    EXPECT_EQ(fstrgrow(g.pool, empty, 100), empty);
    // 8 bytes are already there, so nothing is allocated. The request for 64 below yields a larger
    // string with the same text.
    EXPECT_EQ(fstrgrow(g.pool, s, 8), s);
    f_str_t *grown = fstrgrow(g.pool, s, 64);
    EXPECT_EQ(grown->size, 64u);
    EXPECT_EQ(str(grown), "abc");

    f_str_t *tmp = fstralloc_tmp(g.pool, 16);
    EXPECT_EQ(tmp->len, 0u);
    EXPECT_EQ(tmp->size, 16u);
    // The string fills its 3 bytes, so the terminator cannot come from the buffer it was given.
    EXPECT_STREQ(fstrcstr(make(g.pool, "xyz", 3), g.pool), "xyz");
}

TEST(Fstring, HashesMixBytesAndFoldCase)
{
    PoolGuard g;
    // One mixing step worked by hand: 'a' (0x61) into 0.
    // b = 0x61616161; h = b; h += (h >> 12) & 0xffff -> 0x61617777; swap the outer bytes ->
    // 0x77617761; rotate left by 3 -> 0xBB0BBB0B.
    EXPECT_EQ(fstrhash_c('a', 0), 0xBB0BBB0Bu);
    EXPECT_EQ(fstrhash(nullptr), 0u);
    EXPECT_EQ(fstrhash(make(g.pool, "")), 0u);
    // The mixing of a one-byte text starts from 1 and not from 0, unlike the worked step above.
    EXPECT_EQ(fstrhash(make(g.pool, "a")), fstrhash_c('a', 1));

    f_str_t *lower = make(g.pool, "Hello World");
    f_str_t *upper = make(g.pool, "HELLO world");
    EXPECT_NE(fstrhash(lower), fstrhash(upper));
    EXPECT_EQ(fstrhash_lowercase(lower, FALSE), fstrhash_lowercase(upper, FALSE));
    EXPECT_EQ(fstrhash_lowercase(lower, TRUE), fstrhash_lowercase(upper, TRUE));

    // Non-ASCII letters fold only in the UTF-8 form; invalid bytes are stepped over.
    f_str_t *e1 = make(g.pool, "\xC3\x89t\xC3\xA9");   // Été
    f_str_t *e2 = make(g.pool, "\xC3\xA9T\xC3\x89");   // éTÉ
    EXPECT_EQ(fstrhash_lowercase(e1, TRUE), fstrhash_lowercase(e2, TRUE));
    // Without the UTF-8 form the bytes 89 and A9 are not ASCII letters, so they stay different and
    // so do the hashes.
    EXPECT_NE(fstrhash_lowercase(e1, FALSE), fstrhash_lowercase(e2, FALSE));
    // The literal is split because a hex escape takes all hex digits that follow, and B is one of
    // them.
    f_str_t *bad1 = make(g.pool, "A\xFF" "B");
    f_str_t *bad2 = make(g.pool, "a\xFE" "b");
    // FF and FE cannot occur in valid UTF-8. The hashes agree although these bytes differ, so an
    // invalid byte leaves no mark on the result.
    EXPECT_EQ(fstrhash_lowercase(bad1, TRUE), fstrhash_lowercase(bad2, TRUE));
    EXPECT_EQ(fstrhash_lowercase(make(g.pool, ""), TRUE), 0u);
}
