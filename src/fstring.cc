// Counted strings.
#include "fstring.h"

#include <cstring>

// Searches, splits, copies, resizes, hashes and trims byte buffers that carry a length and a
// capacity. NUL is an ordinary byte to the searches and copies, and a terminator is written just
// by fstrcstr. The appending and copying calls check for room first and leave the target as it was
// when the data does not fit. Resizing builds a second string in the pool, so callers must go on
// with the returned pointer.
ssize_t fstrchr(f_str_t *src, gchar c)
{
    for (size_t i = 0; i < src->len; i++) {
        if (src->begin[i] == c) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

ssize_t fstrrchr(f_str_t *src, gchar c)
{
    // i is one past the byte examined, because an unsigned index counting down could not end below
    // zero; an empty string skips the loop.
    for (size_t i = src->len; i > 0; i--) {
        if (src->begin[i - 1] == c) {
            return static_cast<ssize_t>(i - 1);
        }
    }
    return -1;
}

// Tries each start in turn and compares byte by byte: "ab" in "aab" fails at start 0 on the second
// byte and returns 1. An empty pattern matches at 0, even in an empty string.
static ssize_t fstr_search(f_str_t *orig, f_str_t *pattern, bool icase)
{
    if (pattern->len > orig->len) {
        return -1;
    }
    for (size_t start = 0; start + pattern->len <= orig->len; start++) {
        size_t i = 0;
        while (i < pattern->len) {
            gchar a = orig->begin[start + i];
            gchar b = pattern->begin[i];
            // The folding covers ASCII letters alone; bytes of multibyte characters must match
            // exactly.
            if (icase ? g_ascii_tolower(a) != g_ascii_tolower(b) : a != b) {
                break;
            }
            i++;
        }
        if (i == pattern->len) {
            return static_cast<ssize_t>(start);
        }
    }
    return -1;
}

ssize_t fstrstr(f_str_t *orig, f_str_t *pattern)
{
    return fstr_search(orig, pattern, false);
}

ssize_t fstrstri(f_str_t *orig, f_str_t *pattern)
{
    return fstr_search(orig, pattern, true);
}

// Set state->pos to 0 before the first call. With "," the text "a,b" gives "a" (returns 1, pos 2),
// "b" (returns 0, pos 3), then -1. Adjacent separators give an empty token, but a separator at the
// very end gives none after it.
gint fstrtok(f_str_t *text, const gchar *sep, f_tok_t *state)
{
    if (state->pos >= text->len) {
        return -1;
    }
    size_t start = state->pos;
    state->word.begin = text->begin + start;
    // The word points into text and owns no room: with a zero capacity, fstrpush and fstrcat
    // refuse to write over the bytes that follow it.
    state->word.size = 0;
    for (size_t i = start; i < text->len; i++) {
        // strchr would also match the separator string's terminator against a NUL byte.
        if (text->begin[i] != '\0' && strchr(sep, text->begin[i]) != nullptr) {
            state->word.len = i - start;
            state->pos = i + 1;
            return 1;
        }
    }
    state->word.len = text->len - start;
    state->pos = text->len;
    return 0;
}

// An empty source also returns 0, although it succeeds and sets the target's length to 0.
size_t fstrcpy(f_str_t *dest, f_str_t *src)
{
    if (dest->size < src->len) {
        return 0;
    }
    if (src->len > 0) {
        memmove(dest->begin, src->begin, src->len);
    }
    dest->len = src->len;
    return src->len;
}

size_t fstrcat(f_str_t *dest, f_str_t *src)
{
    // The first test keeps the unsigned subtraction from wrapping: a token from fstrtok with len 3
    // and size 0 would otherwise seem to have huge room.
    if (dest->size < dest->len || dest->size - dest->len < src->len) {
        return 0;
    }
    if (src->len > 0) {
        memmove(dest->begin + dest->len, src->begin, src->len);
    }
    dest->len += src->len;
    return src->len;
}

gint fstrpush(f_str_t *dest, gchar c)
{
    if (dest->len >= dest->size) {
        return 0;
    }
    dest->begin[dest->len++] = c;
    return 1;
}

// Appends the whole UTF-8 sequence or nothing: U+00E9 needs 2 bytes, so with 1 byte free the
// result is 0.
gint fstrpush_unichar(f_str_t *dest, gunichar c)
{
    gchar buf[8];
    gint l = g_unichar_to_utf8(c, buf);

    if (dest->len >= dest->size || dest->size - dest->len < static_cast<size_t>(l)) {
        return 0;
    }
    memcpy(dest->begin + dest->len, buf, l);
    dest->len += l;
    return l;
}

// The header and the buffer come from the same allocator of the same pool, so they share a
// lifetime. len becomes the capacity; the string starts empty.
static f_str_t *fstr_new(memory_pool_t *pool, size_t len, bool tmp)
{
    auto *res = static_cast<f_str_t *>(tmp ? memory_pool_alloc_tmp(pool, sizeof(f_str_t))
                                           : memory_pool_alloc(pool, sizeof(f_str_t)));
    if (res == nullptr) {
        return nullptr;
    }
    res->begin = static_cast<gchar *>(tmp ? memory_pool_alloc_tmp(pool, len)
                                          : memory_pool_alloc(pool, len));
    res->len = 0;
    res->size = len;
    return res;
}

f_str_t *fstralloc(memory_pool_t *pool, size_t len)
{
    return fstr_new(pool, len, false);
}

f_str_t *fstralloc_tmp(memory_pool_t *pool, size_t len)
{
    return fstr_new(pool, len, true);
}

// The copy is made with fstralloc even if orig was temporary. orig is not modified, and it is what
// the caller gets back when no header can be allocated.
static f_str_t *fstr_resize(memory_pool_t *pool, f_str_t *orig, size_t newsize)
{
    f_str_t *res = fstralloc(pool, newsize);
    if (res == nullptr) {
        return orig;
    }
    memcpy(res->begin, orig->begin, MIN(orig->len, newsize));
    res->len = MIN(orig->len, newsize);
    return res;
}

// Trims spare capacity: a string of 5 bytes in a buffer of 64 is copied to one of exactly 5.
f_str_t *fstrtruncate(memory_pool_t *pool, f_str_t *orig)
{
    if (orig == nullptr || orig->len == 0 || orig->len >= orig->size) {
        return orig;
    }
    return fstr_resize(pool, orig, orig->len);
}

f_str_t *fstrgrow(memory_pool_t *pool, f_str_t *orig, size_t newlen)
{
    if (orig == nullptr || orig->len == 0 || orig->size >= newlen) {
        return orig;
    }
    return fstr_resize(pool, orig, newlen);
}

// One mixing step, chained by passing the result back in as hval. For 'a' with hval 1: the xor
// gives 0x61616160, the add 0x61617776, the swap of top and bottom bytes 0x76617761, and the
// rotation left by 3 0xb30bbb0b.
guint32 fstrhash_c(gchar c, guint32 hval)
{
    // Without the unsigned cast, bytes above 127 would be sign-extended where gchar is signed, and
    // hash differently.
    guint32 b = static_cast<guchar>(c) * 0x01010101u;

    hval ^= b;
    hval += (hval >> 12) & 0xffff;
    guint32 hi = hval >> 24;
    guint32 lo = hval & 0xff;
    hval = (hval & 0x00ffff00u) | (lo << 24) | hi;
    return (hval << 3) | (hval >> 29);
}

guint32 fstrhash(f_str_t *str)
{
    if (str == nullptr) {
        return 0;
    }
    auto hval = static_cast<guint32>(str->len);
    for (size_t i = 0; i < str->len; i++) {
        hval = fstrhash_c(str->begin[i], hval);
    }
    return hval;
}

// Feeds the nonzero bytes, lowest first: U+0416 mixes 0x16, then 0x04. An ASCII character takes a
// single step, so ASCII text without NULs hashes alike in both modes of fstrhash_lowercase.
static guint32 fstrhash_unichar(gunichar uc, guint32 hval)
{
    for (gint shift = 0; shift < 32; shift += 8) {
        auto byte = static_cast<guchar>((uc >> shift) & 0xff);
        if (byte != 0) {
            hval = fstrhash_c(static_cast<gchar>(byte), hval);
        }
    }
    return hval;
}

guint32 fstrhash_lowercase(f_str_t *str, gboolean is_utf)
{
    if (str == nullptr) {
        return 0;
    }
    auto hval = static_cast<guint32>(str->len);
    if (!is_utf) {
        for (size_t i = 0; i < str->len; i++) {
            hval = fstrhash_c(g_ascii_tolower(str->begin[i]), hval);
        }
        return hval;
    }
    const gchar *p = str->begin;
    const gchar *end = str->begin + str->len;
    while (p < end) {
        const gchar *valid_end;
        // The return value is not needed, as valid_end marks where the good run stops: at the end,
        // a malformed byte or a NUL. That byte is skipped unhashed and counts just through the
        // length seed.
        g_utf8_validate(p, end - p, &valid_end);
        for (const gchar *c = p; c < valid_end; c = g_utf8_next_char(c)) {
            hval = fstrhash_unichar(g_unichar_tolower(g_utf8_get_char(c)), hval);
        }
        // Step over the one byte that ended the valid run.
        p = valid_end < end ? valid_end + 1 : end;
    }
    return hval;
}

gchar *fstrcstr(f_str_t *str, memory_pool_t *pool)
{
    if (str == nullptr) {
        return nullptr;
    }
    auto *res = static_cast<gchar *>(memory_pool_alloc(pool, str->len + 1));
    if (res == nullptr) {
        return nullptr;
    }
    if (str->len > 0) {
        memcpy(res, str->begin, str->len);
    }
    res[str->len] = '\0';
    return res;
}

// Works in place by moving the text down, so begin and size still describe the whole buffer: "  ab
// " shifts by 2 to length 3, then drops to 2. On a token from fstrtok this rewrites the underlying
// text.
void fstrstrip(f_str_t *str)
{
    size_t lead = 0;

    while (lead < str->len && g_ascii_isspace(str->begin[lead])) {
        lead++;
    }
    if (lead > 0) {
        memmove(str->begin, str->begin + lead, str->len - lead);
        str->len -= lead;
    }
    while (str->len > 0 && g_ascii_isspace(str->begin[str->len - 1])) {
        str->len--;
    }
}
