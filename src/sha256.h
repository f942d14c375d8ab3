// SHA-256 of a buffer in one call: with the x86 SHA extensions where the CPU has them (several
// times GLib's speed, which bounds block-hash queries and resync copies), GLib's GChecksum
// elsewhere. Both give the same digest; the choice is made once, at the first call.
#ifndef KELVOR_SHA256_H
#define KELVOR_SHA256_H

#include <glib.h>

constexpr gsize KELVOR_SHA256_LEN = 32;

void kelvor_sha256(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN]);

// The two implementations, for tests and benchmarks. kelvor_sha256_shani may be called only
// where kelvor_sha256_has_shani is TRUE.
void kelvor_sha256_glib(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN]);
gboolean kelvor_sha256_has_shani(void);
void kelvor_sha256_shani(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN]);

#endif
