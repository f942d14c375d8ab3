// kelvor's own printf engine: bounded, allocation-free, never terminates on its own.
#include "printf.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <type_traits>

#include <unistd.h>

#include "fstring.h"

namespace {

constexpr gsize NUM_SCRATCH = 21; // 20 decimal digits of 2^64-1, one to spare
constexpr gint MAX_FIELD = 1 << 20; // widths beyond any buffer are cut by the buffer anyway
constexpr gint MAX_EXACT_FRACTION = 18; // 10^18 still fits into a signed 64-bit integer
constexpr long double TWO_POW_64 = 18446744073709551616.0L;

const gchar null_text[] = "(NULL)";
constexpr glong null_len = sizeof(null_text) - 1;

gchar *copy_bytes(gchar *buf, gchar *last, const gchar *src, gsize len)
{
    gsize room = (gsize)(last - buf);
    if (len > room) {
        len = room;
    }
    // An empty counted string may have no bytes at all (begin NULL).
    if (len > 0) {
        memcpy(buf, src, len);
    }
    return buf + len;
}

// One escape sequence must fit whole, or the copy stops: a log line never ends in half an escape.
gchar *put_escape(gchar *buf, gchar *last, const gchar *seq, gsize len, gboolean *full)
{
    if ((gsize)(last - buf) < len) {
        *full = TRUE;
        return buf;
    }
    memcpy(buf, seq, len);
    return buf + len;
}

// Length of the valid UTF-8 character at src (1 for ASCII), or 0 when the bytes there do not
// form one. C1 controls (U+0080..U+009F) count as invalid, so they get escaped like C0 ones.
gsize utf8_char_len(const guchar *src, const guchar *end)
{
    guchar c = src[0];
    gsize n;
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
    } else {
        return 0;
    }
    // A continuation byte is never NUL, so this stops at the terminator of a C string.
    for (gsize i = 1; i < n; i++) {
        if ((end != nullptr && src + i >= end) || (src[i] & 0xc0) != 0x80) {
            return 0;
        }
    }
    guchar c1 = src[1];
    if ((c == 0xc2 && c1 < 0xa0) || (c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) ||
        (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90)) {
        return 0;
    }
    return n;
}

// Control characters never reach a log line as such: a newline or carriage return there would
// let a logged string forge a line of its own, an ESC would drive the operator's terminal.
gchar *escape_byte(gchar *buf, gchar *last, guchar c, gboolean *full)
{
    gchar seq[4];
    gsize n = 0;
    if (c & 0x80) {
        seq[n++] = 'M';
        seq[n++] = '-';
        c &= 0x7f;
    }
    if (c == '\n') {
        seq[n++] = ' ';
    } else if (c == '\t') {
        seq[n++] = '\t';
    } else if (c < 0x20 || c == 0x7f) {
        seq[n++] = '^';
        seq[n++] = (gchar)(c ^ 0x40);
    } else {
        seq[n++] = (gchar)c;
    }
    return put_escape(buf, last, seq, n, full);
}

// Copies src (NUL-terminated, and bounded by src_end when that is not NULL) into [buf, last)
// for log output; writes no terminator and returns the new position. *full tells whether the
// copy stopped because a character or escape did not fit.
gchar *escape_into(gchar *buf, gchar *last, const gchar *src, const gchar *src_end, gboolean *full_out)
{
    auto p = reinterpret_cast<const guchar *>(src);
    auto end = reinterpret_cast<const guchar *>(src_end);
    gboolean full = FALSE;

    while (buf < last && (end == nullptr || p < end) && *p != '\0' && !full) {
        guchar c = *p;
        gsize n = utf8_char_len(p, end);
        if (n == 1 && c >= 0x20 && c != 0x7f) {
            *buf++ = (gchar)c;
            p++;
        } else if (n > 1) {
            if ((gsize)(last - buf) < n) {
                full = TRUE;
                break;
            }
            memcpy(buf, p, n);
            buf += n;
            p += n;
        } else {
            buf = escape_byte(buf, last, c, &full);
            if (!full) {
                p++;
            }
        }
    }
    if (full_out != nullptr) {
        *full_out = full || (buf == last && (end == nullptr || p < end) && *p != '\0');
    }
    return buf;
}

