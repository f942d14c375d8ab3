// kelvor in operators' set-ups: configurations that try to exhaust the supervisor, storage
// directories made in advance, workers that cannot start, storage that fails under a running
// disk, what the start-up log says, and where an install puts the programs.
#include <csignal>
#include <functional>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers/i386_program.h"
#include "helpers/slave_device.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

using namespace nbde2e;

namespace {

// Whether another socket (with SO_REUSEADDR, as servers set it) could bind 127.0.0.1:port.
bool bindable_on_loopback(int port)
{
    int fd = bind_loopback(port);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

long vm_rss_kib(pid_t pid)
{
    std::string v = proc_status_field(pid, "VmRSS");
    return v.empty() ? -1 : std::stol(v);
}

// Variables whose substitution must be refused: a configuration test says why and fails, and
// a reload with the file keeps the running configuration, the supervisor small and the disk
// served.
TEST(RunawayVariables, RefusedByTheTestAndByAReload)
{
    auto chain = [](int n, const std::string &each) {
        std::map<std::string, std::string> v{{"v0", "x"}};
        for (int i = 1; i < n; i++) {
            std::string ref = "${v" + std::to_string(i - 1) + "}";
            std::string val = each;
            for (size_t at; (at = val.find('@')) != std::string::npos;) {
                val.replace(at, 1, ref);
            }
            v["v" + std::to_string(i)] = val;
        }
        return v;
    };
    const struct {
        const char *name;
        std::map<std::string, std::string> variables;
        const char *message;
    } cases[] = {
        {"a chain of 70000 variables", chain(70000, "@"), "refers too deeply"},
        {"a chain that doubles at each level", chain(40, "@@"), "expands beyond 1048576 bytes"},
        {"a long chain that grows at each level", chain(5000, "ab@cd"), "refers too deeply"},
        {"a cycle", {{"p", "${q}"}, {"q", "${p}"}}, "refers to itself through a cycle"},
    };

    NbdServer srv;
    ASSERT_TRUE(srv.ready()) << srv.log();
    auto data = pattern(64 * 1024, 0x3c);
    {
        Nbd c(srv.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.pwrite(data, 4096));
        ASSERT_TRUE(c.flush());
    }
    pid_t sup = srv.sup->proc->pid();
    // What the supervisor grows by: a sanitizer build's starts larger and keeps what it frees
    // in quarantine for a while, tens of MiB; a runaway expansion would take gigabytes.
    const long rss_before = vm_rss_kib(sup);
    int reloads = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KelvorConfig bad = srv.sup->cfg;
        bad.variables = c.variables;
        std::string bad_path = write_config(srv.sup->dir, "bad.xml", bad);
        Process test(kelvor_args({"-t", "-i", "-c", bad_path}), srv.sup->dir.path());
        auto st = test.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value()) << "the configuration test did not end";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << test.err().substr(0, 2000);
        EXPECT_NE(test.err().find(c.message), std::string::npos) << test.err().substr(0, 2000);
        EXPECT_EQ(test.err().find("syntax OK"), std::string::npos);

        write_config(srv.sup->dir, "kelvor.xml", bad);
        srv.sup->proc->signal(SIGHUP);
        reloads++;
        ASSERT_TRUE(srv.sup->proc->wait_err("cannot parse new config file, revert to old one",
                                            START_DEADLINE, reloads))
            << srv.log().substr(0, 4000);
        EXPECT_TRUE(srv.sup->proc->running());
        EXPECT_LT(vm_rss_kib(sup) - rss_before, 128 * 1024);
        // The running configuration serves on: its worker, untouched, answers from the disk.
        EXPECT_EQ(count_of(srv.log(), "starting nbd process"), 1u);
        Nbd cl(srv.port);
        ASSERT_TRUE(cl.ok());
        EXPECT_EQ(cl.pread(data.size(), 4096), data);
    }
}

// Stops a supervisor with SIGTERM and waits for it.
void stop(KelvorSupervisor &sup)
{
    sup.proc->signal(SIGTERM);
    ASSERT_TRUE(sup.proc->wait_exit(END_DEADLINE).has_value()) << sup.log();
}

