// Provisional mirror hooks of the write path and throttling: until the worker starts jobs and
// calls the mirroring engine (nbd_resynch.h) in their place, no mirror job exists for them,
// so they see no mirror limits.
#include "nbd_storage.h"

guint nbd_mirror_active_count(struct nbd_storage *storage)
{
    return 0;
}

gboolean nbd_mirror_should_enable_throttling(struct nbd_storage *storage)
{
    return FALSE;
}

gboolean nbd_mirror_should_disable_throttling(struct nbd_storage *storage)
{
    return TRUE;
}

gint nbd_mirror_rsync_flag(struct nbd_storage *storage)
{
    return !TAILQ_EMPTY(&storage->rsyncs) &&
           (storage->resync_aio_maxreqs != 0 || storage->resync_aio_memlimit != 0);
}

void nbd_mirror_fail_all(struct nbd_storage *storage)
{
}
