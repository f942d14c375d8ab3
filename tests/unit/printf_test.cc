// The own printf engine: every conversion and modifier, widths, and cuts at the buffer end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fstring.h"
#include "printf.h"

namespace {

// Checks the printf engine by comparing its output with literal strings. Most rows go from fmt or
// bounded through vformat into kelvor_vsnprintf, which returns a pointer to the end of its output,
// and that pointer fixes the length of the result. bounded puts guard bytes behind the buffer, so
// each formatted row is also an overrun check. The results are collected in tables of Case and
// compared by check. The later tests call the sized, stream and escaping entry points directly,
// because their return values and terminators differ from those of the raw engine.
constexpr gsize GUARD = 16;
// The value is cast to gchar when stored and back to guchar when compared. Where gchar is signed,
// a stored 0xa5 reads as -91 and would not equal 165 without the second cast.
constexpr guchar GUARD_BYTE = 0xa5;

// Turns a variadic call into the va_list that the engine takes. The result is the engine's end
// pointer, not a count, and callers must not expect a terminator behind it.
gchar *vformat(gchar *buf, glong max, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *p = kelvor_vsnprintf(buf, max, fmt, ap);
    va_end(ap);
    return p;
}

// Formats into exactly max bytes with guard bytes behind them; fails the test when the engine
// touched a guard byte, and returns what it wrote.
template <typename... Args>
std::string bounded(glong max, const gchar *fmt, Args... args)
{
    // max must not be negative here, since the cast to gsize would turn it into a huge size. Tests
    // of negative limits call vformat directly.
    std::vector<gchar> buf((gsize)max + GUARD, (gchar)GUARD_BYTE);
    gchar *end = vformat(buf.data(), max, fmt, args...);
    for (gsize i = (gsize)max; i < buf.size(); i++) {
        EXPECT_EQ((guchar)buf[i], GUARD_BYTE) << "byte " << i << " past a buffer of " << max << " for " << fmt;
    }
    EXPECT_GE(end, buf.data());
    EXPECT_LE(end, buf.data() + max);
    // Building the string from the pointer difference keeps embedded NUL bytes, which the %Z and
    // %*s rows need, and works without a terminator.
    return std::string(buf.data(), (gsize)(end - buf.data()));
}

// The fixed 512 bytes must hold the longest uncut result; the -1e300 row needs 302. A longer one
// would be cut at 512 and then fail its comparison.
template <typename... Args>
std::string fmt(const gchar *f, Args... args)
{
    return bounded(512, f, args...);
}

// got is filled while the table is being built, so guard failures are reported before any row is
// compared. want stops at the first NUL when made from a plain literal, so rows that expect a NUL
// pass an explicit length.
struct Case {
    const char *what;
    std::string got;
    std::string want;
};

// EXPECT lets the remaining rows run after a mismatch. Every mismatch is reported from this one
// line, so the text in what is needed to tell the rows apart.
void check(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

TEST(PrintfIntegers, ConversionsAndModifiers)
{
    // Here u, x and X are modifiers in front of a type letter, so "%xd" is a complete conversion,
    // and "%ud" of -1 gives 2^32 - 1 = 4294967295. The casts matter: variadic arguments are not
    // converted to the type a conversion reads, so each must be passed with the right width.
    check({
        {"%d min", fmt("%d", G_MININT32), "-2147483648"},
        {"%d max", fmt("%d", G_MAXINT32), "2147483647"},
        {"%ud of -1", fmt("%ud", -1), "4294967295"},
        {"%xd", fmt("%xd", 255), "ff"},
        {"%Xd", fmt("%Xd", 255), "FF"},
        {"last of x/X wins", fmt("%Xxd", 255), "ff"},
        {"%D", fmt("%D", (gint32)-7), "-7"},
        {"%uD", fmt("%uD", (gint32)-1), "4294967295"},
        {"%l", fmt("%l", (glong)-1234567890123L), "-1234567890123"},
        {"%ul", fmt("%ul", (gulong)G_MAXUINT64), "18446744073709551615"},
        {"%L min", fmt("%L", G_MININT64), "-9223372036854775808"},
        {"%L max", fmt("%L", G_MAXINT64), "9223372036854775807"},
        {"%uL max", fmt("%uL", G_MAXUINT64), "18446744073709551615"},
        {"%xL", fmt("%xL", (guint64)0xdeadbeefcafeULL), "deadbeefcafe"},
        {"%z", fmt("%z", (ssize_t)-5), "-5"},
        {"%uz", fmt("%uz", (size_t)5000000000ULL), "5000000000"},
        {"%O", fmt("%O", (off_t)-4096), "-4096"},
        {"%T", fmt("%T", (time_t)1368526951), "1368526951"},
        {"%P", fmt("%P", (pid_t)4711), "4711"},
        {"%uP stays signed", fmt("%uP", (pid_t)-5), "-5"},
        {"%uO stays signed", fmt("%uO", (off_t)-1), "-1"},
        {"%p", fmt("%p", (void *)0x1234), "0000000000001234"},
        {"%p ignores modifiers", fmt("%3hxp", (void *)0xabcdef), "0000000000ABCDEF"},
        {"%p max", fmt("%p", (void *)UINTPTR_MAX), "FFFFFFFFFFFFFFFF"},
        {"m is ignored", fmt("%md", 12), "12"},
        {"zero", fmt("%d", 0), "0"},
    });
}

TEST(PrintfIntegers, WidthAndPadding)
{
    // Width counts digits only and the sign comes before the padding: "%5d" of -42 gives a minus,
    // three spaces and two digits, six characters in all. In "%u5d" the 5 follows a modifier, so
    // it is no longer a width; it ends the conversion as an unknown letter and "5d" comes out as
    // text.
    check({
        {"%05d of -42", fmt("%05d", -42), "-00042"},
        {"%5d of -42", fmt("%5d", -42), "-   42"},
        {"%5d", fmt("%5d", 42), "   42"},
        {"%08xd", fmt("%08xd", 0xbeef), "0000beef"},
        {"never truncated to width", fmt("%2d", 12345), "12345"},
        {"width only after %", fmt("%u5d", 7), "5d"},
        {"%020uL", fmt("%020uL", G_MAXUINT64), "18446744073709551615"},
        {"huge width is cut by the buffer", bounded(6, "%999999999999d", 1), "      "},
    });
}

TEST(PrintfIntegers, HumanReadable)
{
    // H scales by 1024 and h by 1000. The rows 1949 and 1950 pin the rounding: a remainder of 949
    // stays at 1k while 950 gives 2k, so ordinary rounding at one half would fail. A value of
    // exactly one unit, 1024 or 1000, is still printed unscaled.
    check({
        {"%Hz 512", fmt("%Hz", (size_t)512), "512B"},
        {"%Hz 1024", fmt("%Hz", (size_t)1024), "1024B"},
        {"%Hz 1536", fmt("%Hz", (size_t)1536), "1k"},
        {"%Hz 2047", fmt("%Hz", (size_t)2047), "2k"},
        {"%Hz 5242880", fmt("%Hz", (size_t)5242880), "5M"},
        {"%hz 1000", fmt("%hz", (size_t)1000), "1000"},
        {"%hz 1949", fmt("%hz", (size_t)1949), "1k"},
        {"%hz 1950", fmt("%hz", (size_t)1950), "2k"},
        {"%HL max", fmt("%HL", G_MAXUINT64), "16E"},
        {"%hL max", fmt("%hL", G_MAXUINT64), "18E"},
        {"h ignores width", fmt("%08hd", 1950), "2k"},
        {"h reads unsigned", fmt("%hd", -1), "4G"},
        {"fewer than 3 bytes left: nothing", bounded(2, "%Hz", (size_t)512), ""},
        {"cut at the end", bounded(3, "%Hz", (size_t)512), "512"},
    });
}

TEST(PrintfFloats, FixedGeneralAndNonFinite)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Digits beyond the precision are dropped, not rounded, and width pads the integer part alone:
    // "%05.1f" of 3.5 gives 00003 and then .5. The values from 2^63 up go beyond the signed and
    // then the unsigned 64-bit range. For -1e300 just the start and the length are compared, one
    // sign plus 301 digits, because the double is not exactly that power of ten.
    check({
        {"%f truncates, no point", fmt("%f", 3.7), "3"},
        {"%.2f truncates", fmt("%.2f", 1.999), "1.99"},
        {"%.3f", fmt("%.3f", 2.5), "2.500"},
        {"%3.1f", fmt("%3.1f", 2.25), "  2.2"},
        {"%05.1f", fmt("%05.1f", 3.5), "00003.5"},
        {"%.2f negative", fmt("%.2f", -1.5), "-1.50"},
        {"negative zero has no sign", fmt("%.1f", -0.0), "0.0"},
        {"%.2F long double", fmt("%.2F", (long double)2.75L), "2.75"},
        {"%f NaN", fmt("%.2f", nan), "nan"},
        {"%f inf", fmt("%f", inf), "inf"},
        {"%f -inf", fmt("%.3f", -inf), "-inf"},
        {"%F inf", fmt("%F", (long double)inf), "inf"},
        {"%f 2^63", fmt("%f", 9223372036854775808.0), "9223372036854775808"},
        {"%f 2^64-ish", fmt("%.1f", 18446744073709549568.0), "18446744073709549568.0"},
        {"%f 1e20", fmt("%f", 1e20), "100000000000000000000"},
        {"%f -1e300 starts right", fmt("%f", -1e300).substr(0, 5), "-1000"},
        {"%f -1e300 length", std::to_string(fmt("%f", -1e300).size()), "302"},
        {"%.20f keeps digit count", fmt("%.20f", 0.5), "0.50000000000000000000"},
        {"%.18f exact", fmt("%.18f", 0.125), "0.125000000000000000"},
        {"%g", fmt("%g", 0.5), "0.5"},
        {"%g exponent", fmt("%g", 1234567.0), "1.23457e+06"},
        {"%g negative", fmt("%g", -1e-10), "-1e-10"},
        {"%g nan", fmt("%g", nan), "nan"},
        {"%g -inf", fmt("%g", -inf), "-inf"},
        {"%G via double", fmt("%G", (long double)0.25L), "0.25"},
        {"%f cut at the end", bounded(3, "%.2f", 12.5), "12."},
    });
}

TEST(PrintfStrings, CopiesAndCounts)
{
    GString *gs = g_string_new("ab");
    gchar raw[] = "hello";
    // The length 3 is shorter than the text in raw, so "hel" shows that %V goes by the length and
    // not by the terminator.
    f_str_t fs = {raw, 3, sizeof(raw)};
    // An explicit length also cuts the NULL text, hence "(NU". 'A' + 256 is 0x141, whose low byte
    // 0x41 is printed. An unknown letter is printed as itself and its width is dropped, so "%5k"
    // gives "k".
    check({
        {"%s", fmt("%s|", "text"), "text|"},
        {"%s NULL", fmt("%s", (const char *)nullptr), "(NULL)"},
        {"%*s", fmt("%*s", 3, "abcdef"), "abc"},
        {"%*s copies NULs", fmt("%*s", 3, "a\0b"), std::string("a\0b", 3)},
        {"%*s NULL", fmt("%*s", 3, (const char *)nullptr), "(NU"},
        {"%*s 0", fmt("[%*s]", 0, "abc"), "[]"},
        {"%v then %d", fmt("%v%d", gs, 7), "ab7"},
        {"%V", fmt("%V|", &fs), "hel|"},
        {"%c low byte", fmt("%c", 'A' + 256), "A"},
        {"%N", fmt("a%Nb"), "a\nb"},
        {"%Z counted", fmt("a%Zb"), std::string("a\0b", 3)},
        {"%%", fmt("100%%"), "100%"},
        {"unknown letter", fmt("%q%5k"), "qk"},
        {"format ends in %", fmt("abc%"), "abc"},
        {"format ends after width", fmt("abc%05"), "abc"},
        {"format ends after .N", fmt("abc%.3"), "abc"},
        {"repeat summary", fmt("Last message repeated %ud times", 5u), "Last message repeated 5 times"},
        {"%s cut", bounded(4, "%s", "abcdef"), "abcd"},
        {"%V cut", bounded(2, "%V", &fs), "he"},
    });
    // Freeing is fine at this point because the table held copies of the output, not pointers into
    // gs.
    g_string_free(gs, TRUE);
}

TEST(PrintfStrings, EscapedStringsNeverForgeLines)
{
    // A control byte prints as ^ and the byte with bit 0x40 flipped, so 0x1b gives ^[. A stray
    // high byte prints as M- and then its low seven bits by the same rules: 0xe9 gives M-i, and
    // 0x8a leaves a newline, which becomes a space. The CSI literal is split in two because
    // "\x9b2" would be read as one longer hex escape.
    check({
        {"newline becomes space", fmt("%S", "a\nb"), "a b"},
        {"carriage return", fmt("%S", "a\rb"), "a^Mb"},
        {"escape", fmt("%S", "\x1b[31mred"), "^[[31mred"},
        {"tab stays", fmt("%S", "a\tb"), "a\tb"},
        {"delete", fmt("%S", "a\x7f"), "a^?"},
        {"NUL stops", fmt("%*S|", 3, "a\0b"), "a|"},
        {"valid UTF-8 stays", fmt("%S", "gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f"},
        {"4-byte UTF-8 stays", fmt("%S", "\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80"},
        {"stray high byte", fmt("%S", "caf\xe9"), "cafM-i"},
        {"high control byte", fmt("%S", "\x8a\xff"), "M- M-^?"},
        {"C1 control (CSI)", fmt("%S", "\xc2\x9b" "2J"), "M-BM-^[2J"},
        {"overlong encoding", fmt("%S", "\xc0\xaf"), "M-@M-/"},
        {"surrogate", fmt("%S", "\xed\xa0\x80"), "M-mM- M-^@"},
        {"truncated sequence at NUL", fmt("%S|", "a\xe2\x82"), "aM-bM-^B|"},
        {"NULL", fmt("%S", (const char *)nullptr), "(NULL)"},
        {"explicit length", fmt("%*S|", 2, "abcdef"), "ab|"},
        {"fills the buffer exactly", bounded(3, "%S", "abcdef"), "abc"},
        {"an escape is never split", bounded(2, "%S", "a\x1b"), "a"},
        {"a character is never split", bounded(2, "%S", "a\xc3\xbc"), "a"},
        {"M- escape is never split", bounded(3, "%S", "a\x8a"), "a"},
    });
}

TEST(PrintfStrings, ExplicitLengthBoundsTheRead)
{
    // No terminator: the escaping must not look ahead past the given length.
    std::vector<gchar> unterminated = {'a', '\xc3'};
    // 0xc3 announces a two-byte character but the length ends there, so the byte is dropped. A
    // sequence broken by a NUL is escaped instead, as in the "aM-bM-^B|" row.
    EXPECT_EQ(fmt("%*S|", 2, unterminated.data()), "a|");
    std::vector<gchar> bytes = {'x', '\n'};
    EXPECT_EQ(fmt("%*S|", 2, bytes.data()), "x |");
}

TEST(PrintfBounds, SizedBufferAndReturnValues)
{
    gchar buf[16];
    memset(buf, 'x', sizeof(buf));
    // The size includes the terminator, so 8 leaves room for 7 characters. The return value is the
    // count written, not the 10 that the whole text would need as with the standard snprintf.
    EXPECT_EQ(kelvor_snprintf(buf, 8, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(buf[8], 'x');

    memset(buf, 'x', sizeof(buf));
    // With size 0 not even a terminator may be written; size 1 leaves room for the terminator
    // alone.
    EXPECT_EQ(kelvor_snprintf(buf, 0, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kelvor_snprintf(buf, 1, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');

    EXPECT_EQ(vformat(buf, 0, "abc"), buf);
    EXPECT_EQ(vformat(buf, -5, "abc"), buf);

    // Cuts in the middle of every kind of conversion, one size at a time.
    const std::string full = fmt("%d|%05xd|%S|%s|%p|%.3f|%Hz", -123456, 0xabc, "e\x1bs", "str", (void *)0x10, 1.5,
                                 (size_t)2048);
    for (glong max = 0; max <= (glong)full.size(); max++) {
        std::string cut = bounded(max, "%d|%05xd|%S|%s|%p|%.3f|%Hz", -123456, 0xabc, "e\x1bs", "str", (void *)0x10,
                                  1.5, (size_t)2048);
        EXPECT_LE(cut.size(), (gsize)max);
        // A cut may be shorter than max, so it is compared as a prefix. The last field starts at
        // offset 46 and %Hz writes nothing with fewer than 3 bytes left, so even max 48, the full
        // length, yields 46 bytes. The comparison also fails if later text slips in after a
        // dropped piece.
        EXPECT_EQ(cut, full.substr(0, cut.size())) << "max " << max;
    }

    gchar big[70000];
    EXPECT_EQ(kelvor_sprintf(big, "%s-%d", "x", 42), 4);
    EXPECT_EQ(std::string(big, 4), "x-42");
}

TEST(PrintfBounds, EscapeStringLimits)
{
    gchar dst[16];
    memset(dst, 'x', sizeof(dst));
    // The limit excludes the terminator, so a destination needs one byte more than the limit: 15
    // for these 16 bytes. Limit 0 leaves the destination untouched.
    EXPECT_EQ(kelvor_escape_string(dst, "abc", 0), dst);
    EXPECT_EQ(dst[0], 'x');

    gchar *end = kelvor_escape_string(dst, "plain ascii", 15);
    EXPECT_EQ(end, dst + 11);
    EXPECT_STREQ(dst, "plain ascii");

    memset(dst, 'x', sizeof(dst));
    end = kelvor_escape_string(dst, "abcdefgh", 4);
    // The returned pointer is where the terminator stands: four characters fill dst[0] to dst[3],
    // the NUL goes to dst[4], and dst[5] must keep its filler.
    EXPECT_EQ(end, dst + 4);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(dst[5], 'x');

    end = kelvor_escape_string(dst, "one\ntwo\r\n", 15);
    EXPECT_STREQ(dst, "one two^M ");
    EXPECT_EQ(strchr(dst, '\n'), nullptr);
}

TEST(PrintfStreams, FprintfAndLogFprintf)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The NUL from %Z counts as output: four visible characters plus one make 5. The log variant
    // adds a newline, so "-1" counts 3, and the file holds 8 bytes.
    EXPECT_EQ(kelvor_fprintf(f, "%s=%ud%Z", "n", 42u), 5);
    EXPECT_EQ(kelvor_log_fprintf(f, "%L", (gint64)-1), 3);
    // The C library requires a reposition or flush between writing and reading the same stream.
    rewind(f);
    gchar got[32] = {};
    size_t n = fread(got, 1, sizeof(got), f);
    fclose(f);
    EXPECT_EQ(std::string(got, n), std::string("n=42\0-1\n", 8));

    // 8191 bytes at most reach the stream.
    std::string longer(10000, 'a');
    f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The return value is what reached the stream, not the 10000 bytes asked for, and ftell
    // confirms it.
    EXPECT_EQ(kelvor_fprintf(f, "%s", longer.c_str()), 8191);
    EXPECT_EQ(ftell(f), 8191);
    fclose(f);
}

TEST(PrintfDeathTest, NegativeExplicitLengthAborts)
{
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern has to match the engine's message letter for letter, spelling included, so the
    // two must be changed together.
    EXPECT_DEATH(fmt("%*s", -1, "abc"), "kelvor_vsnprintf: crititcal error: size is less than 0");
}

} // namespace