// A storage directory made in advance: empty, it is a new store; holding an index without its
// data file, it is refused and nothing is made in the data file's place; holding the data, a
// lost index is made anew around it.
TEST(StorageDirectory, MadeInAdvance)
{
    const auto data = pattern(8192, 0x5e);
    const struct {
        const char *name;
        bool earlier_store;                   // a store served and written before
        std::vector<std::string> remove;      // then these of its files are removed
        bool serves;
        std::string error;
    } cases[] = {
        {"an empty directory", false, {}, true, ""},
        {"the data file lost beside map and seq", true, {"storage"}, false,
         "storage init failed: storage open error: data file @/storage is missing beside the "
         "existing map and seq in @; no empty one is made in its place"},
        {"map and seq lost beside the data", true, {"map", "seq"}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string store = dir.file("store");
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        auto adjust = [&](KelvorConfig &cfg, TempDir &) { cfg.workers[0].data_dir = store; };
        if (c.earlier_store) {
            KelvorSupervisor first(adjust);
            ASSERT_TRUE(first.proc->wait_err("activating pid", START_DEADLINE)) << first.log();
            Nbd cl(first.cfg.workers[0].port);
            ASSERT_TRUE(cl.ok());
            ASSERT_TRUE(cl.pwrite(data, 65536));
            ASSERT_TRUE(cl.flush());
            stop(first);
        }
        for (const auto &f : c.remove) {
            ASSERT_EQ(unlink((store + "/" + f).c_str()), 0) << f;
        }
        std::string map_before = read_file(store + "/map");

        KelvorSupervisor sup(adjust);
        if (!c.serves) {
            std::string want = c.error;
            for (size_t at; (at = want.find('@')) != std::string::npos;) {
                want.replace(at, 1, store);
            }
            ASSERT_TRUE(sup.proc->wait_err("storage init failed", START_DEADLINE)) << sup.log();
            EXPECT_NE(sup.log().find(want), std::string::npos) << sup.log();
            EXPECT_FALSE(path_exists(store + "/storage")) << "an empty data file was made";
            EXPECT_EQ(read_file(store + "/map"), map_before);
            continue;
        }
        ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
        Nbd cl(sup.cfg.workers[0].port);
        ASSERT_TRUE(cl.ok());
        if (c.earlier_store) {
            EXPECT_EQ(cl.pread(data.size(), 65536), data);
        }
        else {
            ASSERT_TRUE(cl.pwrite(data, 0));
            EXPECT_EQ(cl.pread(data.size(), 0), data);
        }
        EXPECT_EQ(sup.log().find("storage init failed"), std::string::npos) << sup.log();
    }
}

// A section without a worker to accept on its socket: the socket is closed, so clients are
// refused instead of hanging in the handshake; the supervisor says so once; a reload that
// starts a worker for it listens again. Other sections serve on.
// The port of a section left without a worker refuses connections until a reload starts one,
// and stays the daemon's meanwhile: no other program (an outgoing connection) takes it.
TEST(NoWorker, PortRefusesConnectionsAndStaysBoundUntilAReloadStartsOne)
{
    const std::string closed = "no worker is left to serve 127.0.0.1:";
    const struct {
        const char *name;
        // Makes the first section's worker unable to serve; mend undoes it before the reload.
        std::function<void(KelvorConfig &, TempDir &)> adjust;
        std::function<void(KelvorSupervisor &)> after_start;
        std::function<void(KelvorSupervisor &)> mend;
    } cases[] = {
        {"the storage cannot be opened",
         [](KelvorConfig &cfg, TempDir &dir) {
             write_file(dir.file("not-a-directory"), "x");
             cfg.workers[0].data_dir = dir.file("not-a-directory");
         },
         [](KelvorSupervisor &sup) {
             ASSERT_TRUE(sup.proc->wait_err("storage init failed", START_DEADLINE)) << sup.log();
         },
         [](KelvorSupervisor &sup) { unlink(sup.dir.file("not-a-directory").c_str()); }},
        {"the worker ends by itself with status 0", nullptr,
         [](KelvorSupervisor &sup) {
             // The other section's worker may be announced first: wait for this one's.
             pid_t w = -1;
             ASSERT_TRUE(wait_until(
                 [&] {
                     for (pid_t p : sup.workers()) {
                         if (process_title(p) == "kelvor: nbd process" &&
                             sup.log().find("activating pid " + std::to_string(sup.proc->pid()) +
                                            ":" + std::to_string(p) + " port " +
                                            std::to_string(sup.cfg.workers[0].port)) !=
                                 std::string::npos) {
                             w = p;
                             return true;
                         }
                     }
                     return false;
                 },
                 START_DEADLINE))
                 << sup.log();
             kill(w, SIGTERM);
             ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(w) +
                                                " terminated normally",
                                            END_DEADLINE))
                 << sup.log();
         },
         nullptr},
        {"the section forks no process", [](KelvorConfig &cfg, TempDir &) { cfg.workers[0].count = 0; },
         [](KelvorSupervisor &sup) {
             ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
         },
         [](KelvorSupervisor &sup) {
             sup.cfg.workers[0].count = 1;
             write_config(sup.dir, "kelvor.xml", sup.cfg);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A second section that works: its socket stays, whatever happens to the first.
        KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &dir) {
            cfg.workers.push_back(worker_in(dir, "data2", cfg.workers[0]));
            if (c.adjust) {
                c.adjust(cfg, dir);
            }
        });
        int port = sup.cfg.workers[0].port;
        int other_port = sup.cfg.workers[1].port;
        c.after_start(sup);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        EXPECT_TRUE(wait_until([&] { return !tcp_port_accepts(port); }, WORK_DEADLINE))
            << sup.log();
        EXPECT_TRUE(sup.proc->wait_err(closed + std::to_string(port), WORK_DEADLINE))
            << sup.log();
        EXPECT_FALSE(bindable_on_loopback(port));
        {
            Nbd cl(other_port);
            ASSERT_TRUE(cl.ok());
            EXPECT_EQ(cl.pread(4096, 0).size(), 4096u);
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(count_of(sup.log(), closed), 1u) << sup.log();

        if (c.mend) {
            c.mend(sup);
        }
        int started = (int)count_of(sup.log(), "activating pid");
        sup.proc->signal(SIGHUP);
        ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE, started + 2))
            << sup.log();
        ASSERT_TRUE(wait_until([&] { return tcp_port_accepts(port); }, START_DEADLINE))
            << sup.log();
        Nbd cl(port);
        ASSERT_TRUE(cl.ok());
        auto data = pattern(4096, 0x11);
        ASSERT_TRUE(cl.pwrite(data, 8192));
        EXPECT_EQ(cl.pread(4096, 8192), data);
    }
}