// Unsigned number: digits built backwards, then padding up to the width, then the digits.
gchar *kelvor_sprintf_num(gchar *buf, gchar *last, guint64 ui64, gchar zero, guint hexadecimal, guint width)
{
    static const gchar hex[] = "0123456789abcdef";
    static const gchar HEX[] = "0123456789ABCDEF";
    gchar temp[NUM_SCRATCH];
    gchar *p = temp + NUM_SCRATCH;

    if (hexadecimal == 0) {
        if (ui64 <= G_MAXUINT32) {
            guint32 ui32 = (guint32)ui64;
            do {
                *--p = (gchar)('0' + ui32 % 10);
            } while (ui32 /= 10);
        } else {
            do {
                *--p = (gchar)('0' + ui64 % 10);
            } while (ui64 /= 10);
        }
    } else {
        const gchar *digits = hexadecimal == 1 ? hex : HEX;
        do {
            *--p = digits[ui64 & 0xf];
        } while (ui64 >>= 4);
    }

    gsize len = (gsize)(temp + NUM_SCRATCH - p);
    while (len < width && buf < last) {
        *buf++ = zero;
        width--;
    }
    return copy_bytes(buf, last, p, len);
}

// Human-readable size: steps of 1000 ("h") or 1024 with a byte unit ("H").
gchar *kelvor_humanize_number(gchar *buf, gchar *last, guint64 magnitude, gboolean negative, gboolean bytes)
{
    static const gchar *const dec_units[] = {"", "k", "M", "G", "T", "P", "E"};
    static const gchar *const bin_units[] = {"B", "k", "M", "G", "T", "P", "E"};
    const guint64 divisor = bytes ? 1024 : 1000;
    guint64 remainder = 0;
    guint divisions = 0;

    if (last - buf < (negative ? 4 : 3)) {
        return buf;
    }
    // The unit table ends at E; a 64-bit magnitude never needs more than six steps.
    while (magnitude > divisor && divisions < G_N_ELEMENTS(dec_units) - 1) {
        remainder = magnitude % divisor;
        magnitude /= divisor;
        divisions++;
    }
    magnitude += (remainder + 50) / 1000;

    if (negative) {
        *buf++ = '-';
    }
    buf = kelvor_sprintf_num(buf, last, magnitude, ' ', 0, 0);
    const gchar *unit = bytes ? bin_units[divisions] : dec_units[divisions];
    return copy_bytes(buf, last, unit, strlen(unit));
}

// Fixed point: integer part with the width, then exactly frac_width truncated fraction digits.
template <typename T>
gchar *format_fixed(gchar *buf, gchar *last, T value, gchar zero, guint width, guint frac_width)
{
    static_assert(std::is_floating_point_v<T>);
    if (std::isnan(value)) {
        return copy_bytes(buf, last, "nan", 3);
    }
    if (value < 0) {
        *buf++ = '-';
        value = -value;
    }
    if (std::isinf(value)) {
        return copy_bytes(buf, last, "inf", 3);
    }
    if ((long double)value < TWO_POW_64) {
        guint64 integral = (guint64)value;
        buf = kelvor_sprintf_num(buf, last, integral, zero, 0, width);
        if (frac_width == 0 || buf >= last) {
            return buf;
        }
        *buf++ = '.';
        guint exact = frac_width < (guint)MAX_EXACT_FRACTION ? frac_width : (guint)MAX_EXACT_FRACTION;
        guint64 scale = 1;
        for (guint i = 0; i < exact; i++) {
            scale *= 10;
        }
        T fraction = (value - (T)integral) * (T)scale;
        guint64 digits = (guint64)fraction;
        // Rounding in the multiplication must not carry into an extra digit.
        if (digits >= scale) {
            digits = scale - 1;
        }
        buf = kelvor_sprintf_num(buf, last, digits, '0', 0, exact);
        for (guint i = exact; i < frac_width && buf < last; i++) {
            *buf++ = '0';
        }
        return buf;
    }

    // Beyond 64 bits the integer part is still exact in binary; let the C library spell it.
    // The locale is "C" in the daemon and %.0Lf carries no decimal point or grouping anyway.
    gchar temp[5000];
    gint len = snprintf(temp, sizeof(temp), "%.0Lf", (long double)value);
    if (len < 0) {
        return buf;
    }
    gsize digits = (gsize)len < sizeof(temp) ? (gsize)len : sizeof(temp) - 1;
    for (gsize n = digits; n < width && buf < last; n++) {
        *buf++ = zero;
    }
    buf = copy_bytes(buf, last, temp, digits);
    if (frac_width > 0 && buf < last) {
        *buf++ = '.';
        for (guint i = 0; i < frac_width && buf < last; i++) {
            *buf++ = '0';
        }
    }
    return buf;
}

gchar *format_general(gchar *buf, gchar *last, double value)
{
    gchar temp[G_ASCII_DTOSTR_BUF_SIZE];
    if (std::signbit(value) && !std::isnan(value) && value != 0) {
        *buf++ = '-';
    }
    g_ascii_formatd(temp, sizeof(temp), "%g", std::fabs(value));
    return copy_bytes(buf, last, temp, strlen(temp));
}

