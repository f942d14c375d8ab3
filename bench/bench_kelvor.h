// kelvor started for a benchmark, with the end-to-end helpers.
#ifndef KELVOR_BENCH_KELVOR_H
#define KELVOR_BENCH_KELVOR_H

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/kelvor_proc.h"

namespace bench {

// kelvor with one worker on a fresh store in a directory of its own under base (named after
// what), pinned to cpus; the caller sets the rest of the configuration and of the worker's
// section. Stopped with SIGTERM, and its directory removed, when destroyed.
struct kelvor_server {
    std::string dir;
    int port = e2e::free_tcp_port();
    std::unique_ptr<e2e::Process> proc;

    kelvor_server(const std::string &kelvor, const std::string &base, const std::string &what,
                  const std::string &cpus,
                  const std::function<void(e2e::KelvorConfig &, e2e::NbdSection &)> &set)
    {
        std::string tmpl = base + "/kelvor-" + what + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        e2e::KelvorConfig cfg;
        cfg.pid_file = dir + "/kelvor.pid";
        e2e::NbdSection w;
        w.port = port;
        w.data_dir = dir + "/disk";
        w.control_socket = dir + "/control.sock";
        set(cfg, w);
        cfg.workers.push_back(w);
        e2e::write_file(dir + "/kelvor.xml", cfg.xml());
        proc = std::make_unique<e2e::Process>(
            std::vector<std::string>{"/usr/bin/taskset", "-c", cpus, kelvor, "-f", "-i", "-c",
                                     dir + "/kelvor.xml"},
            dir);
    }
    kelvor_server(const kelvor_server &) = delete;
    kelvor_server &operator=(const kelvor_server &) = delete;
    ~kelvor_server()
    {
        proc->signal(SIGTERM);
        proc->wait_exit(std::chrono::seconds(30));
        proc.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
};

}  // namespace bench

#endif