// A reload drops disk B while a client keeps B's worker draining, and the next reload brings
// B back before that worker has ended: the port it still holds is the daemon's, so the new
// worker gets it (no "Address already in use"), and serves once the old one is gone.
TEST(DroppedPort, BroughtBackWhileItsOldWorkerDrainsIsServed)
{
    KelvorSupervisor sup([](KelvorConfig &cfg, TempDir &dir) {
        cfg.workers.push_back(worker_in(dir, "data2", cfg.workers[0]));
    });
    const NbdSection b = sup.cfg.workers[1];
    const std::string on_b = " port " + std::to_string(b.port) + " control";
    ASSERT_TRUE(sup.proc->wait_err(on_b, START_DEADLINE)) << sup.log();
    auto data = pattern(4096, 0x3c);
    auto draining = std::make_unique<Nbd>(b.port);
    ASSERT_TRUE(draining->ok());
    ASSERT_TRUE(draining->pwrite(data, 4096));

    const int told = int(count_of(sup.log(), "send signal to worker"));
    sup.cfg.workers.pop_back();
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    // A's old worker and B's are told to wind down; B's client keeps it for its drain.
    ASSERT_TRUE(sup.proc->wait_err("send signal to worker", START_DEADLINE, told + 2))
        << sup.log();

    sup.cfg.workers.push_back(b);
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("config rereaded successfully", START_DEADLINE, 2))
        << sup.log();
    // The old worker still drains: its client is answered.
    EXPECT_EQ(draining->pread(4096, 4096), data) << sup.log();
    draining.reset();
    ASSERT_TRUE(sup.proc->wait_err(on_b, START_DEADLINE, 2)) << sup.log();
    Nbd cl(b.port);
    ASSERT_TRUE(cl.ok()) << sup.log();
    EXPECT_EQ(cl.pread(4096, 4096), data);
    EXPECT_EQ(sup.log().find("cannot listen on"), std::string::npos) << sup.log();
    EXPECT_EQ(sup.log().find("Address already in use"), std::string::npos) << sup.log();
}

// The eio_fuse stand-in's disk file under a loop device: a block device that starts failing
// reads, writes or flushes on command.
struct FailingDisk {
    FuseMount fuse;
    LoopDevice loop;
    std::string dev = loop.path();

    explicit FailingDisk(unsigned long long bytes)
        : fuse("kelvor_eio",
               [bytes](const std::string &mnt) {
                   return std::vector<std::string>{EIO_FUSE_BIN, std::to_string(bytes), mnt};
               }),
          loop(fuse.file("disk"), false)
    {
    }
    bool ok() const { return fuse.mounted() && !dev.empty(); }
    void fail(const std::string &mode) { write_file(fuse.file("control"), mode); }
};

