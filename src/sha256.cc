// SHA-256 (FIPS 180-4) with the x86 SHA extensions, and GLib's as the fallback.
//
// The extensions keep the eight working variables in two registers, ABEF and CDGH (A in the
// highest lane); SHA256RNDS2 runs two rounds from the sum of two message words and their
// round constants in the low lanes, SHA256MSG1 and SHA256MSG2 compute four words of the
// message schedule from the sixteen before them.
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KELVOR_SHA256_X86 1
#endif

void kelvor_sha256_glib(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN])
{
    GChecksum *ck = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(ck, static_cast<const guchar *>(data), (gssize)len);
    gsize n = KELVOR_SHA256_LEN;
    g_checksum_get_digest(ck, out, &n);
    g_checksum_free(ck);
}

#ifdef KELVOR_SHA256_X86

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
alignas(16) constexpr guint32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr guint32 H0[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr gsize BLOCK = 64;

// Runs the compression function over n 64-byte blocks at p.
__attribute__((target("sha,sse4.1"))) void shani_blocks(guint32 state[8], const guint8 *p,
                                                         gsize n)
{
    // Message words are big-endian: reverse the bytes of each 32-bit lane.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // [a b c d] and [e f g h] (lane 0 first) into ABEF = [f e b a] and CDGH = [h g d c].
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)),
                                     0x1B);
    __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, t, 0xF0);

    for (; n > 0; n--, p += BLOCK) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        // w[j % 4] holds message words 4j..4j+3.
        __m128i w[4];
#pragma GCC unroll 16
        for (gsize j = 0; j < 16; j++) {
            __m128i &cur = w[j % 4];
            if (j < 4) {
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * j)), bswap);
            } else {
                // W[i] = s1(W[i-2]) + W[i-7] + s0(W[i-15]) + W[i-16] for four i at once: cur
                // holds W[i-16..], MSG1 adds s0, the aligned pair gives W[i-7..], MSG2 adds s1
                // from the newest words.
                const __m128i &prev = w[(j + 3) % 4];
                __m128i x = _mm_sha256msg1_epu32(cur, w[(j + 1) % 4]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(prev, w[(j + 2) % 4], 4));
                cur = _mm_sha256msg2_epu32(x, prev);
            }
            __m128i wk = _mm_add_epi32(cur,
                                       _mm_load_si128(reinterpret_cast<const __m128i *>(K + 4 * j)));
            // Two rounds turn ABEF into the new CDGH: the register roles swap each time.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Back to [a b c d] and [e f g h].
    t = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(t, cdgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(cdgh, t, 8));
}

} // namespace

gboolean kelvor_sha256_has_shani(void)
{
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0) {
        return FALSE;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0;
}

void kelvor_sha256_shani(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN])
{
    const auto *p = static_cast<const guint8 *>(data);
    guint32 state[8];
    memcpy(state, H0, sizeof(state));
    shani_blocks(state, p, len / BLOCK);

    // The tail, a 1 bit, zeros and the length in bits (big-endian) fill one or two blocks.
    const gsize rest = len % BLOCK;
    guint8 last[2 * BLOCK] = {};
    if (rest > 0) {
        memcpy(last, p + len - rest, rest);
    }
    last[rest] = 0x80;
    const gsize nlast = rest < BLOCK - 8 ? 1 : 2;
    const guint64 bits = GUINT64_TO_BE((guint64)len * 8);
    memcpy(last + nlast * BLOCK - 8, &bits, 8);
    shani_blocks(state, last, nlast);

    for (gsize i = 0; i < 8; i++) {
        const guint32 be = GUINT32_TO_BE(state[i]);
        memcpy(out + 4 * i, &be, 4);
    }
}

#else

gboolean kelvor_sha256_has_shani(void)
{
    return FALSE;
}

void kelvor_sha256_shani(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN])
{
    kelvor_sha256_glib(data, len, out);
}

#endif

void kelvor_sha256(const void *data, gsize len, guint8 out[KELVOR_SHA256_LEN])
{
    static const auto impl = kelvor_sha256_has_shani() ? kelvor_sha256_shani : kelvor_sha256_glib;
    impl(data, len, out);
}
