// Configuration tests: a fresh config_file, XML written to a private temp directory,
// and capture of the log lines the loader writes.
#ifndef KELVOR_TESTS_CFG_TESTLIB_H
#define KELVOR_TESTS_CFG_TESTLIB_H

#include <gtest/gtest.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cfg_file.h"
#include "cfg_xml.h"
#include "logger.h"
#include "main.h"
#include "mem_pool.h"
#include "nbd_worker.h"

namespace cfg_testlib {

// Routes every log line of the process into a vector while alive.
class log_capture {
  public:
    log_capture()
    {
        level_.log_level = G_LOG_LEVEL_DEBUG;
        logger_.log_func = &log_capture::sink;
        logger_.settings = &level_;
        logger_.enabled = TRUE;
        saved_ = kelvor_use_logger(&logger_);
        current() = this;
    }
    ~log_capture()
    {
        kelvor_use_logger(saved_);
        current() = nullptr;
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    bool has(const std::string &text) const
    {
        for (const auto &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines) {
            s += l + "\n";
        }
        return s;
    }
    void clear() { lines.clear(); }
    // The settings the capturing logger reads (debug level to begin with).
    struct kelvor_log_settings &settings() { return level_; }

    std::vector<std::string> lines;

  private:
    static log_capture *&current()
    {
        static log_capture *cur = nullptr;
        return cur;
    }
    static void sink(const gchar *, const gchar *, GLogLevelFlags, const gchar *message, gboolean,
                     gpointer)
    {
        if (current() != nullptr) {
            current()->lines.emplace_back(message);
        }
    }

    struct kelvor_log_settings level_ = {};
    kelvor_logger_t logger_ = {};
    kelvor_logger_t *saved_ = nullptr;
};

// A configuration as the supervisor prepares it before reading a file, with the
// supervisor's worker types.
struct config {
    struct config_file *cfg;
    config()
    {
        set_worker_types(workers);
        cfg = g_new0(struct config_file, 1);
        cfg->cfg_pool = memory_pool_new(memory_pool_get_size());
        init_defaults(cfg);
    }
    ~config()
    {
        free_config(cfg);
        g_free(cfg);
    }
    config(const config &) = delete;
    config &operator=(const config &) = delete;
    struct config_file *operator->() const { return cfg; }
};

// A private directory removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/kelvor-cfg-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p != nullptr ? p : "";
    }
    ~temp_dir()
    {
        if (!path.empty()) {
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        return remove(p);
    }
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Reads a file's whole text.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads XML text as a file and runs the post-load steps when the read succeeds.
inline bool load_text(config &c, const temp_dir &dir, const std::string &xml,
                      const std::string &name = "kelvor.xml")
{
    std::string path = dir.file(name, xml);
    return read_xml_config(c.cfg, path.c_str()) && post_load_config(c.cfg);
}

} // namespace cfg_testlib

#endif
