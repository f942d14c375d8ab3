// A mirror job for tests of the write path: it counts as active, its copy has passed every
// block and its slave is a plain file, so client writes are mirrored to it synchronously. The
// storage closes it with its other jobs.
#ifndef KELVOR_TESTS_PASSED_JOB_H
#define KELVOR_TESTS_PASSED_JOB_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "nbd_resynch.h"

namespace passed_job {

inline struct nbd_resync *add_passed_job(struct nbd_storage *storage, const std::string &slave)
{
    auto *j = new nbd_resync{};
    j->sdevname = g_strdup(slave.c_str());
    j->sdevfd = open(slave.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(j->sdevfd, 0);
    j->blocksize = (guint)storage->blocksize;
    j->mdevsizeblks = j->sdevsizeblks = storage->nblocks;
    j->storage = storage;
    j->aio = storage->aio;
    j->refs = 1;
    j->in_list = TRUE;
    j->in_progress = 1;
    j->done_flag = 1;
    j->retval = ROP_OK;
    j->doneblkptr = storage->nblocks - 1;
    g_mutex_init(&j->slave_nbd_mutex);
    g_mutex_init(&j->thr_mutex);
    g_cond_init(&j->thr_cond);
    g_cond_init(&j->io_cond);
    TAILQ_INIT(&j->aio_wreqs);
    g_mutex_lock(&storage->rsync_mutex);
    TAILQ_INSERT_TAIL(&storage->rsyncs, j, link);
    __atomic_add_fetch(&storage->rsync_count, 1u, __ATOMIC_RELAXED);
    g_mutex_unlock(&storage->rsync_mutex);
    return j;
}

// len bytes of path at off (fewer where the file ends).
inline std::string file_bytes(const std::string &path, guint64 off, gsize len)
{
    std::string out(len, '\0');
    gint fd = open(path.c_str(), O_RDONLY);
    gssize r = fd >= 0 ? pread(fd, out.data(), len, (off_t)off) : -1;
    if (fd >= 0) {
        close(fd);
    }
    out.resize(r > 0 ? (gsize)r : 0);
    return out;
}

} // namespace passed_job

#endif
