// A private scratch directory for one test, names in /tmp, and a count of this process's
// descriptors.
#ifndef KELVOR_TESTS_TEMP_DIR_H
#define KELVOR_TESTS_TEMP_DIR_H

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

// Made under /tmp and removed with everything in it, also when the test fails.
struct TempDir {
    std::string path;

    explicit TempDir(const char *tag = "kelvor-test")
    {
        std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
        const char *p = mkdtemp(tmpl.data());
        path = p != nullptr ? p : "";
    }
    ~TempDir()
    {
        if (!path.empty()) {
            // FTW_PHYS: a symlink inside is removed, never followed.
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        return remove(p);
    }
};

// Entries of /proc/self/fd, the listing's own descriptor included: compare two counts only.
inline int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

// Names in /tmp that begin with prefix.
inline std::vector<std::string> tmp_names(const std::string &prefix)
{
    std::vector<std::string> out;
    if (DIR *d = opendir("/tmp")) {
        while (struct dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                out.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

#endif
