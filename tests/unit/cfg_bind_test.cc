// Bind lines and host addresses of worker sections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "cfg_testlib.h"
#include "cfg_utils.h"

using namespace cfg_testlib;

namespace {

// Feeds bind lines and host strings to the configuration parsers and checks the worker's fields,
// the logged message and the files on disk. Accepted and refused inputs each get a new worker, so
// nothing left by an earlier parse can hide a missing assignment. The UNIX path tests work in a
// temporary directory and look at the path after parsing, since a parse may only examine it.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Rows with ok set use addr and port; the others use only message, which has to appear in the log.
struct inet_case {
    const char *text;
    bool ok;
    const char *addr;
    guint16 port;
    const char *message;
};

TEST(CfgBindLine, InternetAddresses)
{
    const inet_case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, nullptr},
        {"*:1234", true, "0.0.0.0", 1234, nullptr},
        {"10.1.2.3", true, "10.1.2.3", 768, nullptr},  // no port: 768
        {"localhost:99", true, "127.0.0.1", 99, nullptr}, // a name through the host lookup
        {"127.0.0.1:65535", true, "127.0.0.1", 65535, nullptr},
        {"127.0.0.1:65536", false, nullptr, 0,
         "cannot parse port: 65536, error: Numerical result out of range"},
        {"127.0.0.1:80a", false, nullptr, 0, "cannot parse port: 80a, at symbol a, error:"},
        {":80", false, nullptr, 0, "cannot resolve "},
    };
    for (const auto &ic : cases) {
        config c;
        log_capture log;
        struct worker_conf *wrk = check_worker_conf(c.cfg, nullptr);
        // The parser takes a mutable string, so the literal is copied first.
        gchar *text = g_strdup(ic.text);
        // A marker that must survive the call. The port 65536 case makes this matter, since its
        // conversion fails with a range error that would otherwise remain in errno.
        errno = EBADF;
        EXPECT_EQ(parse_bind_line(c.cfg, wrk, text), ic.ok ? TRUE : FALSE) << ic.text << log.all();
        EXPECT_EQ(errno, EBADF) << "the caller's errno is kept: " << ic.text;
        if (ic.ok) {
            EXPECT_EQ(wrk->bind_family, AF_INET);
            EXPECT_STREQ(inet_ntoa(wrk->bind_addr), ic.addr) << ic.text;
            EXPECT_EQ(wrk->bind_port, ic.port) << ic.text;
            // The host keeps the whole text, port included, not just the address part.
            EXPECT_STREQ(wrk->bind_host, ic.text);
        } else {
            // A refused line leaves the worker unbound, with neither family nor host set.
            EXPECT_EQ(wrk->bind_family, 0);
            EXPECT_EQ(wrk->bind_host, nullptr);
            EXPECT_TRUE(log.has(ic.message)) << ic.text << ": " << log.all();
        }
        g_free(text);
    }
    config c;
    EXPECT_FALSE(parse_bind_line(c.cfg, check_worker_conf(c.cfg, nullptr), nullptr));
}

TEST(CfgBindLine, HostPriority)
{
    struct in_addr ina = {};
    guint16 port = 1;
    // The starting values differ from the expected ones, so an output that was not written is
    // noticed.
    guint prio = 7;
    log_capture log;
    EXPECT_TRUE(parse_host_port_priority("127.0.0.1:25:3", &ina, &port, &prio));
    EXPECT_EQ(port, 25);
    EXPECT_EQ(prio, 3u);
    // Here the token after the host is the priority, where the call above reads a port: the 9 goes
    // to prio.
    EXPECT_TRUE(parse_host_priority("127.0.0.1:9", &ina, &prio));
    EXPECT_EQ(prio, 9u);
    prio = 5;
    EXPECT_TRUE(parse_host_port_priority("127.0.0.1:26", &ina, &port, &prio));
    EXPECT_EQ(port, 26);
    EXPECT_EQ(prio, 5u);  // no priority token: unchanged
    EXPECT_FALSE(parse_host_priority("127.0.0.1:9z", &ina, &prio));
    EXPECT_TRUE(log.has("cannot parse priority: 9z, at symbol z, error:")) << log.all();
}

