// Standard error, where log lines go without a logger, into a file while the capture lives:
// lines written by any thread of the process, and by its children, are caught.
#ifndef KELVOR_TESTS_STDERR_CAPTURE_H
#define KELVOR_TESTS_STDERR_CAPTURE_H

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct stderr_capture {
    int saved = -1;
    std::string path;

    stderr_capture()
    {
        char tmpl[] = "/tmp/kelvor-stderr-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~stderr_capture()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        unlink(path.c_str());
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string text() const
    {
        fflush(stderr);
        gchar *s = nullptr;
        g_file_get_contents(path.c_str(), &s, nullptr, nullptr);
        std::string out = s != nullptr ? s : "";
        g_free(s);
        return out;
    }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const
    {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) {
            n++;
        }
        return n;
    }
};

#endif
