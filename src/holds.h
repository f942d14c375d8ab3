// The supervisor's side of the hand-over between its workers (handover.h): who has each thing
// its workers claim (a store, a control socket's paths), the locks it keeps for them, so that
// what one worker owned no other process takes before the next worker has it, and the
// workers' channels.
//
// A thing is found by the claim's keys or by any file the asks named: two sections that spell
// one store two ways are one. It passes to a worker only from one that gave it back or was
// reaped (nothing of it in flight any more); meanwhile the asker waits, told who has it. When
// the one that had it is gone, a worker of its spelling (at a reload, the new worker of that
// section) goes first, then the workers in the order they were forked. A worker that a reload
// replaces is given nothing more.
#ifndef KELVOR_HOLDS_H
#define KELVOR_HOLDS_H

#include <glib.h>

#include "config.h"

// The descriptors that hand a worker's claims over: its channel with the supervisor.
struct holds_ends {
    gint chan[2];
};
// Makes them for w before its fork; FALSE (errno set, nothing left open) when they cannot be.
// The supervisor's end is signal-driven: a message on it raises SIGIO in this process.
gboolean holds_make_ends(const kelvor_worker *w, struct holds_ends *e);
// After the fork, in the worker (in_worker TRUE) or in the supervisor: that side's end goes
// into w's record, the other side's is closed. In the supervisor, w joins the workers it
// answers, after those forked before it.
void holds_take_ends(kelvor_worker *w, struct holds_ends *e, gboolean in_worker);
// Reads every message that came on the workers' channels, until a pass over all of them finds
// no new ask, and only then answers the asks: a hand-over or a release sent before an ask
// was read is always taken first.
void holds_serve(struct kelvor_main_s *main);
// The worker has been reaped: its channel is read to its end and closed, and what it had goes
// to the workers that wait for it.
void holds_worker_gone(struct kelvor_main_s *main, kelvor_worker *w);
// A reload starts forking its workers: an asker that finds a worker still serving the thing is
// told so only after holds_prune, when the workers the reload replaces are known (they are
// told to wind down as their successors are forked, or at its end).
void holds_reload_begin(void);
// After a reload has forked its workers: the workers it replaces are given nothing more, and
// the locks that no section of the configuration now in force claims are closed, matched by
// key or by the files its workers' asks named (a kept lock is held until every such worker has
// asked). A lock handed over later for what no section claims is closed at once.
void holds_prune(struct kelvor_main_s *main);
// The number of locks kept, for the log and tests.
guint holds_count(void);

#endif