// A UNIX socket path is checked, never created or removed: the binding code replaces a
// stale socket right before it binds, so loading or testing a configuration leaves every
// file where it is.
TEST(CfgBindLine, UnixPathsAreOnlyChecked)
{
    temp_dir dir;
    config c;
    log_capture log;

    std::string fresh = dir.path + "/fresh.sock";
    struct worker_conf *wrk = check_worker_conf(c.cfg, nullptr);
    std::string text = fresh;
    ASSERT_TRUE(parse_bind_line(c.cfg, wrk, text.data())) << log.all();
    EXPECT_EQ(wrk->bind_family, AF_UNIX);
    EXPECT_STREQ(wrk->bind_host, fresh.c_str());
    EXPECT_FALSE(exists(fresh)) << "nothing is created at the path";

    // A file that is no socket is refused and kept.
    std::string regular = dir.file("data.img", "precious");
    wrk = check_worker_conf(c.cfg, nullptr);
    text = regular;
    EXPECT_FALSE(parse_bind_line(c.cfg, wrk, text.data()));
    EXPECT_TRUE(log.has("path " + regular + " for making socket exists and is not a socket"))
        << log.all();
    EXPECT_EQ(slurp(regular), "precious");

    // An existing socket is accepted and left for the binding code.
    std::string sock_path = dir.path + "/old.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    kelvor_strlcpy(sun.sun_path, sock_path.c_str(), sizeof(sun.sun_path));
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
    // Closing does not remove the socket's file, which leaves the kind of stale socket the binding
    // code has to deal with.
    close(fd);
    wrk = check_worker_conf(c.cfg, nullptr);
    text = sock_path;
    EXPECT_TRUE(parse_bind_line(c.cfg, wrk, text.data())) << log.all();
    EXPECT_TRUE(exists(sock_path));

    // A directory that does not exist cannot take a socket.
    wrk = check_worker_conf(c.cfg, nullptr);
    text = dir.path + "/no/such/dir.sock";
    EXPECT_FALSE(parse_bind_line(c.cfg, wrk, text.data()));
    EXPECT_TRUE(log.has("cannot open path " + text + " for making socket, No such file or directory"))
        << log.all();

    // A symbolic link is not a socket, whatever it points to.
    std::string link = dir.path + "/link.sock";
    ASSERT_EQ(symlink(sock_path.c_str(), link.c_str()), 0);
    wrk = check_worker_conf(c.cfg, nullptr);
    text = link;
    EXPECT_FALSE(parse_bind_line(c.cfg, wrk, text.data()));
    // exists uses lstat, so this looks at the link itself and not at its target.
    EXPECT_TRUE(exists(link));
}

TEST(CfgBindLine, LeadingDotMeansRelativeUnixPath)
{
    temp_dir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Goes back to the old directory even when an assertion leaves the test early. It is declared
    // after dir and so destroyed before it, which means the process has left the temporary
    // directory by the time dir is destroyed.
    struct restore {
        const char *to;
        ~restore() { (void)!chdir(to); }
    } back{cwd};

    config c;
    log_capture log;
    // The second name has no slash: a leading dot alone is enough to make it a path and not a host
    // name.
    for (const char *text : {"./k.sock", ".k.sock"}) {
        struct worker_conf *wrk = check_worker_conf(c.cfg, nullptr);
        gchar *t = g_strdup(text);
        EXPECT_TRUE(parse_bind_line(c.cfg, wrk, t)) << text << log.all();
        EXPECT_EQ(wrk->bind_family, AF_UNIX) << text;
        // The same port that an address without one gets.
        EXPECT_EQ(wrk->bind_port, 768);
        g_free(t);
    }
}

TEST(CfgBindLine, WorkerDefaults)
{
    config c;
    struct worker_conf *wrk = check_worker_conf(c.cfg, nullptr);
    // Passing an existing worker returns that worker and does not create another.
    EXPECT_EQ(check_worker_conf(c.cfg, wrk), wrk);
    // sysconf returns a long, so it is narrowed to the width of the count before comparing.
    EXPECT_EQ(wrk->count, (guint16)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(wrk->rlimit_nofile, 2048u);
    EXPECT_EQ(wrk->rlimit_maxcore, 0u);
    EXPECT_NE(wrk->params, nullptr);
    EXPECT_NE(wrk->active_workers, nullptr);
    EXPECT_EQ(wrk->bind_family, 0);
    EXPECT_EQ(wrk->worker, nullptr);
}

} // namespace
