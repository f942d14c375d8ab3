// The printf engine under seeded random formats and arguments: results checked against the C
// library where a conversion has a counterpart, and every buffer fenced with guard bytes.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fstring.h"
#include "printf.h"

gchar *kelvor_vsnprintf_wrap(gchar *buf, glong max, const gchar *fmt, ...);

namespace {

constexpr guint8 GUARD = 0xA5;
constexpr gsize GUARD_LEN = 64;

// A buffer of max bytes with guard bytes on both sides.
struct fenced {
    std::vector<guint8> mem;
    glong max;
    explicit fenced(glong m) : mem(GUARD_LEN * 2 + (m > 0 ? m : 0), GUARD), max(m) {}
    gchar *buf() { return reinterpret_cast<gchar *>(mem.data() + GUARD_LEN); }
    bool guards_intact() const
    {
        gsize body = max > 0 ? (gsize)max : 0;
        for (gsize i = 0; i < GUARD_LEN; i++) {
            if (mem[i] != GUARD || mem[GUARD_LEN + body + i] != GUARD) {
                return false;
            }
        }
        return true;
    }
};

enum cut_rule {
    CUT_EXACT,  // exactly the first max - 1 bytes of the full output
    CUT_PREFIX, // some prefix of it: a character or escape is never split
    CUT_ANY,    // only bounded: a human-readable size is left out whole when it does not fit
};

// One conversion of the engine and what the C library makes of the same value.
struct typed_case {
    std::string fmt;      // engine format
    std::string expected; // full output, empty when the case has no reference
    cut_rule cut;         // how an output cut by the buffer relates to the full one
};

std::string c_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string c_format(const char *fmt, ...)
{
    char tmp[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    return tmp;
}

// The engine's integer layout: sign, then padding up to the width counted in digits only.
std::string int_layout(bool negative, guint64 magnitude, guint hex, guint width, char zero)
{
    std::string digits = hex == 0   ? c_format("%" PRIu64, magnitude)
                         : hex == 1 ? c_format("%" PRIx64, magnitude)
                                    : c_format("%" PRIX64, magnitude);
    std::string pad(digits.size() < width ? width - digits.size() : 0, zero);
    return (negative ? "-" : "") + pad + digits;
}

// Output of the engine into max bytes through kelvor_snprintf; checks the fence and the NUL.
template <typename... Args>
std::string engine(glong max, const std::string &fmt, Args... args)
{
    fenced f(max);
    gint n = kelvor_snprintf(f.buf(), max, fmt.c_str(), args...);
    EXPECT_TRUE(f.guards_intact()) << "format '" << fmt << "' max " << max;
    if (max <= 0) {
        EXPECT_EQ(n, 0);
        return "";
    }
    EXPECT_GE(n, 0);
    EXPECT_LT(n, max) << fmt;
    if (n < 0 || n >= max) {
        return "";
    }
    EXPECT_EQ(f.buf()[n], '\0') << fmt;
    return std::string(f.buf(), (gsize)n);
}

// The same format at every size from 0 to a little past the full output.
template <typename... Args>
void check_all_sizes(const typed_case &c, Args... args)
{
    std::string full = engine(4096, c.fmt, args...);
    if (!c.expected.empty()) {
        EXPECT_EQ(full, c.expected) << "format '" << c.fmt << "'";
    }
    for (glong max = 0; max <= (glong)full.size() + 2; max++) {
        std::string cut = engine(max, c.fmt, args...);
        ASSERT_LE(cut.size(), full.size()) << c.fmt << " max " << max;
        if (c.cut == CUT_EXACT && max > 0) {
            gsize want = std::min<gsize>(full.size(), (gsize)max - 1);
            EXPECT_EQ(cut, full.substr(0, want)) << "format '" << c.fmt << "' max " << max;
        } else if (c.cut == CUT_PREFIX) {
            EXPECT_EQ(cut, full.substr(0, cut.size())) << "format '" << c.fmt << "' max " << max;
        }
        // The raw engine writes no more than it is given and no terminator of its own.
        fenced raw(max);
        gchar *end = kelvor_vsnprintf_wrap(raw.buf(), max, c.fmt.c_str(), args...);
        EXPECT_TRUE(raw.guards_intact()) << c.fmt << " max " << max;
        EXPECT_GE(end, raw.buf());
        EXPECT_LE(end, raw.buf() + (max > 0 ? max : 0));
    }
}

std::string random_literal(std::mt19937 &rng)
{
    static const char chars[] = "abc XYZ-_=:/0123456789";
    std::string s;
    gint n = (gint)(rng() % 4);
    for (gint i = 0; i < n; i++) {
        s += chars[rng() % (sizeof(chars) - 1)];
    }
    return s;
}

// Width digits as the engine reads them: "0" first selects zero padding.
void random_width(std::mt19937 &rng, std::string &fmt, guint &width, char &zero)
{
    width = 0;
    zero = ' ';
    switch (rng() % 4) {
    case 0:
        return;
    case 1:
        width = rng() % 25;
        fmt += std::to_string(width);
        return;
    case 2:
        width = 1 + rng() % 25;
        zero = '0';
        fmt += "0" + std::to_string(width);
        return;
    default:
        width = rng() % 3;
        fmt += std::to_string(width);
        return;
    }
}

gint64 random_i64(std::mt19937_64 &rng)
{
    static const gint64 edges[] = {0, 1, -1, 9, 10, -10, G_MAXINT32, G_MININT32,
                                   (gint64)G_MAXUINT32, G_MAXINT64, G_MININT64, 999999999,
                                   1000000000, 4294967296LL, -4294967296LL};
    switch (rng() % 3) {
    case 0:
        return edges[rng() % G_N_ELEMENTS(edges)];
    case 1:
        return (gint64)(rng() % 100000) - 50000;
    default:
        return (gint64)rng();
    }
}

} // namespace

// kelvor_vsnprintf through a variadic front, for the raw-size checks above.
gchar *kelvor_vsnprintf_wrap(gchar *buf, glong max, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *r = kelvor_vsnprintf(buf, max, fmt, ap);
    va_end(ap);
    return r;
}

namespace {

TEST(PrintfFuzz, IntegersMatchTheCLibrary)
{
    std::mt19937 rng(20240611);
    std::mt19937_64 rng64(77);
    for (gint iter = 0; iter < 5000; iter++) {
        std::string pre = random_literal(rng), post = random_literal(rng);
        std::string fmt = pre + "%";
        guint width;
        char zero;
        random_width(rng, fmt, width, zero);

        // Modifiers: u, x, X (the last of x/X wins), and the ignored m.
        bool is_unsigned = false;
        guint hex = 0;
        gint nmods = (gint)(rng() % 3);
        for (gint m = 0; m < nmods; m++) {
            switch (rng() % 4) {
            case 0:
                fmt += "u";
                is_unsigned = true;
                break;
            case 1:
                fmt += "x";
                hex = 1;
                is_unsigned = true;
                break;
            case 2:
                fmt += "X";
                hex = 2;
                is_unsigned = true;
                break;
            default:
                fmt += "m";
                break;
            }
        }
        static const char letters[] = "dDlLzOTP";
        char letter = letters[rng() % (sizeof(letters) - 1)];
        fmt += letter;
        fmt += post;

        gint64 v = random_i64(rng64);
        // Which bits the conversion reads, and whether it reads them signed.
        bool narrow = letter == 'd' || letter == 'D' || letter == 'P';
        bool always_signed = letter == 'O' || letter == 'T' || letter == 'P';
        bool sign = always_signed || !is_unsigned;
        bool negative = false;
        guint64 magnitude;
        if (narrow) {
            gint32 n = (gint32)v;
            if (sign) {
                negative = n < 0;
                magnitude = negative ? 0 - (guint64)(gint64)n : (guint64)n;
            } else {
                magnitude = (guint32)n;
            }
        } else if (sign) {
            negative = v < 0;
            magnitude = negative ? 0 - (guint64)v : (guint64)v;
        } else {
            magnitude = (guint64)v;
        }
        typed_case c{fmt, pre + int_layout(negative, magnitude, hex, width, zero) + post, CUT_EXACT};
        SCOPED_TRACE(fmt + " of " + std::to_string(v));
        if (narrow) {
            check_all_sizes(c, (gint)(gint32)v);
        } else {
            check_all_sizes(c, v);
        }
        if (HasFailure()) {
            return;
        }
    }
}

TEST(PrintfFuzz, PointersCharactersAndFixedConversions)
{
    std::mt19937 rng(4242);
    std::mt19937_64 rng64(99);
    for (gint iter = 0; iter < 600; iter++) {
        std::string pre = random_literal(rng), post = random_literal(rng);
        switch (iter % 5) {
        case 0: {
            // Any modifiers in front of p still give 16 upper-case digits.
            static const char *const mods[] = {"", "u", "x", "h", "H", "5", "03", "ux"};
            void *p = reinterpret_cast<void *>((uintptr_t)rng64());
            std::string fmt = pre + "%" + mods[rng() % G_N_ELEMENTS(mods)] + "p" + post;
            check_all_sizes({fmt, pre + c_format("%016" PRIXPTR, (uintptr_t)p) + post, CUT_EXACT}, p);
            break;
        }
        case 1: {
            gint ch = (gint)(rng() % 94) + 33 + (gint)(rng() % 2) * 0x1200;
            check_all_sizes({pre + "%c" + post, pre + std::string(1, (char)(ch & 0xff)) + post,
                             CUT_EXACT},
                            ch);
            break;
        }
        case 2:
            check_all_sizes({pre + "%N%%%Q" + post, pre + "\n%Q" + post, CUT_EXACT});
            break;
        case 3: {
            // Dyadic values: their decimal expansion is exact, so truncation has one answer.
            double v = (double)(rng() % 100000) + (double)(rng() % 1024) / 1024.0;
            if (rng() % 2) {
                v = -v;
            }
            guint frac = rng() % 10;
            guint width = rng() % 12;
            std::string fmt = pre + "%" + (rng() % 2 ? "0" : "") + std::to_string(width);
            char zero = fmt[pre.size() + 1] == '0' ? '0' : ' ';
            if (frac > 0) {
                fmt += "." + std::to_string(frac);
            }
            fmt += "f" + post;
            std::string exact = c_format("%.20f", std::fabs(v));
            gsize dot = exact.find('.');
            std::string ipart = exact.substr(0, dot);
            std::string expected = v < 0 ? "-" : "";
            expected += std::string(ipart.size() < width ? width - ipart.size() : 0, zero) + ipart;
            if (frac > 0) {
                expected += "." + exact.substr(dot + 1, frac);
            }
            check_all_sizes({fmt, pre + expected + post, CUT_EXACT}, v);
            break;
        }
        default: {
            double v = std::ldexp((double)(gint64)rng64() / 4096.0, (gint)(rng() % 80) - 40);
            std::string mag = c_format("%g", std::fabs(v));
            check_all_sizes({pre + "%g" + post, pre + (v < 0 ? "-" : "") + mag + post, CUT_EXACT}, v);
            check_all_sizes({pre + "%G" + post, pre + (v < 0 ? "-" : "") + mag + post, CUT_EXACT},
                            (long double)v);
            break;
        }
        }
        if (HasFailure()) {
            return;
        }
    }
}

TEST(PrintfFuzz, StringsAndCountedStrings)
{
    std::mt19937 rng(31337);
    for (gint iter = 0; iter < 800; iter++) {
        std::string pre = random_literal(rng), post = random_literal(rng);
        gsize n = rng() % 40;
        std::string text;
        for (gsize i = 0; i < n; i++) {
            text += (char)('a' + rng() % 26);
        }
        // Exactly sized copies: reading one byte too far is an ASan error.
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back('\0');
        SCOPED_TRACE(text);

        check_all_sizes({pre + "%s" + post, pre + text + post, CUT_EXACT}, exact.data());
        // Width digits do not apply to strings.
        check_all_sizes({pre + "%12s" + post, pre + text + post, CUT_EXACT}, exact.data());
        gint len = n > 0 ? (gint)(rng() % n) : 0;
        check_all_sizes({pre + "%*s" + post, pre + text.substr(0, len) + post, CUT_EXACT}, len,
                        exact.data());
        check_all_sizes({pre + "%*s" + post, pre + std::string("(NULL)").substr(0, len) + post,
                         CUT_EXACT},
                        len, (const char *)nullptr);
        check_all_sizes({pre + "%s" + post, pre + "(NULL)" + post, CUT_EXACT}, (const char *)nullptr);
        // Plain ASCII passes the escaping unchanged; a cut never leaves half a character.
        check_all_sizes({pre + "%S" + post, pre + text + post, CUT_PREFIX}, exact.data());
        check_all_sizes({pre + "%*S" + post, pre + text.substr(0, len) + post, CUT_PREFIX}, len,
                        exact.data());

        std::vector<char> bytes(text.begin(), text.end());
        f_str_t fs = {bytes.data(), bytes.size(), bytes.size()};
        check_all_sizes({pre + "%V" + post, pre + text + post, CUT_EXACT}, &fs);
        GString *gs = g_string_new_len(text.data(), (gssize)text.size());
        check_all_sizes({pre + "%v%d" + post, pre + text + "7" + post, CUT_EXACT}, gs, 7);
        g_string_free(gs, TRUE);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(PrintfFuzz, HumanReadableSizesStayInTheBuffer)
{
    std::mt19937 rng(5);
    std::mt19937_64 rng64(6);
    static const char *const conv[] = {"%hz", "%Hz", "%hL", "%HL", "%5hd", "%Hd", "%hO", "%HT"};
    for (gint iter = 0; iter < 800; iter++) {
        std::string fmt = random_literal(rng) + conv[iter % G_N_ELEMENTS(conv)] + random_literal(rng);
        gint64 v = random_i64(rng64);
        SCOPED_TRACE(fmt + " of " + std::to_string(v));
        // The form is cut whole when too little room is left: no exact prefix.
        if (fmt.find('d') != std::string::npos) {
            check_all_sizes({fmt, "", CUT_ANY}, (gint)v);
        } else {
            check_all_sizes({fmt, "", CUT_ANY}, v);
        }
        if (HasFailure()) {
            return;
        }
    }
}

// Any bytes as a format. Every argument slot holds a record that is at once a valid
// string, f_str_t and GString, so whatever the format reads is memory it may read.
TEST(PrintfFuzz, ArbitraryFormatsNeverWritePastTheBuffer)
{
    static char text[] = "payload";
    struct counted {
        gchar *begin;
        gsize len;
        gsize size;
    };
    static_assert(sizeof(counted) == sizeof(f_str_t) && sizeof(counted) == sizeof(GString));
    static counted any = {text, 7, 8};
    counted *a = &any;

    std::mt19937 rng(1);
    static const char alphabet[] = "%%%%%0123456789uxXhHm.dDlLzOTPpcsSVvfFgGNZqs -\xc3\xa9\n\t";
    for (gint iter = 0; iter < 4000; iter++) {
        std::string fmt;
        gsize n = 1 + rng() % 24;
        for (gsize i = 0; i < n; i++) {
            fmt += alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        // "*" takes a length from the arguments: that is the caller's to get right.
        glong max = (glong)(rng() % 80) - 2;
        fenced f(max);
        gint r = kelvor_snprintf(f.buf(), max, fmt.c_str(), a, a, a, a, a, a, a, a, a, a, a, a, a,
                                 a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                 a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
        ASSERT_TRUE(f.guards_intact()) << "format '" << fmt << "' max " << max;
        if (max > 0) {
            ASSERT_GE(r, 0);
            ASSERT_LT(r, max) << fmt;
            ASSERT_EQ(f.buf()[r], '\0');
        } else {
            ASSERT_EQ(r, 0);
        }
    }
}

TEST(PrintfFuzz, EscapingKeepsLogLinesClean)
{
    std::mt19937 rng(8);
    for (gint iter = 0; iter < 4000; iter++) {
        // Random bytes biased towards UTF-8 lead and continuation bytes and controls.
        std::vector<char> src;
        gsize n = rng() % 24;
        for (gsize i = 0; i < n; i++) {
            static const guint8 picks[] = {0x80, 0xbf, 0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xed,
                                           0xef, 0xf0, 0xf4, 0xf8, 0xff, 0x01, 0x1b, '\n',
                                           '\t', 0x7f, 'a', 'Z', ' '};
            guint8 b = rng() % 2 ? picks[rng() % sizeof(picks)] : (guint8)(1 + rng() % 255);
            src.push_back((char)b);
        }
        src.push_back('\0');
        glong len = (glong)(rng() % 40) - 2;
        fenced f(len > 0 ? len + 1 : 0);
        gchar *end = kelvor_escape_string(f.buf(), src.data(), len);
        ASSERT_TRUE(f.guards_intact()) << "len " << len;
        if (len <= 0) {
            ASSERT_EQ(end, f.buf());
            continue;
        }
        ASSERT_GE(end, f.buf());
        ASSERT_LE(end, f.buf() + len);
        ASSERT_EQ(*end, '\0');
        std::string out(f.buf(), end);
        ASSERT_TRUE(g_utf8_validate(out.data(), (gssize)out.size(), nullptr)) << out;
        for (char ch : out) {
            auto b = (guint8)ch;
            ASSERT_TRUE(b >= 0x20 || b == '\t') << "control byte " << (gint)b << " in output";
            ASSERT_NE(b, 0x7f);
        }
    }
}

} // namespace

namespace {

// Inputs that once went wrong, each with the output it must give.
TEST(PrintfFuzz, FoundFaults)
{
    // An empty counted string with no bytes behind it: copying it passed NULL to memcpy.
    f_str_t empty = {nullptr, 0, 0};
    EXPECT_EQ(engine(32, "<%V>", &empty), "<>");
    EXPECT_EQ(engine(32, "<%*s>", 0, ""), "<>");
}

} // namespace
