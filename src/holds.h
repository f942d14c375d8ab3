// The supervisor's side of the hand-over between its workers (handover.h): the locks it
// keeps for them, so that what one worker owned no other process takes before the next
// worker has it, and the workers' channels.
#ifndef KELVOR_HOLDS_H
#define KELVOR_HOLDS_H

#include <glib.h>
#include <poll.h>

#include <vector>

#include "config.h"

// The descriptors that hand a worker's claims over: a pipe per kind it claims, whose write
// end the worker keeps until it gives the claim up, and its channel with the supervisor.
struct holds_ends {
    gint pipes[KELVOR_CLAIM_KINDS][2];
    gint chan[2];
};
// Makes them for w before its fork; FALSE (errno set, nothing left open) when they cannot be.
gboolean holds_make_ends(const kelvor_worker *w, struct holds_ends *e);
// After the fork, in the worker (in_worker TRUE) or in the supervisor: that side's ends go
// into w's record, the other side's are closed.
void holds_take_ends(kelvor_worker *w, struct holds_ends *e, gboolean in_worker);
// The channels to read: one entry per worker whose channel is not at its end yet.
void holds_poll_set(struct kelvor_main_s *main, std::vector<struct pollfd> &fds);
// Reads every message that came on the workers' channels: each HOLD is kept, in place of
// the lock it replaces, and every ASK is answered once all of them have been read (a worker
// that asks has waited for the workers before it, whose HOLDs came first).
void holds_serve(struct kelvor_main_s *main);
// The worker has ended: its channel is read to its end, then closed with its pipes.
void holds_worker_gone(struct kelvor_main_s *main, kelvor_worker *w);
// Closes the locks that no worker, running or to be forked, of the current configuration
// claims.
void holds_prune(struct kelvor_main_s *main, GList *pending);
// In a worker just forked: the supervisor's locks and its ends of the other workers' channels
// are not the worker's to hold.
void holds_close_in_child(struct kelvor_main_s *main);
// The number of locks kept, for the log and tests.
guint holds_count(void);

#endif
