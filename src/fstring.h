// Counted strings: pool-allocated byte buffers with a length and a capacity, not terminated.
#ifndef KELVOR_FSTRING_H
#define KELVOR_FSTRING_H

#include <glib.h>
#include <sys/types.h>
#include <cstddef>

#include "mem_pool.h"

typedef struct f_str_s {
    gchar *begin;
    size_t len;
    size_t size;
} f_str_t;

typedef struct f_tok_s {
    f_str_t word;
    size_t pos;
} f_tok_t;

// Byte indexes into begin, -1 when not found.
ssize_t fstrchr(f_str_t *src, gchar c);
ssize_t fstrrchr(f_str_t *src, gchar c);
ssize_t fstrstr(f_str_t *orig, f_str_t *pattern);
ssize_t fstrstri(f_str_t *orig, f_str_t *pattern);

// 1: a separator ended the token, 0: the last token, -1: nothing left.
gint fstrtok(f_str_t *text, const gchar *sep, f_tok_t *state);

// Return the bytes written, 0 when the target lacks room (then it is unchanged).
size_t fstrcpy(f_str_t *dest, f_str_t *src);
size_t fstrcat(f_str_t *dest, f_str_t *src);
gint fstrpush(f_str_t *dest, gchar c);
gint fstrpush_unichar(f_str_t *dest, gunichar c);

f_str_t *fstralloc(memory_pool_t *pool, size_t len);
f_str_t *fstralloc_tmp(memory_pool_t *pool, size_t len);
f_str_t *fstrtruncate(memory_pool_t *pool, f_str_t *orig);
f_str_t *fstrgrow(memory_pool_t *pool, f_str_t *orig, size_t newlen);

guint32 fstrhash_c(gchar c, guint32 hval);
guint32 fstrhash(f_str_t *str);
guint32 fstrhash_lowercase(f_str_t *str, gboolean is_utf);

gchar *fstrcstr(f_str_t *str, memory_pool_t *pool);
void fstrstrip(f_str_t *str);

#endif