kelvor_printf_fatal_hook_t fatal_hook = nullptr;

[[noreturn]] void negative_length()
{
    const gchar function[] = "kelvor_vsnprintf";
    const gchar message[] = "crititcal error: size is less than 0";
    if (fatal_hook != nullptr) {
        fatal_hook(function, message);
    }
    else {
        // Nothing else may format here: the engine itself is what failed.
        const gchar line[] = "kelvor_vsnprintf: crititcal error: size is less than 0\n";
        [[maybe_unused]] ssize_t r = write(STDERR_FILENO, line, sizeof(line) - 1);
    }
    abort();
}

} // namespace

void kelvor_printf_set_fatal_hook(kelvor_printf_fatal_hook_t hook)
{
    fatal_hook = hook;
}

gchar *kelvor_vsnprintf(gchar *buf, glong max, const gchar *fmt, va_list args)
{
    if (max <= 0 || buf == nullptr || fmt == nullptr) {
        return buf;
    }
    gchar *last = buf + max;

    while (*fmt != '\0' && buf < last) {
        if (*fmt != '%') {
            *buf++ = *fmt++;
            continue;
        }
        fmt++;

        gchar zero = *fmt == '0' ? '0' : ' ';
        guint width = 0;
        while (*fmt >= '0' && *fmt <= '9') {
            if (width < (guint)MAX_FIELD) {
                width = width * 10 + (guint)(*fmt - '0');
            }
            fmt++;
        }

        gboolean sign = TRUE;
        guint hex = 0;
        gboolean human = FALSE;
        gboolean bytes = FALSE;
        guint frac_width = 0;
        glong slen = -1;

        for (;;) {
            switch (*fmt) {
            case 'u':
                sign = FALSE;
                fmt++;
                continue;
            case 'x':
                hex = 1;
                sign = FALSE;
                fmt++;
                continue;
            case 'X':
                hex = 2;
                sign = FALSE;
                fmt++;
                continue;
            case 'h':
                human = TRUE;
                bytes = FALSE;
                sign = FALSE;
                fmt++;
                continue;
            case 'H':
                human = TRUE;
                bytes = TRUE;
                sign = FALSE;
                fmt++;
                continue;
            case 'm':
                fmt++;
                continue;
            case '*': {
                gint len = va_arg(args, gint);
                if (len < 0) {
                    negative_length();
                }
                slen = len;
                fmt++;
                continue;
            }
            case '.':
                fmt++;
                while (*fmt >= '0' && *fmt <= '9') {
                    if (frac_width < (guint)MAX_FIELD) {
                        frac_width = frac_width * 10 + (guint)(*fmt - '0');
                    }
                    fmt++;
                }
                break;
            default:
                break;
            }
            break;
        }

        gchar letter = *fmt;
        if (letter == '\0') {
            // A conversion cut off by the end of the format writes nothing.
            break;
        }
        fmt++;

        gint64 i64 = 0;
        guint64 ui64 = 0;

        switch (letter) {
        case 'V': {
            const f_str_t *v = va_arg(args, const f_str_t *);
            buf = v != nullptr ? copy_bytes(buf, last, v->begin, v->len) : copy_bytes(buf, last, null_text, null_len);
            continue;
        }
        case 'v': {
            const GString *v = va_arg(args, const GString *);
            buf = v != nullptr ? copy_bytes(buf, last, v->str, v->len) : copy_bytes(buf, last, null_text, null_len);
            continue;
        }
        case 's': {
            const gchar *p = va_arg(args, const gchar *);
            if (p == nullptr) {
                buf = copy_bytes(buf, last, null_text, slen >= 0 && slen < null_len ? (gsize)slen : null_len);
            } else if (slen < 0) {
                while (*p != '\0' && buf < last) {
                    *buf++ = *p++;
                }
            } else {
                buf = copy_bytes(buf, last, p, (gsize)slen);
            }
            continue;
        }
        case 'S': {
            const gchar *p = va_arg(args, const gchar *);
            const gchar *src_end = nullptr;
            if (p == nullptr) {
                p = null_text;
            }
            gchar *stop = last;
            if (slen >= 0) {
                // The explicit length bounds both what is read and what is written.
                src_end = p + slen;
                if (slen < last - buf) {
                    stop = buf + slen;
                }
            }
            gboolean full = FALSE;
            buf = escape_into(buf, stop, p, src_end, &full);
            if (full && stop == last) {
                // The rest of the string did not fit: nothing behind it may take its place.
                return buf;
            }
            continue;
        }
        case 'O':
            i64 = (gint64)va_arg(args, off_t);
            sign = TRUE;
            break;
        case 'P':
            i64 = (gint64)va_arg(args, pid_t);
            sign = TRUE;
            break;
        case 'T':
            i64 = (gint64)va_arg(args, time_t);
            sign = TRUE;
            break;
        case 'p':
            ui64 = (guint64)(uintptr_t)va_arg(args, void *);
            sign = FALSE;
            human = FALSE;
            hex = 2;
            zero = '0';
            width = 2 * sizeof(void *);
            break;
        case 'c':
            *buf++ = (gchar)(va_arg(args, gint) & 0xff);
            continue;
        case 'Z':
            *buf++ = '\0';
            continue;
        case 'N':
            *buf++ = '\n';
            continue;
        case '%':
            *buf++ = '%';
            continue;
        case 'z':
            if (sign) {
                i64 = (gint64)va_arg(args, ssize_t);
            } else {
                ui64 = (guint64)va_arg(args, size_t);
            }
            break;
        case 'l':
            if (sign) {
                i64 = (gint64)va_arg(args, glong);
            } else {
                ui64 = (guint64)va_arg(args, gulong);
            }
            break;
        case 'D':
            if (sign) {
                i64 = (gint64)va_arg(args, gint32);
            } else {
                ui64 = (guint64)va_arg(args, guint32);
            }
            break;
        case 'd':
            if (sign) {
                i64 = (gint64)va_arg(args, gint);
            } else {
                ui64 = (guint64)va_arg(args, guint);
            }
            break;
        case 'L':
            if (sign) {
                i64 = va_arg(args, gint64);
            } else {
                ui64 = va_arg(args, guint64);
            }
            break;
        case 'f':
            buf = format_fixed(buf, last, va_arg(args, double), zero, width, frac_width);
            continue;
        case 'F':
            buf = format_fixed(buf, last, va_arg(args, long double), zero, width, frac_width);
            continue;
        case 'g':
            buf = format_general(buf, last, va_arg(args, double));
            continue;
        case 'G':
            buf = format_general(buf, last, (double)va_arg(args, long double));
            continue;
        default:
            // Unknown letter: it stands for itself, the percent sign and modifiers are dropped.
            *buf++ = letter;
            continue;
        }

        gboolean negative = FALSE;
        if (sign) {
            if (i64 < 0) {
                negative = TRUE;
                // Unsigned negation: the magnitude of INT64_MIN does not fit into gint64.
                ui64 = 0 - (guint64)i64;
            } else {
                ui64 = (guint64)i64;
            }
        }
        if (human) {
            buf = kelvor_humanize_number(buf, last, ui64, negative, bytes);
            continue;
        }
        if (negative) {
            *buf++ = '-';
        }
        buf = kelvor_sprintf_num(buf, last, ui64, zero, hex, width);
    }

    return buf;
}

