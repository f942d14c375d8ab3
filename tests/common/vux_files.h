// Whole-file reads and writes and tree removal for the vux end-to-end tests, which look at
// what a running daemon wrote from outside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ftw.h>
#include <string>

namespace vuxfiles {

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline void spit(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

inline int rm_cb(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void rm_tree(const std::string &path)
{
    nftw(path.c_str(), rm_cb, 64, FTW_DEPTH | FTW_PHYS);
}

} // namespace vuxfiles