// Fills a file system but for a few KiB.
void fill_up(const std::string &dir)
{
    int fd = open((dir + "/filler").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    for (off_t chunk = 1 << 30; chunk >= 4096;) {
        if (fallocate(fd, 0, at, chunk) == 0) {
            at += chunk;
        } else {
            chunk /= 2;
        }
    }
    close(fd);
}

// A storage request that fails stops the daemon with a failure status, not as a clean stop;
// the client gets the error, and every write acknowledged before reads back after a restart.
// An operator's SIGTERM still ends with 0.
TEST(FatalStorageError, EndsTheDaemonWithAFailureStatus)
{
    enum class op { none, read, write, flush };
    const struct {
        const char *name;
        bool full_fs;      // else the failing disk
        const char *mode;  // what the failing disk fails
        op failing;
        int err;
    } cases[] = {
        {"a read of a failing disk", false, "eio-read", op::read, EIO},
        {"a write to a failing disk", false, "eio-write", op::write, EIO},
        {"a flush of a failing disk", false, "eio-flush", op::flush, EIO},
        {"a write to a full file system", true, nullptr, op::write, ENOSPC},
        {"an operator's SIGTERM", false, nullptr, op::none, 0},
    };
    const std::string fault_line = "stopped the daemon after a fatal error";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FailingDisk> disk;
        std::unique_ptr<loopfs::scratch_fs> fs;
        TempDir index;
        std::string storage;
        if (c.full_fs) {
            fs = std::make_unique<loopfs::scratch_fs>("ext4");
            ASSERT_TRUE(fs->ok()) << fs->error;
            storage = fs->mnt + "/store";
        } else {
            disk = std::make_unique<FailingDisk>(16ull << 20);
            ASSERT_TRUE(disk->ok());
            storage = disk->dev;
        }
        auto adjust = [&](KelvorConfig &cfg, TempDir &) {
            cfg.workers[0].storage_path = storage;
            cfg.workers[0].data_dir = c.full_fs ? storage : index.path();
            cfg.workers[0].size = c.full_fs ? "256m" : "16m";
            cfg.workers[0].dev_flags = "direct";
        };
        const auto a = pattern(65536, 0x21), b = pattern(65536, 0x42);
        {
            KelvorSupervisor sup(adjust);
            ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
            Nbd cl(sup.cfg.workers[0].port);
            ASSERT_TRUE(cl.ok());
            ASSERT_TRUE(cl.pwrite(a, 0));
            ASSERT_TRUE(cl.flush());
            ASSERT_TRUE(cl.pwrite(b, 1 << 20)); // acknowledged, never flushed

            if (c.full_fs) {
                fill_up(fs->mnt);
            } else if (c.mode != nullptr) {
                disk->fail(c.mode);
            }
            int rc = 0;
            switch (c.failing) {
            case op::read:
                rc = nbd_pread(cl.h, std::vector<uint8_t>(65536).data(), 65536, 0, 0);
                break;
            case op::write:
                rc = nbd_pwrite(cl.h, a.data(), a.size(), 8 << 20, 0);
                break;
            case op::flush:
                rc = nbd_flush(cl.h, 0);
                break;
            case op::none:
                sup.proc->signal(SIGTERM);
                break;
            }
            if (c.failing != op::none) {
                EXPECT_EQ(rc, -1) << "the failed request was answered as done";
                EXPECT_EQ(nbd_get_errno(), c.err) << nbd_get_error();
            }
            auto st = sup.proc->wait_exit(END_DEADLINE);
            ASSERT_TRUE(st.has_value()) << sup.log();
            ASSERT_TRUE(WIFEXITED(*st)) << sup.log();
            std::string log = sup.log();
            if (c.failing == op::none) {
                EXPECT_EQ(WEXITSTATUS(*st), 0) << log;
                EXPECT_EQ(count_of(log, fault_line), 0u) << log;
            } else {
                EXPECT_NE(WEXITSTATUS(*st), 0) << log;
                EXPECT_EQ(count_of(log, fault_line), 1u) << log;
            }
        }

        // Mended, the same store holds every acknowledged write.
        if (c.full_fs) {
            unlink((fs->mnt + "/filler").c_str());
        } else {
            disk->fail("ok");
        }
        KelvorSupervisor again(adjust);
        ASSERT_TRUE(again.proc->wait_err("activating pid", START_DEADLINE)) << again.log();
        Nbd cl(again.cfg.workers[0].port);
        ASSERT_TRUE(cl.ok());
        EXPECT_EQ(cl.pread(a.size(), 0), a);
        EXPECT_EQ(cl.pread(b.size(), 1 << 20), b);
        // Everything of kelvor ends before its file system is unmounted.
        stop(again);
    }
}

