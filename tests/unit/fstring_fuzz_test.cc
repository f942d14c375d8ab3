// Counted strings under seeded random bytes, checked against std::string; every buffer is
// allocated to its exact size so that a read or write past it is a sanitizer error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fstring.h"
#include "mem_pool.h"

namespace {

// Bytes from a small alphabet with NUL, blanks and both letter cases, so that searches hit.
std::string random_text(std::mt19937 &rng, gsize max_len)
{
    // The array has no terminator of its own, so sizeof is the number of choices, 14. The bytes C3
    // A9 in a row form a valid two-byte letter, while FF is invalid anywhere in UTF-8, so both
    // good and broken sequences turn up.
    static const char alphabet[] = {'a', 'b', 'A', 'B', ',', ';', ' ', '\t', '\n', '\0', 'x',
                                    '\xc3', '\xa9', '\xff'};
    std::string s;
    // The length is drawn once, from 0 to max_len inclusive, so empty strings are among the cases.
    for (gsize i = 0, n = rng() % (max_len + 1); i < n; i++) {
        s += alphabet[rng() % sizeof(alphabet)];
    }
    return s;
}

// An f_str_t over a heap copy of exactly size bytes holding text.
struct owned {
    std::vector<char> bytes;
    // Points into bytes. A copied owned would still point into the buffer of the original, so
    // these objects are used in place.
    f_str_t s;
    // The text must not be longer than size, or the copy would run past the buffer. The vector has
    // at least one element, but with size 0 the string gets a null begin, so reading even one byte
    // of it fails at once.
    owned(const std::string &text, gsize size) : bytes(std::max<gsize>(size, 1))
    {
        std::copy(text.begin(), text.end(), bytes.begin());
        s = {size > 0 ? bytes.data() : nullptr, text.size(), size};
    }
    std::string str() const { return std::string(s.begin, s.len); }
};

// The reference answer for both searches. Only ASCII letters are folded, and an empty needle is
// found at 0, as std::string::find defines it.
ssize_t ref_find(const std::string &hay, const std::string &needle, bool icase)
{
    auto lower = [](std::string v) {
        for (auto &c : v) {
            c = g_ascii_tolower(c);
        }
        return v;
    };
    gsize pos = icase ? lower(hay).find(lower(needle)) : hay.find(needle);
    return pos == std::string::npos ? -1 : (ssize_t)pos;
}

TEST(FstringFuzz, SearchesMatchStdString)
{
    // A fixed seed makes a failing iteration come back on the next run.
    std::mt19937 rng(140);
    for (gint iter = 0; iter < 5000; iter++) {
        std::string text = random_text(rng, 24), pat = random_text(rng, 4);
        owned t(text, text.size()), p(pat, pat.size());
        // Three times in four the byte is taken from the text itself, so most searches have a hit.
        // The test for an empty text comes first because the modulo would otherwise divide by
        // zero.
        char c = text.empty() || rng() % 4 == 0 ? 'x' : text[rng() % text.size()];

        gsize first = text.find(c), last = text.rfind(c);
        ASSERT_EQ(fstrchr(&t.s, c), first == std::string::npos ? -1 : (ssize_t)first);
        ASSERT_EQ(fstrrchr(&t.s, c), last == std::string::npos ? -1 : (ssize_t)last);
        ASSERT_EQ(fstrstr(&t.s, &p.s), ref_find(text, pat, false));
        ASSERT_EQ(fstrstri(&t.s, &p.s), ref_find(text, pat, true));
    }
}

TEST(FstringFuzz, TokensCoverTheText)
{
    std::mt19937 rng(141);
    for (gint iter = 0; iter < 5000; iter++) {
        std::string text = random_text(rng, 24);
        owned t(text, text.size());
        const char *sep = rng() % 2 ? "," : ",; ";
        // Joining the words with the separators that ended them gives the text back.
        f_tok_t tok = {};
        // Collects the words and separators in the order in which they are returned.
        std::string joined;
        gint r, guard = 0;
        while ((r = fstrtok(&t.s, sep, &tok)) != -1) {
            ASSERT_LE(tok.word.begin + tok.word.len, t.s.begin + t.s.len);
            joined.append(tok.word.begin, tok.word.len);
            if (r == 1) {
                // After a result of 1, pos is one past the separator. For "a,b" the first call
                // leaves pos at 2, and byte 1 is the comma.
                char ended = t.s.begin[tok.pos - 1];
                ASSERT_NE(strchr(sep, ended), nullptr);
                // strchr also matches the terminator of sep, so the check above would accept a NUL
                // as separator. This one rules it out.
                ASSERT_NE(ended, '\0');
                joined += ended;
            }
            // A text of n bytes has at most n separators and so at most n + 1 words. The bound
            // ends the loop if the tokeniser stops moving forward.
            ASSERT_LE(++guard, (gint)text.size() + 1);
        }
        ASSERT_EQ(joined, text);
    }
}

TEST(FstringFuzz, CopiesRespectCapacity)
{
    std::mt19937 rng(142);
    // One pool serves all iterations, and the strings made from it are released together at the
    // end.
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    for (gint iter = 0; iter < 5000; iter++) {
        std::string a = random_text(rng, 16), b = random_text(rng, 16);
        // Between 0 and 7 bytes are free behind the text, so both fitting and refused operations
        // occur.
        gsize cap = a.size() + rng() % 8;
        owned dst(a, cap), src(b, b.size());

        switch (rng() % 6) {
        case 0: {
            size_t n = fstrcpy(&dst.s, &src.s);
            // Zero is the answer for a refused copy and for an empty source alike. The content
            // check tells them apart: a refusal keeps a, an empty source leaves nothing.
            ASSERT_EQ(n, b.size() <= cap ? b.size() : 0u);
            ASSERT_EQ(dst.str(), b.size() <= cap ? b : a);
            break;
        }
        case 1: {
            size_t n = fstrcat(&dst.s, &src.s);
            bool fits = a.size() + b.size() <= cap;
            ASSERT_EQ(n, fits ? b.size() : 0u);
            ASSERT_EQ(dst.str(), fits ? a + b : a);
            break;
        }
        case 2: {
            gint n = fstrpush(&dst.s, 'q');
            ASSERT_EQ(n, a.size() < cap ? 1 : 0);
            ASSERT_EQ(dst.str(), a.size() < cap ? a + "q" : a);
            break;
        }
        case 3: {
            // Half the values lie in the Unicode range, surrogates included, and half are
            // arbitrary 32-bit numbers, for which GLib writes up to 6 bytes.
            gunichar ch = rng() % 2 ? (gunichar)(rng() % 0x110000) : (gunichar)rng();
            gchar utf[8];
            gint l = g_unichar_to_utf8(ch, utf);
            gint n = fstrpush_unichar(&dst.s, ch);
            bool fits = a.size() + (gsize)l <= cap;
            ASSERT_EQ(n, fits ? l : 0);
            ASSERT_EQ(dst.str(), fits ? a + std::string(utf, (gsize)l) : a);
            break;
        }
        case 4: {
            fstrstrip(&dst.s);
            // Finds the same span by hand. For " a " it ends as 1 and 2, and for a text of blanks
            // both bounds meet at the end, giving an empty result.
            gsize b0 = 0, e0 = a.size();
            while (b0 < e0 && g_ascii_isspace(a[b0])) {
                b0++;
            }
            while (e0 > b0 && g_ascii_isspace(a[e0 - 1])) {
                e0--;
            }
            ASSERT_EQ(dst.str(), a.substr(b0, e0 - b0));
            ASSERT_EQ(dst.s.size, cap);
            break;
        }
        default: {
            f_str_t *t = fstrtruncate(pool, &dst.s);
            ASSERT_EQ(std::string(t->begin, t->len), a);
            // A non-empty text loses its spare room, so "ab" with capacity 5 gets size 2. An empty
            // one keeps its capacity.
            ASSERT_EQ(t->size, a.empty() ? cap : a.size());
            gsize want = rng() % 40;
            f_str_t *g = fstrgrow(pool, &dst.s, want);
            ASSERT_EQ(std::string(g->begin, g->len), a);
            // Growth happens only for a non-empty text and a larger request, and then to exactly
            // the size asked for. Capacity 10 becomes 30 for a request of 30 and stays 10 for 7.
            ASSERT_EQ(g->size, a.empty() || cap >= want ? cap : want);
            gchar *c = fstrcstr(&dst.s, pool);
            ASSERT_EQ(std::string(c, a.size()), a);
            ASSERT_EQ(c[a.size()], '\0');
            break;
        }
        }
    }
    memory_pool_delete(pool);
}

TEST(FstringFuzz, HashesReadOnlyTheirBytes)
{
    std::mt19937 rng(143);
    for (gint iter = 0; iter < 5000; iter++) {
        std::string text = random_text(rng, 24);
        owned t(text, text.size());
        std::string upper = text;
        for (auto &c : upper) {
            c = g_ascii_toupper(c);
        }
        owned u(upper, upper.size());
        // Changing the case of ASCII letters must not change this hash, while the other bytes are
        // equal in both texts.
        ASSERT_EQ(fstrhash_lowercase(&t.s, FALSE), fstrhash_lowercase(&u.s, FALSE));
        // Invalid UTF-8 and NUL bytes are stepped over, never read past.
        fstrhash_lowercase(&t.s, TRUE);
        // The results of these two calls are not compared. They are run for their reads, which
        // must stay within the exact buffer.
        fstrhash(&t.s);
    }
}

} // namespace