gint kelvor_snprintf(gchar *buf, glong max, const gchar *fmt, ...)
{
    if (max <= 0) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    gchar *p = kelvor_vsnprintf(buf, max - 1, fmt, args);
    va_end(args);
    *p = '\0';
    return (gint)(p - buf);
}

gint kelvor_sprintf(gchar *buf, const gchar *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    gchar *p = kelvor_vsnprintf(buf, 65536, fmt, args);
    va_end(args);
    return (gint)(p - buf);
}

static gint write_stream(FILE *f, const gchar *fmt, va_list args, gboolean line)
{
    gchar tmp[8192];
    gchar *p = kelvor_vsnprintf(tmp, sizeof(tmp) - 1, fmt, args);
    *p = '\0';
    gsize len = (gsize)(p - tmp);
    // fwrite rather than fputs: a %Z conversion puts a NUL into the output.
    if (fwrite(tmp, 1, len, f) != len) {
        return -1;
    }
    if (line) {
        if (fputc('\n', f) == EOF || fflush(f) != 0) {
            return -1;
        }
        len++;
    }
    return (gint)len;
}

gint kelvor_fprintf(FILE *f, const gchar *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    gint r = write_stream(f, fmt, args, FALSE);
    va_end(args);
    return r;
}

gint kelvor_log_fprintf(FILE *f, const gchar *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    gint r = write_stream(f, fmt, args, TRUE);
    va_end(args);
    return r;
}

gchar *kelvor_escape_string(gchar *dst, const gchar *src, glong len)
{
    if (len <= 0 || dst == nullptr) {
        return dst;
    }
    gchar *p = src != nullptr ? escape_into(dst, dst + len, src, nullptr, nullptr) : dst;
    *p = '\0';
    return p;
}
