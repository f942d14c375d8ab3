// Slave devices for mirroring tests on a machine without the NBD client kernel driver: a
// second kelvor whose disk nbdfuse exposes as a file, a loop device over that file (so
// the slave is a real block device whose I/O reaches the second kelvor over NBD), and the
// environment that preloads the stand-in for the driver's private ioctls into a process
// that uses the slave. The loop device and the FUSE mount serve other tests too. Root only.
// Set-up failures throw std::runtime_error with the reason, after undoing what was already
// set up; tear-down kills only the processes started here.
#ifndef KELVOR_E2E_SLAVE_DEVICE_H
#define KELVOR_E2E_SLAVE_DEVICE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/kelvor_proc.h"

namespace e2e {

// A loop device over a file, detached on destruction. With direct_io the set-up fails
// unless the kernel really does direct I/O on it: losetup falls back silently (for one, when
// the sector size is below the backing device's). sector_size 0 leaves losetup's default.
class LoopDevice {
  public:
    LoopDevice(const std::string &file, bool direct_io, unsigned sector_size = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    const std::string &path() const { return dev_; }  // "/dev/loopN"
    // What /sys/block/loopN/loop/dio says now.
    bool direct_io() const;

  private:
    std::string dev_;
};

// A FUSE program serving a mount point of its own, in the test's private mount namespace (a
// mount left by a dying test stays out of the host's). argv_of gets the mount point; the
// program stays in the foreground until unmounted. Set-up waits until it has mounted and
// throws std::runtime_error with its complaint when it does not; destruction unmounts and
// waits for the program to end.
class FuseMount {
  public:
    FuseMount(const std::string &tag,
              const std::function<std::vector<std::string>(const std::string &)> &argv_of);
    ~FuseMount();
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;

    std::string mountpoint() const { return dir_.file("mnt"); }
    std::string file(const std::string &name) const { return dir_.file("mnt/" + name); }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }
    bool mounted() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> proc_;
};

// nbdfuse serving 127.0.0.1:port as the file "disk" of its mount point.
class NbdFuseMount : public FuseMount {
  public:
    explicit NbdFuseMount(int port);
    std::string file() const { return FuseMount::file("disk"); }
};

struct SlaveDeviceOptions {
    std::string size = "16m";  // the second kelvor's disk
    bool direct_io = true;     // of the loop device
    // Further edits of the second kelvor's configuration.
    std::function<void(KelvorConfig &, TempDir &)> adjust;
};

// The whole chain: second kelvor, nbdfuse, loop device. Torn down in reverse order.
class SlaveDevice {
  public:
    explicit SlaveDevice(const SlaveDeviceOptions &opts = {});
    ~SlaveDevice();
    SlaveDevice(const SlaveDevice &) = delete;
    SlaveDevice &operator=(const SlaveDevice &) = delete;

    const std::string &device() const { return loop_->path(); }
    bool direct_io() const { return loop_->direct_io(); }
    int port() const { return server_->cfg.workers[0].port; }
    KelvorSupervisor &server() { return *server_; }
    const NbdFuseMount &fuse() const { return *fuse_; }
    // This slave's entry of NBD_STANDIN_DEVICES: "DEVICE=127.0.0.1:PORT".
    std::string standin_entry() const;

  private:
    std::unique_ptr<KelvorSupervisor> server_;
    std::unique_ptr<NbdFuseMount> fuse_;
    std::unique_ptr<LoopDevice> loop_;
};

// Environment entries (for Process or KelvorSupervisor) that preload the ioctl stand-in
// and point it at the slaves; a sanitizer build is told to accept a library loaded before
// its runtime. extra entries (e.g. "NBD_STANDIN_LOG=...") are appended.
std::vector<std::string> standin_env(const std::vector<const SlaveDevice *> &slaves,
                                     const std::vector<std::string> &extra = {});

// The built stand-in library and its probe program.
std::string standin_lib();
std::string standin_probe();

} // namespace e2e

#endif
