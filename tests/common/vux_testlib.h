// Shared fixtures of the vux unit tests: a private scratch tree (work directory and lock
// directory) and a capture of every log line the daemon code writes.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config.h"
#include "controller.h"
#include "io.h"
#include "syslog.h"

namespace vuxtest {

inline std::vector<std::pair<int, std::string>> &captured()
{
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

inline void capture_writer(int priority, const char *line)
{
    captured().emplace_back(priority, line);
}

// True when some captured line equals text exactly.
inline bool logged(const std::string &text)
{
    for (auto &l : captured())
        if (l.second == text)
            return true;
    return false;
}

inline std::vector<std::string> logged_at(int priority)
{
    std::vector<std::string> out;
    for (auto &l : captured())
        if (l.first == priority)
            out.push_back(l.second);
    return out;
}

inline int rm_cb(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void write_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
}

inline std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string link_target(const std::string &path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

// A fresh scratch directory with db/ (the work directory) and locks/ (the lock
// directory), the settings at their defaults, and log capture on.
class VuxTest : public ::testing::Test {
protected:
    std::string root, db, locks;
    // Where the scratch directory is made; a test that writes thousands of files may pick
    // a memory file system, since every object operation syncs its directory.
    std::string scratch_base = "/tmp";

    void SetUp() override
    {
        std::string tmpl = scratch_base + "/vux-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << strerror(errno);
        root = tmpl;
        db = root + "/db";
        locks = root + "/locks";
        ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
        if (!config_module_initialized)
            config_module_setup();
        config_set_text(&cfg_work_directory, db.c_str());
        cfg_node_lock_timeout_ms = 750;
        cfg_datastore_lock_timeout_ms = 750;
        cfg_vdisk_lock_timeout_ms = 750;
        lock_dir_ = locks;
        vux_lock_dir = lock_dir_.c_str();
        syslog_writer = capture_writer;
        captured().clear();
    }

    void TearDown() override
    {
        syslog_writer = syslog_default_writer;
        vux_lock_dir = "/tmp";
        chmod(root.c_str(), 0700);
        nftw(root.c_str(), rm_cb, 64, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string lock_dir_;
};

// The controller's lists (local nodes, unicast hosts, multicast groups), empty as the
// daemon has them after set-up, and freed after the test.
class VuxListsTest : public VuxTest {
protected:
    void SetUp() override
    {
        VuxTest::SetUp();
        ASSERT_EQ(NodeListAlloc(&local_nodes), 0);
        ASSERT_EQ(HostListAlloc(&unicast_hosts), 0);
        ASSERT_EQ(HostListAlloc(&multicast_groups), 0);
    }

    void TearDown() override
    {
        NodeListFree(local_nodes);
        HostListFree(unicast_hosts);
        HostListFree(multicast_groups);
        local_nodes = nullptr;
        unicast_hosts = multicast_groups = nullptr;
        VuxTest::TearDown();
    }

    // Node id in the local nodes list, as a line of the local nodes file puts it there.
    void add_local(uint32_t id)
    {
        Node *np;
        ASSERT_EQ(NodeAlloc(&np), 0);
        np->nodeid = id;
        snprintf(np->nodeuuid, sizeof(np->nodeuuid), "%u", id);
        TAILQ_INSERT_TAIL(local_nodes, np, link);
    }
};

} // namespace vuxtest
