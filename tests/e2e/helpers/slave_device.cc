// Slave devices for mirroring tests (see slave_device.h).
#include "helpers/slave_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loop_fs.h"

namespace e2e {

namespace {

// Stacks a block device on a second kelvor: the supervisor serves a disk over NBD, nbdfuse shows
// it as a file, and losetup puts a loop device on that file. A layer's constructor returns once
// the layer is usable and throws otherwise, because the next one is built from its port or file.
// Teardown runs from the loop device down, so that no layer loses what it stands on while still in
// use. standin_env() then turns finished slaves into environment entries for the process under
// test.
std::string sysfs_loop(const std::string &dev, const std::string &attr)
{
    std::string name = dev.substr(dev.rfind('/') + 1);
    std::string v = read_file("/sys/block/" + name + "/loop/" + attr);
    // The attribute ends in a newline; without the trim, the test against "1" and the test for
    // empty would both fail.
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) {
        v.pop_back();
    }
    return v;
}

// Detaches a loop device and waits until it is free. A device still open (by its user, or
// for a moment by udev probing it) detaches at its last close; its backing file is busy
// until then.
void detach_loop(const std::string &dev)
{
    // The exit status of losetup is ignored; the wait on backing_file decides whether the device
    // is free.
    loopfs::run("losetup -d " + dev + " 2>/dev/null");
    if (!wait_until([&] { return sysfs_loop(dev, "backing_file").empty(); }, END_DEADLINE)) {
        fprintf(stderr, "loop device %s is still attached\n", dev.c_str());
    }
}

std::string tail_of(const std::string &text)
{
    // Keeps the end, where a failing program's last words are: of 2500 bytes, those from 500 on.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace

LoopDevice::LoopDevice(const std::string &file, bool direct_io, unsigned sector_size)
{
    std::string opts = direct_io ? "--direct-io=on " : "";
    if (sector_size != 0) {
        opts += "--sector-size " + std::to_string(sector_size) + " ";
    }
    // Standard error is merged in so that a complaint from losetup can go into the exception.
    std::string out = loopfs::run_out("losetup -f --show " + opts + file + " 2>&1");
    // The device name is the line losetup prints; anything else is its complaint.
    size_t at = out.rfind("/dev/loop", 0) == 0 ? 0 : out.find("\n/dev/loop");
    if (at == std::string::npos) {
        throw std::runtime_error("losetup over " + file + " failed: " + out);
    }
    // A match after other output points at the newline, so step over it: in
    // "warning\n/dev/loop3\n" the match is at 7, the name starts at 8 and runs 10 characters to
    // the next newline.
    at += at == 0 ? 0 : 1;
    dev_ = out.substr(at, out.find('\n', at) - at);
    // A constructor that throws gets no destructor call, so the device is detached by hand here.
    // dio is read first because the attribute goes away with the attachment.
    if (direct_io && !this->direct_io()) {
        std::string dio = sysfs_loop(dev_, "dio");
        detach_loop(dev_);
        throw std::runtime_error("loop device " + dev_ + " over " + file +
                                 ": direct I/O was asked for but is not in effect (dio=" + dio +
                                 ")");
    }
}

LoopDevice::~LoopDevice()
{
    detach_loop(dev_);
}

bool LoopDevice::direct_io() const
{
    return sysfs_loop(dev_, "dio") == "1";
}

FuseMount::FuseMount(const std::string &tag,
                     const std::function<std::vector<std::string>(const std::string &)> &argv_of)
    : dir_(tag)
{
    // Must come before the program starts, since the child inherits the mount namespace of this
    // process.
    if (!loopfs::private_mounts()) {
        throw std::runtime_error("cannot make a private mount namespace");
    }
    if (mkdir(mountpoint().c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + mountpoint() + ": " + strerror(errno));
    }
    std::vector<std::string> argv = argv_of(mountpoint());
    proc_ = std::make_unique<Process>(argv, dir_.path());
    // Waiting for either event makes a program that exits early fail at once instead of at the
    // deadline; the second running() check then tells that case from success.
    bool up = wait_until([&] { return mounted() || !proc_->running(); }, START_DEADLINE) &&
              proc_->running();
    if (!up) {
        // The error text is copied before reset() destroys the Process it comes from. The unmount
        // result is ignored, as there may be no mount.
        std::string err = proc_->err();
        umount2(mountpoint().c_str(), MNT_DETACH);
        proc_.reset();
        throw std::runtime_error(argv[0] + " did not mount " + mountpoint() + ": " + tail_of(err));
    }
}

// EINVAL means that nothing is mounted there any more, which counts as done; other errors, such as
// EBUSY, are retried for 5 s.
FuseMount::~FuseMount()
{
    // The program ends by itself once unmounted; a mount still busy is detached lazily.
    bool unmounted = wait_until([&] { return umount2(mountpoint().c_str(), 0) == 0 || errno == EINVAL; },
                                5s);
    if (!unmounted) {
        umount2(mountpoint().c_str(), MNT_DETACH);
    }
    if (!proc_->wait_exit(END_DEADLINE)) {
        fprintf(stderr, "%d did not end after the unmount of %s; killed\n", proc_->pid(),
                mountpoint().c_str());
    }
    proc_.reset();
}

// A mounted file system has a device number other than that of the directory holding it. A failing
// stat counts as not mounted, for example when the FUSE program has died.
bool FuseMount::mounted() const
{
    struct stat a, b;
    return stat(mountpoint().c_str(), &a) == 0 && stat(dir_.path().c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
}

NbdFuseMount::NbdFuseMount(int port)
    : FuseMount("kelvor_nbdfuse", [port](const std::string &mnt) {
          return std::vector<std::string>{"/usr/bin/nbdfuse", mnt + "/disk", "--tcp", "127.0.0.1",
                                          std::to_string(port)};
      })
{
    // The base class is complete by now, so a throw here still runs ~FuseMount() and unmounts.
    if (!path_exists(file())) {
        throw std::runtime_error("nbdfuse for 127.0.0.1:" + std::to_string(port) +
                                 " shows no " + file());
    }
}

SlaveDevice::SlaveDevice(const SlaveDeviceOptions &opts)
{
    std::string size = opts.size;
    auto adjust = opts.adjust;
    server_ = std::make_unique<KelvorSupervisor>([&](KelvorConfig &c, TempDir &d) {
        c.workers[0].data_dir = d.file("data/disk");
        c.workers[0].size = size;
        // Runs after the defaults, so adjust can override the directory and the size.
        if (adjust) {
            adjust(c, d);
        }
    });
    // nbdfuse connects to the port next, so a worker has to be announced first.
    if (!server_->proc->wait_err("activating pid", START_DEADLINE)) {
        throw std::runtime_error("the slave's kelvor did not start: " + tail_of(server_->log()));
    }
    // If this or the next step throws, the members already set are destroyed in reverse order of
    // declaration, which keeps the teardown order right.
    fuse_ = std::make_unique<NbdFuseMount>(port());
    loop_ = std::make_unique<LoopDevice>(fuse_->file(), opts.direct_io);
}

SlaveDevice::~SlaveDevice()
{
    // The loop device holds nbdfuse's file open and nbdfuse uses the server; another order would
    // leave the mount busy or cut off I/O.
    loop_.reset();
    fuse_.reset();
    server_.reset();
}

std::string SlaveDevice::standin_entry() const
{
    return device() + "=127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> standin_env(const std::vector<const SlaveDevice *> &slaves,
                                     const std::vector<std::string> &extra)
{
    std::string devices;
    for (const SlaveDevice *s : slaves) {
        devices += (devices.empty() ? "" : ",") + s->standin_entry();
    }
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    std::vector<std::string> env = {
        "LD_PRELOAD=" + standin_lib(),
        "NBD_STANDIN_DEVICES=" + devices,
        "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string standin_lib()
{
    return NBD_STANDIN_LIB;
}

std::string standin_probe()
{
    return NBD_STANDIN_PROBE;
}

} // namespace e2e
