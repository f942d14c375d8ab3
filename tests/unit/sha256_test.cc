// SHA-256: the SHA-extension path and the dispatching entry agree with GLib's GChecksum on
// the lengths where padding changes shape, at aligned and unaligned addresses.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha256.h"

namespace {

using digest = std::array<guint8, KELVOR_SHA256_LEN>;

std::string hex(const digest &d)
{
    std::string s;
    for (guint8 b : d) {
        static const char digits[] = "0123456789abcdef";
        s += digits[b >> 4];
        s += digits[b & 0xf];
    }
    return s;
}

digest run(void (*f)(const void *, gsize, guint8 *), const guint8 *p, gsize len)
{
    digest d;
    d.fill(0xee);
    f(p, len, d.data());
    return d;
}

struct impl {
    const char *name;
    void (*f)(const void *, gsize, guint8 *);
};

// The paths this CPU can run: the entry that picks one, the SHA extensions where present,
// GLib's (the reference) when asked.
std::vector<impl> paths(bool with_glib)
{
    std::vector<impl> v = {{"dispatch", kelvor_sha256}};
    if (kelvor_sha256_has_shani()) {
        v.push_back({"shani", kelvor_sha256_shani});
    } else {
        fprintf(stderr, "this CPU has no SHA extensions: their path is not tested\n");
    }
    if (with_glib) {
        v.push_back({"glib", kelvor_sha256_glib});
    }
    return v;
}

// Published digests, so that GLib's reference is not trusted blindly either.
TEST(Sha256, KnownAnswers)
{
    const struct {
        const char *msg;
        const char *want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the block, padding takes a second one.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const impl &m : paths(true)) {
        for (const auto &c : cases) {
            EXPECT_EQ(hex(run(m.f, reinterpret_cast<const guint8 *>(c.msg), strlen(c.msg))),
                      c.want)
                << m.name << " \"" << c.msg << '"';
        }
    }
}

TEST(Sha256, MatchesGChecksum)
{
    std::mt19937_64 rng(20261215);
    std::vector<guint8> buf((1u << 20) + 64);
    for (guint8 &b : buf) {
        b = (guint8)rng();
    }
    // Around the padding boundaries (55/56 bytes in the last block, whole blocks), the block
    // size of the storage, a large buffer, and a few random lengths.
    std::vector<gsize> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4096, 1u << 20};
    for (int i = 0; i < 8; i++) {
        lengths.push_back(rng() % 10000);
    }
    for (const impl &m : paths(false)) {
        for (gsize len : lengths) {
            for (gsize off : {0, 1, 7}) {
                const guint8 *p = buf.data() + off;
                EXPECT_EQ(hex(run(m.f, p, len)), hex(run(kelvor_sha256_glib, p, len)))
                    << m.name << ": length " << len << ", offset " << off;
            }
        }
    }
}

} // namespace
