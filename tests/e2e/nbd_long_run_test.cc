// The everyday paths of a daemon that runs for months, taken many times over: sessions of
// every kind that come and go (clients, peers with their work threads, clients gone mid-
// request, control connections), snapshots made, read and stopped, reloads one after
// another. What such a path keeps per use grows with the run: the worker's resident size
// must stay flat, every replaced worker must end normally, and scripts/test.sh runs these
// against the sanitizer build of kelvor too, whose leak checks at each worker's and the
// supervisor's orderly end report what was lost (Process fails the test on a report).
#include <sys/wait.h>

#include <csignal>

#include "helpers/peer_client.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;
using peer::bytes;

constexpr uint64_t BS = 4096;

long rss_kb(pid_t pid)
{
    std::string v = proc_status_field(pid, "VmRSS");
    return v.empty() ? -1 : std::stol(v);
}

// Ends kelvor as an operator does; both the supervisor and its worker end normally (a
// sanitizer build's leak check that finds something makes the status non-zero).
void expect_orderly_end(KelvorSupervisor &sup)
{
    sup.proc->signal(SIGTERM);
    auto st = sup.proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value()) << sup.log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
    EXPECT_EQ(count_of(sup.log(), "terminated abnormally"), 0u) << sup.log();
}

class LongRun : public ::testing::Test {
  protected:
    void SetUp() override
    {
        port_ = free_tcp_port_run(2);
        sup_ = std::make_unique<KelvorSupervisor>(
            [&](KelvorConfig &c, TempDir &d) {
                c.workers[0].port = port_;
                c.workers[0].data_dir = d.file("data/disk");
            },
            std::vector<std::string>{"-i"}, no_quarantine_env());
        ASSERT_TRUE(sup_->proc->wait_err("activating pid", START_DEADLINE)) << sup_->log();
        worker_ = sup_->only_worker();
        ASSERT_GT(worker_, 0);
    }
    std::string control() const { return sup_->cfg.workers[0].control_socket; }
    size_t sessions_ended() const { return count_of(sup_->log(), "terminating session"); }

    int port_ = 0;
    std::unique_ptr<KelvorSupervisor> sup_;
    pid_t worker_ = -1;
};

// One round of every kind of session; a snapshot is made, read and stopped in every tenth.
// Returns the number of NBD sessions it opened.
size_t one_round(int port, const std::string &control, int round)
{
    size_t sessions = 0;
    const uint64_t off = uint64_t(round % 64) * 2 * BS;
    {
        Nbd c(port);
        sessions++;
        EXPECT_TRUE(c.ok() && c.pwrite(pattern(2 * BS, uint8_t(round)), off));
        EXPECT_EQ(c.pread(2 * BS, off), pattern(2 * BS, uint8_t(round)));
    }
    {
        // A peer: a single query, then a batch on the session's work thread.
        RawClient p(port);
        sessions++;
        EXPECT_EQ(p.greeting().size(), 152u);
        auto one = peer::hash_query(p, peer::CMD_QHASH, 1, off, peer::query(uint32_t(off / BS), BS, 1));
        auto batch = peer::hash_query(p, peer::CMD_QHASHB, 2, 0, peer::query(0, BS, 64));
        EXPECT_TRUE(one.ok && one.reply_error == 0 && batch.ok && batch.reply_error == 0);
    }
    {
        // A client gone halfway through a write's payload.
        RawClient r(port);
        sessions++;
        EXPECT_EQ(r.greeting().size(), 152u);
        r.send_all(header(CMD_WRITE, 3, off, uint32_t(BS)));
        r.send_all(bytes(BS / 2, 0x5a));
    }
    EXPECT_EQ(control_cmd(control, "get_status").rfind("pid=", 0), 0u);
    if (round % 10 == 0) {
        const std::string name = "r" + std::to_string(round);
        EXPECT_EQ(control_cmd(control, "snap " + name + " " + std::to_string(port + 1)), "OK");
        {
            Nbd s(port + 1);
            sessions++;
            EXPECT_EQ(s.pread(2 * BS, off), pattern(2 * BS, uint8_t(round)));
        }
        EXPECT_EQ(control_cmd(control, "stop_snap " + name), "OK");
    }
    return sessions;
}

// Rounds of sessions, control connections and snapshots: after a warm-up the worker's
// resident size stays flat over twice as many rounds, and the worker ends normally.
TEST_F(LongRun, SessionsSnapshotsAndControlConnectionsComeAndGo)
{
    size_t opened = 0;
    int round = 0;
    auto run = [&](int rounds) {
        for (int end = round + rounds; round < end; round++) {
            opened += one_round(port_, control(), round);
        }
        // Sessions end on the worker's loop after their clients went: all of them first.
        EXPECT_TRUE(wait_until([&] { return sessions_ended() == opened; }, WORK_DEADLINE))
            << sessions_ended() << " of " << opened << " sessions ended\n" << sup_->log();
        EXPECT_EQ(control_reply(control(), "list_snap", 1), "OK\r\n") << "a snapshot is left";
    };
    run(100);
    long before = rss_kb(worker_);
    run(200);
    long after = rss_kb(worker_);
    ASSERT_GT(before, 0);
    // About 600 sessions and 20 snapshots after a warm-up that reaches the allocators' steady
    // state (pools, thread stacks and arenas): a kilobyte kept per session would show.
    EXPECT_LT(after - before, 512) << before << " kB -> " << after << " kB";
    EXPECT_EQ(sup_->only_worker(), worker_);
    expect_orderly_end(*sup_);
}

// Reloads one after another while clients come and go: every reload forks a new worker
// that serves, every worker it replaced winds down and ends normally, and the supervisor
// ends normally after them.
TEST_F(LongRun, ReloadsOneAfterAnother)
{
    constexpr int RELOADS = 8;
    for (int i = 1; i <= RELOADS; i++) {
        SCOPED_TRACE("reload " + std::to_string(i));
        sup_->proc->signal(SIGHUP);
        ASSERT_TRUE(sup_->proc->wait_err("config rereaded successfully", START_DEADLINE, i))
            << sup_->log();
        ASSERT_TRUE(sup_->proc->wait_err("activating pid", START_DEADLINE, i + 1))
            << sup_->log();
        Nbd c(port_);
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(c.pwrite(pattern(BS, uint8_t(i)), uint64_t(i) * BS));
        EXPECT_EQ(c.pread(BS, uint64_t(i) * BS), pattern(BS, uint8_t(i)));
    }
    // A replaced worker stops accepting and ends a few seconds later.
    EXPECT_TRUE(sup_->proc->wait_err("terminated normally", DRAIN_GRACE + END_DEADLINE, RELOADS))
        << sup_->log();
    EXPECT_EQ(sup_->workers().size(), 1u);
    expect_orderly_end(*sup_);
}

} // namespace