// The start-up line says which open flags apply, whatever dev_flags holds.
TEST(StartupLog, DevFlagsLineSaysWhichFlagsApply)
{
    const struct {
        std::string value; // empty: no dev_flags key
        std::string line;
        int flags;
    } cases[] = {
        {"", "dev_flags not given: the storage is opened with O_DIRECT", O_DIRECT},
        {"none", "dev_flags \"none\": the storage is opened without O_DIRECT", 0},
        {"Direct", "dev_flags \"Direct\": the storage is opened with O_DIRECT", O_DIRECT},
        {"sync", "dev_flags \"sync\" not recognised: the storage is opened with O_DIRECT",
         O_DIRECT},
        {"o_direct_sync",
         "dev_flags \"o_direct_sync\" not recognised: the storage is opened with O_DIRECT",
         O_DIRECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("dev_flags '" + c.value + "'");
        KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &) {
            cfg.workers[0].dev_flags = c.value;
        });
        ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
        std::string log = sup.log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("flags: " + std::to_string(c.flags) + "\n"), std::string::npos) << log;
        // A missing key is no invalid value.
        EXPECT_EQ(log.find("dev_flags value not found or invalid") != std::string::npos,
                  c.value.size() > 11)
            << log;
    }
}

// cmake --install puts the programs and the example where Debian packages put theirs.
TEST(Install, ProgramsAndExampleGoWhereDebianPutsThem)
{
    TempDir dir;
    std::string prefix = dir.file("usr");
    Process install({"/usr/bin/cmake", "--install", TEST_BINARY_DIR, "--prefix", prefix},
                    dir.path());
    auto st = install.wait_exit(120s);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << install.out() << install.err();

    struct stat sb;
    const struct {
        std::string path;
        int elf_class; // 1: 32-bit, 2: 64-bit
        std::vector<std::string> args;
        int status;
        std::string output; // on stdout or stderr
    } programs[] = {
        {"sbin/kelvor", 2, {"--help"}, 0, "Kelvor daemon version 0.5.0"},
        {"sbin/vux", 2, {"-h"}, 1, "Usage:"},
        {"bin/tarq", 1, {"/nonexistent/sdz"}, 1, "open failed: No such file or directory\n"},
    };
    for (const auto &c : programs) {
        SCOPED_TRACE(c.path);
        std::string path = prefix + "/" + c.path;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_NE(sb.st_mode & S_IXUSR, 0u);
        std::string head = read_file(path).substr(0, 5);
        EXPECT_EQ(head.substr(0, 4), "\x7f" "ELF");
        EXPECT_EQ(head[4], c.elf_class);
        // A 32-bit program runs as this machine can run it.
        I386Command cmd{{path}, {}};
        cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
        if (c.elf_class == 1)
            cmd = i386_command(path, c.args);
        Process p(cmd.argv, dir.path(), "", cmd.env);
        auto rs = p.wait_exit(END_DEADLINE);
        ASSERT_TRUE(rs.has_value());
        EXPECT_TRUE(WIFEXITED(*rs));
        EXPECT_EQ(WEXITSTATUS(*rs), c.status) << p.out() << p.err();
        EXPECT_NE((p.out() + p.err()).find(c.output), std::string::npos) << p.out() << p.err();
    }
    // The example is the tree's, as a plain file.
    std::string example = prefix + "/share/doc/kelvor/examples/kelvor.xml";
    ASSERT_EQ(stat(example.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(read_file(example), read_file(std::string(TEST_SOURCE_DIR) + "/examples/kelvor.xml"));
    // The installed daemon accepts the installed example.
    Process check({prefix + "/sbin/kelvor", "-t", "-i", "-c",
                   prefix + "/share/doc/kelvor/examples/kelvor.xml"},
                  dir.path());
    auto cs = check.wait_exit(END_DEADLINE);
    ASSERT_TRUE(cs.has_value());
    EXPECT_EQ(WEXITSTATUS(*cs), 0) << check.err();
    EXPECT_NE(check.err().find("syntax OK"), std::string::npos);
}

} // namespace
